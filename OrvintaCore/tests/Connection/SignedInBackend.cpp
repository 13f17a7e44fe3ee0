#include "SignedInBackend.hpp"

#include <stdexcept>

#include "OrvintaCore/API/URLTransport.hpp"
#include "OrvintaCore/Core/Account.hpp"
#include "OrvintaCore/Core/StoredSession.hpp"

namespace orvinta::testing {
namespace {

boost::asio::awaitable<NativeSession> signIn(HTTPTransport& transport, const std::string& origin) {
    HTTPRequest request;
    request.url = origin + "/v1/auth/login";
    request.method = "POST";
    request.setHeader("Content-Type", "application/json");
    request.body = R"({"client_kind":"native","email":"ada@example.com","password":"secret"})";
    const HTTPExchange exchange = co_await transport.send(std::move(request));
    if (exchange.response.statusCode != 200) throw std::runtime_error("sign-in failed: " + exchange.body);
    co_return JSON::decoder().decode<NativeSession>(exchange.body);
}

}  // namespace

SignedInBackend::SignedInBackend()
    : clock(std::make_shared<platform::ManualClock>(1000, 1000, serverEpoch)),
      vault(std::make_shared<MemoryVault>()),
      transport(std::make_shared<URLTransport>(io.executor(), false)) {
    backend.setTime(serverEpoch);
    backend.addUser("ada@example.com", "secret");
    const NativeSession signedIn = io.run(signIn(*transport, backend.origin()));
    const std::string stored = JSON::encoder().encode(StoredSession{signedIn, std::nullopt});
    vault->write(Bytes(stored.begin(), stored.end()), "session");
    backend.clearRequests();
}

std::shared_ptr<APIClient> SignedInBackend::client(AppleClientRuntime runtime) {
    return std::make_shared<APIClient>(io.executor(), backend.origin(), vault, transport, true, runtime,
                                       APIClientTiming{clock, nullptr});
}

}  // namespace orvinta::testing
