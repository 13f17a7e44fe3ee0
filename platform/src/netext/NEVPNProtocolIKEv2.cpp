/*
 * Converts an IKEv2 configuration to a property dictionary and back. Writing leaves out optional
 * values that are unset, while plain flags and numbers are written even at their defaults. Reading
 * starts from a default-constructed object and overwrites just the fields whose key is present
 * with the right type, so older or partial dictionaries still load. The one hard condition is the
 * "type" entry. Both directions spell the keys separately, so a key changed on one side only would
 * quietly read back as its default.
 */
#include "platform/netext/NEVPNProtocolIKEv2.hpp"

namespace orvinta::platform {

namespace {

using Dictionary = PropertyValue::Dictionary;

// An unset value adds no key, while an empty string is stored as an empty text, so the two stay
// distinct after reading back.
void putText(Dictionary& out, const char* key, const std::optional<std::string>& value) {
    if (value) out.emplace(key, PropertyValue(*value));
}
void putData(Dictionary& out, const char* key, const std::optional<std::vector<std::uint8_t>>& value) {
    if (value) out.emplace(key, PropertyValue(PropertyValue::Data(*value)));
}

// Returns a pointer into the dictionary, or null when the key is absent. It holds only as long as
// that entry stays in the dictionary.
const PropertyValue* find(const Dictionary& in, const char* key) {
    const auto found = in.find(key);
    return found == in.end() ? nullptr : &found->second;
}
// The accessor yields null for a value of another type, so a number under a text key is treated
// like a missing key and out keeps what it had. The other getters follow the same rule.
void getText(const Dictionary& in, const char* key, std::optional<std::string>& out) {
    if (const auto* value = find(in, key); value && value->text()) out = *value->text();
}
void getData(const Dictionary& in, const char* key, std::optional<std::vector<std::uint8_t>>& out) {
    if (const auto* value = find(in, key); value && value->data()) out = *value->data();
}
void getFlag(const Dictionary& in, const char* key, bool& out) {
    if (const auto* value = find(in, key); value && value->boolean()) out = *value->boolean();
}
void getInteger(const Dictionary& in, const char* key, std::int64_t& out) {
    if (const auto* value = find(in, key); value && value->integer()) out = *value->integer();
}

// Builds the nested dictionary used for both the IKE and the child parameters; readParameters is
// its counterpart and must use the same keys.
PropertyValue parameters(const NEVPNIKEv2SecurityAssociationParameters& p) {
    Dictionary out;
    out.emplace("encryptionAlgorithm", PropertyValue(p.encryptionAlgorithm));
    out.emplace("integrityAlgorithm", PropertyValue(p.integrityAlgorithm));
    out.emplace("diffieHellmanGroup", PropertyValue(p.diffieHellmanGroup));
    if (p.lifetimeMinutes) out.emplace("lifetimeMinutes", PropertyValue(*p.lifetimeMinutes));
    return PropertyValue(std::move(out));
}

// Fills out field by field, so a nested dictionary holding only "integrityAlgorithm" changes that
// one and leaves the other three alone. A missing or non-dictionary entry changes nothing.
void readParameters(const Dictionary& in, const char* key, NEVPNIKEv2SecurityAssociationParameters& out) {
    const auto* value = find(in, key);
    if (!value || !value->dictionary()) return;
    const auto& fields = *value->dictionary();
    getInteger(fields, "encryptionAlgorithm", out.encryptionAlgorithm);
    getInteger(fields, "integrityAlgorithm", out.integrityAlgorithm);
    getInteger(fields, "diffieHellmanGroup", out.diffieHellmanGroup);
    // The lifetime is optional in the structure and so cannot be bound to the plain integer
    // reference that getInteger takes.
    if (const auto* lifetime = find(fields, "lifetimeMinutes"); lifetime && lifetime->integer())
        out.lifetimeMinutes = *lifetime->integer();
}

}  // namespace

Dictionary NEVPNProtocolIKEv2::dictionary() const {
    Dictionary out;
    // The tag that fromDictionary demands; without it the result could not be read back.
    out.emplace("type", PropertyValue("ikev2"));
    putText(out, "serverAddress", serverAddress);
    putText(out, "username", username);
    putData(out, "passwordReference", passwordReference);
    putData(out, "identityReference", identityReference);
    out.emplace("disconnectOnSleep", PropertyValue(disconnectOnSleep));
    out.emplace("includeAllNetworks", PropertyValue(includeAllNetworks));
    out.emplace("excludeLocalNetworks", PropertyValue(excludeLocalNetworks));
    out.emplace("enforceRoutes", PropertyValue(enforceRoutes));
    out.emplace("authenticationMethod", PropertyValue(authenticationMethod));
    out.emplace("useExtendedAuthentication", PropertyValue(useExtendedAuthentication));
    putText(out, "remoteIdentifier", remoteIdentifier);
    putText(out, "localIdentifier", localIdentifier);
    putText(out, "serverCertificateCommonName", serverCertificateCommonName);
    putText(out, "serverCertificateIssuerCommonName", serverCertificateIssuerCommonName);
    out.emplace("deadPeerDetectionRate", PropertyValue(deadPeerDetectionRate));
    out.emplace("enablePFS", PropertyValue(enablePFS));
    out.emplace("disableMOBIKE", PropertyValue(disableMOBIKE));
    out.emplace("disableRedirect", PropertyValue(disableRedirect));
    out.emplace("enableRevocationCheck", PropertyValue(enableRevocationCheck));
    out.emplace("certificateType", PropertyValue(certificateType));
    // Left out when unset, so that reading back gives an unset MTU again and not a number.
    if (mtu) out.emplace("mtu", PropertyValue(*mtu));
    out.emplace("ikeSecurityAssociationParameters", parameters(ikeSecurityAssociationParameters));
    out.emplace("childSecurityAssociationParameters", parameters(childSecurityAssociationParameters));
    return out;
}

std::optional<NEVPNProtocolIKEv2> NEVPNProtocolIKEv2::fromDictionary(const Dictionary& in) {
    const auto* type = find(in, "type");
    // Tested before anything else is read: a missing tag, a tag that is not text, or another
    // protocol's tag gives no object at all, whereas later mismatches are tolerated.
    if (!type || !type->text() || *type->text() != "ikev2") return std::nullopt;
    // Supplies the defaults that remain for keys the dictionary lacks.
    NEVPNProtocolIKEv2 out;
    getText(in, "serverAddress", out.serverAddress);
    getText(in, "username", out.username);
    getData(in, "passwordReference", out.passwordReference);
    getData(in, "identityReference", out.identityReference);
    getFlag(in, "disconnectOnSleep", out.disconnectOnSleep);
    getFlag(in, "includeAllNetworks", out.includeAllNetworks);
    getFlag(in, "excludeLocalNetworks", out.excludeLocalNetworks);
    getFlag(in, "enforceRoutes", out.enforceRoutes);
    getInteger(in, "authenticationMethod", out.authenticationMethod);
    getFlag(in, "useExtendedAuthentication", out.useExtendedAuthentication);
    getText(in, "remoteIdentifier", out.remoteIdentifier);
    getText(in, "localIdentifier", out.localIdentifier);
    getText(in, "serverCertificateCommonName", out.serverCertificateCommonName);
    getText(in, "serverCertificateIssuerCommonName", out.serverCertificateIssuerCommonName);
    getInteger(in, "deadPeerDetectionRate", out.deadPeerDetectionRate);
    getFlag(in, "enablePFS", out.enablePFS);
    getFlag(in, "disableMOBIKE", out.disableMOBIKE);
    getFlag(in, "disableRedirect", out.disableRedirect);
    getFlag(in, "enableRevocationCheck", out.enableRevocationCheck);
    getInteger(in, "certificateType", out.certificateType);
    if (const auto* value = find(in, "mtu"); value && value->integer()) out.mtu = *value->integer();
    readParameters(in, "ikeSecurityAssociationParameters", out.ikeSecurityAssociationParameters);
    readParameters(in, "childSecurityAssociationParameters", out.childSecurityAssociationParameters);
    return out;
}

}  // namespace orvinta::platform
