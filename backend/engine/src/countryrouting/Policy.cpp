/*
 * Decides whether a signed country policy may be used and whether an IPv4 address lies in its
 * direct ranges. Verify takes an envelope through size limit, key id, digest and signature before
 * it parses the payload, then lets Policy::Validate judge the contents. The public key and key id
 * it needs can come from Anchor, which looks them up by environment in the installed trust list.
 * Contains searches the ranges and relies on the order that Validate enforces.
 */
#include "backend/countryrouting/Policy.hpp"

#include <OrvintaCoding/JSON.hpp>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <utility>

#include "backend/vpnmodel/Checks.hpp"
#include "backend/vpnmodel/StrictObject.hpp"

#ifndef ORVINTA_COUNTRY_ATTRIBUTION_URL
#error "ORVINTA_COUNTRY_ATTRIBUTION_URL must be set by the build"
#endif
#if !defined(ORVINTA_DATADIR) || !defined(ORVINTA_FULL_DATADIR)
#error "ORVINTA_DATADIR and ORVINTA_FULL_DATADIR must be set by the build"
#endif

namespace orvinta::backend::countryrouting {
namespace {

constexpr std::string_view formatTag = "orvinta-country-ipv4-v2";
constexpr std::string_view attributionText = "IP Geolocation by DB-IP";
constexpr std::string_view attributionURL = ORVINTA_COUNTRY_ATTRIBUTION_URL;
constexpr std::uint64_t versionFloor = 2'026'111'502;
// Seconds by which a policy may be issued after the reference time, to allow for clocks that
// differ.
constexpr std::int64_t issuedLeeway = 300;
// In seconds: 30 days of 86,400 each.
constexpr std::int64_t longestValidity = 2'592'000;
// The largest IPv4 address, 2^32 - 1. Ranges are kept in 64 bits so that a larger number can be
// refused here and is not cut down to a valid one.
constexpr std::uint64_t maxAddress = 4'294'967'295;
constexpr std::size_t maxRanges = 65'536;
constexpr std::array<std::string_view, 3> environments{"local", "dev", "prod"};

constexpr std::uint32_t address(unsigned a, unsigned b, unsigned c, unsigned d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

constexpr ReservedBlock block(std::uint32_t base, int bits) {
    const std::uint32_t size = bits == 0 ? 0xffffffffu : (0xffffffffu >> bits);
    return {base, base | size};
}

const std::array<ReservedBlock, 13> reserved{
    block(address(0, 0, 0, 0), 8),       block(address(10, 0, 0, 0), 8),     block(address(100, 64, 0, 0), 10),
    block(address(127, 0, 0, 0), 8),     block(address(169, 254, 0, 0), 16), block(address(172, 16, 0, 0), 12),
    block(address(192, 0, 0, 0), 24),    block(address(192, 0, 2, 0), 24),   block(address(192, 168, 0, 0), 16),
    block(address(198, 18, 0, 0), 15),   block(address(198, 51, 100, 0), 24), block(address(203, 0, 113, 0), 24),
    block(address(224, 0, 0, 0), 3),
};

bool knownEnvironment(std::string_view environment) {
    return std::find(environments.begin(), environments.end(), environment) != environments.end();
}

bool validCountry(std::string_view country) {
    return country.size() == 2 && std::all_of(country.begin(), country.end(), [](char c) { return c >= 'A' && c <= 'Z'; }) &&
           country != "ZZ";
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// (seconds, nanoseconds) order.
bool after(std::int64_t aSeconds, std::int32_t aNanos, std::int64_t bSeconds, std::int32_t bNanos) {
    // Strict: two equal times give false in both directions.
    return aSeconds != bSeconds ? aSeconds > bSeconds : aNanos > bNanos;
}

// A missing member and a null both read as empty text, which leaves it to the later checks to
// refuse the document.
std::string text(const std::optional<JSONReader>& member) {
    if (!member || member->isNull()) return {};
    return member->string();
}

rfc3339::DateTimeParts time(const std::optional<JSONReader>& member) {
    // A missing or null time becomes the zero time, and Validate then judges it like a stated one.
    if (!member || member->isNull()) return {vpnmodel::zeroTimeEpochSeconds, 0, 0};
    const auto parts = rfc3339::parseParts(member->string());
    // fail has to leave by exception, because the next line dereferences parts.
    if (!parts) member->fail(DecodingError::Kind::dataCorrupted, "Invalid RFC3339 timestamp");
    return *parts;
}

Envelope readEnvelope(const JSONReader& reader) {
    if (reader.type() != JSONReader::Type::object) reader.typeMismatch("an object");
    // The order must match the fields of Envelope, as they are filled by position.
    return {text(reader.member("key_id")), text(reader.member("payload")), text(reader.member("sha256")),
            text(reader.member("signature"))};
}

Policy readPolicy(const JSONReader& reader) {
    if (reader.type() != JSONReader::Type::object) reader.typeMismatch("an object");
    Policy policy;
    policy.format = text(reader.member("format"));
    policy.environment = text(reader.member("environment"));
    policy.directCountryCode = text(reader.member("direct_country_code"));
    if (auto version = reader.member("version"); version && !version->isNull()) policy.version = version->uint64();
    policy.issuedAt = time(reader.member("issued_at"));
    policy.expiresAt = time(reader.member("expires_at"));
    policy.sourceSHA256 = text(reader.member("source_sha256"));
    if (auto ranges = reader.member("direct_ipv4_ranges"); ranges && !ranges->isNull()) {
        if (ranges->type() != JSONReader::Type::array) ranges->typeMismatch("an array");
        // More than the limit fails validation anyway; do not read them all.
        const std::size_t count = std::min(ranges->count(), maxRanges + 1);
        // A list of 70,000 pairs is read as 65,537, one over the limit, so Validate still sees
        // that it is too long.
        policy.directIPv4Ranges.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            const auto pair = ranges->element(i);
            if (pair.type() != JSONReader::Type::array) pair.typeMismatch("an array");
            if (pair.count() != 2) pair.fail(DecodingError::Kind::dataCorrupted, "expected a [first, last] pair");
            policy.directIPv4Ranges.push_back({pair.element(0).uint64(), pair.element(1).uint64()});
        }
    }
    policy.dns = text(reader.member("dns"));
    policy.ipv6 = text(reader.member("ipv6"));
    policy.attribution = text(reader.member("attribution"));
    policy.attributionURL = text(reader.member("attribution_url"));
    return policy;
}

// Line breaks are removed first, so base64 wrapped over several lines is accepted. Other
// characters are left for the decoder to judge.
std::optional<Bytes> decodeBase64(std::string_view encoded) {
    std::string compact;
    compact.reserve(encoded.size());
    std::copy_if(encoded.begin(), encoded.end(), std::back_inserter(compact), [](char c) { return c != '\r' && c != '\n'; });
    return base64::decode(compact);
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Returns the key only when the DER is a public key on the P-256 curve, otherwise a null Key. The
// null carries its deleter because a unique_ptr with a function pointer deleter has no default
// constructor.
Key p256Key(const Bytes& der) {
    const unsigned char* cursor = der.data();
    Key key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())), &EVP_PKEY_free);
    // d2i_PUBKEY moves cursor past what it read, so a cursor short of the end means trailing
    // bytes, and these are refused.
    if (!key || cursor != der.data() + der.size() || !EVP_PKEY_is_a(key.get(), "EC")) return {nullptr, &EVP_PKEY_free};
    std::array<char, 64> group{};
    std::size_t length = 0;
    // prime256v1 is OpenSSL's name for P-256.
    if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group.data(), group.size(), &length) != 1 ||
        std::string_view(group.data(), length) != "prime256v1") {
        return {nullptr, &EVP_PKEY_free};
    }
    return key;
}

