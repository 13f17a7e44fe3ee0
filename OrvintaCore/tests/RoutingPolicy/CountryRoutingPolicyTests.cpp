/*
 * Tests the checks that stand between a signed envelope and a usable country policy.
 * CountryPayload writes the document as text, the fixture signs it and supplies the trust list,
 * and outcome() reduces the result of verify() to a word that tables can compare. Most tables
 * alter one thing and then sign and pin the altered document again, so the refusal comes from the
 * rule under test and not from a broken digest. The rest covers country codes, address lookup and
 * prepared(), which starts from raw envelope bytes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Routing/CountryRoutingPolicy.hpp"
#include "PolicyFixture.hpp"

using namespace orvinta;
using namespace orvinta::testing;

namespace {


// The fields of a country policy document, written as JSON text by hand so a
// test controls every byte.
struct CountryPayload {
    std::string format = "orvinta-country-ipv4-v2";
    std::string environment = "dev";
    std::string country = "DE";
    // Text and not a number, so tests can write values that the policy's own type could not hold,
    // such as -1.
    std::string version = std::to_string(firstVersion + 10);
    std::string issued = "2026-12-01T00:00:00Z";
    std::string expires = "2026-12-20T00:00:00Z";
    std::string source = std::string(64, 'a');
    std::string ranges = "[[16777216,167772159],[3405804032,3405804287]]";
    std::string dns = "tunnel";
    std::string ipv6 = "block";
    std::string attribution = "IP Geolocation by DB-IP";
    std::string url = "https://db-ip.com";

    // Values are pasted in without escaping, with version and ranges unquoted. The trailing
    // "extra" field makes every accepted case also show that unknown fields are tolerated.
    std::string json() const {
        return R"({"format":")" + format + R"(","environment":")" + environment + R"(","direct_country_code":")" +
               country + R"(","version":)" + version + R"(,"issued_at":")" + issued + R"(","expires_at":")" + expires +
               R"(","source_sha256":")" + source + R"(","direct_ipv4_ranges":)" + ranges + R"(,"dns":")" + dns +
               R"(","ipv6":")" + ipv6 + R"(","attribution":")" + attribution + R"(","attribution_url":")" + url +
               R"(","extra":true})";
    }
};

// Fixed, so the window cases can sit exactly on a limit. The default document is valid from 1 to
// 20 December.
const Date now = at("2026-12-15T00:00:00Z");

class CountryPolicyTest : public PolicyFixture {
protected:
    // Takes the digest from the payload it is given, so an altered document still matches its
    // selection. Environment and country stay "dev" and "DE", which is how a document naming
    // others gets caught.
    RoutingSelection selectionFor(const std::string& payload, std::uint64_t version = firstVersion + 10) const {
        return RoutingSelection{"dev", version, sha256Hex(payload), true, "DE"};
    }

    // The problem code of verify, "decoding", "format" or "accepted".
    std::string outcome(const RoutingEnvelope& envelope, const RoutingSelection& selection, std::uint64_t minimum = 0,
                        Date time = now) const {
        return policyOutcome([&] { CountryRoutingPolicy::verify(envelope, selection, time, minimum); }, true);
    }

    std::string outcome(const CountryPayload& payload, std::uint64_t minimum = 0, Date time = now) const {
        const std::string text = payload.json();
        // Carries the document's version into the selection so that the two agree and the version
        // rules themselves are tested. stoull throws on empty text, hence the "0", and turns "-1"
        // into 18446744073709551615 without an error.
        const auto version = std::stoull(payload.version.empty() ? "0" : payload.version);
        return outcome(envelope(text, key_), selectionFor(text, version), minimum, time);
    }
};

TEST_F(CountryPolicyTest, AcceptsAVerifiedPolicy) {
    const CountryPayload payload;
    const std::string text = payload.json();
    // With a caller's minimum of 0, the remaining version limits are the trust list's minimum and
    // the fixed lowest version.
    const auto policy = CountryRoutingPolicy::verify(envelope(text, key_), selectionFor(text), now, 0);
    EXPECT_EQ(policy.format, "orvinta-country-ipv4-v2");
    EXPECT_EQ(policy.environment, "dev");
    EXPECT_EQ(policy.direct_country_code, "DE");
    EXPECT_EQ(policy.version, firstVersion + 10);
    EXPECT_EQ(policy.issued_at, at("2026-12-01T00:00:00Z"));
    EXPECT_EQ(policy.expires_at, at("2026-12-20T00:00:00Z"));
    EXPECT_EQ(policy.direct_ipv4_ranges,
              (std::vector<std::vector<std::uint64_t>>{{16777216, 167772159}, {3405804032, 3405804287}}));
    EXPECT_EQ(policy.attribution_url, "https://db-ip.com");
}

TEST_F(CountryPolicyTest, RefusesTamperedOrMisSignedEnvelopes) {
    const std::string text = CountryPayload{}.json();
    // The signature below is remade until it has at most 71 bytes. DER lengths of ECDSA signatures
    // vary from one signing to the next, and the cases that add a byte would otherwise sometimes
    // hit the length limit instead of the encoding rule.
    const RoutingSelection selection = selectionFor(text);
    // A signature short enough that one more byte stays within the 72-byte limit.
    RoutingEnvelope good = envelope(text, key_);
    while (base64::decode(good.signature)->size() > 71) good = envelope(text, key_);
    const TestKey other("P-256");
    const TestKey p384("P-384");
    const TestKey k1("secp256k1");

    // Each case changes its own copy of the good envelope, so no case affects another.
    auto with = [&](std::function<void(RoutingEnvelope&)> change) {
        RoutingEnvelope copy = good;
        change(copy);
        return copy;
    };
    std::string tampered = text;
    // The search includes the quotes, so it finds the country value, and the replacement has the
    // same length of 4. The document stays valid JSON with nothing but its meaning changed.
    tampered.replace(tampered.find("\"DE\""), 4, "\"FR\"");
    // Many decoders skip line breaks in base64. Here the text has to be refused, although its
    // visible characters still spell the signed payload.
    std::string wrapped = good.payload;
    wrapped.insert(40, "\n");
    const Bytes der = *base64::decode(good.signature);
    Bytes trailing = der;
    trailing.push_back(0);
    Bytes longForm = der;
    // Inserts 0x81 after the sequence tag, so 30 46 becomes 30 81 46. That is the long form of the
    // same length, readable under BER but not allowed in DER, where a length below 128 takes a
    // single byte.
    longForm.insert(longForm.begin() + 1, 0x81);
    RoutingSelection upperPin = selection;
    upperPin.policy_sha256 = sha256Hex(text);
    // The envelope gets the same upper-case digest in its case, so both sides match and the demand
    // for lower-case hex is what refuses it. The cast to unsigned char is needed because toupper
    // is undefined for negative values.
    for (auto& c : upperPin.policy_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    // Two kinds of refusal are told apart. "format" means that the signature or key could not be
    // read as the required type, while "routing_policy_unavailable" covers limits, mismatches and
    // failed verification. The 73-byte signature is 100 characters of base64, so it passes the
    // text limit of 144 and meets the limit on decoded bytes.
    const struct {
        const char* name;
        RoutingEnvelope envelope;
        RoutingSelection selection;
        const char* expected;
    } cases[] = {
        {"tampered payload, digest pinned to the original",
         with([&](auto& e) { e.payload = base64::encode(tampered); }), selection, "routing_policy_unavailable"},
        {"tampered payload with its own digest",
         with([&](auto& e) {
             // With the digest recomputed here and the selection pinned to the tampered text, the
             // signature is the one check left to notice the change.
             e.payload = base64::encode(tampered);
             e.sha256 = sha256Hex(tampered);
         }),
         selectionFor(tampered), "routing_policy_unavailable"},
        {"signed by another key", envelope(text, other), selection, "routing_policy_unavailable"},
        {"other key id", envelope(text, key_, "other-key"), selection, "routing_policy_unavailable"},
        {"wrapped payload base64", with([&](auto& e) { e.payload = wrapped; }), selection,
         "routing_policy_unavailable"},
        {"raw r||s signature", with([&](auto& e) { e.signature = base64::encode(rawSignature(der)); }), selection,
         "format"},
        {"signature with trailing byte", with([&](auto& e) { e.signature = base64::encode(trailing); }), selection,
         "format"},
        {"non-canonical signature", with([&](auto& e) { e.signature = base64::encode(longForm); }), selection,
         "format"},
        {"signature over 72 bytes", with([&](auto& e) { e.signature = base64::encode(Bytes(73, 1)); }), selection,
         "routing_policy_unavailable"},
        {"signature text over 144 bytes", with([&](auto& e) { e.signature = std::string(148, 'A'); }), selection,
         "routing_policy_unavailable"},
        {"upper-case digest on both sides",
         with([&](auto& e) { e.sha256 = upperPin.policy_sha256; }), upperPin, "routing_policy_unavailable"},
        {"selection for another country", good, RoutingSelection{"dev", firstVersion + 10, sha256Hex(text), true, "FR"},
         "routing_policy_unavailable"},
        {"selection without country", good, RoutingSelection{"dev", firstVersion + 10, sha256Hex(text), true, std::nullopt},
         "routing_policy_unavailable"},
        {"disabled selection", good, RoutingSelection{"dev", firstVersion + 10, sha256Hex(text), false, "DE"},
         "routing_policy_unavailable"},
        {"selection of another version", good, selectionFor(text, firstVersion + 11), "routing_policy_unavailable"},
        {"selection of an unknown environment", good, RoutingSelection{"test", firstVersion + 10, sha256Hex(text), true, "DE"},
         "routing_policy_unavailable"},
        {"selection of another environment", good, RoutingSelection{"prod", firstVersion + 10, sha256Hex(text), true, "DE"},
         "routing_policy_unavailable"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.envelope, c.selection), c.expected) << c.name;

    // A trust list holding a P-384 or secp256k1 key verifies nothing.
    EXPECT_EQ(outcome(envelope(text, p384), selection), "routing_policy_unavailable");  // 103-byte signature
    for (const TestKey* curveKey : {&p384, &k1}) {
        // The signature still comes from the P-256 key, yet the result is "format" and not a
        // failed verification, so the trusted key itself is what is turned down.
        writeTrust(*curveKey);
        EXPECT_EQ(outcome(good, selection), "format");
    }
    writeTrust(k1);
    // Here signer and trusted key are the same and the signature is short enough, so the curve
    // alone decides.
    EXPECT_EQ(outcome(envelope(text, k1), selection), "format");
}

TEST_F(CountryPolicyTest, TrustListEntries) {
    const std::string text = CountryPayload{}.json();
    // The entry is filed under dev but names prod inside. The two must agree, or a key meant for
    // one environment could vouch for another.
    writeResource("trust", R"({"dev":{"environment":"prod","key_id":"test-key","public_key_der":")" +
                               base64::encode(key_.publicKeyDER()) + R"(","minimum_version":0}})");
    EXPECT_EQ(outcome(envelope(text, key_), selectionFor(text)), "routing_policy_unavailable");
    // No entry for the environment ends like a missing file, as a refused policy. The broken JSON
    // further down surfaces as a decoding error instead.
    writeResource("trust", "{}");
    EXPECT_EQ(outcome(envelope(text, key_), selectionFor(text)), "routing_policy_unavailable");
    writeResource("trust", "{");
    EXPECT_EQ(outcome(envelope(text, key_), selectionFor(text)), "decoding");
    std::filesystem::remove(folder_ / "routing" / "trust.json");
    EXPECT_EQ(outcome(envelope(text, key_), selectionFor(text)), "routing_policy_unavailable");
}

TEST_F(CountryPolicyTest, DocumentFields) {
    // Each change is signed and pinned anew by outcome(), so the document's own rules decide.
    // Dates must be whole seconds with a time part; an offset is fine, since 01:00 at +01:00 is
    // midnight UTC. An issue time may lie 5 minutes ahead of now but not a second more, and a
    // policy expiring exactly now is already expired.
    const std::vector<std::pair<std::function<void(CountryPayload&)>, const char*>> cases{
        {[](auto& p) { p.format = "orvinta-country-ipv4-v1"; }, "routing_policy_unavailable"},
        {[](auto& p) { p.environment = "prod"; }, "routing_policy_unavailable"},
        {[](auto& p) { p.country = "FR"; }, "routing_policy_unavailable"},
        {[](auto& p) { p.dns = "direct"; }, "routing_policy_unavailable"},
        {[](auto& p) { p.ipv6 = "tunnel"; }, "routing_policy_unavailable"},
        {[](auto& p) { p.attribution = "DB-IP"; }, "routing_policy_unavailable"},
        {[](auto& p) { p.url = "http://db-ip.com"; }, "routing_policy_unavailable"},
        {[](auto& p) { p.source = std::string(64, 'A'); }, "routing_policy_unavailable"},
        {[](auto& p) { p.source = std::string(63, 'a'); }, "routing_policy_unavailable"},
        {[](auto& p) { p.issued = "2026-12-01T00:00:00.5Z"; }, "decoding"},
        {[](auto& p) { p.expires = "2026-12-20"; }, "decoding"},
        {[](auto& p) { p.issued = "2026-12-01T01:00:00+01:00"; }, "accepted"},
        // Validity window.
        {[](auto& p) { p.issued = "2026-12-15T00:05:00Z"; }, "accepted"},
        {[](auto& p) { p.issued = "2026-12-15T00:05:01Z"; }, "routing_policy_unavailable"},
        {[](auto& p) { p.expires = "2026-12-15T00:00:00Z"; }, "routing_policy_unavailable"},
        {[](auto& p) {
             // 20 November to 20 December is exactly 30 days, the longest validity accepted.
             p.issued = "2026-11-20T00:00:00Z";
             p.expires = "2026-12-20T00:00:00Z";
         },
         "accepted"},
        {[](auto& p) {
             p.issued = "2026-11-20T00:00:00Z";
             // One second over the 30 days.
             p.expires = "2026-12-20T00:00:01Z";
         },
         "routing_policy_unavailable"},
        {[](auto& p) {
             // Issued within the 5 minutes allowed ahead and expiring after now, so each date
             // passes alone. What is wrong is that the end comes before the start.
             p.issued = "2026-12-15T00:04:00Z";
             p.expires = "2026-12-15T00:03:00Z";
         },
         "routing_policy_unavailable"},
        // Versions.
        {[](auto& p) { p.version = std::to_string(firstVersion); }, "accepted"},
        {[](auto& p) { p.version = std::to_string(firstVersion - 1); }, "routing_policy_unavailable"},
        {[](auto& p) { p.version = "9223372036854775808"; }, "routing_policy_unavailable"},
        {[](auto& p) { p.version = "-1"; }, "decoding"},
    };
    // The version cases include 9223372036854775808, which is 2 to the power of 63: it fits an
    // unsigned 64-bit number and so decodes, but is refused as too large.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        CountryPayload payload;
        cases[i].first(payload);
        EXPECT_EQ(outcome(payload), cases[i].second) << "case " << i << ": " << payload.json();
    }
}

TEST_F(CountryPolicyTest, VersionFloors) {
    CountryPayload payload;
    // The document is at firstVersion + 10, and a minimum equal to that still passes.
    EXPECT_EQ(outcome(payload, firstVersion + 10), "accepted");
    EXPECT_EQ(outcome(payload, firstVersion + 11), "routing_policy_unavailable");
    // The trust list's minimum applies even though the caller asks for 0, and it too is inclusive,
    // as the rewritten list below shows.
    writeTrust(key_, firstVersion + 11);
    EXPECT_EQ(outcome(payload), "routing_policy_unavailable");
    writeTrust(key_, firstVersion + 10);
    EXPECT_EQ(outcome(payload), "accepted");
}

TEST_F(CountryPolicyTest, RangeRules) {
    auto many = [](std::size_t count) {
        std::string text = "[";
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t first = 16'777'216 + 2 * i;
            text += (i ? ",[" : "[") + std::to_string(first) + "," + std::to_string(first) + "]";
        }
        return text + "]";
    };
    const std::vector<std::pair<std::string, const char*>> cases{
        {"[[16777216,16777216]]", "accepted"},
        {"[[16777216,167772159]]", "accepted"},
        {"[[16777216,167772160]]", "routing_policy_unavailable"},
        {"[[3758096384,3758096384]]", "routing_policy_unavailable"},
        {"[[3405803776,3405803776]]", "routing_policy_unavailable"},
        {"[[16777216,16777300],[16777302,16777400]]", "accepted"},
        {"[[16777216,16777300],[16777301,16777400]]", "routing_policy_unavailable"},
        {"[[16777302,16777400],[16777216,16777300]]", "routing_policy_unavailable"},
        {"[[16777300,16777216]]", "routing_policy_unavailable"},
        {"[[16777216]]", "routing_policy_unavailable"},
        {"[[16777216,16777217,16777218]]", "routing_policy_unavailable"},
        {"[[16777216,4294967296]]", "routing_policy_unavailable"},
        {"[]", "routing_policy_unavailable"},
        {many(65'536), "accepted"},
        {many(65'537), "routing_policy_unavailable"},
    };
    for (const auto& [ranges, expected] : cases) {
        CountryPayload payload;
        payload.ranges = ranges;
        // The text is cut to 80 characters because the largest cases run to more than a megabyte.
        EXPECT_EQ(outcome(payload), expected) << ranges.substr(0, 80);
    }
}

TEST(CountryRoutingPolicy, ValidCountry) {
    for (const char* code : {"DE", "JP", "US", "ZY"}) EXPECT_TRUE(CountryRoutingPolicy::validCountry(code)) << code;
    // Length counts in bytes: the entry with escapes is D followed by one non-ASCII letter, three
    // bytes in UTF-8. ZZ has the right shape but is refused by name, while its neighbour ZY
    // passes.
    for (const char* code : {"de", "D", "DEU", "ZZ", "12", "D\xC3\x9C", "", "De"}) {
        EXPECT_FALSE(CountryRoutingPolicy::validCountry(code)) << code;
    }
}

TEST(CountryRoutingPolicy, Contains) {
    CountryRoutingPolicy policy;
    // Set directly, without verify(), so the ranges may include addresses that a real policy could
    // not, such as the very top of the IPv4 space.
    policy.direct_ipv4_ranges = {{100, 200}, {300, 300}, {4'294'967'290, 4'294'967'295}};
    for (std::uint64_t address : {100ULL, 150ULL, 200ULL, 300ULL, 4'294'967'290ULL, 4'294'967'295ULL}) {
        EXPECT_TRUE(policy.contains(address)) << address;
    }
    // The last two do not fit in 32 bits. Cut down to that size, ~0 would become 4294967295 and
    // wrongly match the last range, so the comparison has to use the full width.
    for (std::uint64_t address : {0ULL, 99ULL, 201ULL, 299ULL, 301ULL, 4'294'967'296ULL, ~0ULL}) {
        EXPECT_FALSE(policy.contains(address)) << address;
    }
}

TEST_F(CountryPolicyTest, PreparedKeepsTheBytes) {
    const std::string text = CountryPayload{}.json();
    // The added space is harmless to JSON but would vanish if the envelope were encoded again, so
    // the equality below proves that the received bytes are kept as they came.
    const std::string bytes = envelopeJSON(envelope(text, key_)) + " ";
    const auto prepared = VerifiedCountryRouting::prepared(bytesOf(bytes), selectionFor(text), now, 0);
    EXPECT_EQ(prepared.envelope, bytesOf(bytes));
    EXPECT_EQ(prepared.selection, selectionFor(text));
    EXPECT_EQ(prepared.policy.version, firstVersion + 10);

    auto code = [&](const Bytes& data) {
        return policyOutcome([&] { VerifiedCountryRouting::prepared(data, selectionFor(text), now, 0); });
    };
    EXPECT_EQ(code({}), "routing_policy_unavailable");
    // Too large to be looked at: the bytes are not even JSON.
    EXPECT_EQ(code(Bytes(CountryRoutingPolicy::maxBytes + 1, 'x')), "routing_policy_unavailable");
    // Within the size limit the same junk does reach the decoder, which is what sets this apart
    // from the oversized case above.
    EXPECT_EQ(code(Bytes(16, 'x')), "decoding");
    // The caller's minimum counts here as well, so the receiving side can apply its own limit to
    // bytes that were already verified once.
    EXPECT_THROW(VerifiedCountryRouting::prepared(bytesOf(bytes), selectionFor(text), now, firstVersion + 11), APIProblem);
}

}  // namespace
