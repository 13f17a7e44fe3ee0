#pragma once

#include <stdexcept>
#include <string>

namespace orvinta::rushline {

// A failure of the Rushline engine: a snake-case code beginning with
// "rushline_", which is also the error's text.
class RushlineError : public std::runtime_error {
public:
    explicit RushlineError(const std::string& code) : std::runtime_error(code), Code(code) {}
    std::string Code;
};

inline constexpr const char* errInvalidGrant = "rushline_invalid_grant";
inline constexpr const char* errInvalidMetadata = "rushline_invalid_metadata";
inline constexpr const char* errInvalidSessionDNS = "rushline_invalid_session_dns";
inline constexpr const char* errConfigurationFrozen = "rushline_configuration_frozen";

}  // namespace orvinta::rushline
