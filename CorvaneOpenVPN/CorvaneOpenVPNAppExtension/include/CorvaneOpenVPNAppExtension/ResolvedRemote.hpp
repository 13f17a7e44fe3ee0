#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/DNSResolver.hpp"
#include "CorvaneCore/Endpoint.hpp"

namespace corvane {

// One remote of the configuration with the outcome of its last resolution.
// Shared and mutable; used on the provider's tunnel queue only.
class ResolvedRemote {
public:
    explicit ResolvedRemote(Endpoint originalEndpoint) : originalEndpoint(std::move(originalEndpoint)) {}

    Endpoint originalEndpoint;
    bool isResolved = false;
    std::vector<Endpoint> resolvedEndpoints;
    std::size_t currentEndpointIndex = 0;

    // The endpoint at currentEndpointIndex, when there is one.
    std::optional<Endpoint> currentEndpoint() const;

    // Takes a resolution's outcome; currentEndpointIndex is left as it is.
    void handleResult(const DNSResolver::Result& result);
    // The records as endpoints of this remote, in order, without those of the
    // family its socket type excludes.
    std::vector<Endpoint> unrolledEndpoints(const std::vector<DNSRecord>& records) const;

    // "{<endpoint>, resolved: [<endpoints>]}", each part masked while private
    // data is masked.
    std::string description() const;
};

}  // namespace corvane
