// Country policies that the backend signs itself with the local environment's
// key: made on first request, kept while in force, made afresh (with a higher
// version) once a day old or when the clock went back before their issue.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "Backend.hpp"

namespace orvinta::tools::backend {
namespace {

// The lowest version the client accepts at all.
constexpr std::uint64_t lowestClientVersion = 2026111502;
// The validity stated in each payload, seven days in seconds (604800). It is longer than the
// renewal age, so a client that fetched a policy just before its renewal still holds one with
// about six days left.
constexpr double policyLifetime = 7 * 86400.0;
constexpr double policyRenewal = 86400.0;

// Made-up direct ranges (first and last address), outside every reserved block.
const std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>& builtInRanges() {
    // Built once, on first use, so references into the map stay good for the rest of the program.
    // Both bounds belong to the range: 16'777'216 to 16'842'751 is 65536 addresses.
    static const std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> ranges = {
        {"CN", {16'777'216, 16'842'751}},  // 1.0.0.0/16
        {"DE", {33'554'432, 33'619'967}},  // 2.0.0.0/16
        {"JP", {50'331'648, 50'397'183}},  // 3.0.0.0/16
        {"US", {67'108'864, 67'174'399}},  // 4.0.0.0/16
    };
    return ranges;
}

std::string base64(const unsigned char* data, std::size_t size) {
    // Four characters for each started group of three bytes, and one more for the NUL that
    // EVP_EncodeBlock writes: 5 bytes need 4 * 2 + 1 = 9.
    std::string text(4 * ((size + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data, static_cast<int>(size));
    // The returned length leaves out the NUL, so this cuts it off (9 down to 8 in the example
    // above).
    text.resize(static_cast<std::size_t>(length));
    return text;
}

std::string hex(const unsigned char* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        // High half of the byte first: 0xa7 gives "a7".
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

std::string sha256Hex(std::string_view bytes) {
    // Large enough for whichever digest OpenSSL offers; SHA-256 fills 32 bytes, and only those are
    // turned into 64 hex digits.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
    return hex(digest.data(), size);
}

}  // namespace

struct CountryPolicySigner::Key {
    // Owns the OpenSSL key and frees it with the holder. The deleter is a function pointer, so it
    // must be given here: such a unique_ptr cannot be default constructed.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
};

CountryPolicySigner::CountryPolicySigner(const std::string& keyFile) : key_(std::make_shared<Key>()) {
    // Closed on each way out, the throws below included; the deleter is not run for a null FILE.
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(keyFile.c_str(), "r"), &std::fclose);
    if (!file) throw std::runtime_error("cannot read the routing signing key " + keyFile);
    // No passphrase callback is given, so the file should hold an unencrypted key: for an
    // encrypted one OpenSSL falls back to asking on the terminal.
    key_->key.reset(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
    // The PEM reader takes other key types as well, an RSA key for example; these are refused here
    // rather than at the first signature.
    if (!key_->key || !EVP_PKEY_is_a(key_->key.get(), "EC"))
        throw std::runtime_error("no EC private key in " + keyFile);
    // The key id is derived from the public key, as the build's trust list does.
    unsigned char* der = nullptr;
    // With a null pointer passed in, i2d_PUBKEY allocates the buffer itself, and it has to be
    // released with OPENSSL_free once hashed.
    const int length = i2d_PUBKEY(key_->key.get(), &der);
    if (length <= 0) throw std::runtime_error("cannot encode the public half of " + keyFile);
    // The first 16 of the 64 hex digits, that is 8 bytes of the digest, so the same key file gives
    // the same id at each start.
    keyID_ = "local-" + sha256Hex({reinterpret_cast<const char*>(der), static_cast<std::size_t>(length)}).substr(0, 16);
    OPENSSL_free(der);
}

// Returns the base64 text of an ECDSA signature over the SHA-256 of the payload. EVP_DigestSign is
// called twice: with no buffer to learn the largest possible size, then to sign.
std::string CountryPolicySigner::sign(std::string_view payload) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::size_t length = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(payload.data());
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_->key.get()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, data, payload.size()) != 1) {
        throw std::runtime_error("cannot sign a country policy");
    }
    std::string signature(length, '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, data,
                       payload.size()) != 1) {
        throw std::runtime_error("cannot sign a country policy");
    }
    // A DER encoded ECDSA signature varies in length, and the second call sets the real one;
    // without this cut, trailing zero bytes would be encoded too.
    signature.resize(length);
    return base64(reinterpret_cast<const unsigned char*>(signature.data()), signature.size());
}

std::vector<std::string> builtInPolicyCountries() {
    std::vector<std::string> countries;
    // Map order, so the codes come out sorted: CN, DE, JP, US.
    for (const auto& [country, range] : builtInRanges()) countries.push_back(country);
    return countries;
}

// Returns null without a signer or for a country that has no built-in range. The result points
// into signedPolicies, which serveSignedCountryPolicies() clears, so the state mutex has to be
// held for the call and for as long as the result is used.
const std::pair<json, json>* State::signedCountryPolicy(const std::string& country) {
    if (!policySigner) return nullptr;
    const auto range = builtInRanges().find(country);
    if (range == builtInRanges().end()) return nullptr;
    const double current = now();
    // Adds an empty entry on the first request for a country; its null selection is what the next
    // line tests. Countries without a range returned earlier and leave no entry.
    auto& made = signedPolicies[country];
    // A policy issued at 1000 is served up to, but not including, 87400; a clock reading below
    // 1000 also causes a new one.
    if (made.published.first.is_null() || current < made.issuedAt || current >= made.issuedAt + policyRenewal) {
        // Rounded down to the whole second that rfc3339() prints. Rounding 1000.7 up to 1001 would
        // make the next request believe that the clock had gone back.
        made.issuedAt = std::floor(current);
        // Grows with the issue time: an issue at second 1000 gives 2026112502, and one a day later
        // is 86400 higher.
        const auto version = lowestClientVersion + static_cast<std::uint64_t>(made.issuedAt);
        const json payload = {{"format", "orvinta-country-ipv4-v2"},
                              {"environment", "local"},
                              {"direct_country_code", country},
                              {"version", version},
                              {"issued_at", LocalBackend::rfc3339(made.issuedAt)},
                              {"expires_at", LocalBackend::rfc3339(made.issuedAt + policyLifetime)},
                              {"source_sha256", sha256Hex("local-backend:" + country)},
                              {"direct_ipv4_ranges", json::array({json::array({range->second.first, range->second.second})})},
                              {"dns", "tunnel"},
                              {"ipv6", "block"},
                              {"attribution", "IP Geolocation by DB-IP"},
                              {"attribution_url", "https://db-ip.com"}};
        // Serialized once: the digest, the base64 payload and the signature must all cover exactly
        // the same bytes.
        const std::string text = payload.dump();
        // Goes into both the selection and the envelope, which ties the two together.
        const std::string digest = sha256Hex(text);
        const json selection = {{"environment", "local"},
                                {"version", version},
                                {"policy_sha256", digest},
                                {"enabled", true},
                                {"direct_country_code", country}};
        // The signature covers the JSON text itself, not its base64 form and not the other
        // envelope fields.
        const json envelope = {{"key_id", policySigner->keyID()},
                               {"payload", base64(reinterpret_cast<const unsigned char*>(text.data()), text.size())},
                               {"sha256", digest},
                               {"signature", policySigner->sign(text)}};
        made.published = {selection, envelope};
    }
    return &made.published;
}

}  // namespace orvinta::tools::backend
