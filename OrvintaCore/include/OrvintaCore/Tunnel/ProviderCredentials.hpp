#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Core/Account.hpp"

namespace orvinta {

// The credentials message: sent to a running tunnel whenever the access token
// has changed since it was last handed over.
struct ProviderCredentials {
    // The VPN session whose tunnel is to receive the credentials.
    std::string sessionID;
    AccessCredentials credentials;

    // Provider messages longer than this get no answer.
    static constexpr std::size_t maximumMessageBytes = 65536;
    // The provider message that asks for statistics.
    static constexpr std::string_view statsMessage = "stats";
    // The extension's answer to accepted credentials.
    static constexpr std::string_view acceptedAnswer = R"({"ok":true})";

    // The application's reading of the answer: a JSON object whose "ok" is true
    // passes; any other JSON fails with "credential_scope_invalid"; text that
    // is no JSON fails with the decoder's error.
    static void checkAnswer(std::string_view answer);

    // The extension's acceptance: "tunnel_unavailable" when it runs no session,
    // "credential_scope_invalid" when the message names another session.
    void checkScope(const std::optional<std::string>& runningSessionID) const;

    bool operator==(const ProviderCredentials&) const = default;

    static constexpr auto codingFields() {
        return std::tuple{field("sessionID", &ProviderCredentials::sessionID),
                          field("credentials", &ProviderCredentials::credentials)};
    }
};

}  // namespace orvinta
