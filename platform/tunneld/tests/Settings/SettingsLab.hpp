/*
 * Gives the applier tests a private network and ways to read its state back. SetUp joins two
 * namespaces, opens the TUN and writes a sample resolv.conf; options() and makeApplier() then
 * point an applier at exactly these. What the applier did is read by running ip with JSON output
 * in the client namespace and flattening it into sorted lines. LabUDPSocket and readTunUDP show
 * where datagrams really go, over the veth or into the TUN.
 */
#pragma once

// A client namespace with a TUN and a veth link to a peer namespace, for the
// tests of the settings applier.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tunneld/NetworkSettingsApplier.hpp"
#include "lab/NetworkLab.hpp"
#include "TempFolder.hpp"

namespace orvinta::tunneld::settingslab {

// Shared by options(), which tells the applier the mark, and by test sockets that play the
// tunnel's own traffic. Expected rule lines repeat it as text.
inline constexpr std::uint32_t kLabMark = 0x4f52;
inline constexpr std::uint32_t kLabTable = 20522;
inline constexpr const char* kLabTun = "orvtun0";
// Tests compare the file with this byte for byte, final newline included.
inline constexpr const char* kOriginalResolvConf = "nameserver 192.0.2.1\nsearch home.example\n";

// A missing file reads as an empty string, the same as an empty one.
inline std::string readFileText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// A UDP socket made in a namespace; the fd keeps working from any thread.
struct LabUDPSocket {
    orvinta::lab::Fd fd;
    // Decides which address layout sendTo() fills in, so it must match the family the descriptor
    // was opened with.
    int family = AF_INET;

    // A socket belongs to the namespace it was created in, so creation, marking and binding all
    // happen inside ns.run. Without a mark SO_MARK is left alone, and bindPort 0 skips the bind,
    // leaving the kernel to choose a source port on the first send.
    static LabUDPSocket open(const orvinta::lab::Namespace& ns, int family, std::optional<std::uint32_t> mark = {},
                             std::uint16_t bindPort = 0) {
        LabUDPSocket s;
        s.family = family;
        s.fd = ns.run([&] {
            orvinta::lab::Fd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            if (!fd) throw std::runtime_error("socket failed");
            if (mark && ::setsockopt(fd.get(), SOL_SOCKET, SO_MARK, &*mark, sizeof *mark) != 0)
                throw std::runtime_error("SO_MARK failed");
            if (bindPort != 0) {
                // Zeroed storage leaves the address part as the wildcard of either family, so a
                // bound socket receives on every local address. It is large enough for both
                // layouts, and length tells bind which one is used.
                sockaddr_storage address{};
                socklen_t length = 0;
                if (family == AF_INET) {
                    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
                    v4->sin_family = AF_INET;
                    v4->sin_port = htons(bindPort);
                    length = sizeof *v4;
                } else {
                    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
                    v6->sin6_family = AF_INET6;
                    v6->sin6_port = htons(bindPort);
                    length = sizeof *v6;
                }
                if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0)
                    throw std::runtime_error("bind failed");
            }
            return fd;
        });
        return s;
    }

    // sendto's result.
    ssize_t sendTo(const std::string& address, std::uint16_t port, std::string_view payload) const {
        // The address must be a numeric literal of the socket's family, as inet_pton looks up no
        // names. The raw result is returned because tests expect failure as well as success: a
        // blackhole route shows as a negative value here.
        sockaddr_storage to{};
        socklen_t length = 0;
        if (family == AF_INET) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
            v4->sin_family = AF_INET;
            v4->sin_port = htons(port);
            inet_pton(AF_INET, address.c_str(), &v4->sin_addr);
            length = sizeof *v4;
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(port);
            inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr);
            length = sizeof *v6;
        }
        return ::sendto(fd.get(), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), length);
    }

    // The next datagram, or empty when none comes within a generous bound.
    std::string receive() const {
        pollfd pfd{fd.get(), POLLIN, 0};
        // Waits up to 5000 ms. A timeout and a poll error both give the empty string, so comparing
        // with the expected payload fails in either case.
        if (::poll(&pfd, 1, 5000) <= 0) return {};
        char buffer[2048];
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }
};

