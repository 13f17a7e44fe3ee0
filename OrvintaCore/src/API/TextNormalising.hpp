#pragma once

#include <string>
#include <string_view>

namespace orvinta::text {

// The text without leading and trailing white space and line breaks (Unicode).
std::string trimmed(std::string_view text);
// Lower case by the Unicode rules of the root locale.
std::string lowercased(std::string_view text);
// Every run of white space replaced by one space.
std::string collapsedSpaces(std::string_view text);

}  // namespace orvinta::text
