/*
 * Exercises the byte, dictionary, number, splitting and duration helpers with fixed inputs and
 * expected results. Cases that end the process are death tests: the statement runs in a child
 * process, which must die with matching text on standard error. Their suites carry the DeathTest
 * suffix, which GoogleTest uses to run them before the others.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "CorvaneUtils/Data.hpp"
#include "CorvaneUtils/Dictionary.hpp"
#include "CorvaneUtils/Numbers.hpp"
#include "CorvaneUtils/SpacedComponents.hpp"
#include "CorvaneUtils/TimeString.hpp"

using namespace corvane;

namespace {

// A lone digit lands in the high half, so "f" gives f0 and not 0f; decoding takes both letter
// cases while encoding writes lower case.
TEST(HexTest, DecodesDigitPairsHighHalfFirst) {
    const struct {
        std::string_view text;
        Data bytes;
    } cases[] = {
        {"", {}},
        {"0", {0x00}},
        {"f", {0xf0}},
        {"abc", {0xab, 0xc0}},
        {"0aFf", {0x0a, 0xff}},
        {"DEADbeef", {0xde, 0xad, 0xbe, 0xef}},
    };
    for (const auto& c : cases) EXPECT_EQ(dataFromHex(c.text), c.bytes) << c.text;
    EXPECT_EQ(toHex(Data{0xde, 0xad, 0xbe, 0xef}), "deadbeef");
    EXPECT_EQ(toHex(Data{}), "");
}

TEST(HexDeathTest, IllegalNibbleStopsTheProcess) {
    EXPECT_DEATH(dataFromHex("0g"), "g not a legal hex nibble");
    EXPECT_DEATH(hexNibble(U'é'), "é not a legal hex nibble");
}

TEST(DataTest, IntegersInHostAndNetworkOrder) {
    Data data;
    append(data, std::uint16_t{0x0102});
    append(data, std::uint32_t{0x03040506});
    // The least significant byte comes first, so 0x0102 is stored as 02 01.
    EXPECT_EQ(data, (Data{0x02, 0x01, 0x06, 0x05, 0x04, 0x03}));
    const Data pair{0x01, 0x02};
    EXPECT_EQ(networkUInt16Value(pair, 0), 0x0102);
    EXPECT_EQ(UInt16Value(pair, 0), 0x0201);
    const Data four{1, 2, 3, 4};
    EXPECT_EQ(UInt32Value(four, 0), 0x04030201u);
    EXPECT_EQ(networkUInt32Value(four, 0), 0x01020304u);
}

TEST(DataDeathTest, ReadingPastTheEndStops) {
    const Data pair{0x01, 0x02};
    // Offset 1 lies inside the data, but two bytes from there would need a size of 3.
    EXPECT_DEATH(UInt16Value(pair, 1), "Invalid parameter not satisfying");
    EXPECT_DEATH(subdata(pair, 1, 2), "Invalid parameter not satisfying");
}

TEST(DataTest, NullTerminatedStrings) {
    const Data data{0x41, 0x00, 0x42};
    EXPECT_EQ(nullTerminatedString(data, 0), "A");
    EXPECT_EQ(nullTerminatedString(data, 1), "");
    EXPECT_EQ(nullTerminatedString(data, 2), std::nullopt);
    // Offset 3 equals the size, which passes the range check and then finds no terminator.
    EXPECT_EQ(nullTerminatedString(data, 3), std::nullopt);
    // The bytes c3 a9 are valid UTF-8, yet refused because they are above 0x7f.
    EXPECT_EQ(nullTerminatedString(Data{0xc3, 0xa9, 0x00}, 0), std::nullopt);

    Data out;
    appendNullTerminatedString(out, "ab");
    EXPECT_EQ(out, (Data{'a', 'b', 0}));
}

TEST(DataTest, ZeroRangeSubdataAndFlatCount) {
    Data data{1, 2, 3, 4};
    // The end is exclusive: indexes 1 and 2 are cleared and index 3 keeps its 4.
    zero(data, 1, 3);
    EXPECT_EQ(data, (Data{1, 0, 0, 4}));
    EXPECT_EQ(subdata(data, 2, 2), (Data{0, 4}));
    zero(data);
    EXPECT_EQ(data, (Data{0, 0, 0, 0}));
    EXPECT_EQ(flatCount({}), 0);
    EXPECT_EQ(flatCount({Data(3), Data(), Data(2)}), 5);
}

// A matcher that takes the whole line if it starts with "remote"; a plain function, since Matcher
// is a function pointer.
std::optional<std::size_t> wholeRemoteLine(std::string_view line) {
    if (!line.starts_with("remote")) return std::nullopt;
    return line.size();
}

TEST(SpacedComponentsTest, SplitsTheMatchAtSingleSpaces) {
    std::vector<std::vector<std::string>> calls;
    enumerateSpacedComponents(wholeRemoteLine, "remote  host  1194", [&](const auto& words) { calls.push_back(words); });
    enumerateSpacedArguments(wholeRemoteLine, "remote  host  1194", [&](const auto& words) { calls.push_back(words); });
    enumerateSpacedArguments(wholeRemoteLine, "port 1194", [&](const auto& words) { calls.push_back(words); });
    // Two calls from three lines: "port 1194" does not match, so its handler is not run. The
    // assertion also guards the indexing below.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"remote", "host", "1194"}));
    EXPECT_EQ(calls[1], (std::vector<std::string>{"host", "1194"}));
    // Only the space separates: a tab stays inside a piece.
    EXPECT_EQ(spacedComponents("a\tb c"), (std::vector<std::string>{"a\tb", "c"}));
}

// 61.9 loses its fraction before the split, and 86400 stays at 24h because there is no day unit.
TEST(TimeStringTest, HoursMinutesSeconds) {
    const struct {
        double seconds;
        std::string_view text;
    } cases[] = {{3725, "1h2m5s"}, {3600, "1h"}, {90, "1m30s"}, {61.9, "1m1s"}, {86400, "24h"},
                 {0, ""},          {0.5, ""},   {-42, ""}};
    for (const auto& c : cases) EXPECT_EQ(asTimeString(c.seconds), c.text) << c.seconds;
}

TEST(TimeStringDeathTest, NonFiniteStops) {
    EXPECT_DEATH(asTimeString(std::numeric_limits<double>::infinity()), "Int64");
    // Finite, but above 2^63, which is about 9.22e18.
    EXPECT_DEATH(asTimeString(1e19), "Int64");
}

TEST(NumbersTest, StandardIntegerRules) {
    EXPECT_EQ(parseInteger<std::uint16_t>("+12"), 12);
    EXPECT_EQ(parseInteger<std::uint16_t>("-0"), 0);
    EXPECT_EQ(parseInteger<std::uint16_t>("65535"), 65535);
    // Before the last digit the magnitude is 6553, above (65535 - 6) / 10 = 6552, so it is refused
    // without overflowing.
    EXPECT_EQ(parseInteger<std::uint16_t>("65536"), std::nullopt);
    EXPECT_EQ(parseInteger<std::uint16_t>("-1"), std::nullopt);
    EXPECT_EQ(parseInteger<std::uint16_t>(""), std::nullopt);
    EXPECT_EQ(parseInteger<std::uint16_t>("+"), std::nullopt);
    EXPECT_EQ(parseInteger<std::uint16_t>("12a"), std::nullopt);
    EXPECT_EQ(parseInteger<std::uint16_t>(" 1"), std::nullopt);
    // The negative limit is one larger than the positive one, so this text parses while the same
    // digits without a sign do not.
    EXPECT_EQ(parseInteger<std::int64_t>("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(parseInteger<std::int64_t>("9223372036854775808"), std::nullopt);
    EXPECT_EQ(parseInteger<std::uint32_t>("4294967295"), 4294967295u);
    EXPECT_EQ(parseInteger<std::uint32_t>("4294967296"), std::nullopt);
    EXPECT_EQ(parseInteger<std::uint8_t>("300"), std::nullopt);
}

TEST(NumbersTest, Doubles) {
    EXPECT_EQ(parseDouble("10"), 10.0);
    EXPECT_EQ(parseDouble("+5"), 5.0);
    EXPECT_EQ(parseDouble("-2.5"), -2.5);
    EXPECT_EQ(parseDouble("1e3"), 1000.0);
    EXPECT_EQ(parseDouble("99999999999999999999"), 1e20);
    // from_chars reports this as out of range, and the strtod fallback then supplies infinity.
    EXPECT_TRUE(std::isinf(*parseDouble("1e999")));
    EXPECT_EQ(parseDouble(""), std::nullopt);
    EXPECT_EQ(parseDouble("1x"), std::nullopt);
    EXPECT_EQ(parseDouble("+-1"), std::nullopt);
    EXPECT_EQ(parseDouble("\xd9\xa1"), std::nullopt);  // ARABIC-INDIC DIGIT ONE
}

struct Pair {
    std::int64_t a = 0;
    std::string b;
    bool operator==(const Pair&) const = default;
    static constexpr auto codingFields() {
        using orvinta::field;
        return std::tuple{field("a", &Pair::a), field("b", &Pair::b)};
    }
};

TEST(DictionaryTest, RecordsRoundTripThroughDictionaries) {
    const Pair pair{1, "x"};
    const PropertyDictionary dictionary = asDictionary(pair);
    ASSERT_EQ(dictionary.size(), 2u);
    EXPECT_EQ(dictionary.at("a"), PropertyValue(std::int64_t{1}));
    EXPECT_EQ(dictionary.at("b"), PropertyValue("x"));
    EXPECT_EQ(fromDictionary<Pair>(dictionary), pair);
}

TEST(DictionaryTest, ValuesWithoutJSONFormFail) {
    PropertyDictionary dictionary{{"a", PropertyValue(std::int64_t{1})}, {"b", PropertyValue(PropertyValue::Data{1})}};
    // Thrown while the JSON text is written, before the decoder sees anything.
    EXPECT_THROW(fromDictionary<Pair>(dictionary), PropertyJSONError);
    dictionary["b"] = PropertyValue(std::numeric_limits<double>::quiet_NaN());
    EXPECT_THROW(fromDictionary<Pair>(dictionary), PropertyJSONError);
    // A wrong type is the decoder's error.
    dictionary["b"] = PropertyValue(std::int64_t{2});
    // An integer has a JSON form, so writing succeeds and the decoder then rejects it for the
    // string field b.
    EXPECT_THROW(fromDictionary<Pair>(dictionary), orvinta::DecodingError);
}

TEST(DictionaryTest, ParsesFragmentsAndRefusesDeepNesting) {
    EXPECT_EQ(propertyValueFromJSON("7"), PropertyValue(std::int64_t{7}));
    EXPECT_EQ(propertyValueFromJSON("18446744073709551615"), PropertyValue(std::numeric_limits<std::uint64_t>::max()));
    EXPECT_EQ(propertyValueFromJSON("null"), PropertyValue(PropertyValue::Null{}));
    // 10000 levels far exceed the 256 that are walked, and the refusal must come as an exception,
    // not a stack overflow.
    EXPECT_THROW(propertyValueFromJSON(std::string(10000, '[') + std::string(10000, ']')), PropertyJSONError);
    EXPECT_THROW(propertyValueFromJSON("{"), PropertyJSONError);
}

TEST(DictionaryDeathTest, RecordThatIsNoObjectStops) {
    // A string encodes to a valid JSON fragment, so parsing succeeds and the stop comes from
    // takeDictionary.
    EXPECT_DEATH(asDictionary(std::string("text")), "JSONSerialization failed to encode");
}

}  // namespace
