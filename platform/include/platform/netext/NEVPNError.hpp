#pragma once

namespace orvinta::platform {

// The domain of the errors that VPN configurations and connections raise.
inline constexpr const char* NEVPNErrorDomain = "NEVPNErrorDomain";

// Codes of NEVPNErrorDomain.
enum class NEVPNErrorCode : long {
    // The saved configuration is invalid; loading it again may help.
    configurationInvalid = 1,
    // The configuration is not enabled.
    configurationDisabled = 2,
    // The connection could not be made or was lost.
    connectionFailed = 3,
    // The configuration was changed by someone else since it was loaded.
    configurationStale = 4,
    // The configuration could not be read or written.
    configurationReadWriteFailed = 5,
    // There is no such configuration.
    configurationUnknown = 6,
};

}  // namespace orvinta::platform
