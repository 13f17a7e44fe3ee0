#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvinta::platform {

// The IKEv2 device identities of this user, kept by the tunnel service where
// only root can read them (the stand-in for keychain identities): a private
// key under its label and a certificate under the identity's label. The
// calls wait for the service's answer, so they must not run on the client
// library's own thread; they throw PlatformError (NEVPNErrorDomain) when the
// service refuses or cannot be reached.
namespace ikev2identity {

// Stores the key and the certificate (PEM texts); the certificate and any
// key of an earlier import under the identity label go first. Returns the
// identity's persistent reference, for NEVPNProtocolIKEv2::identityReference.
std::vector<std::uint8_t> importIdentity(const std::string& privateKeyPEM, const std::string& certificatePEM,
                                         const std::string& identityLabel, const std::string& keyLabel);
// Deletes every certificate and key under the label; the number deleted.
int deleteItems(const std::string& label);
// Deletes the private keys under the label; the number deleted.
int deleteKey(const std::string& label);

}  // namespace ikev2identity
}  // namespace orvinta::platform
