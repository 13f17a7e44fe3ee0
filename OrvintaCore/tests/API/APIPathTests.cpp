/*
 * Checks that request paths built from given text keep that text inside one path segment or one
 * query value, and that identifiers which cannot form a segment are refused.
 */
#include <gtest/gtest.h>

#include "ClientTesting.hpp"
#include "OrvintaCore/API/APIPath.hpp"

using namespace orvinta;
using namespace orvinta::testing;

namespace {

TEST(APIPath, IdentifiersStayOneSegmentOrOneValue) {
    EXPECT_EQ(apipath::vpnSession("vs_1-A.b~"), "/v1/vpn-sessions/vs_1-A.b~");
    // The dots stay, but the escaped slashes keep them from climbing out of the collection.
    EXPECT_EQ(apipath::vpnSession("../../me"), "/v1/vpn-sessions/..%2F..%2Fme");
    EXPECT_EQ(apipath::vpnSessionRenewal("a/b"), "/v1/vpn-sessions/a%2Fb/renew");
    EXPECT_EQ(apipath::vpnSessionIKEv2Credentials("x?y"), "/v1/vpn-sessions/x%3Fy/ikev2-credentials");
    EXPECT_EQ(apipath::vpnSessionRushlineCredentials("x#y"), "/v1/vpn-sessions/x%23y/rushline-credentials");
    EXPECT_EQ(apipath::passActivation("p 1"), "/v1/passes/p%201/activate");
    // The percent sign is itself escaped, so decoding once gives back d%2F and not a slash.
    EXPECT_EQ(apipath::device("d%2F"), "/v1/devices/d%252F");
    EXPECT_EQ(apipath::order("é"), "/v1/orders/%C3%A9");
    // An unescaped ampersand would start a second country parameter.
    EXPECT_EQ(apipath::routingSelection("DE&country=US"), "/v1/routing-policy/country?country=DE%26country%3DUS");
    EXPECT_EQ(apipath::routingSnapshot("DE"), "/v1/routing-policy/country/snapshot?country=DE");
    EXPECT_EQ(apipath::nodeCandidates("wireguard", "eu+west"),
              "/v1/node-candidates?protocol=wireguard&region_code=eu%2Bwest&selection=quality&limit=8");
    EXPECT_EQ(apipath::returnServices("openvpn", "2.6", std::nullopt),
              "/v1/return-services?capability=orvinta-return-path-v1&protocol=openvpn&client_engine_version=2.6");
    EXPECT_EQ(apipath::returnServices("openvpn", "2.6", std::string("s&1")),
              "/v1/return-services?capability=orvinta-return-path-v1&protocol=openvpn&client_engine_version=2.6"
              "&service_id=s%261");
    EXPECT_EQ(apipath::queryValue(""), "");
}

TEST(APIPath, IdentifiersThatNameNoSingleResourceAreRefused) {
    // Escaping cannot help here: dots are unreserved characters, and URL resolution treats . and
    // .. as steps in the path.
    for (const std::string id : {"", ".", ".."}) {
        expectProblem([&] { apipath::order(id); }, "unsafe_endpoint", 0);
    }
    EXPECT_EQ(apipath::order("..."), "/v1/orders/...");
}

}  // namespace
