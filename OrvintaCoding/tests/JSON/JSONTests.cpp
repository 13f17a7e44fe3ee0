/*
 * Pins down how values map to JSON text and back, using small structs that each isolate one kind
 * of field. A struct lists its keys and member pointers in codingFields(), and an enum lists its
 * texts in a JSONEnumCases specialization; the coder works from these. Failure tests go through
 * decodeError, which catches DecodingError alone, so another exception type would fail the test.
 * They then compare the kind, the path and in places the exact description. RFC 3339 and Base64
 * are also tested directly, without the coder.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "OrvintaCoding/JSON.hpp"
#include "support/JSONTesting.hpp"

using namespace orvinta;
using orvinta::testing::decode;
using orvinta::testing::decodeError;

namespace {

// Both members are optional, so the tests can tell a value from an absent or null one. The
// defaulted comparison lets a round trip be checked in one step.
struct Pair {
    std::optional<std::string> first;
    std::optional<std::string> second;
    bool operator==(const Pair&) const = default;
    static constexpr auto codingFields() { return std::tuple{field("first", &Pair::first), field("second", &Pair::second)}; }
};

// The members are declared as z, a, m so that sorted output differs from declaration order.
struct Unordered {
    std::string z;
    std::string a;
    std::string m;
    static constexpr auto codingFields() {
        return std::tuple{field("z", &Unordered::z), field("a", &Unordered::a), field("m", &Unordered::m)};
    }
};

struct Stamp {
    Date at;
    static constexpr auto codingFields() { return std::tuple{field("at", &Stamp::at)}; }
};

// Pairs an unsigned 32-bit field with a signed 64-bit one, so range checks can be tested at both
// widths. None of the fields is optional, so test input has to supply each of them.
struct Counts {
    std::uint32_t small = 0;
    std::int64_t wide = 0;
    std::vector<std::string> tags;
    std::map<std::string, std::string> labels;
    static constexpr auto codingFields() {
        return std::tuple{field("small", &Counts::small), field("wide", &Counts::wide), field("tags", &Counts::tags),
                          field("labels", &Counts::labels)};
    }
};

// Puts Stamp inside an array, so that error paths have to carry an index as well as keys.
struct Outer {
    std::vector<Stamp> items;
    static constexpr auto codingFields() { return std::tuple{field("items", &Outer::items)}; }
};

enum class Colour { red, deepBlue };

struct Paint {
    Colour colour = Colour::red;
    static constexpr auto codingFields() { return std::tuple{field("colour", &Paint::colour)}; }
};

struct Ratio {
    double value = 0;
    static constexpr auto codingFields() { return std::tuple{field("value", &Ratio::value)}; }
};

}  // namespace

// The specialization stands outside the unnamed namespace because it must be declared in a
// namespace that encloses the template. It also has to come before the first use of Paint by the
// coder.
template <>
struct orvinta::JSONEnumCases<Colour> {
    // This text shows up in the error for an unknown value, so changing it changes the message
    // that JSONEnums expects.
    static constexpr std::string_view name = "Colour";
    // "deep_blue" differs from the enumerator's spelling, which shows that the text comes from
    // this table.
    static constexpr std::array cases{std::pair{Colour::red, std::string_view("red")},
                                      std::pair{Colour::deepBlue, std::string_view("deep_blue")}};
};

TEST(JSONDates, ReadWithAndWithoutFraction) {
    struct Case {
        const char* text;
        double epoch;
    };
    // Subtracting the offset gives UTC: 13:30 at +01:30 is 12:00, and 10:00:00.5 at -02:00 is
    // 12:00:00.5. The last case needs 2024 to be a leap year.
    const Case cases[] = {
        {"2026-03-01T12:00:00Z", 1772366400},
        {"2026-03-01T12:00:00.250Z", 1772366400.25},
        {"2026-03-01T13:30:00+01:30", 1772366400},
        {"2026-03-01T10:00:00.5-02:00", 1772366400.5},
        {"2024-02-29T00:00:00Z", 1709164800},
    };
    for (const auto& c : cases) {
        const auto stamp = decode<Stamp>(std::string(R"({"at":")") + c.text + "\"}");
        // A double near 1.77e9 has steps of about 2.4e-7, so the tolerance of 1e-6 leaves room for
        // a few of them.
        EXPECT_NEAR(stamp.at.epochSeconds(), c.epoch, 1e-6) << c.text;
    }
}

TEST(JSONDates, MalformedTextFailsAsInvalidTimestamp) {
    // Each text breaks one rule, among them a missing zone, a leap day in 2025, a point with no
    // digits after it, an offset without its colon, hour 24 and trailing text.
    for (const char* text : {"2026-03-01T12:00:00", "2026-03-01", "", "2026-13-01T00:00:00Z", "2025-02-29T00:00:00Z",
                             "2026-03-01T12:00:00.Z", "2026-03-01 12:00:00Z", "2026-03-01T12:00:00+0100",
                             "2026-03-01T24:00:00Z", "2026-03-01T12:00:00Zjunk"}) {
        const auto error = decodeError<Stamp>(std::string(R"({"at":")") + text + "\"}");
        ASSERT_TRUE(error) << text;
        EXPECT_EQ(error->kind(), DecodingError::Kind::dataCorrupted) << text;
        EXPECT_EQ(error->description(), "Invalid RFC3339 timestamp") << text;
        EXPECT_EQ(error->codingPath(), std::vector<std::string>{"at"});
    }
}

TEST(JSONDates, NumberInPlaceOfDateIsTypeMismatch) {
    // The number is the epoch value of a valid date, yet it is refused for its type before any
    // timestamp rule applies.
    const auto error = decodeError<Stamp>(R"({"at":1772366400})");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), DecodingError::Kind::typeMismatch);
    EXPECT_NE(error->description(), "Invalid RFC3339 timestamp");
}

TEST(JSONDates, WrittenInWholeSecondsUTC) {
    const auto stamp = decode<Stamp>(R"({"at":"2026-03-01T13:30:00.987+01:30"})");
    // The fraction is cut off and not rounded: 13:30:00.987 at +01:30 becomes 12:00:00Z, not
    // 12:00:01Z.
    EXPECT_EQ(JSON::encoder().encode(stamp), R"({"at":"2026-03-01T12:00:00Z"})");
    // Before 1970 the cut goes down and not towards zero: -0.5 becomes second -1, which is
    // 23:59:59 of the day before.
    EXPECT_EQ(rfc3339::format(Date::fromEpochSeconds(-0.5)), "1969-12-31T23:59:59Z");
}

TEST(RFC3339Parts, KeepNanosecondsAndTheWrittenOffset) {
    struct Case {
        const char* text;
        std::int64_t seconds;
        std::int32_t nanoseconds;
        std::int32_t offset;
    };
    // Nanoseconds hold nine digits, so the tenth digit of .1234567899 is dropped without rounding.
    // The offset is kept in seconds, 5400 for +01:30, while epochSeconds is already in UTC.
    const Case cases[] = {
        {"2026-03-01T12:00:00Z", 1772366400, 0, 0},
        {"2026-03-01T12:00:00.000000001Z", 1772366400, 1, 0},
        {"2026-03-01T12:00:00.1234567899Z", 1772366400, 123456789, 0},
        {"2026-03-01T13:30:00.5+01:30", 1772366400, 500000000, 5400},
        {"2026-03-01T12:00:00-00:00", 1772366400, 0, 0},
        {"0001-01-01T00:00:00Z", -62135596800, 0, 0},
    };
    for (const auto& c : cases) {
        const auto parts = rfc3339::parseParts(c.text);
        ASSERT_TRUE(parts) << c.text;
        EXPECT_EQ(parts->epochSeconds, c.seconds) << c.text;
        EXPECT_EQ(parts->nanoseconds, c.nanoseconds) << c.text;
        EXPECT_EQ(parts->offsetSeconds, c.offset) << c.text;
    }
    // The offsets differ, 3600 against 0, so sameInstant must compare the moment and not the way
    // it was written.
    EXPECT_TRUE(rfc3339::parseParts("2026-03-01T13:00:00+01:00")->sameInstant(*rfc3339::parseParts("2026-03-01T12:00:00Z")));
    for (const char* text : {"2026-03-01T12:00:00.Z", "2026-03-01T12:00:00", "2026-02-30T12:00:00Z"}) {
        EXPECT_FALSE(rfc3339::parseParts(text)) << text;
    }
}

TEST(JSONObjects, AbsentOptionalIsLeftOutAndRoundTrips) {
    const Pair pair{"x", std::nullopt};
    const auto text = JSON::encoder().encode(pair);
    EXPECT_EQ(text, R"({"first":"x"})");
    EXPECT_EQ(decode<Pair>(text), pair);
    // A null reads the same as an absent key for an optional member, and an unknown key is skipped
    // whatever value it holds.
    EXPECT_EQ(decode<Pair>(R"({"first":null,"second":"y","extra":[1,{"a":2}]})"), (Pair{std::nullopt, "y"}));
}

TEST(JSONObjects, KeysSortedCompactAndSlashEscaped) {
    EXPECT_EQ(JSON::encoder().encode(Unordered{"z/1", "a \"q\"", "m\n"}), R"({"a":"a \"q\"","m":"m\n","z":"z\/1"})");
}

TEST(JSONObjects, RequiredFieldFailuresNameThePath) {
    // The second item lacks "at", so the path stops at the object that should have held it. With a
    // null, as in the next case, the key exists and the path includes it.
    auto error = decodeError<Outer>(R"({"items":[{"at":"2026-03-01T12:00:00Z"},{}]})");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), DecodingError::Kind::keyNotFound);
    EXPECT_EQ(error->pathText(), "items.Index 1");

    error = decodeError<Outer>(R"({"items":[{"at":null}]})");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), DecodingError::Kind::valueNotFound);
    EXPECT_EQ(error->pathText(), "items.Index 0.at");

    error = decodeError<Outer>(R"({"items":{}})");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), DecodingError::Kind::typeMismatch);

    error = decodeError<Outer>(R"([])");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), DecodingError::Kind::typeMismatch);

    // Broken syntax is dataCorrupted, unlike the well-formed JSON of the wrong shape in the two
    // cases before.
    error = decodeError<Outer>(R"({"items":[})");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), DecodingError::Kind::dataCorrupted);
}

TEST(JSONIntegers, KindsAndRangesAreStrict) {
    // Both numbers sit on the edge of their type: 4294967295 is 2^32 - 1 and the negative one is
    // -2^63.
    const auto ok = decode<Counts>(R"({"small":4294967295,"wide":-9223372036854775808,"tags":["a"],"labels":{"k":"v"}})");
    EXPECT_EQ(ok.small, 4294967295u);
    EXPECT_EQ(ok.wide, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(ok.labels.at("k"), "v");

    struct Case {
        const char* small;
        DecodingError::Kind kind;
    };
    // The way a number is written decides first: 1e2 equals 100 but is still a type mismatch. A
    // plain integer that does not fit, such as -1 or 2^32, is dataCorrupted instead.
    const Case refused[] = {
        {"1.5", DecodingError::Kind::typeMismatch},   {"1e2", DecodingError::Kind::typeMismatch},
        {"-1", DecodingError::Kind::dataCorrupted},   {"4294967296", DecodingError::Kind::dataCorrupted},
        {"\"7\"", DecodingError::Kind::typeMismatch}, {"true", DecodingError::Kind::typeMismatch},
    };
    for (const auto& c : refused) {
        // The other fields are valid here, so the failure can come only from "small".
        const auto error = decodeError<Counts>(std::string(R"({"wide":0,"tags":[],"labels":{},"small":)") + c.small + "}");
        ASSERT_TRUE(error) << c.small;
        EXPECT_EQ(error->kind(), c.kind) << c.small;
        EXPECT_EQ(error->pathText(), "small") << c.small;
    }
    // This is 2^63, one more than a signed 64-bit integer can hold.
    const auto wide = decodeError<Counts>(R"({"small":0,"tags":[],"labels":{},"wide":9223372036854775808})");
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->kind(), DecodingError::Kind::dataCorrupted);
}

TEST(JSONEnums, RawTextsAndUnknownValue) {
    EXPECT_EQ(JSON::encoder().encode(Paint{Colour::deepBlue}), R"({"colour":"deep_blue"})");
    EXPECT_EQ(decode<Paint>(R"({"colour":"red"})").colour, Colour::red);
    // Enum texts match by exact case, so "Red" is unknown although "red" is listed.
    const auto error = decodeError<Paint>(R"({"colour":"Red"})");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(error->description(), "Cannot initialize Colour from invalid String value Red");
}

TEST(JSONNumbers, NonFiniteFailsTheEncode) {
    // JSON has no way to write NaN or infinity, so the encode must fail rather than produce text
    // that no strict reader accepts.
    EXPECT_THROW(JSON::encoder().encode(Ratio{std::nan("")}), EncodingError);
    EXPECT_THROW(JSON::encoder().encode(Ratio{INFINITY}), EncodingError);
    // A double field accepts an integer literal, although integer fields refuse 1.5.
    EXPECT_EQ(decode<Ratio>(R"({"value":3})").value, 3.0);
}

TEST(JSONText, InvalidUTF8IsRefusedBothWays) {
    // 0xC3 opens a two-byte sequence that is never completed.
    EXPECT_THROW(JSON::encoder().encode(Pair{std::string("\xc3"), std::nullopt}), EncodingError);
    // This is an ordinary literal because a raw one would keep \xff as four characters instead of
    // one byte.
    const auto error = decodeError<Pair>("{\"first\":\"\xff\"}");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), DecodingError::Kind::dataCorrupted);
}

TEST(Base64, StrictDecoding) {
    EXPECT_EQ(base64::encode(std::string_view("hello!?")), "aGVsbG8hPw==");
    const auto bytes = base64::decode("aGVsbG8hPw==");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "hello!?");
    // Empty text decodes to no bytes, which is a success and distinct from the failures below.
    EXPECT_EQ(base64::decode("")->size(), 0u);
    // Missing padding is refused, and so are white space, the "-" of the URL-safe alphabet and
    // misplaced "=". In "aGVsbG8hPx==" the x sets a bit that the single remaining byte does not
    // use, where w leaves those bits zero.
    for (const char* bad : {"aGVsbG8hPw", "aGVsbG8hPx==", "aGVs bG8=", "aGVsbG8hPw=\n", "aG=sbG8h", "aGVs\nbG8h",
                            "aGVsbG8-", "====", "aGVsbG8hP==="}) {
        EXPECT_FALSE(base64::decode(bad)) << bad;
    }
}
