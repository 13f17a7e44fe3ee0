/*
 * Exchanges an e-mail and password for a session in one HTTP request, and writes a session to a
 * vault as JSON bytes. A test passes the result of signIn to storeSignedIn before it starts code
 * that reads the vault.
 */
#include "support/BackendSignIn.hpp"

#include <stdexcept>

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Core/StoredSession.hpp"

namespace orvinta::testing {

namespace {

struct LoginBody {
    std::string client_kind = "native";
    std::string email;
    std::string password;
    static constexpr auto codingFields() {
        return std::tuple{field("client_kind", &LoginBody::client_kind), field("email", &LoginBody::email),
                          field("password", &LoginBody::password)};
    }
};

}  // namespace

// The coroutine starts only when awaited and holds references, so the transport and the strings
// must outlive it.
boost::asio::awaitable<NativeSession> signIn(HTTPTransport& transport, const std::string& origin,
                                             const std::string& email, const std::string& password) {
    HTTPRequest request;
    request.url = origin + "/v1/auth/login";
    request.method = "POST";
    request.setHeader("Content-Type", "application/json");
    // Aggregate values go by position, so "native" is repeated to reach the two fields after it.
    request.body = JSON::encoder().encode(LoginBody{"native", email, password});
    const HTTPExchange exchange = co_await transport.send(std::move(request));
    if (exchange.response.statusCode != 200) throw std::runtime_error("sign-in failed: " + exchange.body);
    co_return JSON::decoder().decode<NativeSession>(exchange.body);
}

void storeSignedIn(Vault& vault, const NativeSession& session) {
    const std::string stored = JSON::encoder().encode(StoredSession{session, std::nullopt});
    vault.write(Bytes(stored.begin(), stored.end()), "session");
}

}  // namespace orvinta::testing
