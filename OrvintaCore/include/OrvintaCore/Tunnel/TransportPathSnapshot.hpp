#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/PathMonitor.hpp"

namespace orvinta {

// One update of the network path beneath a running tunnel, reduced to a
// comparable value.
class TransportPathSnapshot {
public:
    // One entry of the system's interface address list: the interface name and
    // the raw socket address (empty when the entry has no address).
    struct InterfaceAddress {
        std::string interfaceName;
        std::vector<unsigned char> socketAddress;
    };

    // Reads the system's interface address list; nothing when it cannot be read.
    using AddressReader = std::function<std::optional<std::vector<InterfaceAddress>>()>;
    static std::optional<std::vector<InterfaceAddress>> systemAddresses();

    // Takes the path monitor's value. Kept interfaces: index 1 or above, Wi-Fi,
    // wired or cellular, and of a type the path uses. Identity:
    // "interface:<index>" for each, and "<name>:<numeric host>" for each IPv4
    // and IPv6 address of them. Available when the address list was read, the
    // path is satisfied and an interface was kept. Does blocking system calls.
    explicit TransportPathSnapshot(const platform::NetworkPath& path,
                                   const AddressReader& readAddresses = systemAddresses);
    // The identity is sorted on the way in.
    TransportPathSnapshot(bool available, std::vector<std::string> identity);

    bool available() const { return available_; }
    const std::vector<std::string>& identity() const { return identity_; }

    bool operator==(const TransportPathSnapshot&) const = default;

private:
    bool available_ = false;
    std::vector<std::string> identity_;
};

// Decides whether a path update is a change worth re-binding for: only an
// available snapshot after an earlier one that was unavailable or had another
// identity. The first snapshot never counts.
class TransportPathChange {
public:
    // Stores the snapshot (always) and answers whether it is a change.
    bool update(const TransportPathSnapshot& snapshot);
    const std::optional<TransportPathSnapshot>& previous() const { return previous_; }

private:
    std::optional<TransportPathSnapshot> previous_;
};

}  // namespace orvinta
