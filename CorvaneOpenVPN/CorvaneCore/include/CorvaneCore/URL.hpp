#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "OrvintaCoding/JSON.hpp"

namespace corvane {

// A URL reference (RFC 3986), kept as its text.
class URL {
public:
    // Nothing for an empty text or one that is not a valid URL reference.
    static std::optional<URL> string(std::string_view text);
    // A "file" URL for a path, made absolute.
    static URL fileURL(const std::filesystem::path& path);

    const std::string& absoluteString() const { return text_; }
    std::string description() const { return text_; }

    bool operator==(const URL&) const = default;

    // A JSON string; an invalid URL fails the decode.
    void encodeJSON(orvinta::JSONWriter& writer) const { writer.string(text_); }
    static URL decodeJSON(const orvinta::JSONReader& reader);

private:
    explicit URL(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

}  // namespace corvane
