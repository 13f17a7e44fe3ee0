#pragma once

// A veth link between two lab namespaces set up as a client host sees a NIC:
// GRO on the client's end (so a run of datagrams reaches a UDP_GRO socket as
// one coalesced read), that end's receive in a NAPI thread of its own (its
// CPU time counted apart from the client thread's), and the node end's
// receive steered by RPS to the node's CPU. The node's end has TSO off, as
// veth hands a packet to its peer's GRO only from an end without it (so the node's stack does not run
// in softirq inside the client's sends).

#include <dirent.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "lab/NetworkLab.hpp"

namespace orvinta::rushline::quic::bench {

// An offload of an interface of the calling thread's namespace, as `ethtool -K
// DEV gro|tso on|off` sets it (set and get: ETHTOOL_SGRO and ETHTOOL_GGRO, or
// the TSO pair). Returns the state read back, or -1 when the ioctl fails.
inline int setOffload(const std::string& interfaceName, std::uint32_t set, std::uint32_t get, bool on) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    ifreq request{};
    std::strncpy(request.ifr_name, interfaceName.c_str(), IFNAMSIZ - 1);
    ethtool_value value{set, on ? 1u : 0u};
    request.ifr_data = reinterpret_cast<char*>(&value);
    int result = -1;
    if (::ioctl(fd, SIOCETHTOOL, &request) == 0) {
        value = {get, 0};
        if (::ioctl(fd, SIOCETHTOOL, &request) == 0) result = value.data ? 1 : 0;
    }
    ::close(fd);
    return result;
}

// Writes a value to a file under /sys/class/net/<interface>/ as the
// namespace sees it (`ip netns exec` mounts the namespace's own sysfs).
inline bool writeInterfaceSetting(const orvinta::lab::Namespace& ns, const std::string& interfaceName,
                                  const std::string& file, const std::string& value) {
    const auto result = orvinta::lab::runCommand(
        {"ip", "netns", "exec", ns.name(), "sh", "-c",
         "echo " + value + " > /sys/class/net/" + interfaceName + "/" + file});
    if (result.status != 0) std::fprintf(stderr, "%s %s: %s", interfaceName.c_str(), file.c_str(), result.output.c_str());
    return result.status == 0;
}

// The CPU mask of one CPU as sysfs takes it (32-bit words, comma-separated).
inline std::string cpuMask(int cpu) {
    std::string mask;
    for (int word = cpu / 32; word >= 0; --word) {
        char text[16];
        std::snprintf(text, sizeof text, word == cpu / 32 ? "%x" : "%08x", word == cpu / 32 ? 1u << (cpu % 32) : 0u);
        if (!mask.empty()) mask += ",";
        mask += text;
    }
    return mask;
}

// The kernel thread "napi/<interface>-<id>" of a threaded-NAPI interface, or 0.
inline pid_t napiThread(const std::string& interfaceName) {
    const std::string prefix = ("napi/" + interfaceName + "-").substr(0, 15);
    pid_t found = 0;
    DIR* dir = ::opendir("/proc");
    if (!dir) return 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::ifstream file(std::string("/proc/") + entry->d_name + "/comm");
        std::string comm;
        if (std::getline(file, comm) && comm.rfind(prefix, 0) == 0) found = static_cast<pid_t>(std::atoi(entry->d_name));
    }
    ::closedir(dir);
    return found;
}

// The link's addresses (a /24).
inline constexpr const char* kVethClientAddress = "10.83.0.1";
inline constexpr const char* kVethNodeAddress = "10.83.0.2";

struct VethLink {
    std::string clientInterface;
    std::string nodeInterface;
    bool gro = false;  // on at the client's end
    pid_t receiveThread = 0;  // the client end's NAPI thread, 0 when NAPI runs in softirq
    // How the node end's receive leaves the client's CPU: "RPS" to the
    // node's CPU, or a NAPI thread of its own there; empty when neither took.
    std::string nodeReceive;
};

// Joins the namespaces with a veth pair (the addresses above)
// and sets up both ends as above; the client end's NAPI thread goes on
// `receiveCpus`. nodeNAPI: the node end's receive in a NAPI thread on the
// node's CPU instead of RPS.
inline VethLink makeVethLink(orvinta::lab::Namespace& client, orvinta::lab::Namespace& node, int nodeCpu,
                             const std::vector<int>& receiveCpus, bool nodeNAPI) {
    VethLink link;
    // Named after this process: the NAPI thread is found by its interface's name.
    const std::string id = std::to_string(::getpid() % 100000);
    link.clientInterface = "qbc" + id;
    link.nodeInterface = "qbn" + id;
    orvinta::lab::connect({&client, link.clientInterface, std::string(kVethClientAddress) + "/24", ""},
                          {&node, link.nodeInterface, std::string(kVethNodeAddress) + "/24", ""});
    node.ip({"link", "set", "lo", "up"});
    // veth takes a packet into its peer's NAPI (and GRO) only when the
    // sending end has no TSO; a NIC's receive does not depend on the sender's offloads.
    const auto napi = [](orvinta::lab::Namespace& receiver, const std::string& receiving, orvinta::lab::Namespace& sender,
                         const std::string& sending, const std::vector<int>& cpus) -> pid_t {
        const bool noTSO = sender.run([&] { return setOffload(sending, ETHTOOL_STSO, ETHTOOL_GTSO, false); }) == 0;
        if (!noTSO || receiver.run([&] { return setOffload(receiving, ETHTOOL_SGRO, ETHTOOL_GGRO, true); }) != 1) return -1;
        if (!writeInterfaceSetting(receiver, receiving, "threaded", "1")) return 0;
        const pid_t thread = napiThread(receiving);
        if (thread > 0 && !cpus.empty()) pinTo(thread, cpus);
        return thread;
    };
    const pid_t clientThread = napi(client, link.clientInterface, node, link.nodeInterface, receiveCpus);
    link.gro = clientThread >= 0;
    link.receiveThread = std::max<pid_t>(clientThread, 0);
    if (nodeCpu < 0) return link;
    if (nodeNAPI) {
        if (napi(node, link.nodeInterface, client, link.clientInterface, {nodeCpu}) > 0) link.nodeReceive = "NAPI thread";
    } else if (writeInterfaceSetting(node, link.nodeInterface, "queues/rx-0/rps_cpus", cpuMask(nodeCpu))) {
        link.nodeReceive = "RPS";
    }
    return link;
}

}  // namespace orvinta::rushline::quic::bench
