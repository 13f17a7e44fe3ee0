/*
 * Holds the connection parameters as plain values mapped to JSON. Each struct pairs its JSON keys
 * with member pointers in codingFields(), and Connection nests the other two as optionals, which
 * is why they are declared first: std::optional needs a complete type. No struct ties one field to
 * another, so a combination such as an engine_config without a selection can be represented.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Connection/IKEv2EAPMetadata.hpp"
#include "OrvintaCore/Tunnel/RushlineGrant.hpp"

namespace orvinta {

// The engine and configuration that the backend chose.
struct Selection {
    std::string engine;
    std::string client_engine_version;
    std::string node_engine_version;
    std::string config_version;
    // EngineConfig carries a config_version and config_generation too. Nothing here keeps the two
    // pairs equal, so a change to one has to be made in the other as well.
    std::string config_generation;

    bool operator==(const Selection&) const = default;

    static constexpr auto codingFields() {
        return std::tuple{field("engine", &Selection::engine),
                          field("client_engine_version", &Selection::client_engine_version),
                          field("node_engine_version", &Selection::node_engine_version),
                          field("config_version", &Selection::config_version),
                          field("config_generation", &Selection::config_generation)};
    }
};

// An engine parameter set with the backend's SHA-256 digest of its text.
struct EngineConfig {
    std::string config_id;
    std::string config_version;
    std::string config_generation;
    // Kept beside the text and not recomputed here: any edit of parameters_text, even of its
    // whitespace, leaves a digest that no longer matches.
    std::string parameters_sha256;
    std::string parameters_text;

    bool operator==(const EngineConfig&) const = default;

    static constexpr auto codingFields() {
        return std::tuple{field("config_id", &EngineConfig::config_id),
                          field("config_version", &EngineConfig::config_version),
                          field("config_generation", &EngineConfig::config_generation),
                          field("parameters_sha256", &EngineConfig::parameters_sha256),
                          field("parameters_text", &EngineConfig::parameters_text)};
    }
};

// The parameters with which the client reaches its node. Decoding checks
// presence and type only; whether they are usable is decided elsewhere.
struct Connection {
    // Raw text of the session's protocol; any word decodes.
    std::string protocol;
    std::string endpoint_host;
    // Wider than a port number, so 70000 is held unchanged; cast to 16 bits it would silently
    // become 4464, so the range has to be checked before narrowing.
    std::int64_t endpoint_port = 0;
    std::optional<std::string> server_public_key;
    std::vector<std::string> tunnel_addresses;
    std::vector<std::string> allowed_ips;
    std::vector<std::string> dns_servers;
    std::int64_t mtu = 0;
    std::optional<std::string> transport;
    std::optional<Selection> selection;
    std::optional<EngineConfig> engine_config;
    std::optional<std::string> ca_certificate_pem;
    std::optional<std::string> client_certificate_pem;
    std::optional<std::string> server_name;
    std::optional<std::string> local_id;
    std::optional<Date> certificate_expires_at;
    std::optional<std::string> server_trust;
    std::optional<std::string> authentication_method;
    std::optional<IKEv2EAPMetadata> eap;
    // The one field a holder may replace after decoding.
    std::optional<RushlineGrant> rushline;

    // Compares every member, so replacing `rushline` makes a copy unequal to its original. Lists
    // compare in order: the same DNS servers in another order differ. Two absent optionals are
    // equal, but an absent one differs from a present empty string.
    bool operator==(const Connection&) const = default;

    // A new member has to be entered here by hand: operator== picks it up by itself, but without
    // an entry it has no JSON key and keeps its default.
    static constexpr auto codingFields() {
        return std::tuple{field("protocol", &Connection::protocol),
                          field("endpoint_host", &Connection::endpoint_host),
                          field("endpoint_port", &Connection::endpoint_port),
                          field("server_public_key", &Connection::server_public_key),
                          field("tunnel_addresses", &Connection::tunnel_addresses),
                          field("allowed_ips", &Connection::allowed_ips),
                          field("dns_servers", &Connection::dns_servers),
                          field("mtu", &Connection::mtu),
                          field("transport", &Connection::transport),
                          field("selection", &Connection::selection),
                          field("engine_config", &Connection::engine_config),
                          field("ca_certificate_pem", &Connection::ca_certificate_pem),
                          field("client_certificate_pem", &Connection::client_certificate_pem),
                          field("server_name", &Connection::server_name),
                          field("local_id", &Connection::local_id),
                          field("certificate_expires_at", &Connection::certificate_expires_at),
                          field("server_trust", &Connection::server_trust),
                          field("authentication_method", &Connection::authentication_method),
                          field("eap", &Connection::eap),
                          field("rushline", &Connection::rushline)};
    }
};

}  // namespace orvinta
