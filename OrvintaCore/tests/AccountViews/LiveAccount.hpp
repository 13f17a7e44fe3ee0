/*
 * Shared fixture for tests that need an authenticated APIClient. Its setup registers a user, logs
 * in with a plain request, stores the resulting session in an in-memory vault and then builds the
 * client on that vault. Derived fixtures use the client, the backend and the user's identifier
 * directly.
 */
#pragma once

// A signed-in client over real HTTP against the local backend.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../support/IOThread.hpp"
#include "LocalBackend/LocalBackend.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/API/URLTransport.hpp"
#include "OrvintaCore/Core/MemoryVault.hpp"
#include "OrvintaCore/Core/StoredSession.hpp"

namespace orvinta::testing {

// The `id` of every record, in order.
template <class Record>
std::vector<std::string> ids(const std::vector<Record>& records) {
    std::vector<std::string> out;
    for (const auto& record : records) out.push_back(record.id);
    return out;
}

class LiveAccount : public ::testing::Test {
protected:
    void SetUp() override {
        userID = backend.addUser("user@example.com", "secret-pass");
        HTTPRequest login;
        login.url = backend.origin() + "/v1/auth/login";
        login.method = "POST";
        login.setHeader("Content-Type", "application/json");
        login.body = R"({"client_kind":"native","email":"user@example.com","password":"secret-pass"})";
        const HTTPExchange exchange = io.run(transport->send(login));
        ASSERT_EQ(exchange.response.statusCode, 200) << exchange.body;
        const auto session = JSON::decoder().decode<NativeSession>(exchange.body);
        // The vault holds the session as encoded JSON under the "session" key. It is written
        // before the client is created, so the client has it from the start.
        const std::string stored = JSON::encoder().encode(StoredSession{session, std::nullopt});
        vault->write(Bytes(stored.begin(), stored.end()), "session");
        // Forgets the login request, so tests that count requests see only their own.
        backend.clearRequests();
        client = std::make_shared<APIClient>(io.executor(), backend.origin(), vault, transport, true,
                                             AppleClientRuntime::native);
    }

    // Declared first because the transport below is built from its executor. Members are destroyed
    // in reverse order, so the I/O thread outlives the fixture's client and transport.
    IOThread io;
    tools::LocalBackend backend;
    std::shared_ptr<URLTransport> transport = std::make_shared<URLTransport>(io.executor(), false);
    std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
    // Empty until SetUp has logged in.
    std::shared_ptr<APIClient> client;
    std::string userID;
};

}  // namespace orvinta::testing
