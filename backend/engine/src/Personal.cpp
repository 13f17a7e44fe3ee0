/*
 * Reads the JSON document for a personal WireGuard tunnel, checks it and renders the tunnel's
 * configuration text. ParsePersonal decodes and then calls ValidatePersonal, so a config it
 * returns has passed the checks. StartConfig does not carry the preshared key and the keepalive,
 * so personalConfiguration first renders the common part from startConfig() and
 * personalizeConfiguration then edits those two into the text.
 */
#include "backend/Personal.hpp"

#include <OrvintaCoding/Base64.hpp>
#include <OrvintaCoding/JSON.hpp>
#include <openssl/crypto.h>

#include "backend/DeviceAssembly.hpp"
#include "backend/Error.hpp"
#include "backend/vpnmodel/Checks.hpp"
#include "backend/vpnmodel/StrictObject.hpp"

namespace orvinta::backend {
namespace {

[[noreturn]] void invalidConfig(std::string message) { throw Error("invalid_config", std::move(message)); }

}  // namespace

// OPENSSL_cleanse is used because a plain memset on memory about to be freed may be dropped by the
// optimiser.
PersonalConfig::~PersonalConfig() {
    OPENSSL_cleanse(private_key.data(), private_key.size());
    OPENSSL_cleanse(preshared_key.data(), preshared_key.size());
}

StartConfig PersonalConfig::startConfig() const {
    StartConfig config;
    config.mode = mode;
    config.tun_fd = tun_fd;
    config.tun_name = tun_name;
    config.protocol = protocol;
    config.private_key = private_key;
    config.connection = connection;
    return config;
}

PersonalConfig ParsePersonal(std::string_view document) {
    PersonalConfig config;
    const auto failure = vpnmodel::DecodeStrictBounded(
        document,
        [&](const JSONReader& reader) {
            const vpnmodel::StrictObject object(reader, {"tun_fd", "tun_name", "mode", "protocol", "private_key",
                                                         "connection", "preshared_key", "persistent_keepalive"});
            config.tun_fd = object.optionalInt64("tun_fd");
            config.tun_name = object.string("tun_name");
            config.mode = object.string("mode");
            config.protocol = object.string("protocol");
            config.private_key = object.string("private_key");
            if (const auto connection = object.value("connection")) config.connection = readConnection(*connection);
            config.preshared_key = object.string("preshared_key");
            config.persistent_keepalive = object.int64("persistent_keepalive");
        },
        personalDocumentLimit);
    // The decoder's own reason is dropped, so the caller gets one fixed message whichever member
    // was wrong.
    if (failure) invalidConfig("Invalid personal configuration");
    ValidatePersonal(config);
    return config;
}

void ValidatePersonal(const PersonalConfig& config) {
    // tun_name may appear in the document but has to be empty. The keepalive must fit in 16 bits,
    // with 0 allowed.
    if ((config.mode != "packet_bridge" && config.mode != "tun_fd") || !config.tun_name.empty() ||
        config.protocol != "wireguard" || config.persistent_keepalive < 0 || config.persistent_keepalive > 65535) {
        invalidConfig("Unsupported personal tunnel configuration");
    }
    if (!config.preshared_key.empty()) {
        auto decoded = base64::decode(config.preshared_key);
        // 32 bytes take 43 base64 characters plus padding, 258 bits for 256, so two bits are
        // spare. Encoding again and comparing refuses a spelling that differs only there.
        const bool ok = decoded && decoded->size() == 32 && base64::encode(*decoded) == config.preshared_key;
        // Done before the throw below, so the decoded key is cleared on both outcomes.
        if (decoded) OPENSSL_cleanse(decoded->data(), decoded->size());
        if (!ok) invalidConfig("Invalid preshared key");
    }
    validateStartConfig(config.startConfig());
}

std::string personalizeConfiguration(std::string text, const PersonalConfig& config) {
    // The newline is part of the search text, so a longer value such as 250 does not match. A text
    // without this line keeps its keepalive as it is.
    static constexpr std::string_view serviceKeepalive = "persistent_keepalive_interval=25\n";
    if (const auto at = text.find(serviceKeepalive); at != std::string::npos) {
        text.replace(at, serviceKeepalive.size(),
                     "persistent_keepalive_interval=" + std::to_string(config.persistent_keepalive) + "\n");
    }
    if (!config.preshared_key.empty()) {
        auto decoded = base64::decode(config.preshared_key);
        if (!decoded || decoded->size() != 32) invalidConfig("Invalid preshared key");
        static constexpr char digits[] = "0123456789abcdef";
        // WireGuard's configuration protocol takes keys in hex, two digits a byte: 0xa7 becomes
        // a7. A line at the end belongs to the last peer, so the text must already end with a
        // newline inside that peer's section.
        text += "preshared_key=";
        for (const auto b : *decoded) {
            text += digits[b >> 4];
            text += digits[b & 15];
        }
        text += "\n";
        OPENSSL_cleanse(decoded->data(), decoded->size());
    }
    return text;
}

std::string personalConfiguration(const std::string& endpoint, const PersonalConfig& config) {
    return personalizeConfiguration(configuration(endpoint, config.startConfig()), config);
}

}  // namespace orvinta::backend
