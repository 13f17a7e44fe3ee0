/*
 * Checks how a grant is read from a signed token, validated and written back as JSON. Two
 * hand-written payloads, one per profile, are the starting point: the tests alter one spot, sign
 * the result with a test issuer where a token is needed, and expect a particular error code.
 * Verify is tested on whole tokens, Validate on changed fields, and the JSON functions on text
 * alone, so a failure points to one stage. The payloads must match MarshalJSON byte for byte,
 * which makes key order, spacing and the spelling of the revision part of the contract.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "rushline/engine/Errors.hpp"
#include "rushline/engine/contract/Grant.hpp"
#include "support/GrantSigning.hpp"

namespace orvinta::rushline::contract {
namespace {

using testing::TestIssuer;

// The same numbers are spelled out in the payload text, so a change here has to be made there too.
constexpr std::int64_t issued = 1'800'000'000;
// Ten seconds into the validity, away from both ends, so a case fails on time only when it is
// about time.
constexpr std::int64_t now = issued + 10;

// Changes the first match only. Text that isn't found throws, since the case would otherwise run
// on an unchanged payload and test nothing.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    if (at == std::string::npos) throw std::logic_error("fixture text not found");
    return text.replace(at, from.size(), to);
}

// The session grant as the service writes it, spelled out by hand.
std::string sessionPayload() {
    // Only the client engine comes from the code under test; the rest is literal text, so an
    // accidental change to the writer shows up as a difference. The revision is a string in this
    // profile.
    return std::string(R"({"format":"orvinta-hy2-v1","protocol":"orvinta_rushline","environment":"prod",)") +
           R"("client_engine":")" + std::string(SessionClientEngineID) +
           R"(","node_engine":"hysteria-fb25dc8-session-v1",)"
           R"("account_id":"0a1b2c3d-0000-4000-8000-000000000001","device_id":"0a1b2c3d-0000-4000-8000-000000000002",)"
           R"("session_id":"0a1b2c3d-0000-4000-8000-000000000003","node_id":"0a1b2c3d-0000-4000-8000-000000000004",)"
           R"("node_epoch":"0a1b2c3d-0000-4000-8000-000000000005","region_code":"de-fra1","endpoint":"203.0.113.7:443",)"
           R"("server_name":"node-7.rush.example","revision":"7","issued_at":1800000000,"expires_at":1800000600,)"
           R"("max_connections":1})";
}

// Derived from the session payload, so the two differ in these places only. The revision turns
// from a string into a bare number, and the endpoint moves to loopback because the local
// environment accepts no other kind.
std::string proofPayload() {
    std::string text = sessionPayload();
    text = replaced(text, R"("orvinta-hy2-v1")", R"("orvinta-hy2-poc-v1")");
    text = replaced(text, R"("prod")", R"("local")");
    text = replaced(text, std::string(SessionClientEngineID), std::string(ProofClientEngineID));
    text = replaced(text, "hysteria-fb25dc8-session-v1", "hysteria-fb25dc8-orvinta-lease-v1");
    text = replaced(text, "203.0.113.7:443", "127.0.0.1:8443");
    return replaced(text, R"("revision":"7")", R"("revision":7)");
}

// Decodes without a signature, for tests that start from a filled grant and not from a token.
Grant sessionGrant() {
    Grant g;
    g.UnmarshalJSON(sessionPayload());
    return g;
}

TEST(GrantVerify, AcceptsTheSessionAndProofProfiles) {
    const TestIssuer issuer;
    const Grant session = Verify(issuer.publicKey, issuer.token(sessionPayload()), now);
    EXPECT_TRUE(session.IsSession());
    EXPECT_EQ(session.Revision, 7u);
    EXPECT_EQ(session.RevisionString(), "7");
    EXPECT_EQ(session.Region, "de-fra1");
    EXPECT_EQ(session.Endpoint, "203.0.113.7:443");
    EXPECT_EQ(session.IssuedAt, issued);
    EXPECT_EQ(session.ExpiresAt, issued + 600);
    EXPECT_EQ(session.MaxConnections, 1u);
    // Writing the decoded grant back must give the exact bytes that were signed, which fixes key
    // order and spacing.
    EXPECT_EQ(session.MarshalJSON(), sessionPayload());

    const Grant proof = Verify(issuer.publicKey, issuer.token(proofPayload()), now);
    EXPECT_FALSE(proof.IsSession());
    EXPECT_EQ(proof.Format, "orvinta-hy2-poc-v1");
    EXPECT_EQ(proof.MarshalJSON(), proofPayload());
}

TEST(GrantVerify, EngineIdentifiersAreTheBuildSettings) {
    EXPECT_EQ(SessionClientEngineID, "orvinta-hysteria2-rushline-v1");
    // The proof identifier is not compared with a literal; it just has to be present and distinct,
    // since the engine is part of what tells the profiles apart.
    EXPECT_FALSE(ProofClientEngineID.empty());
    EXPECT_NE(ProofClientEngineID, SessionClientEngineID);
}

// The token is made by a function because it depends on the issuer the test creates. The field
// named now hides the constant, hence the qualified contract::now as its default.
struct TokenCase {
    const char* name;
    std::function<std::string(const TestIssuer&)> token;
    std::int64_t now = contract::now;
};

TEST(GrantVerify, RefusesEveryFaultyToken) {
    // The altered payload is signed by the right key, so the signature is valid and the refusal
    // has to come from the content.
    const auto signedPayload = [](std::function<std::string()> payload) {
        return [payload](const TestIssuer& issuer) { return issuer.token(payload()); };
    };
    const auto session = [](std::string_view from, std::string_view to) {
        // The texts are copied into strings because the lambda runs later, from the table. A view
        // of a temporary such as std::to_string(now + 6) would be dangling by then.
        return [from = std::string(from), to = std::string(to)] { return replaced(sessionPayload(), from, to); };
    };
    const auto proof = [](std::string_view from, std::string_view to) {
        return [from = std::string(from), to = std::string(to)] { return replaced(proofPayload(), from, to); };
    };
    const std::vector<TokenCase> cases = {
        {"space after a comma", signedPayload(session(R"(,"protocol")", R"(, "protocol")"))},
        {"line feed after the object", signedPayload(session(R"(1})", "1}\n"))},
        {"another key order",
         signedPayload(session(R"("format":"orvinta-hy2-v1","protocol":"orvinta_rushline")",
                               R"("protocol":"orvinta_rushline","format":"orvinta-hy2-v1")"))},
        {"escaped spelling of a letter", signedPayload(session("de-fra1", R"(d\u0065-fra1)"))},
        {"number with an exponent", signedPayload(session(R"("max_connections":1)", R"("max_connections":1e0)"))},
        {"session revision string 007", signedPayload(session(R"("revision":"7")", R"("revision":"007")"))},
        {"session revision number 7", signedPayload(session(R"("revision":"7")", R"("revision":7)"))},
        {"proof revision string 7", signedPayload(proof(R"("revision":7)", R"("revision":"7")"))},
        {"valid for 601 s", signedPayload(session("1800000600", "1800000601"))},
        {"issued 6 s ahead", signedPayload(session("1800000000", std::to_string(now + 6))), now},
        {"at its expiry", signedPayload(sessionPayload), issued + 600},
        {"upper-case device UUID",
         signedPayload(session("0a1b2c3d-0000-4000-8000-000000000002", "0A1B2C3D-0000-4000-8000-000000000002"))},
        {"extra key", signedPayload(session(R"("max_connections":1})", R"("max_connections":1,"extra":1})"))},
        {"proof grant in prod", signedPayload(proof(R"("local")", R"("prod")"))},
        {"duplicate key", signedPayload(session(R"("max_connections":1})", R"("max_connections":1,"max_connections":1})"))},
        {"a third piece", [](const TestIssuer& i) { return i.token(sessionPayload()) + ".AAAA"; }},
        {"one piece", [](const TestIssuer&) { return testing::base64URL(sessionPayload()); }},
        {"padded pieces",
         [](const TestIssuer& i) {
             // Both pieces are encoded with padding. The 64 signature bytes leave a remainder of 1
             // when divided by 3, so at least that piece ends in '=' whatever the length of the
             // payload.
             const std::string payload = sessionPayload();
             return testing::base64URL(payload, true) + "." + testing::base64URL(i.sign(payload), true);
         }},
        {"standard alphabet",
         [](const TestIssuer& i) {
             std::string token = i.token(sessionPayload());
             // Turns the URL alphabet into the standard one. A token that happens to contain
             // neither '-' nor '_' would stay unchanged, so the next line appends a '+' to make
             // sure that the case has a foreign character.
             for (char& c : token) c = c == '-' ? '+' : c == '_' ? '/' : c;
             return token.find_first_of("+/") == std::string::npos ? token + "+" : token;
         }},
        {"signature of another payload",
         [](const TestIssuer& i) {
             // The signature is genuine and from the right key, but it belongs to the proof
             // payload.
             return testing::base64URL(sessionPayload()) + "." + testing::base64URL(i.sign(proofPayload()));
         }},
        {"signed by another key",
         [](const TestIssuer&) { return TestIssuer().token(sessionPayload()); }},
        {"signature one byte short",
         [](const TestIssuer& i) {
             const std::string payload = sessionPayload();
             // Keeps 63 of the 64 signature bytes, properly encoded, so the length is the fault
             // and not the encoding.
             return testing::base64URL(payload) + "." + testing::base64URL(i.sign(payload).substr(0, 63));
         }},
        {"empty pieces", [](const TestIssuer&) { return std::string("."); }},
        {"longer than 8192 bytes",
         [](const TestIssuer& i) {
             // The limit is on the token, not the JSON. Base64 makes 4 characters of 3 bytes, so
             // the 6200 letters alone grow to about 8267, while the payload itself stays below
             // 8192.
             std::string payload = replaced(sessionPayload(), "node-7.rush.example", std::string(6200, 'a'));
             return i.token(payload);
         }},
    };
    const TestIssuer issuer;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string token = c.token(issuer);
        try {
            Verify(issuer.publicKey, token, c.now);
            ADD_FAILURE() << "accepted";
        } catch (const RushlineError& e) {
            // Every fault gives the same code, so the caller isn't told which rule failed.
            EXPECT_EQ(e.Code, "rushline_invalid_grant");
        }
    }
}

TEST(GrantVerify, TimeBoundsAreInclusiveWhereTheRulesSay) {
    const TestIssuer issuer;
    // 600 s of validity, issued 5 s ahead of now, and one second before expiry.
    EXPECT_NO_THROW(Verify(issuer.publicKey, issuer.token(sessionPayload()), issued + 599));
    // Both times move by 5 s, which keeps the validity at 600 s. Checked at issued, the grant lies
    // exactly 5 s in the future, the furthest that is accepted.
    const std::string ahead = replaced(replaced(sessionPayload(), "1800000600", "1800000605"), "1800000000", "1800000005");
    EXPECT_NO_THROW(Verify(issuer.publicKey, issuer.token(ahead), issued));
}

TEST(GrantVerify, RefusesKeysThatAreNot32Bytes) {
    const TestIssuer issuer;
    const std::string token = issuer.token(sessionPayload());
    // The token is valid for the full key, so only the key's length, 31, 33 or 0 bytes, can cause
    // the refusals.
    const std::vector<std::uint8_t> shortKey(issuer.publicKey.begin(), issuer.publicKey.end() - 1);
    std::vector<std::uint8_t> longKey(issuer.publicKey.begin(), issuer.publicKey.end());
    longKey.push_back(0);
    EXPECT_THROW(Verify(shortKey, token, now), RushlineError);
    EXPECT_THROW(Verify(longKey, token, now), RushlineError);
    EXPECT_THROW(Verify({}, token, now), RushlineError);
}

TEST(GrantValidate, EachRuleRefusesOnItsOwn) {
    struct Case {
        const char* name;
        std::function<void(Grant&)> change;
    };
    // Each change breaks one rule of an otherwise valid grant. The NUL row gives the length 6
    // explicitly, since the text would otherwise end at the NUL, and splits the literal because
    // \07 would be read as a single octal escape. The expired row keeps a validity of exactly 600
    // s, so it fails on expiry alone.
    const std::vector<Case> cases = {
        {"protocol", [](Grant& g) { g.Protocol = "orvinta_rushline2"; }},
        {"session format with proof engine", [](Grant& g) { g.ClientEngine = std::string(ProofClientEngineID); }},
        {"session format with proof node engine", [](Grant& g) { g.NodeEngine = std::string(proofNodeEngine); }},
        {"unknown format", [](Grant& g) { g.Format = "orvinta-hy2-v2"; }},
        {"environment", [](Grant& g) { g.Environment = "staging"; }},
        {"account id", [](Grant& g) { g.AccountID = "0a1b2c3d00004000800000000000000001"; }},
        {"session id with a brace", [](Grant& g) { g.SessionID = "{a1b2c3d-0000-4000-8000-000000000003"; }},
        {"node id empty", [](Grant& g) { g.NodeID.clear(); }},
        {"node epoch with g", [](Grant& g) { g.NodeEpoch = "0a1b2c3d-0000-4000-8000-00000000000g"; }},
        {"region upper case", [](Grant& g) { g.Region = "DE"; }},
        {"region one letter", [](Grant& g) { g.Region = "d"; }},
        {"region trailing dash", [](Grant& g) { g.Region = "de-"; }},
        {"region underscore", [](Grant& g) { g.Region = "de_fra"; }},
        {"revision 0", [](Grant& g) { g.Revision = 0; }},
        {"two connections", [](Grant& g) { g.MaxConnections = 2; }},
        {"endpoint without port", [](Grant& g) { g.Endpoint = "203.0.113.7"; }},
        {"server name empty", [](Grant& g) { g.ServerName.clear(); }},
        {"server name 254 bytes", [](Grant& g) { g.ServerName.assign(254, 'a'); }},
        {"server name with a space", [](Grant& g) { g.ServerName = "node 7"; }},
        {"server name with a slash", [](Grant& g) { g.ServerName = "node/7"; }},
        {"server name with a backslash", [](Grant& g) { g.ServerName = "node\\7"; }},
        {"server name with NUL", [](Grant& g) { g.ServerName = std::string("node\0" "7", 6); }},
        {"server name with CR", [](Grant& g) { g.ServerName = "node\r7"; }},
        {"server name with LF", [](Grant& g) { g.ServerName = "node\n7"; }},
        {"issued at 0", [](Grant& g) { g.IssuedAt = 0, g.ExpiresAt = 100; }},
        {"expired", [](Grant& g) { g.IssuedAt = now - 600, g.ExpiresAt = now; }},
        {"expires before issued", [](Grant& g) { g.IssuedAt = now, g.ExpiresAt = now - 1; }},
    };
    Grant base = sessionGrant();
    // If the unchanged grant were refused, every case below would pass for the wrong reason, so
    // the test stops here.
    ASSERT_NO_THROW(base.Validate(now));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy per case keeps one change from leaking into the next.
        Grant g = base;
        c.change(g);
        try {
            g.Validate(now);
            ADD_FAILURE() << "accepted";
        } catch (const RushlineError& e) {
            EXPECT_EQ(e.Code, "rushline_invalid_grant");
        }
    }
    Grant longest = base;
    // The longest name allowed; the table refuses 254 bytes.
    longest.ServerName.assign(253, 'a');
    EXPECT_NO_THROW(longest.Validate(now));
}

TEST(GrantEndpoint, RulesPerEnvironment) {
    struct Case {
        const char* endpoint;
        bool local, dev, prod;
    };
    const std::vector<Case> cases = {
        {"203.0.113.7:443", false, true, true},
        {"10.1.2.3:443", false, true, false},
        {"172.16.0.1:443", false, true, false},
        {"172.32.0.1:443", false, true, true},
        {"192.168.1.1:443", false, true, false},
        {"127.0.0.1:443", true, false, false},
        {"127.0.0.1:8443", true, false, false},
        {"127.9.9.9:1", true, false, false},
        {"192.0.2.1:443", false, true, true},
        {"169.254.1.1:443", false, true, false},
        {"255.255.255.255:443", false, true, false},
        {"0.0.0.0:443", false, false, false},
        {"224.0.0.1:443", false, false, false},
        {"127.0.0.1:0", false, false, false},
        {"127.0.0.1:65535", true, false, false},
        {"127.0.0.1:65536", false, false, false},
        {"127.0.0.1:", false, false, false},
        {"127.0.0.1:-1", false, false, false},
        {"127.0.0.01:443", false, false, false},
        {"[::1]:443", true, false, false},
        {"[fe80::1]:443", false, true, false},
        {"[fd00::1]:443", false, true, false},
        {"[2001:db8::1]:443", false, true, true},
        {"[::]:443", false, false, false},
        {"[ff02::1]:443", false, false, false},
        {"[::ffff:127.0.0.1]:443", true, false, false},
        {"[::ffff:10.0.0.1]:443", false, true, false},
        {"[fe80::1%eth0]:443", false, false, false},
        {"::1:443", false, false, false},
        {"[2001:db8::1]443", false, false, false},
        {"node.example:443", false, false, false},
        {"", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        EXPECT_EQ(validEndpoint(c.endpoint, "local"), c.local);
        EXPECT_EQ(validEndpoint(c.endpoint, "dev"), c.dev);
        EXPECT_EQ(validEndpoint(c.endpoint, "prod"), c.prod);
    }
    // An unknown environment refuses even an endpoint that dev and prod accept.
    EXPECT_FALSE(validEndpoint("203.0.113.7:443", "staging"));
    // The address is the whole text before the port, not the part before a NUL.
    using namespace std::string_literals;
    // The s suffix keeps the bytes after the NUL, which a plain C string would lose. Parsing that
    // stopped at the NUL would see a valid public address and accept it.
    for (const std::string& endpoint : {"203.0.113.7\0junk:443"s, "[2001:db8::1\0]:443"s}) {
        EXPECT_FALSE(validEndpoint(endpoint, "prod")) << endpoint.size();
    }
}

TEST(GrantMarshal, EscapesAndRevisionSpelling) {
    Grant g = sessionGrant();
    // The literal is split before d and e because both are hexadecimal digits and would be taken
    // into the escape in front of them. The last three bytes are not valid UTF-8: a stray ff, then
    // a sequence cut short.
    g.ServerName = "a<b>&c\xe2\x80\xa8" "d\xe2\x80\xa9" "e\"f\\g\x01h\th\x7f\xc3\xa9\xff\xe2\x82";
    const std::string json = g.MarshalJSON();
    EXPECT_NE(json.find(R"("server_name":"a\u003cb\u003e\u0026c\u2028d\u2029e\"f\\g\u0001h\th)"
                        "\x7f\xc3\xa9"
                        R"(\ufffd\ufffd\ufffd")"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find(R"("revision":"7",)"), std::string::npos);

    // Changing the format alone must change the spelling of the revision from a quoted string to a
    // number.
    g.Format = std::string(proofFormat);
    // The largest 64-bit value, which would lose digits if it passed through a double on the way.
    g.Revision = 18446744073709551615u;
    EXPECT_NE(g.MarshalJSON().find(R"("revision":18446744073709551615,)"), std::string::npos);

    Grant back;
    g.ServerName = "a<b>&c\xe2\x80\xa8\"\\\x01";
    back.UnmarshalJSON(g.MarshalJSON());
    EXPECT_EQ(back, g);
}

// Decoding reports in two steps. Text that isn't one JSON object, a missing or wrong format,
// excess length and a bad session revision give errInvalidGrant. Wrong fields and trailing data
// after that give errInvalidMetadata.
TEST(GrantUnmarshal, ErrorCodesPerStep) {
    struct Case {
        const char* name;
        std::string json;
        const char* code;  // nullptr: decodes
    };
    const std::string s = sessionPayload();
    const std::string p = proofPayload();
    // A revision of the wrong type shows the split: in a session grant it is errInvalidGrant, in a
    // proof grant errInvalidMetadata. The key Format is unknown although format exists, so names
    // match by exact case. A negative time decodes, because judging values is left to Validate.
    const std::vector<Case> cases = {
        {"array", "[]", errInvalidGrant},
        {"truncated object", s.substr(0, s.size() - 1), errInvalidGrant},
        {"nothing", "", errInvalidGrant},
        {"no format", R"({"protocol":"orvinta_rushline"})", errInvalidGrant},
        {"format a number", R"({"format":1})", errInvalidGrant},
        {"session without revision", R"({"format":"orvinta-hy2-v1"})", errInvalidGrant},
        {"session revision number", replaced(s, R"("revision":"7")", R"("revision":7)"), errInvalidGrant},
        {"session revision 007", replaced(s, R"("revision":"7")", R"("revision":"007")"), errInvalidGrant},
        {"session revision signed", replaced(s, R"("revision":"7")", R"("revision":"+7")"), errInvalidGrant},
        {"session revision empty", replaced(s, R"("revision":"7")", R"("revision":"")"), errInvalidGrant},
        {"session revision beyond 64 bits",
         replaced(s, R"("revision":"7")", R"("revision":"18446744073709551616")"), errInvalidGrant},
        {"session revision largest", replaced(s, R"("revision":"7")", R"("revision":"18446744073709551615")"), nullptr},
        {"longer than 8192 bytes", replaced(s, "node-7.rush.example", std::string(8200, 'a')), errInvalidGrant},
        {"unknown key", replaced(s, R"("max_connections":1})", R"("max_connections":1,"Format":"x"})"),
         errInvalidMetadata},
        {"string for a number", replaced(s, R"("issued_at":1800000000)", R"("issued_at":"1800000000")"),
         errInvalidMetadata},
        {"number for a string", replaced(s, R"("region_code":"de-fra1")", R"("region_code":7)"), errInvalidMetadata},
        {"null for a string", replaced(s, R"("region_code":"de-fra1")", R"("region_code":null)"), errInvalidMetadata},
        {"fraction", replaced(s, R"("max_connections":1)", R"("max_connections":1.0)"), errInvalidMetadata},
        {"connections beyond 32 bits", replaced(s, R"("max_connections":1)", R"("max_connections":4294967296)"),
         errInvalidMetadata},
        {"negative connections", replaced(s, R"("max_connections":1)", R"("max_connections":-1)"), errInvalidMetadata},
        {"negative time decodes", replaced(s, R"("issued_at":1800000000)", R"("issued_at":-5)"), nullptr},
        {"trailing data", s + "{}", errInvalidMetadata},
        {"trailing white space", s + " \n", nullptr},
        {"proof revision string", replaced(p, R"("revision":7)", R"("revision":"7")"), errInvalidMetadata},
        {"proof revision negative", replaced(p, R"("revision":7)", R"("revision":-7)"), errInvalidMetadata},
        {"missing keys stay empty", R"({"format":"orvinta-hy2-poc-v1"})", nullptr},
        {"nested unknown value", replaced(p, R"("max_connections":1})", R"("max_connections":1,"x":[{"a":[]}]})"),
         errInvalidMetadata},
        {"bad escape", replaced(s, "de-fra1", R"(de\x)"), errInvalidGrant},
        {"raw control character", replaced(s, "de-fra1", "de\x01"), errInvalidGrant},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from a filled grant makes a partial write visible: after a failure the grant
        // must equal the copy taken here.
        Grant g = sessionGrant();
        const Grant before = g;
        try {
            g.UnmarshalJSON(c.json);
            EXPECT_EQ(c.code, nullptr) << "decoded";
        } catch (const RushlineError& e) {
            // ASSERT and not EXPECT, so that a null code never reaches the comparison below.
            ASSERT_NE(c.code, nullptr) << e.Code;
            EXPECT_EQ(e.Code, c.code);
            EXPECT_EQ(g, before);
        }
    }
    // Decoding into an empty grant shows that keys left out keep their default values and are not
    // an error at this stage.
    Grant sparse;
    sparse.UnmarshalJSON(R"({"format":"orvinta-hy2-poc-v1"})");
    Grant expected;
    expected.Format = "orvinta-hy2-poc-v1";
    EXPECT_EQ(sparse, expected);
}

}  // namespace
}  // namespace orvinta::rushline::contract
