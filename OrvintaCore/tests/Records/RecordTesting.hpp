#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvintaCoding/JSON.hpp"

namespace orvinta::fixture {

template <class T>
T decode(std::string_view text) {
    return JSON::decoder().decode<T>(text);
}

template <class T>
std::string encode(const T& value) {
    return JSON::encoder().encode(value);
}

template <class T>
std::optional<DecodingError> decodeError(std::string_view text) {
    try {
        (void)decode<T>(text);
    } catch (const DecodingError& error) {
        return error;
    }
    return std::nullopt;
}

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
        const auto error = decodeError<T>(c.json);
        ASSERT_TRUE(error) << "decoded: " << c.json;
        EXPECT_EQ(error->kind(), c.kind) << error->what();
        EXPECT_EQ(error->pathText(), c.path) << error->what();
        if (!c.description.empty()) {
            EXPECT_EQ(error->description(), c.description);
        }
    }
}

// Decoding the text and encoding the result gives the text back.
template <class T>
void expectRoundTrip(std::string_view compactSorted) {
    EXPECT_EQ(encode(decode<T>(compactSorted)), compactSorted);
}

inline Date at(double epochSeconds) { return Date::fromEpochSeconds(epochSeconds); }

}  // namespace orvinta::fixture
