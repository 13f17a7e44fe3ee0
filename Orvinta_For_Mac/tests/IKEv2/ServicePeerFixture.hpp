/*
 * Gives each test its own temporary folder and service socket, and points the client library at
 * that socket through an environment variable. The client is disconnected before and after, so no
 * connection carries over between tests.
 */
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <optional>

#include "TempFolder.hpp"
#include "TunnelServicePeer.hpp"
#include "platform/netext/TunnelServiceClient.hpp"

namespace orvinta::testing {

// A test whose client library talks to a stand-in tunnel service.
class ServicePeerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        peer.emplace(folder / "tunneld.sock");
        socketVariable.emplace("ORVINTA_TUNNELD_SOCKET", (folder / "tunneld.sock").string());
        platform::disconnectFromTunnelService();
    }
    void TearDown() override { platform::disconnectFromTunnelService(); }

    // Declared first and so destroyed last, after the peer whose socket lies in it.
    TempFolder folder;
    std::optional<TunnelServicePeer> peer;
    std::optional<ScopedVariable> socketVariable;
};

}  // namespace orvinta::testing
