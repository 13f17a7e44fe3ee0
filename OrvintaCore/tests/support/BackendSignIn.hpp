#pragma once

// Signing in at the local backend the way the application does, for tests
// that need a real session in a vault.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "OrvintaCore/API/HTTPTransport.hpp"
#include "OrvintaCore/Core/Account.hpp"
#include "OrvintaCore/Core/Vault.hpp"

namespace orvinta::testing {

// POST /v1/auth/login as the native client; throws unless the answer is 200.
boost::asio::awaitable<NativeSession> signIn(HTTPTransport& transport, const std::string& origin,
                                             const std::string& email, const std::string& password);

// Stores the session under "session" as the client keeps it, without a refresh mark.
void storeSignedIn(Vault& vault, const NativeSession& session);

}  // namespace orvinta::testing
