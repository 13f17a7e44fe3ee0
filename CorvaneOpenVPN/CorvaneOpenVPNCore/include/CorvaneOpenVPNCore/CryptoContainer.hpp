#pragma once

#include <string>
#include <string_view>

#include "OrvintaCoding/JSON.hpp"

namespace corvane::OpenVPN {

// A PEM text: a CA certificate, a client certificate or a client key.
struct CryptoContainer {
    // The text from its first "-----BEGIN " on (line ends kept), or the empty text.
    std::string pem;

    CryptoContainer() = default;
    explicit CryptoContainer(std::string_view text);

    bool operator==(const CryptoContainer&) const = default;

    // A JSON string; reading applies the constructor to it.
    void encodeJSON(orvinta::JSONWriter& writer) const { writer.string(pem); }
    static CryptoContainer decodeJSON(const orvinta::JSONReader& reader) { return CryptoContainer(reader.string()); }
};

}  // namespace corvane::OpenVPN
