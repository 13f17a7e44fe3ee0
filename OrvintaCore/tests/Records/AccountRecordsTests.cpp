/*
 * Decodes JSON texts for users, sessions, devices and pages, encodes them again, and checks which
 * malformed variants are refused and how. Larger fixtures are assembled from smaller ones: `user`
 * sits inside the session text, and both devices sit inside a page. Broken inputs are derived from
 * a good text with `without` and `with`, so a refused row differs from a decodable record at one
 * path. The refusal tests then compare the error's kind and path, not just that decoding failed.
 */
#include <gtest/gtest.h>

#include "OrvintaCore/Core/Account.hpp"
#include "OrvintaCore/Core/Device.hpp"
#include "OrvintaCore/Core/Page.hpp"
#include "Records/RecordTesting.hpp"

using namespace orvinta;
using namespace orvinta::fixture;
using namespace orvinta::testing;
using Kind = DecodingError::Kind;

namespace {

// Keys stand in sorted order because this text is also spliced into expected encoder output, where
// another order would fail the comparison.
const std::string user =
    R"({"created_at":"2026-03-01T12:00:00Z","email":"a@b.example","email_verified":true,"id":"u1","status":"active"})";

// The slash in the token is escaped because the encoder writes it that way; the decoded member
// holds a plain at/1.
const std::string authSessionJSON = R"({"access_expires_at":"2026-03-01T12:15:00Z","access_token":"at\/1","client_kind":"native",)"
                            R"("expires_at":"2026-03-31T12:00:00Z","refresh_token":"rt-1","session_id":"s1","user":)" +
                            user + "}";

const std::string device = R"({"app_version":"apple-local-0.6.0","created_at":"2026-03-01T12:00:00Z","id":"d1",)"
                           R"("last_seen_at":"2026-03-02T12:00:00Z","name":"Mac","platform":"macos",)"
                           R"("revoked_at":"2026-03-03T12:00:00Z","status":"revoked"})";

// The four optional keys are left out, so this is also the text that a device with empty optionals
// must encode to.
const std::string minimalDevice = R"({"id":"d2","name":"Mac","platform":"macos","status":"active"})";

}  // namespace

TEST(AccountRecords, FullRecordsRoundTripWithSortedKeys) {
    expectRoundTrip<User>(user);
    expectRoundTrip<NativeSession>(authSessionJSON);
    expectRoundTrip<Device>(device);
    expectRoundTrip<Device>(minimalDevice);
    expectRoundTrip<Page<Device>>(R"({"items":[)" + device + "," + minimalDevice +
                                  R"(],"next_cursor":"c2","server_time":"2026-03-01T12:00:00Z"})");

    // A round trip would still pass if two members were swapped both ways, so some are read by
    // name. 12:15:00Z is 900 seconds after 1772366400, hence 1772367300.
    const auto decoded = decode<NativeSession>(authSessionJSON);
    EXPECT_EQ(decoded.user.id, "u1");
    EXPECT_TRUE(decoded.user.email_verified);
    EXPECT_EQ(decoded.access_token, "at/1");
    EXPECT_EQ(decoded.access_expires_at, at(1772367300));
}

TEST(AccountRecords, DeviceOptionalsAbsentOrNull) {
    const auto bare = decode<Device>(minimalDevice);
    EXPECT_FALSE(bare.app_version);
    EXPECT_FALSE(bare.created_at);
    EXPECT_FALSE(bare.last_seen_at);
    EXPECT_FALSE(bare.revoked_at);

    // The keys are absent at first, so `with` adds them as null one after another in the same
    // string. Encoding drops them again: null and absent end in the same state.
    std::string nulls = minimalDevice;
    for (const char* key : {"app_version", "created_at", "last_seen_at", "revoked_at"}) nulls = with(nulls, key, "null");
    EXPECT_EQ(encode(decode<Device>(nulls)), minimalDevice);
}

