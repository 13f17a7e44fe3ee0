/*
 * Tests the check of signed country policies from the envelope down to single address ranges. The
 * helpers make a fresh EC key, sign a policy's SHA-256 digest and wrap the payload, digest and
 * signature in a JSON envelope, which the fixture passes to Verify with the matching public key
 * and a fixed reference time. Table tests alter either the envelope after signing or the policy
 * before signing, so that the layer under test is the one that refuses. Further tests cover
 * address lookup, the reserved blocks and the trust list that supplies the anchors.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <OrvintaCoding/Base64.hpp>

#include <functional>
#include <memory>
#include <string>

#include "backend/countryrouting/Policy.hpp"

namespace orvinta::backend::countryrouting {
namespace {

using nlohmann::json;
using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The returned pointer owns the key and frees it with EVP_PKEY_free. P-256 is the curve that
// verification accepts; another one serves for the refusal test.
PKey makeKey(const char* curve = "P-256") { return PKey(EVP_EC_gen(curve), &EVP_PKEY_free); }

// Given a null pointer, i2d_PUBKEY allocates the buffer itself, so the bytes are copied out and
// the buffer goes back through OPENSSL_free.
Bytes publicDER(EVP_PKEY* key) {
    unsigned char* out = nullptr;
    const int length = i2d_PUBKEY(key, &out);
    Bytes der(out, out + length);
    OPENSSL_free(out);
    return der;
}

std::array<std::uint8_t, 32> sha256(std::string_view data) {
    std::array<std::uint8_t, 32> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
    return digest;
}

// Lower case on purpose: the envelope's sha256 member is refused in upper case.
std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Signs the digest as it stands, without hashing it again. The first EVP_PKEY_sign call only asks
// for the largest possible length; the second writes the DER signature and its real length, often
// a byte or two less. Without the final resize, stray bytes would follow the DER.
Bytes signDigest(EVP_PKEY* key, const std::array<std::uint8_t, 32>& digest) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(key, nullptr), &EVP_PKEY_CTX_free);
    EXPECT_EQ(EVP_PKEY_sign_init(context.get()), 1);
    std::size_t length = 0;
    EXPECT_EQ(EVP_PKEY_sign(context.get(), nullptr, &length, digest.data(), digest.size()), 1);
    Bytes signature(length);
    EXPECT_EQ(EVP_PKEY_sign(context.get(), signature.data(), &length, digest.data(), digest.size()), 1);
    signature.resize(length);
    return signature;
}

// The parse result is dereferenced unchecked, so this is for valid literal addresses only.
std::uint32_t ip(const char* text) { return Number(*IPAddress::parse(text)); }

// Stands in for the current time in every verification, so the results do not depend on the day
// the tests run.
const rfc3339::DateTimeParts reference = *rfc3339::parseParts("2026-12-01T00:00:00Z");
constexpr const char* keyID = "routing-local-v1";

// Writes a time relative to the reference: at(-3600) is 23:00 UTC on 30 November 2026, one hour
// before it.
std::string at(std::int64_t offset) {
    return rfc3339::format(Date::fromEpochSeconds(static_cast<double>(reference.epochSeconds + offset)));
}

json basePolicy() {
    return {{"format", "orvinta-country-ipv4-v2"},
            {"environment", "local"},
            {"direct_country_code", "DE"},
            {"version", 2'026'120'100},
            {"issued_at", at(-3600)},
            {"expires_at", at(7 * 86400)},
            {"source_sha256", std::string(64, 'a')},
            {"direct_ipv4_ranges", json::array({json::array({ip("1.0.0.0"), ip("1.0.0.255")}),
                                                json::array({ip("1.0.2.0"), ip("1.0.2.255")}),
                                                json::array({ip("8.8.8.8"), ip("8.8.8.8")})})},
            {"dns", "tunnel"},
            {"ipv6", "block"},
            {"attribution", "IP Geolocation by DB-IP"},
            {"attribution_url", ENGINE_ATTRIBUTION_URL}};
}

class CountryPolicy : public ::testing::Test {
protected:
    // Made before der, which is derived from it; the declaration order matters. The key is new for
    // each test, so no signature can be carried over from one to another.
    PKey key = makeKey();
    Bytes der = publicDER(key.get());

    // The hex digest and the signature cover the payload's raw bytes, not their base64 text. That
    // is why line breaks within the base64 can pass while a changed policy needs a new envelope.
    json envelopeFor(const std::string& payload) {
        const auto digest = sha256(payload);
        return {{"key_id", keyID},
                {"payload", base64::encode(payload)},
                {"sha256", hex(digest)},
                {"signature", base64::encode(signDigest(key.get(), digest))}};
    }

    Verified verify(std::string_view envelope, std::uint64_t minimum = 0, std::string_view environment = "local",
                    std::string_view country = "DE") {
        return Verify(envelope, der, keyID, environment, country, reference, minimum);
    }
    // Serialises twice: the policy becomes the payload text that is signed, and the envelope
    // around it becomes the input. Changes made to the policy beforehand are therefore covered by
    // a valid signature.
    Verified verifyPolicy(const json& policy, std::uint64_t minimum = 0) {
        return verify(envelopeFor(policy.dump()).dump(), minimum);
    }
};

TEST_F(CountryPolicy, SignedPolicyVerifiesAndKeepsItsRecords) {
    const auto result = verifyPolicy(basePolicy());
    // An empty error text means success; the policy is worth reading only then.
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.policy.directCountryCode, "DE");
    EXPECT_EQ(result.policy.version, 2'026'120'100u);
    ASSERT_EQ(result.policy.directIPv4Ranges.size(), 3u);
    EXPECT_EQ(result.policy.directIPv4Ranges[1][0], ip("1.0.2.0"));
    EXPECT_EQ(result.policy.expiresAt.epochSeconds, reference.epochSeconds + 7 * 86400);
}

TEST_F(CountryPolicy, EnvelopeFaultsAllAnswerTheOneError) {
    const std::string payload = basePolicy().dump();
    const auto digest = sha256(payload);
    // ECDSA signatures vary in length; take one whose base64 form is padded.
    auto signature = signDigest(key.get(), digest);
    while (signature.size() % 3 == 0) signature = signDigest(key.get(), digest);
    // The raw r||s form of the same signature.
    const unsigned char* cursor = signature.data();
    // d2i_ECDSA_SIG moves the pointer it is given, so it gets a separate cursor.
    ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(signature.size()));
    ASSERT_NE(parsed, nullptr);
    Bytes raw(64);
    // r and s are padded to 32 bytes each, because a number with leading zero bytes would
    // otherwise come out shorter and shift the second half.
    BN_bn2binpad(ECDSA_SIG_get0_r(parsed), raw.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(parsed), raw.data() + 32, 32);
    ECDSA_SIG_free(parsed);
    const std::string payloadText = base64::encode(payload);
    const std::string signatureText = base64::encode(signature);
    std::string upper = hex(digest);
    // toupper is undefined for negative values, hence the step through unsigned char.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string wrapped = payloadText;
    // Breaks the text after every 76 characters. The step is 78 because each inserted CRLF moves
    // the rest along by two: the first goes in at 76, the next at 154, which is 78 + 76.
    for (std::size_t i = 76; i < wrapped.size(); i += 78) wrapped.insert(i, "\r\n");
    Bytes tampered = signature;
    // Flips one bit at the end of s. The DER structure and its lengths stay intact, so the
    // signature still parses and fails in the ECDSA check itself.
    tampered.back() ^= 1;

    struct Case {
        const char* name;
        std::function<void(json&)> change;
        bool passes;
    };
    const std::vector<Case> cases{
        {"unchanged", [](json&) {}, true},
        {"undeclared member ignored", [](json& e) { e["comment"] = 1; }, true},
        {"line breaks inside base64", [&](json& e) { e["payload"] = wrapped; }, true},
        {"key id differs", [](json& e) { e["key_id"] = "routing-dev-v1"; }, false},
        {"key id missing", [](json& e) { e.erase("key_id"); }, false},
        {"upper-case sha256", [&](json& e) { e["sha256"] = upper; }, false},
        {"sha256 of other bytes", [](json& e) { e["sha256"] = hex(sha256("other")); }, false},
        {"raw 64-byte signature", [&](json& e) { e["signature"] = base64::encode(raw); }, false},
        {"signature without padding", [&](json& e) { e["signature"] = signatureText.substr(0, signatureText.find('=')); }, false},
        {"signature not DER", [](json& e) { e["signature"] = base64::encode(std::string("\x30\x03\x02\x01\x01", 5)); }, false},
        {"tampered signature", [&](json& e) { e["signature"] = base64::encode(tampered); }, false},
        {"payload not base64", [](json& e) { e["payload"] = "not base64!"; }, false},
        {"payload spare bits", [&](json& e) {
             // "QQ==" is canonical for "A"; "QR==" carries spare bits.
             e["payload"] = "QR==";
             e["sha256"] = hex(sha256("A"));
         }, false},
        {"member of wrong type", [](json& e) { e["key_id"] = 7; }, false},
        {"envelope is an array", [](json& e) { e = json::array({e}); }, false},
    };
    for (const auto& c : cases) {
        json envelope = envelopeFor(payload);
        // envelopeFor() has just made a signature of its own, which may have no padding. The one
        // chosen above replaces it, so that the row that strips the padding really has some to
        // strip.
        envelope["signature"] = signatureText;
        c.change(envelope);
        const auto result = verify(envelope.dump());
        EXPECT_EQ(result.error, c.passes ? "" : "routing_policy_unavailable") << c.name;
    }
    // A second JSON value after the envelope is refused, whereas trailing blanks are allowed, as
    // EnvelopeSizeLimit relies on.
    EXPECT_EQ(verify(envelopeFor(payload).dump() + " {}").error, "routing_policy_unavailable");
    EXPECT_EQ(verify("").error, "routing_policy_unavailable");
}

TEST_F(CountryPolicy, AnchorKeyMustBeTheSigningP256Key) {
    const std::string envelope = envelopeFor(basePolicy().dump()).dump();
    const auto other = makeKey();
    const auto p384 = makeKey("P-384");
    Bytes trailing = der;
    trailing.push_back(0);
    // The envelope is good in every row and only the anchor varies. The P-384 key is well formed
    // but on the wrong curve, and the last three rows are not exactly one DER key.
    for (const auto& [name, anchor] : std::vector<std::pair<const char*, Bytes>>{
             {"other P-256 key", publicDER(other.get())},
             {"P-384 key", publicDER(p384.get())},
             {"truncated DER", Bytes(der.begin(), der.end() - 1)},
             {"bytes after DER", trailing},
             {"empty", {}}}) {
        EXPECT_EQ(Verify(envelope, anchor, keyID, "local", "DE", reference, 0).error, "routing_policy_unavailable") << name;
    }
    // A P-256 public key in this DER form has a fixed size of 91 bytes. Base64 turns each started
    // group of 3 bytes into 4 characters: 31 * 4 = 124.
    EXPECT_EQ(der.size(), 91u);
    EXPECT_EQ(base64::encode(der).size(), 124u);
}

TEST_F(CountryPolicy, EnvelopeSizeLimit) {
    const std::string envelope = envelopeFor(basePolicy().dump()).dump();
    // Padded with blanks, which JSON allows after a value, so the content stays valid and the size
    // is all that changes. Exactly the maximum passes and one more byte fails.
    std::string largest = envelope + std::string(maximumEnvelopeBytes - envelope.size(), ' ');
    ASSERT_EQ(largest.size(), 3'145'728u);
    EXPECT_EQ(verify(largest).error, "");
    largest.push_back(' ');
    EXPECT_EQ(verify(largest).error, "routing_policy_unavailable");
}

TEST_F(CountryPolicy, PolicyRules) {
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        bool passes;
        // Zero leaves the caller's minimum out of play, so the rows without a value test the
        // built-in version floor alone.
        std::uint64_t minimum = 0;
    };
    // Limits are tested on both sides. Thirty days are 2'592'000 s: issued at -10 and expiring at
    // 2'591'990 is exactly that and passes, one second more fails. Expiry must lie after the
    // reference, so 0 fails and 1 passes, while the issue time may run up to 300 s ahead. Where
    // expiry comes before or at issue, both times lie after the reference, so their order is what
    // fails.
    const std::vector<Case> cases{
        {"issued 300 s after reference", [](json& p) { p["issued_at"] = at(300); }, true},
        {"issued 301 s after reference", [](json& p) { p["issued_at"] = at(301); }, false},
        {"valid exactly 30 days", [](json& p) { p["issued_at"] = at(-10); p["expires_at"] = at(2'592'000 - 10); }, true},
        {"valid 30 days and 1 s", [](json& p) { p["issued_at"] = at(-10); p["expires_at"] = at(2'592'000 - 9); }, false},
        {"expires at reference", [](json& p) { p["expires_at"] = at(0); }, false},
        {"expires 1 s after reference", [](json& p) { p["expires_at"] = at(1); }, true},
        {"expires before issued", [](json& p) { p["issued_at"] = at(200); p["expires_at"] = at(100); }, false},
        {"expires when issued", [](json& p) { p["issued_at"] = at(100); p["expires_at"] = at(100); }, false},
        {"issued_at not a time", [](json& p) { p["issued_at"] = "yesterday"; }, false},
        {"issued_at missing", [](json& p) { p.erase("issued_at"); }, false},
        {"version at floor", [](json& p) { p["version"] = 2'026'111'502; }, true},
        {"version below floor", [](json& p) { p["version"] = 2'026'111'501; }, false},
        {"version equals minimum", [](json& p) { p["version"] = 2'026'120'100; }, true, 2'026'120'100},
        {"version below minimum", [](json& p) { p["version"] = 2'026'120'099; }, false, 2'026'120'100},
        {"version largest unsigned", [](json& p) { p["version"] = UINT64_MAX; }, true},
        {"version negative", [](json& p) { p["version"] = -1; }, false},
        {"version as text", [](json& p) { p["version"] = "2026120100"; }, false},
        {"other environment", [](json& p) { p["environment"] = "dev"; }, false},
        {"other country", [](json& p) { p["direct_country_code"] = "FR"; }, false},
        {"format", [](json& p) { p["format"] = "orvinta-country-ipv4-v1"; }, false},
        {"dns", [](json& p) { p["dns"] = "direct"; }, false},
        {"ipv6", [](json& p) { p["ipv6"] = "direct"; }, false},
        {"attribution", [](json& p) { p["attribution"] = "DB-IP"; }, false},
        {"attribution url", [](json& p) { p["attribution_url"] = "https://example.com"; }, false},
        {"source digest upper case", [](json& p) { p["source_sha256"] = std::string(64, 'F'); }, true},
        {"source digest 63 digits", [](json& p) { p["source_sha256"] = std::string(63, 'a'); }, false},
        {"source digest not hex", [](json& p) { p["source_sha256"] = std::string(63, 'a') + "g"; }, false},
        {"undeclared member ignored", [](json& p) { p["note"] = json::object(); }, true},
        {"payload not an object", [](json& p) { p = json::array(); }, false},
    };
    for (const auto& c : cases) {
        json policy = basePolicy();
        // Changed before signing, so digest and signature match the altered policy and the policy
        // rules decide the result. Each row starts from a fresh copy, so changes do not add up.
        c.change(policy);
        EXPECT_EQ(verifyPolicy(policy, c.minimum).error, c.passes ? "" : "routing_policy_unavailable") << c.name;
    }
}

TEST_F(CountryPolicy, CallerEnvironmentAndCountry) {
    const std::string envelope = envelopeFor(basePolicy().dump()).dump();
    EXPECT_EQ(verify(envelope, 0, "local", "DE").error, "");
    json zz = basePolicy();
    zz["direct_country_code"] = "ZZ";
    // Policy and caller agree on "ZZ" here, and on "de" and "test" below, so a mismatch cannot be
    // the reason: the values themselves are not accepted. The last two checks take the good
    // envelope and vary only the caller's side.
    EXPECT_EQ(verify(envelopeFor(zz.dump()).dump(), 0, "local", "ZZ").error, "routing_policy_unavailable");
    json lower = basePolicy();
    lower["direct_country_code"] = "de";
    EXPECT_EQ(verify(envelopeFor(lower.dump()).dump(), 0, "local", "de").error, "routing_policy_unavailable");
    json test = basePolicy();
    test["environment"] = "test";
    EXPECT_EQ(verify(envelopeFor(test.dump()).dump(), 0, "test", "DE").error, "routing_policy_unavailable");
    EXPECT_EQ(verify(envelope, 0, "dev", "DE").error, "routing_policy_unavailable");
    EXPECT_EQ(verify(envelope, 0, "local", "AT").error, "routing_policy_unavailable");
}

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

TEST_F(CountryPolicy, RangeRules) {
    struct Case {
        const char* name;
        // The numbers are 64 bits wide so that a row can hold 4'294'967'296, one more than the
        // highest IPv4 address.
        Ranges ranges;
        bool passes;
    };
    std::vector<Case> cases{
        {"touching", {{ip("1.0.0.0"), ip("1.0.0.255")}, {ip("1.0.1.0"), ip("1.0.1.255")}}, false},
        {"one address apart", {{ip("1.0.0.0"), ip("1.0.0.255")}, {ip("1.0.2.0"), ip("1.0.2.255")}}, true},
        {"single gap address", {{ip("1.0.0.0"), ip("1.0.0.255")}, {ip("1.0.1.1"), ip("1.0.1.255")}}, true},
        {"descending", {{ip("1.0.2.0"), ip("1.0.2.255")}, {ip("1.0.0.0"), ip("1.0.0.255")}}, false},
        {"overlapping", {{ip("1.0.0.0"), ip("1.0.0.255")}, {ip("1.0.0.128"), ip("1.0.2.255")}}, false},
        {"duplicate", {{ip("1.0.0.0"), ip("1.0.0.255")}, {ip("1.0.0.0"), ip("1.0.0.255")}}, false},
        {"only 0.0.0.0", {{0, 0}}, false},
        {"ends at 223.255.255.255", {{ip("223.0.0.0"), ip("223.255.255.255")}}, true},
        {"ends at 224.0.0.0", {{ip("223.0.0.0"), ip("224.0.0.0")}}, false},
        {"first above last", {{ip("1.0.0.9"), ip("1.0.0.8")}}, false},
        {"last above 32 bits", {{ip("1.0.0.0"), 4'294'967'296}}, false},
        {"zero ranges", {}, false},
    };
    // Adds three rows per reserved block: its first address, its last address, and a range that
    // enters from the address before it. The last catches a check that looks only at a range's
    // start.
    for (const auto& b : ReservedBlocks()) {
        cases.push_back({"block first", {{b.first, b.first}}, false});
        cases.push_back({"block last", {{b.last, b.last}}, false});
        // The block that begins at address 0 has nothing before it, so its range starts at 0
        // instead of going below zero.
        cases.push_back({"spanning block", {{b.first == 0 ? 0 : b.first - 1, b.last}}, false});
    }
    // Around 10.0.0.0/8: the neighbours outside it are fine.
    cases.push_back({"beside a block", {{ip("9.255.255.255"), ip("9.255.255.255")}, {ip("11.0.0.0"), ip("11.0.0.0")}}, true});
    for (const auto& c : cases) {
        json policy = basePolicy();
        policy["direct_ipv4_ranges"] = json::array();
        for (const auto& [first, last] : c.ranges) policy["direct_ipv4_ranges"].push_back(json::array({first, last}));
        EXPECT_EQ(verifyPolicy(policy).error, c.passes ? "" : "routing_policy_unavailable") << c.name;
    }
    for (const auto& shape : {json::array({1}), json::array({16'777'216, 16'777'216, 16'777'216}), json::array({-1, 5}),
                              json(16'777'216)}) {
        json policy = basePolicy();
        policy["direct_ipv4_ranges"] = json::array({shape});
        EXPECT_EQ(verifyPolicy(policy).error, "routing_policy_unavailable") << shape.dump();
    }
}

TEST_F(CountryPolicy, RangeCountLimit) {
    json policy = basePolicy();
    json ranges = json::array();
    for (std::uint64_t i = 0; i < 65'536; ++i) ranges.push_back(json::array({ip("1.0.0.0") + 2 * i, ip("1.0.0.0") + 2 * i}));
    policy["direct_ipv4_ranges"] = ranges;
    const auto most = verifyPolicy(policy);
    ASSERT_EQ(most.error, "");
    EXPECT_TRUE(most.policy.Contains(ip("1.1.255.254")));
    EXPECT_FALSE(most.policy.Contains(ip("1.1.255.253")));
    policy["direct_ipv4_ranges"].push_back(json::array({ip("1.2.0.0"), ip("1.2.0.0")}));
    EXPECT_EQ(verifyPolicy(policy).error, "routing_policy_unavailable");
}

TEST_F(CountryPolicy, ContainsLooksUpPlainIPv4Addresses) {
    const auto verified = verifyPolicy(basePolicy());
    ASSERT_EQ(verified.error, "");
    const struct {
        const char* address;
        bool contained;
    } cases[]{
        {"1.0.0.0", true},   {"1.0.0.255", true},  {"1.0.0.77", true},   {"1.0.1.0", false},  {"1.0.1.255", false},
        {"1.0.2.0", true},   {"1.0.2.255", true},  {"1.0.3.0", false},   {"0.255.255.255", false},
        {"8.8.8.7", false},  {"8.8.8.8", true},    {"8.8.8.9", false},   {"255.255.255.255", false},
        {"::ffff:1.0.0.1", false}, {"2001:db8::1", false}, {"::1.0.0.1", false},
        {"100::1", false},  // its first four bytes read as 1.0.0.0
    };
    for (const auto& c : cases) {
        const auto address = IPAddress::parse(c.address);
        ASSERT_TRUE(address) << c.address;
        EXPECT_EQ(verified.policy.Contains(*address), c.contained) << c.address;
    }
    // The first octet becomes the highest byte, so numeric order is address order. The second
    // value has its top bit set and has to stay positive.
    EXPECT_EQ(Number(*IPAddress::parse("1.2.3.4")), 0x01020304u);
    EXPECT_EQ(Number(*IPAddress::parse("255.0.0.1")), 0xff000001u);
}

TEST(CountryPolicyBlocks, ReservedBlocksMatchTheirPrefixes) {
    // Row i belongs to blocks[i], so the two lists have to keep the same order and length.
    const char* prefixes[]{"0.0.0.0/8",      "10.0.0.0/8",      "100.64.0.0/10",  "127.0.0.0/8",  "169.254.0.0/16",
                           "172.16.0.0/12",  "192.0.0.0/24",    "192.0.2.0/24",   "192.168.0.0/16", "198.18.0.0/15",
                           "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/3"};
    const auto& blocks = ReservedBlocks();
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const auto prefix = IPPrefix::parse(prefixes[i]);
        ASSERT_TRUE(prefix);
        const std::uint64_t first = Number(prefix->address);
        EXPECT_EQ(blocks[i].first, first) << prefixes[i];
        EXPECT_EQ(blocks[i].last, first + (std::uint64_t{1} << (32 - prefix->bits)) - 1) << prefixes[i];
    }
}

TEST(CountryPolicyAnchors, TrustListGivesOneAnchorPerKnownEnvironment) {
    const auto key = makeKey();
    const auto der = publicDER(key.get());
    // The "test" entry is well formed with a real key, so the list parses with it, yet no anchor
    // is given out for it below. The "local" entry also carries members beyond the key and its id,
    // which do not get in the way.
    const json list{{"local", {{"environment", "local"}, {"key_id", "routing-local-v1"},
                               {"public_key_der", base64::encode(der)}, {"minimum_version", 0}}},
                    {"test", {{"key_id", "routing-test-v1"}, {"public_key_der", base64::encode(der)}}}};
    const auto trust = TrustList::Parse(list.dump());
    ASSERT_TRUE(trust);
    const auto local = trust->Anchor("local");
    ASSERT_TRUE(local);
    EXPECT_EQ(local->keyID, "routing-local-v1");
    EXPECT_EQ(local->publicKey, der);
    // Names are matched exactly, case included. "dev" and "prod" simply have no entry here.
    for (const char* environment : {"dev", "prod", "test", "Local", ""}) EXPECT_FALSE(trust->Anchor(environment)) << environment;

    // One bad entry fails the whole list instead of being skipped. The next row has readable
    // base64 but no key_id. An empty object is a valid list without anchors, while an array is no
    // list at all.
    EXPECT_FALSE(TrustList::Parse(R"({"dev":{"key_id":"routing-dev-v1","public_key_der":"not base64"}})"));
    EXPECT_FALSE(TrustList::Parse(R"({"dev":{"public_key_der":"QQ=="}})"));
    EXPECT_FALSE(TrustList::Parse("[]"));
    EXPECT_TRUE(TrustList::Parse("{}"));
    // The free function takes only an environment name; an unknown name gives an empty result, not
    // an exception.
    EXPECT_FALSE(Anchor("staging"));
}

}  // namespace
}  // namespace orvinta::backend::countryrouting