// GoogleTest makes a new fixture object for every test, so namespaces, files and collected log
// lines are never shared between tests.
class SettingsLabTest : public ::testing::Test {
protected:
    static constexpr const char* kClientV4 = "10.90.0.1";
    static constexpr const char* kPeerV4 = "10.90.0.2";
    static constexpr const char* kClientV6 = "2001:db8:90::1";
    static constexpr const char* kPeerV6 = "2001:db8:90::2";
    static constexpr std::uint16_t kPeerPort = 5353;

    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so no test touches the
        // namespaces while they are still null.
        if (const auto reason = orvinta::lab::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
        client = std::make_unique<orvinta::lab::Namespace>();
        peer = std::make_unique<orvinta::lab::Namespace>();
        // Loopback starts down in a new network namespace.
        client->ip({"link", "set", "lo", "up"});
        peer->ip({"link", "set", "lo", "up"});
        orvinta::lab::connect({client.get(), "orvup0", std::string(kClientV4) + "/24", std::string(kClientV6) + "/64"},
                              {peer.get(), "orvpeer0", std::string(kPeerV4) + "/24", std::string(kPeerV6) + "/64"});
        // These defaults give main a way out for any destination, so traffic that escapes the
        // tunnel has somewhere to go. They come after connect because a gateway must be reachable
        // on the link.
        client->ip({"route", "add", "default", "via", kPeerV4});
        client->ip({"-6", "route", "add", "default", "via", kPeerV6});
        tun = client->openTun(kLabTun);
        resolvConf = state.path() / "resolv.conf";
        std::ofstream(resolvConf) << kOriginalResolvConf;
        // Only the path is set here; the folder isn't created by the fixture.
        stateDir = state.path() / "state";
    }

    NetworkSettingsApplier::Options options(NetworkSettingsApplier::Flags flags = {}) const {
        NetworkSettingsApplier::Options o;
        o.interfaceName = kLabTun;
        o.fwmark = kLabMark;
        o.table = kLabTable;
        o.flags = flags;
        o.stateDir = stateDir;
        // Together with the path below, this keeps DNS changes in the temporary file and away from
        // the host's own resolver configuration.
        o.dnsBackend = DNSConfigurator::Backend::resolvConf;
        o.resolvConfPath = resolvConf;
        // Captures the fixture, so an applier made from these options must not outlive it. Tests
        // hold theirs in local variables, which end first.
        o.log = [this](std::string_view line) { logLines.emplace_back(line); };
        return o;
    }

    // An applier whose netlink socket lives in the client namespace.
    std::unique_ptr<NetworkSettingsApplier> makeApplier(NetworkSettingsApplier::Flags flags = {}) const {
        // Only construction has to run inside the namespace: the socket stays bound to it, so
        // tests can call apply() and the rest directly.
        return client->run([&] { return std::make_unique<NetworkSettingsApplier>(options(flags)); });
    }

    // Runs ip in the client namespace with JSON output. A missing table and blank output both
    // become an empty array, so callers can loop without special cases.
    nlohmann::json ipJSON(std::vector<std::string> args) const {
        args.insert(args.begin(), {"ip", "-n", client->name(), "-j"});
        const auto result = orvinta::lab::runCommand(args);
        // A table that never had a route does not exist yet.
        if (result.status != 0 && result.output.find("table does not exist") != std::string::npos)
            return nlohmann::json::array();
        // Any other failure throws, so a broken command can't pass for an empty table.
        if (result.status != 0) throw std::runtime_error("ip failed: " + result.output);
        const auto& text = result.output;
        return text.find_first_not_of(" \n") == std::string::npos ? nlohmann::json::array()
                                                                  : nlohmann::json::parse(text);
    }

    // The routes of the tunnel's table as "type dst dev metric" lines.
    std::set<std::string> tableRoutes(int family) const {
        std::set<std::string> lines;
        for (const auto& r : ipJSON({family == AF_INET ? "-4" : "-6", "route", "show", "table", std::to_string(kLabTable)})) {
            std::string line = r.value("type", "unicast") + " " + r.value("dst", "?");
            // The device is written for unicast routes only. IPv6 lists blackhole and throw routes
            // with a loopback device and IPv4 doesn't, so leaving it out keeps the lines alike for
            // both families.
            if (r.value("type", "unicast") == "unicast") line += " dev " + r.value("dev", "?");
            line += " metric " + std::to_string(r.value("metric", 0));
            lines.insert(line);
        }
        return lines;
    }

