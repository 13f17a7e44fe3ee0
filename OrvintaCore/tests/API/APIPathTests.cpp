#include <gtest/gtest.h>

#include "ClientTesting.hpp"
#include "OrvintaCore/API/APIPath.hpp"

using namespace orvinta;
using namespace orvinta::testing;

namespace {

TEST(APIPath, IdentifiersStayOneSegmentOrOneValue) {
    EXPECT_EQ(APIPath::vpnSession("vs_1-A.b~"), "/v1/vpn-sessions/vs_1-A.b~");
    EXPECT_EQ(APIPath::vpnSession("../../me"), "/v1/vpn-sessions/..%2F..%2Fme");
    EXPECT_EQ(APIPath::vpnSessionRenewal("a/b"), "/v1/vpn-sessions/a%2Fb/renew");
    EXPECT_EQ(APIPath::vpnSessionIKEv2Credentials("x?y"), "/v1/vpn-sessions/x%3Fy/ikev2-credentials");
    EXPECT_EQ(APIPath::vpnSessionRushlineCredentials("x#y"), "/v1/vpn-sessions/x%23y/rushline-credentials");
    EXPECT_EQ(APIPath::passActivation("p 1"), "/v1/passes/p%201/activate");
    EXPECT_EQ(APIPath::device("d%2F"), "/v1/devices/d%252F");
    EXPECT_EQ(APIPath::order("é"), "/v1/orders/%C3%A9");
    EXPECT_EQ(APIPath::routingSelection("DE&country=US"), "/v1/routing-policy/country?country=DE%26country%3DUS");
    EXPECT_EQ(APIPath::routingSnapshot("DE"), "/v1/routing-policy/country/snapshot?country=DE");
    EXPECT_EQ(APIPath::nodeCandidates("wireguard", "eu+west"),
              "/v1/node-candidates?protocol=wireguard&region_code=eu%2Bwest&selection=quality&limit=8");
    EXPECT_EQ(APIPath::returnServices("openvpn", "2.6", std::nullopt),
              "/v1/return-services?capability=orvinta-return-path-v1&protocol=openvpn&client_engine_version=2.6");
    EXPECT_EQ(APIPath::returnServices("openvpn", "2.6", std::string("s&1")),
              "/v1/return-services?capability=orvinta-return-path-v1&protocol=openvpn&client_engine_version=2.6"
              "&service_id=s%261");
    EXPECT_EQ(APIPath::queryValue(""), "");
}

TEST(APIPath, IdentifiersThatNameNoSingleResourceAreRefused) {
    for (const std::string id : {"", ".", ".."}) {
        expectProblem([&] { APIPath::order(id); }, "unsafe_endpoint", 0);
    }
    EXPECT_EQ(APIPath::order("..."), "/v1/orders/...");
}

}  // namespace
