/*
 * Gives tests a way to call single steps of APIClient without going through a whole public
 * operation. Each function forwards to the method of the same name on client.impl_ and adds no
 * logic, so a test sees the results and exceptions of the real step. The awaitable ones do their
 * work only once awaited or spawned; the rest finish before they return.
 */
#pragma once

// The API client's own steps, within reach of the tests.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "../../src/API/APIClientImpl.hpp"
#include "OrvintaCore/API/APIClient.hpp"

namespace orvinta {

// The asynchronous steps run on the client's strand like its operations; the
// others are called where the client's executor runs (the test's loop).
struct APIClientTesting {
    // The one request that every operation sends.
    static boost::asio::awaitable<HTTPExchange> send(APIClient& client, std::string path, std::string method,
                                                     std::optional<std::string> body,
                                                     std::optional<std::string> bearerToken,
                                                     std::optional<std::string> idempotencyKey) {
        // There is no co_await here, so this is a plain function whose parameters end when it
        // returns, before the awaitable is run. The strings are therefore moved on and not kept
        // here.
        return client.impl_->send(std::move(path), std::move(method), std::move(body), std::move(bearerToken),
                                  std::move(idempotencyKey));
    }
    // One authorised request; the answer body.
    static boost::asio::awaitable<std::string> authorizedSend(APIClient& client, std::string path,
                                                              std::string method, std::optional<std::string> body,
                                                              std::optional<std::string> idempotencyKey) {
        return client.impl_->authorizedSend(std::move(path), std::move(method), std::move(body),
                                            std::move(idempotencyKey));
    }

    static void storeSession(APIClient& client, const NativeSession& session) { client.impl_->storeSession(session); }

    // Device identity.
    static std::string deviceIdentityKey(const APIClient& client, std::string_view userID) {
        return client.impl_->deviceIdentityKey(userID);
    }
    static std::string pendingRegistrationKey(const APIClient& client, std::string_view userID) {
        return client.impl_->pendingRegistrationKey(userID);
    }
    // An empty optional is the answer when there is no identity to give back, so test it before
    // use.
    static std::optional<DeviceIdentity> storedDeviceIdentity(APIClient& client, const std::string& userID) {
        return client.impl_->storedDeviceIdentity(userID);
    }
    // Takes no user and returns nothing, so a test has to look for the effect afterwards, for
    // instance with storedDeviceIdentity.
    static void migrateLegacyDeviceIdentity(APIClient& client) { client.impl_->migrateLegacyDeviceIdentity(); }
    static void storeDeviceIdentity(APIClient& client, const DeviceIdentity& identity) {
        client.impl_->storeDeviceIdentity(identity);
    }
    // Needs the whole identity and not just a user ID, unlike the lookup above.
    static void forgetDeviceIdentity(APIClient& client, const DeviceIdentity& identity) {
        client.impl_->forgetDeviceIdentity(identity);
    }
    static boost::asio::awaitable<DeviceIdentity> registerDevice(APIClient& client, std::string userID,
                                                                 std::string deviceName) {
        // Dropping the returned awaitable without awaiting it registers nothing.
        return client.impl_->registerDevice(std::move(userID), std::move(deviceName));
    }
};

}  // namespace orvinta
