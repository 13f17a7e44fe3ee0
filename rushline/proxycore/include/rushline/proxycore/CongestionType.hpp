#pragma once

#include <string>
#include <string_view>

namespace orvinta::rushline::proxycore {

inline constexpr std::string_view congestionTypeBBR = "bbr";
inline constexpr std::string_view congestionTypeReno = "reno";

inline constexpr std::string_view profileStandard = "standard";
inline constexpr std::string_view profileAggressive = "aggressive";
inline constexpr std::string_view profileConservative = "conservative";

// "bbr" or "reno" (the empty text is "bbr"), without regard to case; any
// other type throws std::invalid_argument "unsupported congestion type %q".
std::string NormalizeType(std::string_view type);

// "standard", "aggressive" or "conservative" (the empty text is "standard"),
// without regard to case; others throw "unsupported BBR profile %q".
std::string ParseProfile(std::string_view profile);

// A text in double quotes with backslash escapes, as Go's %q prints it.
std::string quoteText(std::string_view text);

}  // namespace orvinta::rushline::proxycore
