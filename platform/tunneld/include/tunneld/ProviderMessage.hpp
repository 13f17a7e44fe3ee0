#pragma once

// The messages a provider sends on its control channel, checked for form.
// What they mean for the run is the service's business; this only says
// whether a frame is one of them and what it carries.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orvinta::tunneld {

struct ProviderStarted {
    // The start's error, when it failed.
    std::optional<nlohmann::json> error;
    // An error was given that is not an error object.
    bool badError = false;
};
struct ProviderSettings {
    nlohmann::json id;        // an integer
    nlohmann::json settings;  // null: clear them
};
struct ProviderReasserting {
    bool value = false;
};
struct ProviderCancel {
    std::optional<nlohmann::json> error;
};
struct ProviderMessageReply {
    std::int64_t id = 0;
    std::optional<nlohmann::json> data;  // Base64 text
};
// A private network stack for a packet bridge, which the service makes
// (the provider may not): {"op":"stack","id":N,"mtu":M,"loopback":B} and
// nothing else, so a request never names a path or an interface.
struct ProviderStackRequest {
    std::int64_t id = 0;
    std::int64_t mtu = 0;
    bool loopback = false;
};
// "stopped" and "sleepDone": acknowledged only.
struct ProviderNote {
    std::string op;
};
// The provider found fault with something the service sent.
struct ProviderErrorReport {
    std::string message;
};
// Not a message of the protocol; the provider is not to be trusted further.
struct ProviderMalformed {
    std::string why;
};

using ProviderMessage = std::variant<ProviderStarted, ProviderSettings, ProviderReasserting, ProviderCancel,
                                     ProviderMessageReply, ProviderStackRequest, ProviderNote, ProviderErrorReport,
                                     ProviderMalformed>;

// An error object as a provider sends it: a domain, an integer code and an
// optional message.
bool isErrorObject(const nlohmann::json& value);

// One control frame's body. Never throws.
ProviderMessage decodeProviderMessage(std::string_view body);

}  // namespace orvinta::tunneld
