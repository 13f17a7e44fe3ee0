#pragma once

// Limits on JSON text from outside (requests, stored files, frames, replies,
// documents): every parse of such text checks it here first, so that no
// recursive parser, copier or writer ever meets a document nested deeper than
// `maxDepth` or longer than `maxBytes`. The check is one flat pass over the
// bytes; it recurses nowhere.
//
//   if (auto refusal = jsonlimits::check(body, {.maxBytes = 64 * 1024})) fail(*refusal);
//   auto document = jsonlimits::parse<nlohmann::json>(body);   // discarded when refused or malformed

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvinta::jsonlimits {

// Far above what any document of ours nests (a few levels), far below what
// a recursive walk of the tree could take on a thread's stack.
inline constexpr std::size_t defaultMaxDepth = 64;
// The largest document of ours is a provider's start carrying a 3 MiB
// country policy as hexadecimal text (6 MiB) beside the rest of its start.
inline constexpr std::size_t defaultMaxBytes = 8 * 1024 * 1024;

struct Limits {
    std::size_t maxBytes = defaultMaxBytes;
    std::size_t maxDepth = defaultMaxDepth;
};

// Why the text is refused ("JSON nested deeper than 64 levels", "JSON of N
// bytes is over the limit of M"), or nothing when it is within the limits.
// Malformed text within the limits passes: the parser refuses it.
std::optional<std::string> check(std::string_view text, Limits limits = {});

// The deepest nesting of arrays and objects in the text (strings skipped),
// counted up to `stopAbove` + 1 at most.
std::size_t depth(std::string_view text, std::size_t stopAbove = static_cast<std::size_t>(-1));

// Parses with nlohmann::json (or a type with its parse interface) after the
// check; gives a discarded value for refused or malformed text, as
// Json::parse(text, nullptr, false) does. `refusal`, when given, receives the
// reason a checked text was refused.
template <class Json>
Json parse(std::string_view text, Limits limits = {}, std::string* refusal = nullptr) {
    if (auto why = check(text, limits)) {
        if (refusal) *refusal = std::move(*why);
        return Json(Json::value_t::discarded);
    }
    return Json::parse(text.begin(), text.end(), nullptr, false);
}

}  // namespace orvinta::jsonlimits
