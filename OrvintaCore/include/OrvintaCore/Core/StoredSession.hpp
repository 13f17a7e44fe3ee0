#pragma once

#include <optional>
#include <string_view>
#include <tuple>

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Core/Account.hpp"

namespace orvinta {

// The signed-in session as kept in the vault, with the cross-process refresh
// mark: when some process began presenting its refresh token; absent when no
// refresh is under way.
struct StoredSession {
    // The vault item that holds it.
    static constexpr std::string_view vaultKey = "session";

    NativeSession session;
    std::optional<Date> refreshStarted;

    bool operator==(const StoredSession&) const = default;

    static constexpr auto codingFields() {
        return std::tuple{field("session", &StoredSession::session),
                          field("refreshStarted", &StoredSession::refreshStarted)};
    }
};

}  // namespace orvinta