    // The rules of one family, as "priority [not] fwmark lookup table" lines,
    // left out the three every system has.
    std::set<std::string> extraRules(int family) const {
        std::set<std::string> lines;
        for (const auto& r : ipJSON({family == AF_INET ? "-4" : "-6", "rule", "show"})) {
            const int priority = r.value("priority", -1);
            // These are the kernel's own rules for the local, main and default tables.
            if (priority == 0 || priority == 32766 || priority == 32767) continue;
            // Only the presence of "not" counts, its value is never read. Priority 10521 with
            // "not", mark 0x4f52 and table 20522 gives "10521 not fwmark 0x4f52 lookup 20522".
            std::string line = std::to_string(priority) + (r.contains("not") ? " not" : "");
            if (r.contains("fwmark")) line += " fwmark " + r["fwmark"].get<std::string>();
            line += " lookup " + r.value("table", "?");
            lines.insert(line);
        }
        return lines;
    }

    std::set<std::string> tunAddresses() const {
        std::set<std::string> lines;
        for (const auto& link : ipJSON({"addr", "show", "dev", kLabTun}))
            for (const auto& a : link["addr_info"])
                if (a.value("scope", "") != "link")
                    lines.insert(a.value("local", "?") + "/" + std::to_string(a.value("prefixlen", -1)));
        return lines;
    }

    nlohmann::json tunLink() const { return ipJSON({"link", "show", "dev", kLabTun}).at(0); }

    // All the namespace's rules, routes of every table and the TUN's state,
    // left out what the kernel changes on its own: the veth's link-local
    // address that comes once its duplicate detection ends, and the TUN's
    // queue discipline that stays once it was up.
    std::string snapshot(bool withTun = true) const {
        // Object keys are kept sorted, so equal state gives equal text. Arrays keep the order ip
        // printed, so a changed order of rules or routes counts as a difference.
        nlohmann::json all;
        for (const char* family : {"-4", "-6"}) {
            all[family]["rules"] = ipJSON({family, "rule", "show"});
            auto routes = nlohmann::json::array();
            for (const auto& r : ipJSON({family, "route", "show", "table", "all"}))
                if (!(r.value("dev", "") == "orvup0" && r.value("dst", "").rfind("fe80:", 0) == 0)) routes.push_back(r);
            all[family]["routes"] = routes;
        }
        if (withTun) {
            all["addresses"] = ipJSON({"addr", "show", "dev", kLabTun});
            for (auto& link : all["addresses"]) link.erase("qdisc");
        }
        return all.dump(1);
    }

    // A packet the TUN got (the IP packet's UDP payload), or empty.
    std::string readTunUDP() const {
        // One read returns one packet. Up to 100 packets are tried, each with a wait of up to 5000
        // ms, and a timeout or failed read ends the search with an empty string.
        for (int i = 0; i < 100; ++i) {
            pollfd pfd{tun.get(), POLLIN, 0};
            if (::poll(&pfd, 1, 5000) <= 0) return {};
            unsigned char packet[2048];
            const ssize_t n = ::read(tun.get(), packet, sizeof packet);
            if (n <= 0) return {};
            const auto payload = orvinta::lab::udpPayload(packet, static_cast<size_t>(n));
            if (!payload.empty()) return std::string(payload);  // router solicitations and the like are skipped
        }
        return {};
    }

    // Members are destroyed in reverse order, so the TUN's descriptor goes before the namespaces.
    std::unique_ptr<orvinta::lab::Namespace> client, peer;
    orvinta::lab::Fd tun;
    orvinta::testing::TempFolder state;
    std::filesystem::path resolvConf, stateDir;
    // Mutable because the log callback is set up in options(), which is const.
    mutable std::vector<std::string> logLines;
};

// Settings with an address of each family asked for.
inline platform::NEPacketTunnelNetworkSettings labSettings(bool v4, bool v6) {
    // DNS and MTU are left unset, so a test that wants them adds them itself. A family that isn't
    // asked for has no settings object at all, and the tests dereference only those they
    // requested.
    platform::NEPacketTunnelNetworkSettings s("203.0.113.1");
    if (v4) {
        s.ipv4Settings = platform::NEIPv4Settings({"10.64.0.2"}, {"255.255.255.0"});
        s.ipv4Settings->includedRoutes = std::vector{platform::NEIPv4Route::defaultRoute()};
    }
    if (v6) {
        s.ipv6Settings = platform::NEIPv6Settings({"fd00:64::2"}, {64});
        s.ipv6Settings->includedRoutes = std::vector{platform::NEIPv6Route::defaultRoute()};
    }
    return s;
}

}  // namespace orvinta::tunneld::settingslab
