#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/PreferenceStore.hpp"

namespace orvinta {

// The IKEv2 device identity: the device key and the session's client
// certificate, kept by the tunnel service (where only root reads them) and
// referred to from the IKEv2 settings by a persistent reference.
namespace IKEv2Identity {

// The application's reverse-DNS name for its production build, the same in
// every environment.
inline constexpr std::string_view deviceKeyLabelPrefix = "com.orvinta.app.ikev2.device-key.";
// The preference holding the labels of the device keys this app created.
inline constexpr std::string_view retainedKeyLabelsKey = "ikev2-retained-key-labels";

// Each byte as two lower-case hexadecimal digits, in order.
std::string hexDigest(std::span<const std::uint8_t> digest);

// deviceKeyLabelPrefix and the SHA-256 of the key's uncompressed public
// point. Throws CertificateKeyError for a text that is no P-256 private key.
std::string deviceKeyLabel(const std::string& privateKeyPEM);

// Hands the key and the certificate to the service and returns the
// identity's persistent reference. Throws CertificateKeyError or the
// certificate reader's error for unreadable texts, APIProblem
// "config_unsupported" when the certificate's key is another, and
// "keychain_" + the service's code when the service refuses.
std::vector<std::uint8_t> makeIKEv2Identity(const std::string& privateKeyPEM, const std::string& certificatePEM,
                                            const std::string& identityLabel, const std::string& keyLabel);

// Deletes the device keys under the label: true when that worked or there
// were none.
bool deleteDeviceKey(const std::string& label);
// Deletes every certificate and key under the label; ignores every failure.
void deleteKeychainItems(const std::string& label);

// Adds the label to the retained list (set member, sorted ascending).
void retainKeyLabel(const platform::PreferenceStore& store, const std::string& label);
// Deletes the device key of every well-formed retained label; a label whose
// deletion fails stays for a later purge, a malformed one is dropped. An
// empty list removes the preference.
void purgeRetainedKeys(const platform::PreferenceStore& store);

}  // namespace IKEv2Identity
}  // namespace orvinta
