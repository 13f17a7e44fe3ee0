#pragma once

#include <string>
#include <string_view>

namespace orvinta::StateLabel {

// The short localised label of a backend status word ("paid", "active", ...);
// a word without a label comes back unchanged and not localised.
std::string text(std::string_view key);

}  // namespace orvinta::StateLabel
