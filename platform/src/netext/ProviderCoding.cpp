/*
 * Turns JSON values into platform types and errors back into JSON. Decoding is strict: a known
 * field of the wrong type empties the whole result instead of being dropped, while error and
 * protocol decoding pass over members they do not look up. decodeProtocol hands its nested
 * provider configuration to decodeDictionary, which relies on coding::decode for the single
 * values. The functions share no state.
 */
#include "ProviderCoding.hpp"

#include "platform/PropertyCoding.hpp"
#include "OrvintaCoding/Base64.hpp"

namespace orvinta::platform::provider {

nlohmann::json encodeError(const PlatformError& error) {
    nlohmann::json object = {{"domain", error.domain()}, {"code", error.code()}, {"message", error.what()}};
    // Left out when empty; decodeError reads a missing "userInfo" as an empty map, so the round
    // trip keeps the value.
    if (!error.userInfo().empty()) object["userInfo"] = error.userInfo();
    return object;
}

std::optional<PlatformError> decodeError(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto domain = value.find("domain");
    const auto code = value.find("code");
    if (domain == value.end() || !domain->is_string() || code == value.end() || !code->is_number_integer())
        return std::nullopt;
    // Fallback for an object without "message": domain "Net" and code 3 give "Net error 3". A
    // message that is present but not a string rejects the object instead.
    std::string message = domain->get<std::string>() + " error " + std::to_string(code->get<std::int64_t>());
    if (const auto text = value.find("message"); text != value.end()) {
        if (!text->is_string()) return std::nullopt;
        message = text->get<std::string>();
    }
    PlatformError::UserInfo userInfo;
    if (const auto info = value.find("userInfo"); info != value.end()) {
        if (!info->is_object()) return std::nullopt;
        for (const auto& [key, entry] : info->items()) {
            if (!entry.is_string()) return std::nullopt;
            userInfo[key] = entry.get<std::string>();
        }
    }
    return PlatformError(domain->get<std::string>(), code->get<std::int64_t>(), message, std::move(userInfo));
}

std::optional<PropertyValue::Dictionary> decodeDictionary(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    // A sole member named "dictionary" can be the tag or an ordinary key. The tagged reading is
    // tried first; if it yields no dictionary, the loop below takes "dictionary" as a plain key
    // whose value must itself be tagged.
    if (value.size() == 1 && value.contains("dictionary")) {
        if (const auto whole = coding::decode(value); whole && whole->dictionary()) return *whole->dictionary();
    }
    PropertyValue::Dictionary dictionary;
    for (const auto& [key, member] : value.items()) {
        auto decoded = coding::decode(member);
        if (!decoded) return std::nullopt;
        dictionary.emplace(key, std::move(*decoded));
    }
    return dictionary;
}

std::optional<NETunnelProviderProtocol> decodeProtocol(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    NETunnelProviderProtocol protocol;
    bool ok = true;
    // Like flag below, treats an absent or null member as not set and keeps the target's default.
    // A wrong type clears ok, which is checked once after the last field.
    const auto text = [&](const char* key, std::optional<std::string>& into) {
        const auto found = value.find(key);
        if (found == value.end() || found->is_null()) return;
        if (!found->is_string()) {
            ok = false;
            return;
        }
        into = found->get<std::string>();
    };
    const auto flag = [&](const char* key, bool& into) {
        const auto found = value.find(key);
        if (found == value.end() || found->is_null()) return;
        if (!found->is_boolean()) {
            ok = false;
            return;
        }
        into = found->get<bool>();
    };
    text("providerBundleIdentifier", protocol.providerBundleIdentifier);
    text("serverAddress", protocol.serverAddress);
    text("username", protocol.username);
    std::optional<std::string> reference;
    text("passwordReference", reference);
    if (reference) {
        protocol.passwordReference = orvinta::base64::decode(*reference);
        // Without this return, bad Base64 would look the same as a configuration that has no
        // password reference.
        if (!protocol.passwordReference) return std::nullopt;
    }
    if (const auto found = value.find("providerConfiguration"); found != value.end() && !found->is_null()) {
        protocol.providerConfiguration = decodeDictionary(*found);
        if (!protocol.providerConfiguration) return std::nullopt;
    }
    flag("disconnectOnSleep", protocol.disconnectOnSleep);
    flag("includeAllNetworks", protocol.includeAllNetworks);
    flag("excludeLocalNetworks", protocol.excludeLocalNetworks);
    flag("enforceRoutes", protocol.enforceRoutes);
    if (!ok) return std::nullopt;
    return protocol;
}

}  // namespace orvinta::platform::provider
