/*
 * Rebuilds a session request from stored fields and tells whether the stored request matches a
 * given connection target. The client authentication is derived anew on each call, from the
 * authentication method first and the selected protocol second.
 */
#include "OrvintaCore/Connection/SessionCreateStored.hpp"

#include "OrvintaCore/Connection/IKEv2EAP.hpp"
#include "OrvintaCore/Core/BuildInfo.hpp"
#include "OrvintaCore/Core/VPNProtocol.hpp"

namespace orvinta {

// The IKEv2 EAP method wins whatever protocol is selected, so its test must stay first.
ClientAuth SessionCreateStored::clientAuth() const {
    if (authenticationMethod == IKEv2EAP::authenticationMethod) return IKEv2EAP::clientAuth();

    const std::string rushline(vpnprotocols::id(VPNProtocol::orvinta_rushline));
    if (selectedProtocol == rushline) {
        return ClientAuth(rushline, std::nullopt,
                          Capability("hysteria2", std::string(BuildInfo::rushEngine), {std::string(BuildInfo::rushConfig)}));
    }

    std::optional<Capability> capability;
    if (selectedProtocol == vpnprotocols::id(VPNProtocol::orvinta_hush)) {
        capability = Capability("amneziawg", std::string(BuildInfo::hushEngine), {std::string(BuildInfo::hushConfig)});
    }
    std::optional<std::string> key;
    // A certificate request replaces the public key; the two are never sent together here.
    if (!csrPEM) key = publicKey;
    return ClientAuth(selectedProtocol, std::move(key), std::move(capability), csrPEM);
}

SessionCreate SessionCreateStored::sessionCreate() const {
    return SessionCreate(deviceID, region, clientAuth(), measurements, serviceID, serviceEngine, serviceExit);
}

// All five fields must match; measurements, keys and serviceEngine are not compared.
bool SessionCreateStored::belongsTo(const PendingConnectionTarget& target) const {
    return deviceID == target.deviceID && region == target.region && selectedProtocol == target.selectedProtocol &&
           serviceID == target.serviceID && serviceExit == target.serviceExit;
}

}  // namespace orvinta
