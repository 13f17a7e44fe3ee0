#include "OrvintaCore/Connection/CertificateIdentity.hpp"

#include <openssl/x509.h>

#include <vector>

#include "OrvintaCore/Core/APIProblem.hpp"

namespace orvinta {
namespace {

[[noreturn]] void unsupported() { throw APIProblem("config_unsupported", 0, ""); }

constexpr std::size_t maximumCertificateBytes = 16384;

// Splits at every line break (LF, VT, FF, CR, CR LF, NEL, LS, PS), dropping empty lines.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    std::size_t i = 0;
    auto cut = [&](std::size_t end, std::size_t next) {
        if (end > start) out.push_back(text.substr(start, end - start));
        start = next;
        i = next;
    };
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || c == '\v' || c == '\f') {
            cut(i, i + 1);
        } else if (c == '\r') {
            cut(i, (i + 1 < text.size() && text[i + 1] == '\n') ? i + 2 : i + 1);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            cut(i, i + 2);
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            cut(i, i + 3);
        } else {
            ++i;
        }
    }
    if (text.size() > start) out.push_back(text.substr(start));
    return out;
}

}  // namespace

std::string CertificateIdentity::pem(std::span<const std::uint8_t> der, std::string_view label) {
    const std::string body = base64::encode(der);
    std::string out = "-----BEGIN " + std::string(label) + "-----\n";
    for (std::size_t i = 0; i < body.size(); i += 64) {
        out.append(body, i, 64);
        out += '\n';
    }
    out += "-----END " + std::string(label) + "-----\n";
    return out;
}

Bytes CertificateIdentity::certificateDER(std::string_view pem) {
    const auto parts = lines(pem);
    if (parts.size() < 2 || parts.front() != "-----BEGIN CERTIFICATE-----" ||
        parts.back() != "-----END CERTIFICATE-----") {
        unsupported();
    }
    std::string body;
    for (std::size_t i = 1; i + 1 < parts.size(); ++i) body.append(parts[i]);
    auto der = base64::decode(body);
    if (!der || der->empty() || der->size() > maximumCertificateBytes) unsupported();

    const unsigned char* cursor = der->data();
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der->size()));
    const bool whole = certificate != nullptr && cursor == der->data() + der->size();
    X509_free(certificate);
    if (!whole) unsupported();
    return std::move(*der);
}

}  // namespace orvinta
