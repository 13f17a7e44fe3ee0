#pragma once

namespace orvinta::platform {

// The domain of the errors that VPN configurations and connections raise.
inline constexpr const char* NEVPNErrorDomain = "NEVPNErrorDomain";

// Codes of NEVPNErrorDomain.
enum class NEVPNErrorCode : long {
    // The saved configuration is invalid; loading it again may help.
    configurationInvalid = 1,
};

}  // namespace orvinta::platform
