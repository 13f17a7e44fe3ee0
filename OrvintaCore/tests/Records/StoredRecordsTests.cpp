/*
 * Pins down the JSON form of two stored records by comparing encoded values with literal texts and
 * decoding those texts back. Each test starts from an accepted text and changes single keys with
 * with() and without() to reach the optional and refused cases, the latter checked by error kind
 * and coding path.
 */
#include <gtest/gtest.h>

#include "OrvintaCore/Core/DeviceIdentity.hpp"
#include "OrvintaCore/Core/StoredSession.hpp"
#include "Records/RecordTesting.hpp"

using namespace orvinta;
using namespace orvinta::fixture;
using namespace orvinta::testing;
using Kind = DecodingError::Kind;

namespace {

// Keys stand in alphabetical order without spaces, because the tests compare encoded output with
// this text character for character.
const std::string nativeSession =
    R"({"access_expires_at":"2026-03-01T12:15:00Z","access_token":"at","client_kind":"native",)"
    R"("expires_at":"2026-03-31T12:00:00Z","refresh_token":"rt","session_id":"s1","user":)"
    R"({"created_at":"2026-03-01T12:00:00Z","email":"a@b.example","email_verified":false,"id":"u1","status":"active"}})";

}  // namespace

TEST(DeviceIdentityRecord, CamelCaseKeysAndOptionalOrigin) {
    const DeviceIdentity legacy{"u1", "d1", "apple-local-0.6.0", std::nullopt};
    EXPECT_EQ(encode(legacy), R"({"build":"apple-local-0.6.0","deviceID":"d1","userID":"u1"})");

    // Slashes in the origin are written escaped, so the expected text holds the escaped form while
    // decoding gives the plain string back.
    const DeviceIdentity current{"u1", "d1", "apple-local-0.6.0", "https://api.example"};
    const std::string text = R"({"apiOrigin":"https:\/\/api.example","build":"apple-local-0.6.0","deviceID":"d1","userID":"u1"})";
    EXPECT_EQ(encode(current), text);
    EXPECT_EQ(decode<DeviceIdentity>(text), current);

    EXPECT_EQ(decode<DeviceIdentity>(with(text, "apiOrigin", "null")), legacy);
    // Extra keys read and are gone when written again.
    const auto extra = decode<DeviceIdentity>(with(with(text, "platform", R"("macos")"), "user_id", R"("u9")"));
    EXPECT_EQ(encode(extra), text);

    // A missing key is reported at the path of the object that lacks it, a wrong type at the path
    // of the value itself.
    expectRefused<DeviceIdentity>({
        {"no build", without(text, "build"), Kind::keyNotFound, ""},
        {"snake-case key in place of deviceID", with(without(text, "deviceID"), "device_id", R"("d1")"),
         Kind::keyNotFound, ""},
        {"userID as a number", with(text, "userID", "1"), Kind::typeMismatch, "userID"},
        {"not an object", R"(["u1","d1"])", Kind::typeMismatch, ""},
    });
}

TEST(StoredSessionRecord, RefreshMarkCoding) {
    const auto session = decode<NativeSession>(nativeSession);
    EXPECT_EQ(encode(StoredSession{session, std::nullopt}), R"({"session":)" + nativeSession + "}");

    // The fraction is cut off on writing, not rounded: 1772366400.75 is written as 12:00:00Z and
    // reads back as 1772366400.
    const StoredSession marked{session, at(1772366400.75)};
    const std::string text = encode(marked);
    EXPECT_EQ(text, R"({"refreshStarted":"2026-03-01T12:00:00Z","session":)" + nativeSession + "}");
    const auto back = decode<StoredSession>(text);
    EXPECT_EQ(back.session, session);
    EXPECT_EQ(back.refreshStarted, at(1772366400));

    EXPECT_FALSE(decode<StoredSession>(with(text, "refreshStarted", "null")).refreshStarted);
    // Reading does accept a fraction and an offset: 13:00:00.250 at +01:00 is 12:00:00.25 UTC,
    // hence 1772366400.25.
    EXPECT_EQ(decode<StoredSession>(with(text, "refreshStarted", R"("2026-03-01T13:00:00.250+01:00")")).refreshStarted,
              at(1772366400.25));

    expectRefused<StoredSession>({
        {"no session", without(text, "session"), Kind::keyNotFound, ""},
        {"session without refresh token", without(text, "session.refresh_token"), Kind::keyNotFound, "session"},
        {"mark in neither date form", with(text, "refreshStarted", R"("2026-03-01 12:00:00")"), Kind::dataCorrupted,
         "refreshStarted", "Invalid RFC3339 timestamp"},
        {"mark as a number", with(text, "refreshStarted", "1772366400"), Kind::typeMismatch, "refreshStarted"},
    });
}
