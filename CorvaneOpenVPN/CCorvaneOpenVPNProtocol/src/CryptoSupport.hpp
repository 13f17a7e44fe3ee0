/*
 * Small helpers shared by the crypto and data path sources: error reporting, case-blind suffix
 * tests on algorithm names, and the creation of a keyed HMAC context.
 */
#pragma once

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "CCorvaneOpenVPNProtocol/Crypto.hpp"
#include "CCorvaneOpenVPNProtocol/Errors.hpp"
#include "CCorvaneOpenVPNProtocol/OpenSSLHandle.hpp"
#include "CorvaneCore/ZeroingData.hpp"
#include "CorvaneUtils/Fatal.hpp"

namespace corvane::crypto_detail {

// Fills the error (when asked for) and answers false.
inline bool fail(CryptoErrorOut error, OpenVPNErrorCode code) {
    // Callers that pass no error pointer still get false, so a method can end with return
    // fail(...).
    if (error != nullptr) error->emplace(OpenVPNErrorWithCode(code));
    return false;
}

inline std::string lowercased(std::string_view text) {
    std::string result(text);
    // The lambda takes unsigned char because tolower is undefined for negative values other than
    // EOF.
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

inline bool hasSuffixIgnoringCase(std::string_view text, std::string_view suffix) {
    // The size test runs first, or the subtraction would wrap for short text. For "aes-256-ctr"
    // and "CTR", the last three characters match.
    return text.size() >= suffix.size() && lowercased(text.substr(text.size() - suffix.size())) == lowercased(suffix);
}

// An HMAC context keyed once; packets re-initialise it without the key.
inline openssl::MACContext keyedHMAC(EVP_MAC* mac, const std::string& digestName, const ZeroingData& key) {
    openssl::MACContext ctx(EVP_MAC_CTX_new(mac));
    if (!ctx) fatalError("EVP_MAC_CTX_new() failed");
    OSSL_PARAM params[2] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digestName.c_str()), 0),
        OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(ctx.get(), key.bytes(), static_cast<std::size_t>(key.count()), params) != 1)
        fatalError("EVP_MAC_init() failed");
    return ctx;
}

}  // namespace corvane::crypto_detail