TEST(AccountRecords, RequiredFieldsAndKinds) {
    // A missing key is reported at the object that lacks it, so the path is empty at top level. A
    // null or wrong value is reported at the key itself.
    expectRefused<User>({
        {"no email_verified", without(user, "email_verified"), Kind::keyNotFound, ""},
        {"null id", with(user, "id", "null"), Kind::valueNotFound, "id"},
        {"email_verified as text", with(user, "email_verified", R"("true")"), Kind::typeMismatch, "email_verified"},
        {"created_at malformed", with(user, "created_at", R"("2026-03-01")"), Kind::dataCorrupted, "created_at",
         "Invalid RFC3339 timestamp"},
    });
    expectRefused<NativeSession>({
        {"nested user lacks created_at", without(authSessionJSON, "user.created_at"), Kind::keyNotFound, "user"},
        {"no refresh_token", without(authSessionJSON, "refresh_token"), Kind::keyNotFound, ""},
        {"user not an object", with(authSessionJSON, "user", R"("u1")"), Kind::typeMismatch, "user"},
    });
    // An optional timestamp may be absent or null, but a value that is present must still parse.
    expectRefused<Device>({
        {"no platform", without(minimalDevice, "platform"), Kind::keyNotFound, ""},
        {"last_seen_at malformed", with(minimalDevice, "last_seen_at", R"("yesterday")"), Kind::dataCorrupted,
         "last_seen_at"},
    });
}

TEST(AccountRecords, PagePresenceRules) {
    const std::string page = R"({"items":[)" + minimalDevice + R"(],"next_cursor":null,"server_time":"2026-03-01T12:00:00Z"})";
    const auto last = decode<Page<Device>>(page);
    EXPECT_FALSE(last.next_cursor);
    ASSERT_EQ(last.items.size(), 1u);
    EXPECT_EQ(last.items[0].id, "d2");
    // The null next_cursor isn't written back, so the expected text is the input without that key.
    EXPECT_EQ(encode(last), R"({"items":[)" + minimalDevice + R"(],"server_time":"2026-03-01T12:00:00Z"})");

    // Error paths count array elements from zero: the second device lacks status, which gives
    // items.Index 1.
    expectRefused<Page<Device>>({
        {"no items", without(page, "items"), Kind::keyNotFound, ""},
        {"no server_time", without(page, "server_time"), Kind::keyNotFound, ""},
        {"one bad element", with(page, "items", "[" + minimalDevice + "," + without(minimalDevice, "status") + "]"),
         Kind::keyNotFound, "items.Index 1"},
    });
}

TEST(AccountRecords, AccessCredentialsDropTheRefreshToken) {
    auto source = decode<NativeSession>(authSessionJSON);
    // Both fractions must be cut off when encoding. Rounding .75 to the nearest second would give
    // 12:15:01 and fail the comparison below.
    source.access_expires_at = at(1772367300.75);
    source.expires_at = at(1774958400.25);
    const AccessCredentials credentials(source);

    const std::string text = encode(credentials);
    EXPECT_EQ(text, R"({"access_expires_at":"2026-03-01T12:15:00Z","access_token":"at\/1",)"
                    R"("expires_at":"2026-03-31T12:00:00Z","session_id":"s1","user":)" +
                        user + "}");

    const auto back = decode<AccessCredentials>(text);
    EXPECT_EQ(back.user, source.user);
    EXPECT_EQ(back.session_id, "s1");
    EXPECT_EQ(back.access_token, "at/1");
    // The dates come back as whole seconds, so they are compared with literals and not with the
    // fractional ones in `source`.
    EXPECT_EQ(back.access_expires_at, at(1772367300));
    EXPECT_EQ(back.expires_at, at(1774958400));

    // A session's JSON reads as credentials: the extra keys are ignored.
    EXPECT_EQ(decode<AccessCredentials>(authSessionJSON), AccessCredentials(decode<NativeSession>(authSessionJSON)));
}
