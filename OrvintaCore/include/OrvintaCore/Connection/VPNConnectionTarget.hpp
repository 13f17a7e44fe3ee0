#pragma once

#include <string>
#include <utility>
#include <variant>

#include "OrvintaCore/Core/UUID.hpp"
#include "OrvintaCore/Core/VPNProtocol.hpp"

namespace orvinta {

// Where the user wants to connect. Two targets are equal when they are the
// same case with equal payloads.
class VPNConnectionTarget {
public:
    // The service in the region `region`, with the protocol preference.
    struct OrVinta {
        std::string region;
        VPNProtocol preference = VPNProtocol::auto_;
        bool operator==(const OrVinta&) const = default;
    };
    // Through the return service `id`, entering in `entryRegion`, leaving in `exitRegion`.
    struct ReturnService {
        std::string id;
        std::string entryRegion;
        std::string exitRegion;
        VPNProtocol preference = VPNProtocol::auto_;
        bool operator==(const ReturnService&) const = default;
    };
    // The user's personal server profile with this identifier.
    struct Personal {
        UUID id;
        bool operator==(const Personal&) const = default;
    };
    // Back from a personal server to the service's own mode; nothing is started.
    struct OrVintaHome {
        bool operator==(const OrVintaHome&) const = default;
    };
    using Case = std::variant<OrVinta, ReturnService, Personal, OrVintaHome>;

    static VPNConnectionTarget orVinta(std::string region, VPNProtocol preference) {
        return VPNConnectionTarget(OrVinta{std::move(region), preference});
    }
    static VPNConnectionTarget returnService(std::string id, std::string entryRegion, std::string exitRegion,
                                             VPNProtocol preference) {
        return VPNConnectionTarget(
            ReturnService{std::move(id), std::move(entryRegion), std::move(exitRegion), preference});
    }
    static VPNConnectionTarget personal(UUID id) { return VPNConnectionTarget(Personal{id}); }
    static VPNConnectionTarget orVintaHome() { return VPNConnectionTarget(OrVintaHome{}); }

    const Case& value() const { return value_; }
    // The payload when the target is of case T, else null.
    template <class T>
    const T* as() const {
        return std::get_if<T>(&value_);
    }

    bool operator==(const VPNConnectionTarget&) const = default;

private:
    explicit VPNConnectionTarget(Case value) : value_(std::move(value)) {}
    Case value_;
};

}  // namespace orvinta
