#pragma once

// Taking directives apart. A matcher is an anchored pattern written by hand: it
// returns the length of the text it matches at the start of a line, or nothing.
// The matched text (not the rest of the line) is split at single spaces, with
// empty pieces dropped; only the space character separates pieces.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

using Matcher = std::optional<std::size_t> (*)(std::string_view line);

std::vector<std::string> spacedComponents(std::string_view matched);

// Calls `handler` with the pieces of the match, the directive first; no match, no call.
template <class Handler>
void enumerateSpacedComponents(Matcher matcher, std::string_view line, Handler&& handler) {
    if (auto length = matcher(line)) handler(spacedComponents(line.substr(0, *length)));
}

// As above, without the first piece.
template <class Handler>
void enumerateSpacedArguments(Matcher matcher, std::string_view line, Handler&& handler) {
    if (auto length = matcher(line)) {
        auto pieces = spacedComponents(line.substr(0, *length));
        if (!pieces.empty()) pieces.erase(pieces.begin());
        handler(pieces);
    }
}

}  // namespace corvane
