/*
 * Checks the depth and size limits on JSON text at each place where they apply: the bare check,
 * the two parsers, the decoder, raw text given to a writer, and serializing a finished tree. The
 * default depth of 64 is probed from both sides, with 64 levels accepted and 65 refused. The way a
 * refusal is reported depends on the entry point: an optional text, a DecodingError, a discarded
 * value or an EncodingError.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCoding/JSONLimits.hpp"

using namespace orvinta;

namespace {

// Builds levels opening brackets followed by as many closing ones, so nested(2) is "[[]]". Braces
// nested this way would not be valid JSON, since an object needs a key before its value.
std::string nested(std::size_t levels, char open = '[', char close = ']') {
    return std::string(levels, open) + std::string(levels, close);
}

TEST(JSONLimits, CountsNestingOutsideStringsAndRefusesPastTheLimits) {
    struct Case {
        const char* name;
        std::string text;
        jsonlimits::Limits limits;
        std::optional<std::string> refusal;
    };
    // An empty Limits keeps the defaults. The mixed case opens 40 arrays and 40 objects: neither
    // kind passes 64, but their sum of 80 does. The check is no parser, which is why a thousand
    // closing brackets or ten spaces pass it.
    const Case cases[] = {
        {"flat object", R"({"a":1,"b":[1,2]})", {}, std::nullopt},
        {"arrays at the limit", nested(64), {}, std::nullopt},
        {"arrays one past the limit", nested(65), {}, "JSON nested deeper than 64 levels"},
        {"objects past a tighter limit", R"({"a":{"b":{"c":{}}}})", {.maxDepth = 3}, "JSON nested deeper than 3 levels"},
        {"mixed past the limit", std::string(40, '[') + std::string(40, '{'), {}, "JSON nested deeper than 64 levels"},
        {"brackets inside strings", "[\"" + std::string(1000, '[') + "\"]", {}, std::nullopt},
        {"escaped quote keeps the string open", "[\"\\\"" + std::string(1000, '{') + "\"]", {}, std::nullopt},
        {"closing brackets alone", std::string(1000, ']'), {}, std::nullopt},
        {"at the size limit", std::string(10, ' '), {.maxBytes = 10}, std::nullopt},
        {"over the size limit", std::string(11, ' '), {.maxBytes = 10}, "JSON of 11 bytes is over the limit of 10"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(jsonlimits::check(c.text, c.limits), c.refusal) << c.name;
    }
}

TEST(JSONLimits, DeepDocumentsAreRefusedBeforeAnyTreeIsMade) {
    const std::string deep = nested(100'000);
    try {
        (void)JSONDocument::parse(deep);
        FAIL() << "a document of 100,000 levels was parsed";
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
        EXPECT_NE(std::string(error.what()).find("nested deeper than 64 levels"), std::string::npos) << error.what();
    }
    // The byte limit counts the quotes as well: "four" is 6 bytes as JSON, so a limit of 4 refuses
    // it and a limit of 6 just admits it.
    EXPECT_THROW((void)JSON::Decoder({.maxBytes = 4}).decode<std::string>("\"four\""), DecodingError);
    EXPECT_EQ(JSON::Decoder({.maxBytes = 6}).decode<std::string>("\"four\""), "four");

    std::string refusal;
    // This parser does not throw on refusal. It returns a discarded value and writes the reason
    // through the pointer, which may be left out, as the truncated object below shows.
    const auto discarded = jsonlimits::parse<nlohmann::json>(deep, {}, &refusal);
    EXPECT_TRUE(discarded.is_discarded());
    EXPECT_EQ(refusal, "JSON nested deeper than 64 levels");
    EXPECT_TRUE(jsonlimits::parse<nlohmann::json>("{\"a\":").is_discarded());
    EXPECT_EQ(jsonlimits::parse<nlohmann::json>(nested(64)).size(), 1u);

    JSONDocument document;
    JSONWriter root = document.writer();
    EXPECT_THROW(root.rawJSON(deep), EncodingError);
}

TEST(JSONLimits, TheWriterRefusesATreeBuiltDeeperThanTheLimit) {
    JSONDocument document;
    JSONWriter slot = document.writer();
    // Each append moves the slot into a new array's element, so 64 rounds leave it inside the
    // innermost of 64 arrays. The number then goes in at index 64 of the expected text, right
    // after the last opening bracket.
    for (int level = 0; level < 64; ++level) slot = slot.append();
    slot.int64(1);
    EXPECT_EQ(document.serialize(), nested(64).insert(64, "1"));

    JSONDocument deeper;
    slot = deeper.writer();
    // The appends stand outside the EXPECT_THROW, so building 65 levels must succeed and the
    // refusal must come from serialize().
    for (int level = 0; level < 65; ++level) slot = slot.append();
    EXPECT_THROW((void)deeper.serialize(), EncodingError);
}

}  // namespace
