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
    // The connection failed.
    connectionFailed = 3,
    // The configuration was changed elsewhere since it was loaded.
    configurationStale = 4,
    // The configuration could not be read or written; also the answer when
    // the tunnel service cannot be reached or does not answer in time.
    configurationReadWriteFailed = 5,
    // An unknown error.
    configurationUnknown = 6,
};

}  // namespace orvinta::platform
