/*
 * Reduces the physical network path to a sorted list of strings, so that two moments can be
 * compared by plain equality. systemAddresses can supply the raw socket addresses, the constructor
 * keeps those on usable physical interfaces, and TransportPathChange holds the last snapshot to
 * tell whether the next one differs.
 */
#include "OrvintaCore/Tunnel/TransportPathSnapshot.hpp"

#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>

namespace orvinta {

// An empty optional means the list could not be read, which is not the same as a list without
// entries.
std::optional<std::vector<TransportPathSnapshot::InterfaceAddress>> TransportPathSnapshot::systemAddresses() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::vector<InterfaceAddress> out;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        InterfaceAddress address;
        address.interfaceName = entry->ifa_name != nullptr ? entry->ifa_name : "";
        if (entry->ifa_addr != nullptr) {
            // The bytes are copied out because freeifaddrs releases what the entries point to.
            // Families other than IPv4 and IPv6 get the size of a plain sockaddr.
            std::size_t size = sizeof(sockaddr);
            if (entry->ifa_addr->sa_family == AF_INET) size = sizeof(sockaddr_in);
            if (entry->ifa_addr->sa_family == AF_INET6) size = sizeof(sockaddr_in6);
            const auto* bytes = reinterpret_cast<const unsigned char*>(entry->ifa_addr);
            address.socketAddress.assign(bytes, bytes + size);
        }
        out.push_back(std::move(address));
    }
    freeifaddrs(list);
    return out;
}

TransportPathSnapshot::TransportPathSnapshot(const platform::NetworkPath& path, const AddressReader& readAddresses) {
    using platform::InterfaceType;
    std::set<std::int64_t> indexes;
    std::map<std::string, std::int64_t> indexOfName;
    for (const auto& interface : path.availableInterfaces) {
        const bool physical = interface.type == InterfaceType::wifi || interface.type == InterfaceType::wiredEthernet ||
                              interface.type == InterfaceType::cellular;
        // Interfaces of other types are left out, so their coming and going does not alter the
        // identity.
        if (interface.index >= 1 && physical && path.usesInterfaceType(interface.type)) {
            indexes.insert(interface.index);
            indexOfName.emplace(interface.name, interface.index);
        }
    }
    for (const std::int64_t index : indexes) identity_.push_back("interface:" + std::to_string(index));

    const auto addresses = readAddresses ? readAddresses() : std::nullopt;
    if (addresses) {
        for (const auto& entry : *addresses) {
            if (!indexOfName.contains(entry.interfaceName)) continue;
            if (entry.socketAddress.size() < sizeof(sa_family_t)) continue;
            // Copying into sockaddr_storage gives the bytes the alignment that the later cast
            // needs, and min caps the copy at its size.
            sockaddr_storage storage{};
            std::memcpy(&storage, entry.socketAddress.data(), std::min(entry.socketAddress.size(), sizeof(storage)));
            socklen_t length = 0;
            if (storage.ss_family == AF_INET && entry.socketAddress.size() >= sizeof(sockaddr_in)) {
                length = sizeof(sockaddr_in);
            } else if (storage.ss_family == AF_INET6 && entry.socketAddress.size() >= sizeof(sockaddr_in6)) {
                length = sizeof(sockaddr_in6);
            } else {
                continue;
            }
            std::array<char, 1025> host{};
            // NI_NUMERICHOST formats the address as digits without a name lookup; an address that
            // cannot be formatted is skipped.
            if (getnameinfo(reinterpret_cast<const sockaddr*>(&storage), length, host.data(), host.size(), nullptr, 0,
                            NI_NUMERICHOST) != 0) {
                continue;
            }
            identity_.push_back(entry.interfaceName + ":" + host.data());
        }
    }
    // An address list that was read but is empty still counts as available, whereas a failed read
    // does not.
    available_ = addresses.has_value() && path.status == platform::PathStatus::satisfied && !indexes.empty();
    std::sort(identity_.begin(), identity_.end());
}

TransportPathSnapshot::TransportPathSnapshot(bool available, std::vector<std::string> identity)
    : available_(available), identity_(std::move(identity)) {
    std::sort(identity_.begin(), identity_.end());
}

// Available A, unavailable, available A gives false, false, true: a lost path is stored without
// being reported, and its return counts as a change even with the same identity.
bool TransportPathChange::update(const TransportPathSnapshot& snapshot) {
    bool changed = false;
    if (snapshot.available() && previous_) {
        changed = !previous_->available() || previous_->identity() != snapshot.identity();
    }
    previous_ = snapshot;
    return changed;
}

}  // namespace orvinta
