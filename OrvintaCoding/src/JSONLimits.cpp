/*
 * Measures the size and bracket nesting of a JSON text in one flat scan, without validating it, so
 * that check() can refuse a text before it is parsed.
 */
#include "OrvintaCoding/JSONLimits.hpp"

namespace orvinta::jsonlimits {

std::size_t depth(std::string_view text, std::size_t stopAbove) {
    std::size_t current = 0;
    std::size_t deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                // Skips the escaped character, so an escaped quote does not end the string and
                // brackets after it stay uncounted.
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++current > deepest) {
                deepest = current;
                // The result is exact only up to stopAbove.
                if (deepest > stopAbove) return deepest;
            }
        } else if ((c == ']' || c == '}') && current > 0) {
            // Guarded above, as an unmatched closer would wrap the unsigned count.
            --current;
        }
    }
    return deepest;
}

std::optional<std::string> check(std::string_view text, Limits limits) {
    if (text.size() > limits.maxBytes) {
        return "JSON of " + std::to_string(text.size()) + " bytes is over the limit of " + std::to_string(limits.maxBytes);
    }
    if (depth(text, limits.maxDepth) > limits.maxDepth) {
        return "JSON nested deeper than " + std::to_string(limits.maxDepth) + " levels";
    }
    return std::nullopt;
}

}  // namespace orvinta::jsonlimits
