// A stand-in for systemd's manager in the extension tests, where no systemd
// runs: it owns org.freedesktop.systemd1 on the system bus that
// DBUS_SYSTEM_BUS_ADDRESS names and keeps one socket unit in one of these
// states:
//
//   absent     LoadState not-found; enabling fails (FileNotFound)
//   installed  loaded, disabled, inactive; enabling and starting work
//   running    loaded, enabled, active
//   denied     like installed, but enabling fails (AccessDenied)
//
// Each call appends a line to a file:
//
//   LoadUnit <unit>
//   EnableUnitFiles <unit>... runtime=<0|1> force=<0|1> interactive=<0|1>
//   Reload interactive=<0|1>
//   StartUnit <unit> <mode> interactive=<0|1>
//
// Usage: orvinta-test-systemd UNIT STATE FILE. It makes the file once it owns
// the name and runs until it is killed.
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "StandInBus.hpp"

namespace {

constexpr const char* managerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* unitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";

std::string unitName;
std::string unitPath;
std::string state;
std::string recordFile;

void record(const std::string& line) { std::ofstream(recordFile, std::ios::app) << line << '\n'; }

std::string interactive(sd_bus_message* m) {
    return sd_bus_message_get_allow_interactive_authorization(m) > 0 ? "interactive=1" : "interactive=0";
}

std::string property(const std::string& name) {
    const bool known = state != "absent";
    if (name == "LoadState") return known ? "loaded" : "not-found";
    if (name == "UnitFileState") return state == "running" || state == "enabled" ? "enabled" : known ? "disabled" : "";
    if (name == "ActiveState") return state == "running" ? "active" : "inactive";
    return "";
}

int onManager(sd_bus_message* m) {
    const std::string member = sd_bus_message_get_member(m);
    if (member == "LoadUnit") {
        const char* name = nullptr;
        if (sd_bus_message_read(m, "s", &name) < 0) return -EINVAL;
        record("LoadUnit " + std::string(name));
        if (name != unitName) return sd_bus_reply_method_errorf(m, "org.freedesktop.systemd1.NoSuchUnit", "no %s", name);
        return sd_bus_reply_method_return(m, "o", unitPath.c_str());
    }
    if (member == "EnableUnitFiles") {
        char** units = nullptr;
        int runtime = 0, force = 0;
        if (sd_bus_message_read_strv(m, &units) < 0 || sd_bus_message_read(m, "bb", &runtime, &force) < 0)
            return -EINVAL;
        std::string line = "EnableUnitFiles";
        for (char** unit = units; unit && *unit; ++unit) {
            line += std::string(" ") + *unit;
            std::free(*unit);
        }
        std::free(units);
        record(line + " runtime=" + std::to_string(runtime) + " force=" + std::to_string(force) + " " + interactive(m));
        if (state == "absent")
            return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.FileNotFound", "Unit file %s does not exist.",
                                              unitName.c_str());
        if (state == "denied")
            return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.AccessDenied", "Access denied");
        if (state == "installed") state = "enabled";
        sd_bus_message* reply = nullptr;
        int r = sd_bus_message_new_method_return(m, &reply);
        if (r >= 0) r = sd_bus_message_append(reply, "b", 1);
        if (r >= 0) r = sd_bus_message_append(reply, "a(sss)", 1, "symlink", "/etc/systemd/system/sockets.target.wants/x", "x");
        if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        return r;
    }
    if (member == "Reload") {
        record("Reload " + interactive(m));
        return sd_bus_reply_method_return(m, "");
    }
    if (member == "StartUnit") {
        const char* name = nullptr;
        const char* mode = nullptr;
        if (sd_bus_message_read(m, "ss", &name, &mode) < 0) return -EINVAL;
        record("StartUnit " + std::string(name) + " " + mode + " " + interactive(m));
        if (state == "enabled") state = "running";
        return sd_bus_reply_method_return(m, "o", "/org/freedesktop/systemd1/job/1");
    }
    return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_METHOD, "Unknown method %s", member.c_str());
}

int onCall(sd_bus_message* m, void*, sd_bus_error*) {
    if (!sd_bus_message_is_method_call(m, nullptr, nullptr)) return 0;
    const std::string path = sd_bus_message_get_path(m);
    const char* interface = sd_bus_message_get_interface(m);
    if (path == "/org/freedesktop/systemd1" && interface && std::strcmp(interface, managerInterface) == 0)
        return onManager(m);
    if (path == unitPath && interface && std::strcmp(interface, propertiesInterface) == 0 &&
        std::strcmp(sd_bus_message_get_member(m), "Get") == 0) {
        const char* owner = nullptr;
        const char* name = nullptr;
        if (sd_bus_message_read(m, "ss", &owner, &name) < 0) return -EINVAL;
        if (std::strcmp(owner, unitInterface) != 0)
            return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_INTERFACE, "no %s", owner);
        return sd_bus_reply_method_return(m, "v", "s", property(name).c_str());
    }
    return 0;
}

// systemd's object path escaping: every byte but letters and digits as _xx.
std::string escaped(const std::string& name) {
    std::string out;
    for (const unsigned char c : name) {
        if (std::isalnum(c)) {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "_%02x", c);
            out += hex;
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s UNIT STATE FILE\n", argv[0]);
        return 2;
    }
    unitName = argv[1];
    state = argv[2];
    recordFile = argv[3];
    unitPath = "/org/freedesktop/systemd1/unit/" + escaped(unitName);
    return orvinta::testing::standin::serve("org.freedesktop.systemd1", "/org/freedesktop/systemd1", onCall, true,
                                            recordFile);
}
