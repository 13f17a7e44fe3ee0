/*
 * Turns the outcome of a DNS lookup into the endpoints to try for one configured remote, and hands
 * out the one at the current index. handleResult sets the flag and the list together, and
 * currentEndpoint then reads that list; the index is neither advanced nor reset here.
 */
#include "CorvaneOpenVPNAppExtension/ResolvedRemote.hpp"

#include "CorvaneCore/CoreConfiguration.hpp"
#include "CorvaneCore/Log.hpp"

namespace corvane {

namespace {

std::string endpointList(const std::vector<Endpoint>& endpoints) {
    std::string text = "[";
    for (std::size_t i = 0; i < endpoints.size(); ++i) text += (i ? ", " : "") + endpoints[i].description();
    return text + "]";
}

std::string addressList(const std::vector<DNSRecord>& records) {
    std::string text = "[";
    for (std::size_t i = 0; i < records.size(); ++i) text += (i ? ", \"" : "\"") + records[i].address + "\"";
    return text + "]";
}

}  // namespace

std::optional<Endpoint> ResolvedRemote::currentEndpoint() const {
    // Covers an empty list too: after a failed lookup even index 0 gives no endpoint.
    if (currentEndpointIndex >= resolvedEndpoints.size()) return std::nullopt;
    return resolvedEndpoints[currentEndpointIndex];
}

void ResolvedRemote::handleResult(const DNSResolver::Result& result) {
    if (std::holds_alternative<CorvaneCoreError>(result)) {
        CORVANE_LOG(LogLevel::error, "DNS resolution failed!");
        isResolved = false;
        resolvedEndpoints.clear();
        return;
    }
    const auto& records = std::get<std::vector<DNSRecord>>(result);
    CORVANE_LOG(LogLevel::debug, "DNS resolved addresses: " + masked(addressList(records)));
    // Means only that the lookup succeeded: the family filter may still leave the list empty.
    isResolved = true;
    resolvedEndpoints = unrolledEndpoints(records);
}

std::vector<Endpoint> ResolvedRemote::unrolledEndpoints(const std::vector<DNSRecord>& records) const {
    const auto type = originalEndpoint.proto.socketType;
    const bool onlyIPv4 = type == SocketType::udp4 || type == SocketType::tcp4;
    const bool onlyIPv6 = type == SocketType::udp6 || type == SocketType::tcp6;
    std::vector<Endpoint> endpoints;
    for (const auto& record : records) {
        // With udp4, one IPv4 and one IPv6 record give a single endpoint; a type tied to no family
        // keeps both, in the resolver's order.
        if (record.isIPv6 ? onlyIPv4 : onlyIPv6) continue;
        endpoints.emplace_back(record.address, originalEndpoint.proto);
    }
    CORVANE_LOG(LogLevel::debug, "Unrolled endpoints: " + masked(endpointList(endpoints)));
    return endpoints;
}

std::string ResolvedRemote::description() const {
    return "{" + maskedDescription(originalEndpoint) + ", resolved: " + masked(endpointList(resolvedEndpoints)) + "}";
}

}  // namespace corvane
