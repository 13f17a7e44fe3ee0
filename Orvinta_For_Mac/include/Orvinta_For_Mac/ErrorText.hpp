#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace orvinta {

// The text the user sees for a failure, in the language chosen now, always
// from the string tables and never an exception's own message: an
// APIProblem's code message, a personal profile error's text, the switch
// failures' texts, the code message of a platform error that carries a
// problem code, and the general problem message for everything else.
std::string errorText(const std::exception_ptr& error);

// The diagnostic of a failed tunnel-ownership check: none for a
// cancellation; context, ":" and the problem code for an APIProblem; context,
// ":", the error's domain, ":" and its numeric code for any other failure.
std::optional<std::string> diagnosticText(std::string_view context, const std::exception_ptr& error);

}  // namespace orvinta
