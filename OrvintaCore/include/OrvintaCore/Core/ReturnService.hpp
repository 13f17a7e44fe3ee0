#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Connection/AppleClientRuntime.hpp"
#include "OrvintaCore/Core/Region.hpp"
#include "OrvintaCore/Core/VPNProtocol.hpp"

namespace orvinta {

// The return path of a VPN session that uses a return-path service.
struct ReturnSessionPath {
    std::string service_id;
    std::string route_id;
    std::string version_id;
    std::string entry_region_code;
    std::string exit_region_code;

    bool operator==(const ReturnSessionPath&) const = default;

    // The path is the one the user chose: the service given and equal to
    // `service_id`, `entry` equal to the entry region, `exit` (when given) equal
    // to the exit region, route and version UUIDs, an exit region. Otherwise
    // APIProblem (status 0) "return_path_not_ready".
    void validate(const std::optional<std::string>& serviceID, std::string_view entry,
                  const std::optional<std::string>& exit) const;

    static constexpr auto codingFields() {
        return std::tuple{field("service_id", &ReturnSessionPath::service_id),
                          field("route_id", &ReturnSessionPath::route_id),
                          field("version_id", &ReturnSessionPath::version_id),
                          field("entry_region_code", &ReturnSessionPath::entry_region_code),
                          field("exit_region_code", &ReturnSessionPath::exit_region_code)};
    }
};

// The backend's description of a return-path service.
struct ReturnService {
    std::string service_id;
    std::string name;
    std::string route_id;
    std::string version_id;
    std::string entry_node_id;
    std::string entry_region_code;
    std::string exit_region_code;

    // The capability text of return paths.
    static constexpr std::string_view capability = "orvinta-return-path-v1";

    bool operator==(const ReturnService&) const = default;

    // "service_id:entry_region_code:exit_region_code".
    std::string id() const;
    // An entry node (a UUID other than the nil UUID) and both region codes.
    bool hasEntryPoint() const;

    // The client engine identifier the backend expects for the protocol and
    // runtime; "protocol_incompatible" for "auto" and Rushline.
    static std::string engine(VPNProtocol protocol, AppleClientRuntime runtime);

    // The service to offer as the mainland destination: none when an eligible
    // region of the preference is "cn", else the first with an entry point.
    static std::optional<ReturnService> mainlandDestination(const std::vector<ReturnService>& services,
                                                            const std::vector<Region>& regions,
                                                            VPNProtocol preference);

    static constexpr auto codingFields() {
        return std::tuple{field("service_id", &ReturnService::service_id),
                          field("name", &ReturnService::name),
                          field("route_id", &ReturnService::route_id),
                          field("version_id", &ReturnService::version_id),
                          field("entry_node_id", &ReturnService::entry_node_id),
                          field("entry_region_code", &ReturnService::entry_region_code),
                          field("exit_region_code", &ReturnService::exit_region_code)};
    }
};

}  // namespace orvinta