bool verifyDigest(EVP_PKEY* key, const Bytes& signature, const std::array<std::uint8_t, 32>& digest) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(key, nullptr),
                                                                        &EVP_PKEY_CTX_free);
    if (!context || EVP_PKEY_verify_init(context.get()) != 1) return false;
    // EVP_PKEY_verify takes the finished digest and does not hash again. It returns 0 for a wrong
    // signature and may return a negative number on an error, so the result must be compared with
    // 1 and not used as a truth value.
    return EVP_PKEY_verify(context.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
}

// The trust list the application reads: in the data folder beside the
// program when there is one, else in the installed data folder.
std::filesystem::path trustFile() {
    std::vector<std::filesystem::path> folders;
    const std::filesystem::path datadir(ORVINTA_DATADIR);
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    // An absolute data folder cannot be moved along with the program, so only a relative one is
    // joined to the prefix. With "share", /opt/x/bin/app leads to /opt/x/share/orvinta.
    if (!error && datadir.is_relative()) {
        // <prefix>/bin/X, or a provider in <prefix>/lib/orvinta/providers.
        std::filesystem::path prefix = program.parent_path().parent_path();
        // Two steps up from /opt/x/lib/orvinta/providers/p is /opt/x/lib/orvinta, so two more are
        // needed to reach /opt/x.
        if (program.parent_path().filename() == "providers" && prefix.filename() == "orvinta" &&
            prefix.parent_path().filename() == "lib") {
            prefix = prefix.parent_path().parent_path();
        }
        folders.push_back(prefix / datadir / "orvinta");
    }
    folders.emplace_back(ORVINTA_FULL_DATADIR "/orvinta");
    for (const auto& folder : folders) {
        if (!std::filesystem::is_directory(folder, error)) continue;
        for (const auto& file : {folder / "routing" / "trust.json", folder / "trust.json"}) {
            if (std::filesystem::is_regular_file(file, error)) return file;
        }
        // The first folder that exists decides. If it holds neither file, the search ends and the
        // installed folder is not tried.
        return {};
    }
    return {};
}

