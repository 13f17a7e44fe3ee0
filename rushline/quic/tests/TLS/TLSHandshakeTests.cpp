#include <gtest/gtest.h>

#include "TLS/TLSTestPeer.hpp"

namespace orvinta::rushline::quic {
namespace {

using testing::ClientRun;
using testing::ServerOptions;
using testing::TestAuthority;
using testing::TestTLSServer;

TEST(TLSHandshakeProbe, Runs) {
    TestAuthority ca("Test CA");
    ServerOptions options;
    options.certificate = ca.issue(testing::CertificateSpec::names({"node.example"}));
    TestTLSServer server(std::move(options));
    TLSHandshakeConfig config;
    config.tls.ServerName = "node.example";
    config.tls.RootCAs = ca.certificatePEM();
    config.transportParameters = {0x04, 0x04, 0x80, 0x10, 0x00, 0x00};
    TLSHandshake client(std::move(config));
    try {
        ClientRun run = testing::pump(client, server);
        std::printf("secrets %zu\n", run.secrets.size());
    } catch (const std::exception& e) {
        std::printf("error %s\n", e.what());
    }
    EXPECT_TRUE(client.handshakeComplete());
    EXPECT_TRUE(server.complete());
}

}  // namespace
}  // namespace orvinta::rushline::quic
