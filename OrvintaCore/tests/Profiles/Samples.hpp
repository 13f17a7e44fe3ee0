#pragma once

#include <functional>
#include <optional>
#include <string>

#include "OrvintaCoding/Base64.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Tunnel/PersonalVPNError.hpp"

namespace orvinta::testing {

// X25519 keys of RFC 7748, section 6.1.
inline const std::string alicePrivate = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
inline const std::string alicePublic = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
inline const std::string bobPublic = "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=";
inline const std::string zeroKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// A self-signed P-256 certificate (its key was thrown away).
inline const std::string certificatePEM =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBeTCCAR+gAwIBAgIUbzWJS7hPi7bmleOsvDKjiWTy/JMwCgYIKoZIzj0EAwIw\n"
    "EjEQMA4GA1UEAwwHVGVzdCBDQTAeFw0yNjEyMTUwNTE4NDFaFw0zNjEyMTIwNTE4\n"
    "NDFaMBIxEDAOBgNVBAMMB1Rlc3QgQ0EwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNC\n"
    "AASbO2C9ugOdhFq2LnEdyqxDdQ/xUk2qVjdLv1EQVEeFnbIKU03vLNeCXB3YDQOD\n"
    "J8qBPzI6G/7maqoP1kWrPaqSo1MwUTAdBgNVHQ4EFgQULK1p0SaTPbyX0wYmiTps\n"
    "+sbGlhwwHwYDVR0jBBgwFoAULK1p0SaTPbyX0wYmiTps+sbGlhwwDwYDVR0TAQH/\n"
    "BAUwAwEB/zAKBggqhkjOPQQDAgNIADBFAiEA62VvbYaVAJJTwTokUFnAmpEOM/Zv\n"
    "oRRzpQSMk9kcbZcCIAkjz+PLVMeznZ6Coydk6qwxrT+U48tpAwpw3YXkXKyR\n"
    "-----END CERTIFICATE-----\n";

// The import only looks at a client key's header, so no real key is needed.
inline const std::string clientKeyPEM =
    "-----BEGIN PRIVATE KEY-----\n"
    "bm90IGEga2V5\n"
    "-----END PRIVATE KEY-----\n";

// An OpenVPN static key file with `digits` hexadecimal digits in lines of 32.
inline std::string staticKey(std::size_t digits = 512) {
    std::string out = "-----BEGIN OpenVPN Static key V1-----\n";
    static constexpr char hex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < digits; ++i) {
        out += hex[(i * 7) % 16];
        if (i % 32 == 31 || i + 1 == digits) out += '\n';
    }
    return out + "-----END OpenVPN Static key V1-----\n";
}

// A tls-crypt-v2 client key of `size` bytes whose trailer holds `trailer`.
inline std::string cryptV2Key(std::size_t size, std::size_t trailer) {
    Bytes bytes(size, 0x5A);
    bytes[size - 2] = static_cast<std::uint8_t>(trailer >> 8);
    bytes[size - 1] = static_cast<std::uint8_t>(trailer & 0xFF);
    const std::string body = base64::encode(bytes);
    std::string out = "-----BEGIN OpenVPN tls-crypt-v2 client key-----\n";
    for (std::size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
    return out + "-----END OpenVPN tls-crypt-v2 client key-----\n";
}

inline std::string block(const std::string& tag, const std::string& text) {
    return "<" + tag + ">\n" + text + "</" + tag + ">\n";
}

// How a call ended: "ok", the error's case ("invalid", "unsupportedOption(x)",
// ...) or "problem:" and an APIProblem's code.
inline std::string outcome(const std::function<void()>& call) {
    try {
        call();
        return "ok";
    } catch (const PersonalVPNError& error) {
        return error.what();
    } catch (const APIProblem& problem) {
        return "problem:" + problem.code + (problem.status != 0 || !problem.requestID.empty() ? "(not local)" : "");
    }
}

}  // namespace orvinta::testing
