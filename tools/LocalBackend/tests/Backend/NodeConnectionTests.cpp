// Sessions that name a node of the test's own.
#include <gtest/gtest.h>

#include "LocalBackend/LocalBackend.hpp"
#include "support/Client.hpp"

namespace {

using nlohmann::json;
using orvinta::tools::LocalBackend;
using orvinta::tools::testing::Client;

// Replaces some connection fields of the built-in WireGuard node with JSON and checks what
// sessions opened afterwards carry. An entitled user with a registered device is set up first,
// then one lambda opens a session for a given protocol. The replacement is merged field by field
// and applies to the named protocol alone.
TEST(NodeConnection, NewSessionsOfTheProtocolCarryTheNodesFields) {
    LocalBackend backend;
    Client client{backend};
    const std::string user = backend.addUser("ada@example.com", "pw");
    backend.grantEntitlement(user);
    const std::string token = client.login("ada@example.com", "pw")["access_token"];
    const std::string device =
        client.post("/v1/devices", {{"name", "L"}, {"platform", "macos"}, {"app_version", "1"}}, token).json()["id"];
    const auto open = [&](const std::string& protocol, const std::string& key) {
        const json body = {{"device_id", device}, {"region_code", "jp-tyo"}, {"client_auth", {{"protocol", protocol}}}};
        return client.post("/v1/vpn-sessions", body, token, key).json();
    };

    backend.setNodeConnection("wireguard", R"({"endpoint_host":"10.99.0.1","endpoint_port":40000,
        "server_public_key":"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=","dns_servers":null})");
    const json wireguard = open("wireguard", "K1");
    EXPECT_EQ(wireguard["connection"]["endpoint_host"], "10.99.0.1");
    EXPECT_EQ(wireguard["connection"]["endpoint_port"], 40000);
    EXPECT_EQ(wireguard["connection"]["server_public_key"], "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=");
    // A null in the JSON takes the field out of the connection altogether, so the client does not
    // see a null value.
    EXPECT_FALSE(wireguard["connection"].contains("dns_servers"));
    EXPECT_EQ(wireguard["connection"]["mtu"], 1420) << "fields not named stay";
    EXPECT_FALSE(wireguard["connection"].contains("server_name"));

    // Other protocols keep the built-in node.
    EXPECT_EQ(open("orvinta_rushline", "K2")["connection"]["endpoint_host"], "127.0.0.1");
    // An array is valid JSON but holds no named fields, so the call has to throw
    // std::invalid_argument.
    EXPECT_THROW(backend.setNodeConnection("wireguard", "[1]"), std::invalid_argument);
}

}  // namespace
