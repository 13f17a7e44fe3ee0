/*
 * Exercises the vpnmodel checks on strict JSON decoding, keys, identifiers, decimals, DNS servers
 * and Hush parameter text. decodeRecord and hushText build the inputs, and the assertions pin both
 * sides of a limit or the exact error text. Mind the polarity: decodeRecord, ValidateDNSRoutes and
 * the error member yield an error when set, so EXPECT_FALSE there means accepted, whereas for
 * ValidatePublicKey, UUID and PositiveDecimal it means refused.
 */
#include "backend/vpnmodel/Checks.hpp"

#include <OrvintaCoding/JSON.hpp>
#include <OrvintaCoding/TextRules.hpp>
#include <gtest/gtest.h>

#include "backend/vpnmodel/StrictObject.hpp"

namespace orvinta::backend::vpnmodel {
namespace {

// The values read are discarded because only the reads matter: they raise the type errors. Both
// members may be absent, as the accepted "{}" shows, and the nested StrictObject applies its own
// key list.
std::optional<std::string> decodeRecord(std::string_view data, std::size_t limit) {
    return DecodeStrictBounded(
        data,
        [](const JSONReader& reader) {
            const StrictObject object(reader, {"name", "inner"});
            (void)object.string("name");
            if (const auto inner = object.value("inner")) {
                const StrictObject nested(*inner, {"count"});
                (void)nested.int64("count");
            }
        },
        limit);
}

TEST(StrictBoundedDecoding, LimitsShapesAndTrailingData) {
    const std::string exact = R"({"name":"a"})";
    EXPECT_FALSE(decodeRecord(exact, exact.size()));
    EXPECT_EQ(decodeRecord(exact, exact.size() - 1), "expected bounded JSON object");
    EXPECT_EQ(decodeRecord(exact, 0), "expected bounded JSON object");
    // The limit argument is itself capped: 12 bytes of data fit easily, yet a limit one byte above
    // 4 MiB is refused.
    EXPECT_EQ(decodeRecord(exact, 4 * 1024 * 1024 + 1), "expected bounded JSON object");
    EXPECT_FALSE(decodeRecord("  {}\n ", 100));
    for (const char* shape : {"[]", "", "   ", "\"x\""}) {
        EXPECT_EQ(decodeRecord(shape, 100), "expected bounded JSON object") << shape;
    }
    EXPECT_EQ(decodeRecord("{}{}", 100), "multiple JSON values");
    // The braces inside the string must not count as structure. The object ends at the last brace,
    // and the x after it is the trailing data.
    EXPECT_EQ(decodeRecord(R"({"name":"}{"} x)", 100), "multiple JSON values");
    // Reader errors pass through unchanged, at any depth.
    const auto unknown = decodeRecord(R"({"inner":{"count":1,"extra":2}})", 100);
    ASSERT_TRUE(unknown);
    EXPECT_NE(unknown->find("extra"), std::string::npos);
    EXPECT_TRUE(decodeRecord(R"({"name":5})", 100));
    EXPECT_TRUE(decodeRecord(R"({"inner":{"count":1.5}})", 100));
    EXPECT_TRUE(decodeRecord(R"({"name":"a")", 100));
}

TEST(ModelValidators, KeysIdentifiersAndDecimals) {
    const std::string zeros = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    const std::string key = "YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXoxMjM0NTY=";
    EXPECT_TRUE(ValidatePublicKey(key));
    EXPECT_FALSE(ValidatePublicKey(zeros));
    EXPECT_FALSE(ValidatePublicKey(key.substr(0, 43)));
    // 43 base64 digits hold 258 bits for a 256-bit key, so the last digit's two low bits must be
    // zero. Y is 24 (011000); Z is 25 (011001) and sets one.
    EXPECT_FALSE(ValidatePublicKey("YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXoxMjM0NTZ="));  // spare bits set

    EXPECT_TRUE(UUID("0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D"));
    EXPECT_FALSE(UUID("{0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d}"));
    // One hyphen is shifted but the length is still 36, so a length check alone would let this
    // through.
    EXPECT_FALSE(UUID("0a1b2c3d4-e5f-6a7b-8c9d-0e1f2a3b4c5d"));

    EXPECT_TRUE(PositiveDecimal("1"));
    EXPECT_TRUE(PositiveDecimal("9223372036854775807"));
    for (const char* bad : {"0", "-1", "01", "+1", "9223372036854775808", "", " 1"}) {
        EXPECT_FALSE(PositiveDecimal(bad)) << bad;
    }
}

TEST(ModelValidators, DNSServersInsideRoutes) {
    // The unparsable third route does not spoil the check; the valid prefixes still match.
    const std::vector<std::string> routes{"10.0.0.0/8", "fd00::/8", "not a prefix"};
    EXPECT_FALSE(ValidateDNSRoutes({"10.0.0.53", "fd00::53"}, routes));
    // Five entries, one of them bogus, report the count, so the count is checked before the
    // addresses.
    EXPECT_EQ(ValidateDNSRoutes({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "bogus"}, routes), "invalid DNS count");
    EXPECT_EQ(ValidateDNSRoutes({}, routes), "invalid DNS count");
    // The routes cover all of IPv4 and IPv6, so a refusal here can only come from the address
    // itself.
    for (const char* bad : {"::ffff:10.0.0.1", "127.0.0.1", "224.0.0.1", "fe80::1", "0.0.0.0", "FD00::53", "10.0.0.053",
                            "fd00::53%eth0"}) {
        EXPECT_EQ(ValidateDNSRoutes({bad}, {"0.0.0.0/0", "::/0"}), "invalid DNS address") << bad;
    }
    EXPECT_EQ(ValidateDNSRoutes({"10.0.0.1", "10.0.0.1"}, routes), "invalid DNS address");
    EXPECT_EQ(ValidateDNSRoutes({"192.168.1.1"}, routes), "DNS address is outside tunnel routes");
}

std::string hushText(std::string_view overrides = "") {
    std::string values[11][2] = {{"jc", "4"},  {"jmin", "40"}, {"jmax", "70"}, {"s1", "20"}, {"s2", "30"}, {"s3", "0"},
                                 {"s4", "0"},  {"h1", "5"},    {"h2", "6"},    {"h3", "7"},  {"h4", "8"}};
    // Splits "s1=0,s2=56" at commas and each item at its first "=", so "jc=4=4" stores the value
    // "4=4". Names not in the table are ignored.
    for (std::size_t from = 0; from < overrides.size();) {
        const auto end = std::min(overrides.find(',', from), overrides.size());
        const auto item = overrides.substr(from, end - from);
        const auto eq = item.find('=');
        for (auto& pair : values) {
            if (pair[0] == item.substr(0, eq)) pair[1] = std::string(item.substr(eq + 1));
        }
        from = end + 1;
    }
    std::string text;
    for (const auto& pair : values) text += pair[0] + "=" + pair[1] + "\n";
    return text;
}

TEST(HushParameters, CanonicalTextAndEveryRule) {
    const auto valid = hushText();
    EXPECT_EQ(ValidateHushParameters(valid, text::sha256Hex(valid)).canonical, valid);

    std::string reversed;
    // Walks back from newline to newline, copying each line with its terminator. The first line
    // has no newline before it, so start becomes npos and ends the loop.
    for (std::size_t end = valid.size() - 1; end != std::string::npos;) {
        const auto start = valid.rfind('\n', end - 1);
        const auto from = start == std::string::npos ? 0 : start + 1;
        reversed += valid.substr(from, end - from + 1);
        end = start;
    }
    // The digest is taken over the text as supplied, not over its canonical order.
    const auto check = ValidateHushParameters(reversed, text::sha256Hex(reversed));
    EXPECT_FALSE(check.error);
    EXPECT_EQ(check.canonical, valid);
    const auto unterminated = valid.substr(0, valid.size() - 1);
    EXPECT_FALSE(ValidateHushParameters(unterminated, text::sha256Hex(unterminated)).error);

    struct Case {
        std::string text;
        const char* error;
    };
    std::string crlf;
    for (char c : valid) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // Each text gets its own matching digest, so the named rule is what refuses it. An appended
    // blank line makes 12 lines and fails the count; a leading blank line in place of h4 keeps 11
    // and fails as an assignment.
    const Case cases[] = {
        {crlf, "invalid parameter text"},
        {"", "invalid parameter text"},
        {valid + "\n", "parameter set must contain all 11 keys"},
        {"\n" + valid.substr(0, valid.rfind("h4")), "invalid parameter assignment"},
        {hushText("jc=4=4"), "invalid parameter assignment"},
        {hushText().replace(0, 2, "JC"), "unknown parameter"},
        {hushText().replace(valid.find("h4=8"), 4, "h1=9"), "duplicate parameter"},
        {hushText("jc=04"), "parameters must be canonical uint32 decimals"},
        {hushText("h4=4294967296"), "parameters must be canonical uint32 decimals"},
        {hushText("jc=0"), "invalid junk parameters"},
        {hushText("jc=13"), "invalid junk parameters"},
        {hushText("jmin=0"), "invalid junk parameters"},
        {hushText("jmax=1281"), "invalid junk parameters"},
        {hushText("jmin=71"), "invalid junk parameters"},
        {hushText("s3=129"), "invalid padding size"},
        {hushText("s1=0,s2=56"), "handshake message sizes collide"},
        {hushText("h1=4"), "invalid or repeated message header"},
        {hushText("h3=5"), "invalid or repeated message header"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ValidateHushParameters(c.text, text::sha256Hex(c.text)).error, std::optional<std::string>(c.error))
            << c.text;
    }
    // Equal jmin and jmax (70) pass, while 71 against 70 is refused above.
    EXPECT_FALSE(ValidateHushParameters(hushText("jmin=70"), text::sha256Hex(hushText("jmin=70"))).error);
    // The collision rule is not symmetric: 56 and 0 pass, 0 and 56 do not.
    EXPECT_FALSE(ValidateHushParameters(hushText("s1=56,s2=0"), text::sha256Hex(hushText("s1=56,s2=0"))).error);
    std::string upper = text::sha256Hex(valid);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(ValidateHushParameters(valid, upper).error, std::optional<std::string>("parameter digest mismatch"));
}

}  // namespace
}  // namespace orvinta::backend::vpnmodel
