#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Core/SessionCreate.hpp"

namespace orvinta {

// What a new connection attempt asks for. A stored request is reused only by
// an attempt that agrees on all five (two absent values are equal).
struct PendingConnectionTarget {
    std::string deviceID;
    std::string region;
    // Raw text of the chosen protocol.
    std::string selectedProtocol;
    std::optional<std::string> serviceID = std::nullopt;
    std::optional<std::string> serviceExit = std::nullopt;

    bool operator==(const PendingConnectionTarget&) const = default;
};

// The session-create request as it is kept inside a pending connection. The
// request body is always rebuilt from it by `sessionCreate()`, so a repeated
// request is byte for byte the first one.
struct SessionCreateStored {
    std::string deviceID;
    std::string region;
    // Raw text of a VPNProtocol.
    std::string selectedProtocol;
    // May be empty (certificate request or EAP).
    std::string publicKey;
    std::optional<std::string> csrPEM = std::nullopt;
    // Written as [] when the request carried no measurements; a missing key
    // reads as no list.
    std::optional<std::vector<NodeMeasurement>> measurements = std::nullopt;
    std::optional<std::string> serviceID = std::nullopt;
    std::optional<std::string> serviceEngine = std::nullopt;
    std::optional<std::string> serviceExit = std::nullopt;
    // "eap-mschapv2" for IKEv2 with EAP.
    std::optional<std::string> authenticationMethod = std::nullopt;

    bool operator==(const SessionCreateStored&) const = default;

    // The client authentication of the request, in this order of rules:
    // EAP ("ikev2" with the EAP capability, whatever else is stored); Rushline
    // (capability only, no key); otherwise the stored protocol with the CSR or,
    // without one, the public key, and the Hushveil capability for
    // "orvinta_hush".
    ClientAuth clientAuth() const;
    // The request body; "service_capability" only with a service id.
    SessionCreate sessionCreate() const;
    // True when `target` agrees on device, region, protocol, service and exit.
    bool belongsTo(const PendingConnectionTarget& target) const;

    static constexpr auto codingFields() {
        return std::tuple{field("deviceID", &SessionCreateStored::deviceID),
                          field("region", &SessionCreateStored::region),
                          field("selectedProtocol", &SessionCreateStored::selectedProtocol),
                          field("publicKey", &SessionCreateStored::publicKey),
                          field("csrPEM", &SessionCreateStored::csrPEM),
                          field("measurements", &SessionCreateStored::measurements),
                          field("serviceID", &SessionCreateStored::serviceID),
                          field("serviceEngine", &SessionCreateStored::serviceEngine),
                          field("serviceExit", &SessionCreateStored::serviceExit),
                          field("authenticationMethod", &SessionCreateStored::authenticationMethod)};
    }
};

}  // namespace orvinta
