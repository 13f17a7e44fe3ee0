/*
 * Builds the body of a session request from nested values: a Capability may sit inside a
 * ClientAuth, which SessionCreate holds beside an optional list of NodeMeasurement. Callers build
 * the inner values first and move them into the SessionCreate constructor, which also derives the
 * service capability from the service id. SessionCreate offers no setters, so that derived value
 * stays in step with the id. Each type names its JSON keys in codingFields.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "OrvintaCoding/JSON.hpp"

namespace orvinta {

// The client's engine for the requested protocol. Sent only.
struct Capability {
    // Each name outside the parentheses is the member and the same name inside is the parameter.
    // Declaring this constructor also removes the default one, so a Capability can't exist without
    // all three values being given.
    Capability(std::string engine, std::string engine_version, std::vector<std::string> supported_config_versions)
        : engine(std::move(engine)),
          engine_version(std::move(engine_version)),
          supported_config_versions(std::move(supported_config_versions)) {}

    std::string engine;
    std::string engine_version;
    // Compared as a sequence: the same versions in another order make two capabilities unequal.
    std::vector<std::string> supported_config_versions;

    bool operator==(const Capability&) const = default;

    static constexpr auto codingFields() {
        return std::tuple{field("engine", &Capability::engine), field("engine_version", &Capability::engine_version),
                          field("supported_config_versions", &Capability::supported_config_versions)};
    }
};

// How the client will authenticate on the node. Sent only.
struct ClientAuth {
    // Only the protocol is required, and explicit stops a bare string from turning into a
    // ClientAuth. Four of the optional parameters share one type, so a misplaced argument compiles
    // unnoticed; pass std::nullopt for the ones skipped. For example, ClientAuth(p, std::nullopt,
    // std::nullopt, csr) sets csr_pem and leaves the other optionals empty.
    explicit ClientAuth(std::string protocol, std::optional<std::string> public_key = std::nullopt,
                        std::optional<Capability> capability = std::nullopt,
                        std::optional<std::string> csr_pem = std::nullopt,
                        std::optional<std::string> authentication_method = std::nullopt,
                        std::optional<std::string> runtime = std::nullopt)
        : protocol(std::move(protocol)),
          public_key(std::move(public_key)),
          capability(std::move(capability)),
          csr_pem(std::move(csr_pem)),
          authentication_method(std::move(authentication_method)),
          runtime(std::move(runtime)) {}

    // Raw text of the requested protocol.
    std::string protocol;
    std::optional<std::string> public_key;
    std::optional<Capability> capability;
    std::optional<std::string> csr_pem;
    std::optional<std::string> authentication_method;
    std::optional<std::string> runtime;

    bool operator==(const ClientAuth&) const = default;

    static constexpr auto codingFields() {
        return std::tuple{field("protocol", &ClientAuth::protocol),
                          field("public_key", &ClientAuth::public_key),
                          field("capability", &ClientAuth::capability),
                          field("csr_pem", &ClientAuth::csr_pem),
                          field("authentication_method", &ClientAuth::authentication_method),
                          field("runtime", &ClientAuth::runtime)};
    }
};

// One measured round trip to a node; `rtt_ms` is absent when none was measured.
struct NodeMeasurement {
    std::string node_id;
    // Absent differs from 0.0, so test for presence before using the number.
    std::optional<double> rtt_ms;
    Date observed_at;

    bool operator==(const NodeMeasurement&) const = default;

    static constexpr auto codingFields() {
        return std::tuple{field("node_id", &NodeMeasurement::node_id), field("rtt_ms", &NodeMeasurement::rtt_ms),
                          field("observed_at", &NodeMeasurement::observed_at)};
    }
};

// The body of a VPN session request. Sent only; `service_capability` follows
// from whether a return-path service is named and cannot be set directly.
class SessionCreate {
public:
    // ReturnService::capability holds the same text as a separate constant, so a change to one
    // must be made to the other.
    static constexpr std::string_view returnPathCapability = "orvinta-return-path-v1";

    // The last three parameters are all optional strings and run id, engine version, exit region,
    // which isn't the order of the members or of the JSON keys. Check the position of each
    // argument, since a mix-up compiles.
    SessionCreate(std::string device_id, std::string region_code, ClientAuth client_auth,
                  std::optional<std::vector<NodeMeasurement>> node_measurements = std::nullopt,
                  std::optional<std::string> service_id = std::nullopt,
                  std::optional<std::string> service_client_engine_version = std::nullopt,
                  std::optional<std::string> service_exit_region_code = std::nullopt)
        : device_id_(std::move(device_id)),
          region_code_(std::move(region_code)),
          client_auth_(std::move(client_auth)),
          node_measurements_(std::move(node_measurements)),
          service_exit_region_code_(std::move(service_exit_region_code)),
          service_id_(std::move(service_id)),
          service_client_engine_version_(std::move(service_client_engine_version)) {
        // Tests the member because the parameter has already been moved from. Presence alone
        // decides: service id "svc-1" sets the capability to "orvinta-return-path-v1", while
        // std::nullopt leaves it empty even when an exit region is given.
        if (service_id_) service_capability_ = std::string(returnPathCapability);
    }

    // The accessors return references into this object, so a result must not outlive it; copy the
    // value when calling on a temporary.
    const std::string& device_id() const { return device_id_; }
    const std::string& region_code() const { return region_code_; }
    const ClientAuth& client_auth() const { return client_auth_; }
    const std::optional<std::vector<NodeMeasurement>>& node_measurements() const { return node_measurements_; }
    const std::optional<std::string>& service_exit_region_code() const { return service_exit_region_code_; }
    const std::optional<std::string>& service_id() const { return service_id_; }
    const std::optional<std::string>& service_capability() const { return service_capability_; }
    const std::optional<std::string>& service_client_engine_version() const { return service_client_engine_version_; }

    bool operator==(const SessionCreate&) const = default;

    // The keys drop the trailing underscore of the private members. The capability is listed like
    // any other member, so its stored value is what gets coded.
    static constexpr auto codingFields() {
        return std::tuple{field("device_id", &SessionCreate::device_id_),
                          field("region_code", &SessionCreate::region_code_),
                          field("client_auth", &SessionCreate::client_auth_),
                          field("node_measurements", &SessionCreate::node_measurements_),
                          field("service_exit_region_code", &SessionCreate::service_exit_region_code_),
                          field("service_id", &SessionCreate::service_id_),
                          field("service_capability", &SessionCreate::service_capability_),
                          field("service_client_engine_version", &SessionCreate::service_client_engine_version_)};
    }

private:
    std::string device_id_;
    std::string region_code_;
    ClientAuth client_auth_;
    std::optional<std::vector<NodeMeasurement>> node_measurements_;
    std::optional<std::string> service_exit_region_code_;
    std::optional<std::string> service_id_;
    // Assigned only in the constructor body; a new way to change service_id_ would have to update
    // this too.
    std::optional<std::string> service_capability_;
    std::optional<std::string> service_client_engine_version_;
};

}  // namespace orvinta
