#pragma once

// Reading and writing values with the shared JSON coder, for tests.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "OrvintaCoding/JSON.hpp"

namespace orvinta::testing {

template <class T>
T decode(std::string_view text) {
    return JSON::decoder().decode<T>(text);
}

template <class T>
std::string encode(const T& value) {
    return JSON::encoder().encode(value);
}

// The error that decoding the text as a T fails with; nothing when it decodes.
template <class T>
std::optional<DecodingError> decodeError(std::string_view text) {
    try {
        (void)decode<T>(text);
    } catch (const DecodingError& error) {
        return error;
    }
    return std::nullopt;
}

// Decoding the text and encoding the result gives the text back.
template <class T>
void expectRoundTrip(std::string_view compactSorted) {
    EXPECT_EQ(encode(decode<T>(compactSorted)), compactSorted);
}

}  // namespace orvinta::testing
