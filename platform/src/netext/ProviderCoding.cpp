#include "ProviderCoding.hpp"

#include <array>

#include "../PropertyCoding.hpp"

namespace orvinta::platform::provider {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int symbolValue(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (left > 1 ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                                    (left > 2 ? std::uint32_t{bytes[i + 2]} : 0);
        text += kAlphabet[(group >> 18) & 63];
        text += kAlphabet[(group >> 12) & 63];
        text += left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
        text += left > 2 ? kAlphabet[group & 63] : '=';
    }
    return text;
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const std::size_t padding = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
        std::array<int, 4> values{};
        for (std::size_t j = 0; j < 4; ++j) {
            if (j >= 4 - padding) {
                values[j] = 0;
                continue;
            }
            values[j] = symbolValue(text[i + j]);
            if (values[j] < 0) return std::nullopt;
        }
        const std::uint32_t group = (static_cast<std::uint32_t>(values[0]) << 18) |
                                    (static_cast<std::uint32_t>(values[1]) << 12) |
                                    (static_cast<std::uint32_t>(values[2]) << 6) | static_cast<std::uint32_t>(values[3]);
        // Unused low bits of the last symbol must be zero.
        if ((padding == 1 && (group & 0xff) != 0) || (padding == 2 && (group & 0xffff) != 0)) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(group >> 16));
        if (padding < 2) bytes.push_back(static_cast<std::uint8_t>(group >> 8));
        if (padding < 1) bytes.push_back(static_cast<std::uint8_t>(group));
    }
    return bytes;
}

nlohmann::json encodeError(const PlatformError& error) {
    nlohmann::json object = {{"domain", error.domain()}, {"code", error.code()}, {"message", error.what()}};
    if (!error.userInfo().empty()) object["userInfo"] = error.userInfo();
    return object;
}

std::optional<PlatformError> decodeError(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto domain = value.find("domain");
    const auto code = value.find("code");
    if (domain == value.end() || !domain->is_string() || code == value.end() || !code->is_number_integer())
        return std::nullopt;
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
        protocol.passwordReference = base64Decode(*reference);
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
