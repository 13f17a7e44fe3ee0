#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "JSONTesting.hpp"
#include "OrvintaCoding/JSON.hpp"
#include "platform/PreferredLanguages.hpp"

namespace orvinta::fixture {

// While it lives, texts read in the source language (simplified Chinese),
// whatever the machine prefers.
struct SourceLanguage {
    SourceLanguage() { platform::preferredlanguages::setForTesting(std::vector<std::string>{"zh-Hans"}); }
    ~SourceLanguage() { platform::preferredlanguages::setForTesting(std::nullopt); }
    SourceLanguage(const SourceLanguage&) = delete;
    SourceLanguage& operator=(const SourceLanguage&) = delete;
};

// The JSON text with the value at a dotted path ("user.created_at",
// "items.1.id") replaced by `replacement`, or removed when it is nothing.
std::string changed(std::string_view json, std::string_view path, std::optional<std::string_view> replacement);
inline std::string without(std::string_view json, std::string_view path) { return changed(json, path, std::nullopt); }
inline std::string with(std::string_view json, std::string_view path, std::string_view value) {
    return changed(json, path, value);
}

// One input that must fail to decode, with the error's kind and coding path.
struct Refusal {
    std::string name;
    std::string json;
    DecodingError::Kind kind;
    std::string path;
    // Checked only when not empty.
    std::string description = {};
};

template <class T>
void expectRefused(const std::vector<Refusal>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = testing::decodeError<T>(c.json);
        ASSERT_TRUE(error) << "decoded: " << c.json;
        EXPECT_EQ(error->kind(), c.kind) << error->what();
        EXPECT_EQ(error->pathText(), c.path) << error->what();
        if (!c.description.empty()) {
            EXPECT_EQ(error->description(), c.description);
        }
    }
}

inline Date at(double epochSeconds) { return Date::fromEpochSeconds(epochSeconds); }

}  // namespace orvinta::fixture
