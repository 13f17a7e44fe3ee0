#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "OrvintaCoding/Date.hpp"
#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Routing/RoutingEnvelope.hpp"
#include "OrvintaCore/Routing/RoutingSelection.hpp"
#include "OrvintaCore/Routing/RoutingTrust.hpp"

namespace orvinta {

// The signed policy of one direct country: the IPv4 ranges that leave through
// the physical network. Read from JSON only.
struct CountryRoutingPolicy {
    using Anchor = RoutingTrustEntry;

    // The rollback floor of one environment and country, kept in the vault.
    struct Floor {
        std::uint64_t version = 0;
        std::string hash;

        bool operator==(const Floor&) const = default;

        static constexpr auto codingFields() {
            return std::tuple{field("version", &Floor::version), field("hash", &Floor::hash)};
        }
    };

    // The largest accepted envelope and payload, in bytes.
    static constexpr std::size_t maxBytes = 3'145'728;
    // The lowest version accepted at all.
    static constexpr std::uint64_t minimumVersion = 2026111502;
    static constexpr std::string_view format_tag = "orvinta-country-ipv4-v2";
    static constexpr std::string_view attributionText = "IP Geolocation by DB-IP";
    // The IP-geolocation data vendor's web address.
    static constexpr std::string_view attributionURL = "https://db-ip.com";
    static constexpr std::string_view floorKeyPrefix = "country-routing-floor-v2:";

    std::string format;
    std::string environment;
    std::string direct_country_code;
    std::uint64_t version = 0;
    Date issued_at;
    Date expires_at;
    std::string source_sha256;
    // Inclusive [first, last] address ranges; verified ones have two numbers each.
    std::vector<std::vector<std::uint64_t>> direct_ipv4_ranges;
    std::string dns;
    std::string ipv6;
    std::string attribution;
    std::string attribution_url;

    bool operator==(const CountryRoutingPolicy&) const = default;

    // Every key required; dates without a fraction.
    static CountryRoutingPolicy decodeJSON(const JSONReader& reader);

    // Two capital ASCII letters, not "ZZ".
    static bool validCountry(std::string_view code);

    // Checks the envelope against the selection, the trust list, the time (the
    // service's clock) and the caller's lowest version. Failures: APIProblem
    // "routing_policy_unavailable"; trust-list read and JSON errors, policy
    // decoding errors and SignatureFormatError pass through.
    static CountryRoutingPolicy verify(const RoutingEnvelope& envelope, const RoutingSelection& selection, Date now,
                                       std::uint64_t minimum);

    // Whether the address lies in a direct range (verified policies only).
    bool contains(std::uint64_t address) const;

    // "country-routing-floor-v2:<environment>:<country>".
    static std::string floorKey(std::string_view environment, std::string_view country);
};

// A verified country policy with the envelope bytes handed to the tunnel as
// "country_rules".
struct VerifiedCountryRouting {
    RoutingSelection selection;
    CountryRoutingPolicy policy;
    Bytes envelope;

    bool operator==(const VerifiedCountryRouting&) const = default;

    // The receiving side: decodes and verifies the envelope bytes (1 to
    // maxBytes) again; keeps them unchanged. Reads and writes no floor.
    static VerifiedCountryRouting prepared(const Bytes& data, const RoutingSelection& selection, Date now,
                                           std::uint64_t minimum);
};

}  // namespace orvinta
