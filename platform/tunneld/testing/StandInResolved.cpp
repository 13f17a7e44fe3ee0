// A stand-in for systemd-resolved in the service's tests, where no resolved
// runs: it owns org.freedesktop.resolve1 on the system bus that
// DBUS_SYSTEM_BUS_ADDRESS names and answers the link calls of its Manager
// interface the service makes, appending one line per call to a file:
//
//   SetLinkDNS <link> <address>...
//   SetLinkDNSEx <link> <address>:<port>#<server name>...
//   SetLinkDomains <link> <domain>:route|search...
//   SetLinkDefaultRoute <link> yes|no
//   SetLinkDNSOverTLS <link> <mode>
//   RevertLink <link>
//
// Usage: orvinta-tunneld-test-resolved FILE [--no-extended]. With
// --no-extended it answers SetLinkDNSEx as an unknown method, as resolved
// before version 246 does. It makes the file once it owns the name and runs
// until it is killed.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "StandInBus.hpp"

namespace {

constexpr const char* kInterface = "org.freedesktop.resolve1.Manager";

std::string recordFile;
bool extended = true;

void record(const std::string& line) {
    std::ofstream out(recordFile, std::ios::app);
    out << line << '\n';
}

std::string addressText(int family, const void* data, size_t size) {
    char text[INET6_ADDRSTRLEN] = {};
    if ((family == AF_INET && size == 4) || (family == AF_INET6 && size == 16)) {
        ::inet_ntop(family, data, text, sizeof text);
        return text;
    }
    return "bad-address";
}

// Reads "a(iay)" or "a(iayqs)" into words.
int readServers(sd_bus_message* m, bool withNames, std::string& line) {
    const char* inner = withNames ? "iayqs" : "iay";
    int r = sd_bus_message_enter_container(m, 'a', withNames ? "(iayqs)" : "(iay)");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'r', inner)) > 0) {
        std::int32_t family = 0;
        const void* data = nullptr;
        size_t size = 0;
        if ((r = sd_bus_message_read(m, "i", &family)) < 0) return r;
        if ((r = sd_bus_message_read_array(m, 'y', &data, &size)) < 0) return r;
        line += " " + addressText(family, data, size);
        if (withNames) {
            std::uint16_t port = 0;
            const char* name = nullptr;
            if ((r = sd_bus_message_read(m, "qs", &port, &name)) < 0) return r;
            line += ":" + std::to_string(port) + "#" + name;
        }
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

int readDomains(sd_bus_message* m, std::string& line) {
    int r = sd_bus_message_enter_container(m, 'a', "(sb)");
    if (r < 0) return r;
    const char* domain = nullptr;
    int routeOnly = 0;
    while ((r = sd_bus_message_read(m, "(sb)", &domain, &routeOnly)) > 0)
        line += std::string(" ") + domain + (routeOnly ? ":route" : ":search");
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

int onCall(sd_bus_message* m, void*, sd_bus_error*) {
    const char* member = sd_bus_message_get_member(m);
    if (member == nullptr || !sd_bus_message_is_method_call(m, kInterface, nullptr)) return 0;
    const std::string name = member;
    if (name == "SetLinkDNSEx" && !extended)
        return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_METHOD, "Unknown method %s", member);
    std::int32_t link = 0;
    int r = sd_bus_message_read(m, "i", &link);
    std::string line = name + " " + std::to_string(link);
    if (r >= 0) {
        if (name == "SetLinkDNS" || name == "SetLinkDNSEx") {
            r = readServers(m, name == "SetLinkDNSEx", line);
        } else if (name == "SetLinkDomains") {
            r = readDomains(m, line);
        } else if (name == "SetLinkDefaultRoute") {
            int enable = 0;
            r = sd_bus_message_read(m, "b", &enable);
            line += enable ? " yes" : " no";
        } else if (name == "SetLinkDNSOverTLS") {
            const char* mode = nullptr;
            r = sd_bus_message_read(m, "s", &mode);
            if (r >= 0) line += std::string(" ") + mode;
        } else if (name != "RevertLink") {
            return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_METHOD, "Unknown method %s", member);
        }
    }
    if (r < 0) return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "bad arguments: %s", std::strerror(-r));
    record(line);
    return sd_bus_reply_method_return(m, "");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [--no-extended]\n", argv[0]);
        return 2;
    }
    recordFile = argv[1];
    extended = !(argc > 2 && std::strcmp(argv[2], "--no-extended") == 0);
    return orvinta::testing::standin::serve("org.freedesktop.resolve1", "/org/freedesktop/resolve1", onCall, false,
                                            recordFile);
}
