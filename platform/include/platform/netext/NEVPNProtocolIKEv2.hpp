#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/PropertyValue.hpp"

namespace orvinta::platform {

enum class NEVPNIKEAuthenticationMethod : std::int64_t { none = 0, certificate = 1, sharedSecret = 2 };
enum class NEVPNIKEv2DeadPeerDetectionRate : std::int64_t { none = 0, low = 1, medium = 2, high = 3 };
enum class NEVPNIKEv2CertificateType : std::int64_t { RSA = 1, ECDSA256 = 2, ECDSA384 = 3, ECDSA521 = 4, ed25519 = 5, RSAPSS = 6 };
enum class NEVPNIKEv2EncryptionAlgorithm : std::int64_t {
    DES = 1, tripleDES = 2, AES128 = 3, AES256 = 4, AES128GCM = 5, AES256GCM = 6, chaCha20Poly1305 = 7
};
enum class NEVPNIKEv2IntegrityAlgorithm : std::int64_t { SHA96 = 1, SHA160 = 2, SHA256 = 3, SHA384 = 4, SHA512 = 5 };

// The parameters of one security association (IKE or child). The lifetime
// is the platform's default when absent.
struct NEVPNIKEv2SecurityAssociationParameters {
    std::int64_t encryptionAlgorithm = static_cast<std::int64_t>(NEVPNIKEv2EncryptionAlgorithm::AES256);
    std::int64_t integrityAlgorithm = static_cast<std::int64_t>(NEVPNIKEv2IntegrityAlgorithm::SHA256);
    std::int64_t diffieHellmanGroup = 14;
    std::optional<std::int64_t> lifetimeMinutes;

    bool operator==(const NEVPNIKEv2SecurityAssociationParameters&) const = default;
};

// The IKEv2 settings of the personal VPN configuration. They travel to the
// tunnel service as the configuration's protocol dictionary; the identity and
// the password are persistent references to items the service keeps.
struct NEVPNProtocolIKEv2 {
    std::optional<std::string> serverAddress;
    std::optional<std::string> username;
    std::optional<std::vector<std::uint8_t>> passwordReference;
    std::optional<std::vector<std::uint8_t>> identityReference;
    // Only in memory: never written to the dictionary.
    std::optional<std::vector<std::uint8_t>> identityData;
    std::optional<std::string> identityDataPassword;
    bool disconnectOnSleep = false;
    bool includeAllNetworks = false;
    bool excludeLocalNetworks = false;
    bool enforceRoutes = false;

    std::int64_t authenticationMethod = static_cast<std::int64_t>(NEVPNIKEAuthenticationMethod::none);
    bool useExtendedAuthentication = false;
    std::optional<std::string> remoteIdentifier;
    std::optional<std::string> localIdentifier;
    std::optional<std::string> serverCertificateCommonName;
    std::optional<std::string> serverCertificateIssuerCommonName;
    std::int64_t deadPeerDetectionRate = static_cast<std::int64_t>(NEVPNIKEv2DeadPeerDetectionRate::medium);
    bool enablePFS = false;
    bool disableMOBIKE = false;
    bool disableRedirect = false;
    bool enableRevocationCheck = false;
    std::int64_t certificateType = static_cast<std::int64_t>(NEVPNIKEv2CertificateType::RSA);
    std::optional<std::int64_t> mtu;
    NEVPNIKEv2SecurityAssociationParameters ikeSecurityAssociationParameters;
    NEVPNIKEv2SecurityAssociationParameters childSecurityAssociationParameters;

    bool operator==(const NEVPNProtocolIKEv2&) const = default;

    // The protocol dictionary ("type" = "ikev2").
    PropertyValue::Dictionary dictionary() const;
    // Nothing when the dictionary is not an IKEv2 protocol; a field of the
    // wrong kind keeps its default.
    static std::optional<NEVPNProtocolIKEv2> fromDictionary(const PropertyValue::Dictionary& dictionary);
};

}  // namespace orvinta::platform
