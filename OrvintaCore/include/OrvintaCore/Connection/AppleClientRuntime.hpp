#pragma once

#include <optional>
#include <string_view>

namespace orvinta {

// The kind of Apple client that talks to the backend.
enum class AppleClientRuntime { native, iosOnMac };

namespace appleclientruntimes {

// The "X-Orvinta-Client-Runtime" header value: none for `native`.
constexpr std::optional<std::string_view> headerValue(AppleClientRuntime runtime) {
    switch (runtime) {
    case AppleClientRuntime::native: return std::nullopt;
    case AppleClientRuntime::iosOnMac: return std::string_view("ios-on-mac");
    }
    return std::nullopt;
}

// Whether sessions of the protocol (raw text) authenticate with IKEv2 EAP.
constexpr bool usesIKEv2EAP(AppleClientRuntime runtime, std::string_view protocol) {
    return runtime == AppleClientRuntime::iosOnMac && protocol == "ikev2";
}

// The runtime of the running program.
inline constexpr AppleClientRuntime current = AppleClientRuntime::native;

}  // namespace appleclientruntimes
}  // namespace orvinta
