#pragma once

#include <string>
#include <tuple>

#include "OrvintaCore/Core/JSON.hpp"

namespace orvinta {

// The return path of a VPN session that uses a return-path service.
struct ReturnSessionPath {
    std::string service_id;
    std::string route_id;
    std::string version_id;
    std::string entry_region_code;
    std::string exit_region_code;

    bool operator==(const ReturnSessionPath&) const = default;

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

    bool operator==(const ReturnService&) const = default;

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
