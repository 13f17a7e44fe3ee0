#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "CCorvaneOpenVPNProtocol/Crypto.hpp"
#include "CCorvaneOpenVPNProtocol/Errors.hpp"

namespace corvane::crypto_detail {

// Fills the error (when asked for) and answers false.
inline bool fail(CryptoErrorOut error, OpenVPNErrorCode code) {
    if (error != nullptr) error->emplace(OpenVPNErrorWithCode(code));
    return false;
}

inline std::string lowercased(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

inline bool hasSuffixIgnoringCase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && lowercased(text.substr(text.size() - suffix.size())) == lowercased(suffix);
}

}  // namespace corvane::crypto_detail
