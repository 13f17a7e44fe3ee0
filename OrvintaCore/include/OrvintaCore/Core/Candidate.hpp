#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "OrvintaCoding/JSON.hpp"

namespace orvinta {

// A node the backend offers for a region and protocol.
struct Candidate {
    std::string node_id;
    std::string region_code;
    // Protocol raw values the node offers.
    std::vector<std::string> protocols;
    std::string load_band;
    std::optional<std::string> probe_endpoint;

    bool operator==(const Candidate&) const = default;

    static constexpr auto codingFields() {
        return std::tuple{field("node_id", &Candidate::node_id), field("region_code", &Candidate::region_code),
                          field("protocols", &Candidate::protocols), field("load_band", &Candidate::load_band),
                          field("probe_endpoint", &Candidate::probe_endpoint)};
    }
};

}  // namespace orvinta