// Verify compares this text exactly, so a digest written in upper case in the envelope does not
// match.
std::string lowerHex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

}  // namespace

const std::array<ReservedBlock, 13>& ReservedBlocks() { return reserved; }

std::uint32_t Number(const IPAddress& address) {
    return (std::uint32_t{address.bytes[0]} << 24) | (std::uint32_t{address.bytes[1]} << 16) |
           (std::uint32_t{address.bytes[2]} << 8) | std::uint32_t{address.bytes[3]};
}

// Returns empty text when the policy is acceptable and the same policyUnavailable text for every
// failure, so a caller cannot tell which check refused it.
std::string Policy::Validate(std::string_view environmentArgument, std::string_view country,
                             const rfc3339::DateTimeParts& reference, std::uint64_t minimumVersion) const {
    const std::string failed(policyUnavailable);
    if (!knownEnvironment(environmentArgument) || environmentArgument != environment) return failed;
    if (!validCountry(country) || country != directCountryCode) return failed;
    // The namespace is spelled out for attributionURL because the member of the same name hides
    // the constant.
    if (format != formatTag || dns != "tunnel" || ipv6 != "block" || attribution != attributionText ||
        attributionURL != countryrouting::attributionURL) {
        return failed;
    }
    // minimumVersion can raise the lower bound but never take it below versionFloor.
    if (version < versionFloor || version < minimumVersion) return failed;
    // An issue time exactly 300 seconds ahead of the reference still passes; anything later fails.
    if (after(issuedAt.epochSeconds, issuedAt.nanoseconds, reference.epochSeconds + issuedLeeway, reference.nanoseconds)) {
        return failed;
    }
    // The expiry must lie strictly after both the reference and the issue time, and at most 30
    // days after the issue time. Exactly 30 days passes.
    if (!after(expiresAt.epochSeconds, expiresAt.nanoseconds, reference.epochSeconds, reference.nanoseconds) ||
        !after(expiresAt.epochSeconds, expiresAt.nanoseconds, issuedAt.epochSeconds, issuedAt.nanoseconds) ||
        after(expiresAt.epochSeconds, expiresAt.nanoseconds, issuedAt.epochSeconds + longestValidity, issuedAt.nanoseconds)) {
        return failed;
    }
    if (sourceSHA256.size() != 64 || !std::all_of(sourceSHA256.begin(), sourceSHA256.end(), isHex)) return failed;
    if (directIPv4Ranges.empty() || directIPv4Ranges.size() > maxRanges) return failed;
    for (std::size_t i = 0; i < directIPv4Ranges.size(); ++i) {
        const auto [first, last] = directIPv4Ranges[i];
        if (first > last || last > maxAddress) return failed;
        // Ranges must be ascending with at least one address between them. After a range ending at
        // 100 the next may start at 102; 101 would touch it and should have been merged. The sum
        // cannot overflow, since the previous end was held to maxAddress.
        if (i > 0 && first < directIPv4Ranges[i - 1][1] + 2) return failed;
        for (const auto& b : reserved) {
            // Two inclusive ranges overlap when each starts no later than the other ends, so
            // sharing a single address is enough to refuse the policy.
            if (last >= b.first && first <= b.last) return failed;
        }
    }
    return {};
}

