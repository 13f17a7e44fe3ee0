#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvinta::platform {

// The kind of network an interface reaches.
enum class InterfaceType : std::uint8_t {
    other,  // tunnels (TUN/TAP, WireGuard, IP-in-IP, ...) and other virtual links
    wifi,
    cellular,
    wiredEthernet,
    loopback,
};

struct NetworkInterface {
    std::string name;
    std::int64_t index = 0;  // the kernel's interface index
    InterfaceType type = InterfaceType::other;
    bool carriesDefaultRoute = false;  // an IPv4 or IPv6 default route leaves through it

    bool operator==(const NetworkInterface&) const = default;
};

enum class PathStatus : std::uint8_t {
    unsatisfied,
    satisfied,  // some interface other than loopback is usable and carries a default route
};

// The machine's network path as the monitor last saw it.
struct NetworkPath {
    PathStatus status = PathStatus::unsatisfied;
    // Interfaces that are up, have carrier and hold an address other than an
    // IPv6 link-local one; those carrying a default route come first, by the
    // route's metric, then the rest by index.
    std::vector<NetworkInterface> availableInterfaces;

    // Whether the path sends traffic through an interface of this type, that is
    // an available interface of the type carries a default route.
    bool usesInterfaceType(InterfaceType type) const;

    bool operator==(const NetworkPath&) const = default;
};

// Watches the network path. The handler runs on the monitor's own thread, one
// call at a time: first with the path found at start, then whenever it changes.
class PathMonitor {
public:
    using UpdateHandler = std::function<void(const NetworkPath&)>;

    virtual ~PathMonitor() = default;

    // Starts watching; `label` names the monitor's thread. Call once.
    virtual void start(UpdateHandler handler, std::string label) = 0;
    // Stops watching; no handler call begins after it returns (when called from
    // inside the handler, none begins after the handler returns). May be called
    // more than once and from any thread.
    virtual void cancel() = 0;
    // The last path seen (unsatisfied before the first one).
    virtual NetworkPath currentPath() const = 0;
};

// A monitor over rtnetlink in the calling thread's network namespace: links,
// addresses and routes of every table.
std::unique_ptr<PathMonitor> makePathMonitor();

// What the kernel tells about a link, as far as its type depends on it.
struct LinkTraits {
    std::string kind;     // the rtnetlink link kind ("veth", "tun", "wireguard"), empty for hardware
    unsigned arpType = 0; // ARPHRD_*
    bool loopback = false;
    bool wireless = false;  // the device has wireless extensions or a phy80211 link in sysfs
    std::string devType;    // DEVTYPE of the device's uevent ("wlan", "wwan", ...)
};

// Loopback; cellular for WWAN devices; Wi-Fi for wireless Ethernet; wired for
// Ethernet hardware and the links that carry it (veth, bridge, bond, team,
// VLAN, macvlan, ipvlan); everything else, tunnels included, is other.
InterfaceType classifyLink(const LinkTraits& link);

}  // namespace orvinta::platform
