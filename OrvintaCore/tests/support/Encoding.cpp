/*
 * Gives tests expected values to compare with, using OpenSSL for digests and base64::encode as the
 * start of the URL-safe form.
 */
#include "support/Encoding.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace orvinta::testing {

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1 || size != 32) {
        throw std::runtime_error("digest");
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        // High half first, with zeros kept: byte 0x0a gives "0a", so 32 bytes always make 64
        // digits.
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

// For example, bytes FB FF encode as "+/8=" and come out as "-_8".
std::string base64url(std::string_view bytes) {
    std::string text = base64::encode(bytes);
    for (char& symbol : text) {
        if (symbol == '+') symbol = '-';
        if (symbol == '/') symbol = '_';
    }
    std::erase(text, '=');
    return text;
}

}  // namespace orvinta::testing