// Finds the first range that ends at or after the number, then checks that it has started. With
// 10-20 and 30-40, the number 25 finds 30-40, which starts too late, while 20 finds 10-20 and
// matches. Needs sorted, disjoint ranges, so call it on a policy that passed Validate.
bool Policy::Contains(std::uint32_t number) const {
    const auto found = std::lower_bound(directIPv4Ranges.begin(), directIPv4Ranges.end(), number,
                                        [](const std::array<std::uint64_t, 2>& range, std::uint32_t value) {
                                            return range[1] < value;
                                        });
    return found != directIPv4Ranges.end() && (*found)[0] <= number;
}

bool Policy::Contains(const IPAddress& address) const { return !address.isV6 && Contains(Number(address)); }

// Environments without an entry are skipped, but one malformed entry discards the whole list. Key
// bytes are only decoded here; Verify later tests that they form a P-256 key.
std::optional<TrustList> TrustList::Parse(std::string_view document) {
    TrustList list;
    const auto failure = vpnmodel::DecodeStrictBounded(
        document,
        [&](const JSONReader& reader) {
            for (const auto environment : environments) {
                const auto entry = reader.member(environment);
                if (!entry || entry->isNull()) continue;
                if (entry->type() != JSONReader::Type::object) entry->typeMismatch("an object");
                const auto keyID = countryrouting::text(entry->member("key_id"));
                const auto key = decodeBase64(countryrouting::text(entry->member("public_key_der")));
                if (keyID.empty() || !key) entry->fail(DecodingError::Kind::dataCorrupted, "bad trust entry");
                list.anchors_.emplace_back(std::string(environment), AnchorKey{*key, keyID});
            }
        },
        1 << 20);
    if (failure) return std::nullopt;
    return list;
}

// The file is read once, on the first call, and C++ makes concurrent first calls wait for it.
// Later changes to the file are not seen by this process. A list that fails to parse is replaced
// by an empty one, in which Anchor finds nothing.
const TrustList& TrustList::Installed() {
    static const TrustList installed = [] {
        std::ifstream stream(trustFile(), std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
        auto parsed = stream.bad() ? std::nullopt : Parse(content);
        return parsed ? std::move(*parsed) : TrustList{};
    }();
    return installed;
}

std::optional<AnchorKey> TrustList::Anchor(std::string_view environment) const {
    if (!knownEnvironment(environment)) return std::nullopt;
    for (const auto& [name, key] : anchors_) {
        if (name == environment) return key;
    }
    return std::nullopt;
}

std::optional<AnchorKey> Anchor(std::string_view environment) { return TrustList::Installed().Anchor(environment); }

// The result starts out as a failure, and the early returns leave it so; only Validate at the end
// can clear the error. The policy may already be filled in when the error is set, so test the
// error before using it.
Verified Verify(std::string_view data, const Bytes& publicKey, std::string_view keyID, std::string_view environment,
                std::string_view country, const rfc3339::DateTimeParts& reference, std::uint64_t minimumVersion) {
    Verified result{{}, std::string(policyUnavailable)};
    if (data.size() > maximumEnvelopeBytes) return result;
    Envelope envelope;
    // The decoder returns a value on failure, so a true condition means the envelope could not be
    // read.
    if (vpnmodel::DecodeStrictBounded(data, [&](const JSONReader& reader) { envelope = readEnvelope(reader); },
                                      maximumEnvelopeBytes)) {
        return result;
    }
    if (envelope.keyID != keyID) return result;
    const Key key = p256Key(publicKey);
    if (!key) return result;
    const auto payload = decodeBase64(envelope.payload);
    if (!payload) return result;
    const auto signature = decodeBase64(envelope.signature);
    if (!signature) return result;
    std::array<std::uint8_t, 32> digest{};
    // The digest covers the decoded payload bytes, not their base64 text, so line breaks in the
    // envelope do not affect it.
    SHA256(payload->data(), payload->size(), digest.data());
    if (lowerHex(digest) != envelope.sha256) return result;
    // Comes before the payload is parsed, so policy contents are read only after the signature
    // over their digest has matched.
    if (!verifyDigest(key.get(), *signature, digest)) return result;
    // A view into payload without a copy, so payload has to outlive the parsing below.
    const std::string_view payloadText(reinterpret_cast<const char*>(payload->data()), payload->size());
    if (vpnmodel::DecodeStrictBounded(payloadText, [&](const JSONReader& reader) { result.policy = readPolicy(reader); },
                                      maximumEnvelopeBytes)) {
        return result;
    }
    result.error = result.policy.Validate(environment, country, reference, minimumVersion);
    return result;
}

}  // namespace orvinta::backend::countryrouting
