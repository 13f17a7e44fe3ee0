// A client against the local backend over real HTTP: a session obtained by
// signing in, a refresh when the access token runs low, and paged reads.
#include <gtest/gtest.h>

#include <memory>

#include "support/BackendSignIn.hpp"
#include "support/IOThread.hpp"
#include "LocalBackend/LocalBackend.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/API/HTTPTransport.hpp"
#include "OrvintaCore/API/URLTransport.hpp"
#include "OrvintaCore/Core/Account.hpp"
#include "OrvintaCore/Core/MemoryVault.hpp"
#include "OrvintaCore/Core/Order.hpp"
#include "OrvintaCore/Core/StoredSession.hpp"
#include "platform/Clock.hpp"

using namespace orvinta;
using orvinta::testing::IOThread;
using orvinta::testing::signIn;
using orvinta::testing::storeSignedIn;
using orvinta::tools::LocalBackend;

namespace {

constexpr double serverEpoch = 1.8e9;

}  // namespace

TEST(SignedInClient, SignsInRefreshesAndPagesAgainstTheLocalBackend) {
    LocalBackend backend;
    backend.setTime(serverEpoch);
    backend.setAccessTokenLifetime(60);
    const std::string userID = backend.addUser("ada@example.com", "secret");
    backend.addOrders(userID, 150);

    IOThread io;
    auto transport = std::make_shared<URLTransport>(io.executor(), false);
    auto clock = std::make_shared<platform::ManualClock>(1000, 1000, serverEpoch);
    auto vault = std::make_shared<MemoryVault>();

    const NativeSession signedIn = io.run(signIn(*transport, backend.origin(), "ada@example.com", "secret"));
    storeSignedIn(*vault, signedIn);

    auto client = std::make_shared<APIClient>(io.executor(), backend.origin(), vault, transport, true,
                                              AppleClientRuntime::native, APIClientTiming{clock, nullptr});

    // A fresh access token is used as it is.
    const User me = io.run(client->get<User>("/v1/me"));
    EXPECT_EQ(me.id, userID);
    EXPECT_TRUE(backend.requests("POST", "/v1/auth/refresh").empty());

    // With less than 30 s left the client rotates the tokens first.
    backend.advance(45);
    clock->advance(45);
    const std::vector<Order> orders = io.run(client->allPages<Order>("/v1/orders"));
    EXPECT_EQ(orders.size(), 150u);
    EXPECT_EQ(backend.requests("POST", "/v1/auth/refresh").size(), 1u);
    EXPECT_GT(backend.requests("GET", "/v1/orders").size(), 1u);  // more than one page

    const auto session = io.run(client->storedSession());
    ASSERT_TRUE(session);
    EXPECT_NE(session->refresh_token, signedIn.refresh_token);
    EXPECT_NE(session->access_token, signedIn.access_token);
    for (const auto& request : backend.requests("GET", "/v1/orders")) {
        EXPECT_EQ(request.header("Authorization"), "Bearer " + session->access_token);
    }
}
