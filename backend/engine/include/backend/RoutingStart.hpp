#pragma once

// The routing start document: the start document in the form that starts a
// country routing device (no private key, a country selection, one IPv4
// tunnel address and the single route 0.0.0.0/0), and its validation.

#include <stdexcept>
#include <string_view>

#include "backend/Documents.hpp"

namespace orvinta::backend {

// The country path's one plain failure. It is no engine Error, so the C
// interface reports it as its generic failure.
class RoutingPolicyUnavailable : public std::runtime_error {
public:
    RoutingPolicyUnavailable() : std::runtime_error("routing_policy_unavailable") {}
};

// Strict decoding (invalid_config "Invalid routing configuration"), then
// validateRoutingStart.
StartConfig ParseRoutingStart(std::string_view document);

// The lease, descriptor and protocol rules throw engine Errors; the
// selection and connection rules throw RoutingPolicyUnavailable.
void validateRoutingStart(const StartConfig& config);

}  // namespace orvinta::backend
