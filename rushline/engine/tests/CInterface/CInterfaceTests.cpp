// The eight Rushline entry points, called as the host calls them, against
// Rushline test nodes on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "CInterfaceSupport.hpp"
#include "rushline/engine/CInterfaceTesting.hpp"
#include "support/HostPackets.hpp"
#include "support/NodeSwitch.hpp"

// Compiled as C, so the header is also tried with a C compiler; the C linkage here lets the linker
// find it.
extern "C" int rushline_c_header_probe(void);

namespace orvinta::rushline::cinterfacetest {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::TestIssuer;
using testing::tokenFor;

// Stops the handle when the test ends, whatever happened.
struct Running {
    // Stays 0 when a start was refused; OVStop(0) does nothing, as the C probe also relies on.
    // Declared after the nodes in each test, so the engine stops before its node goes away.
    uintptr_t handle = 0;
    ~Running() { OVStop(handle); }
};

struct CInterface : ::testing::Test {
    // The order of the members matters: the port makes the endpoint, the endpoint goes into the
    // grant, and the issuer signs that grant for the token.
    TestIssuer issuer;
    std::uint16_t port = freeUDPPort();
    std::string endpoint = "127.0.0.1:" + std::to_string(port);
    std::int64_t now = testing::wallSeconds();
    contract::Grant proof = testing::proofGrant(now, endpoint);
    std::string proofToken = tokenFor(issuer, proof);

    EngineConfig configFor(const std::string& token, const std::string& ca) const {
        EngineConfig c;
        c.fields = {{"grant", token}, {"issuer_public_key", issuerKeyText(issuer)}, {"server_ca", ca}};
        return c;
    }
};

// The handle is unknown throughout, so the code tells which check came first: -3 is a bad
// argument, and -1 means the arguments passed and the handle was not found.
TEST(CInterfaceCodes, ArgumentsAreCheckedBeforeTheHandle) {
    // One byte more than the longest packet accepted, for the 1281 case. 0x45 starts an IPv4
    // header of 20 bytes, the shortest length accepted.
    std::vector<std::uint8_t> packet(1281, 0x45);
    std::vector<std::uint8_t> buffer(16385);
    const uintptr_t unknown = 999'999;
    EXPECT_EQ(OVWrite(unknown, nullptr, 20), -3);
    EXPECT_EQ(OVWrite(unknown, packet.data(), 19), -3);
    EXPECT_EQ(OVWrite(unknown, packet.data(), 1281), -3);
    EXPECT_EQ(OVWrite(unknown, packet.data(), 20), -1);
    {
        // A burst is checked whole before the handle: nothing of a bad one is taken.
        const std::uint8_t* data[2] = {packet.data(), packet.data()};
        struct row {
            const char* name;
            const std::uint8_t* const* packets;
            // Left empty, it stands for a null pointer; the loop below passes nullptr for it.
            std::vector<int32_t> lengths;
            int32_t count;
            int32_t code;
        };
        const std::uint8_t* missing[2] = {packet.data(), nullptr};
        // One packet more than a burst may hold: a count of 1025 is refused and 1024 is accepted.
        // All entries point to the same packet, as only the count matters.
        const std::vector<std::uint8_t*> many(1025, packet.data());
        const std::vector<int32_t> manyLengths(1025, 20);
        const std::vector<row> rows = {
            {"no packets", nullptr, {20, 20}, 2, -3},
            {"no lengths", data, {}, 2, -3},
            {"count 0", data, {20, 20}, 0, -3},
            {"count -1", data, {20, 20}, -1, -3},
            {"a packet missing", missing, {20, 20}, 2, -3},
            {"the second of 19 bytes", data, {20, 19}, 2, -3},
            {"the second of 1281 bytes", data, {20, 1281}, 2, -3},
            {"good arguments, unknown handle", data, {20, 1280}, 2, -1},
        };
        for (const auto& r : rows)
            EXPECT_EQ(OVWritePackets(unknown, r.packets, r.lengths.empty() ? nullptr : r.lengths.data(), r.count), r.code)
                << r.name;
        EXPECT_EQ(OVWritePackets(unknown, many.data(), manyLengths.data(), 1025), -3);
        EXPECT_EQ(OVWritePackets(unknown, many.data(), manyLengths.data(), 1024), -1);
    }
    EXPECT_EQ(OVRead(unknown, nullptr, 1280), -3);
    EXPECT_EQ(OVRead(unknown, buffer.data(), 1279), -3);
    EXPECT_EQ(OVRead(unknown, buffer.data(), 16385), -3);
    EXPECT_EQ(OVRead(unknown, buffer.data(), 1280), -1);
    EXPECT_EQ(OVSupplyGrant(unknown, nullptr, 10), -3);
    EXPECT_EQ(OVSupplyGrant(unknown, "x", 0), -3);
    const std::string big(8193, 'a');
    EXPECT_EQ(OVSupplyGrant(unknown, big.data(), 8193), -3);
    // An unknown handle is found out before the token is verified.
    EXPECT_EQ(OVSupplyGrant(unknown, "not a token", 11), -1);
    EXPECT_EQ(OVCounter(unknown, 0), 0u);
    EXPECT_EQ(OVRevision(unknown), 0u);
    OVStop(unknown);
    // A start has no error codes. Null text, zero length and 16385 bytes all give handle 0.
    EXPECT_EQ(OVStart(nullptr, 10), 0u);
    EXPECT_EQ(OVStart("{}", 0), 0u);
    const std::string huge(16385, ' ');
    EXPECT_EQ(OVStart(huge.data(), 16385), 0u);
    EXPECT_EQ(OVStartProtected("{}", 2, nullptr, 0), 0u);
    EXPECT_EQ(ov_rush_call_protect(nullptr, 3, 7), 0);
    // 3 + 7 = 10 shows that descriptor and context both reach the callback and that its answer
    // comes back unchanged. Without a callback the answer is 0, which counts as a refusal.
    EXPECT_EQ(ov_rush_call_protect([](int32_t fd, uintptr_t ctx) { return static_cast<int32_t>(fd + ctx); }, 3, 7), 10);
    // A nonzero result is the number of the probe's failing step.
    EXPECT_EQ(rushline_c_header_probe(), 0);
}

// No node runs in this test, so each row has to be refused from the config and the grant alone.
TEST_F(CInterface, ConfigsAndGrantsRefusedBeforeAnyConnection) {
    TestIssuer stranger;
    contract::Grant expired = proof;
    // A well-formed grant with a life of 600 s that ended 100 s ago, so only its age is wrong.
    expired.IssuedAt = now - 700;
    expired.ExpiresAt = now - 100;
    contract::Grant prodSession = testing::sessionGrant(now, "203.0.113.7:443", "prod");
    const std::string prodToken = tokenFor(issuer, prodSession);
    const EngineConfig valid = configFor(proofToken, "unused");
    // Each row starts from a fresh copy of the valid config and changes one thing, so a refusal
    // can be put down to that change.
    auto with = [&](std::function<void(EngineConfig&)> change) {
        EngineConfig c = valid;
        change(c);
        return c.text();
    };
    // The rows give the environment or the runtime, each without the other. The DNS target is
    // always filled in, so it cannot be the reason for the refusal.
    auto prodConfig = [&](std::map<std::string, std::string> extra) {
        EngineConfig c = configFor(prodToken, "unused");
        for (auto& [k, v] : extra) c.fields[k] = v;
        c.fields["dns_target"] = "10.0.0.53:53";
        return c.text();
    };
    const std::string key = issuerKeyText(issuer);
    // The key rows work on 43 characters of unpadded base64. One more "=" is padding, 42
    // characters carry 252 bits and so only 31 whole bytes, and "-" belongs to the URL alphabet
    // and not to the standard one.
    const std::vector<std::pair<const char*, std::string>> rows = {
        {"not JSON", "{\"grant\":"},
        {"two objects", valid.text() + valid.text()},
        {"an array", "[" + valid.text() + "]"},
        {"unknown key", with([](EngineConfig& c) { c.fields["extra"] = "x"; })},
        {"number value", R"({"grant":1})"},
        {"fixtures not an object", R"({"local_fixture_targets":"x"})"},
        {"fixture value a number", R"({"local_fixture_targets":{"198.18.0.100:443":1}})"},
        {"padded key", with([&](EngineConfig& c) { c.fields["issuer_public_key"] = key + "="; })},
        {"31-byte key", with([&](EngineConfig& c) { c.fields["issuer_public_key"] = key.substr(0, 42); })},
        {"URL alphabet key", with([&](EngineConfig& c) { c.fields["issuer_public_key"] = "-" + key.substr(1); })},
        {"expired grant", with([&](EngineConfig& c) { c.fields["grant"] = tokenFor(issuer, expired); })},
        {"other issuer", with([&](EngineConfig& c) { c.fields["grant"] = tokenFor(stranger, proof); })},
        {"signed grant with an unknown key", with([&](EngineConfig& c) {
             // The extra member goes in before the closing brace and the result is signed anew, so
             // the signature holds and only the unknown key is wrong.
             std::string payload = proof.MarshalJSON();
             payload.insert(payload.size() - 1, R"(,"extra":1)");
             c.fields["grant"] = issuer.token(payload);
         })},
        {"environment differs", with([](EngineConfig& c) { c.fields["expected_environment"] = "dev"; })},
        {"runtime not apple", with([](EngineConfig& c) { c.fields["expected_runtime"] = "android"; })},
        {"prod without runtime", prodConfig({{"expected_environment", "prod"}})},
        {"prod without environment", prodConfig({{"expected_runtime", "apple"}})},
    };
    for (const auto& [name, text] : rows) EXPECT_EQ(start(text), 0u) << name;
}

// These configs pass the first checks and reach the node, and are refused only then. Handle 0 is
// not enough here: the connection that was opened has to be closed too.
TEST_F(CInterface, RefusalsAfterTheConnectionCloseIt) {
    TokenNode node(proofToken, endpoint);
    ASSERT_NE(node.node->port(), 0);
    const EngineConfig valid = configFor(proofToken, node.ca);
    auto with = [&](std::function<void(EngineConfig&)> change) {
        EngineConfig c = valid;
        change(c);
        return c.text();
    };
    // A loopback target for the fixture rows, so that the address itself is in order where another
    // part is being tested.
    const std::string loop = "127.0.0.1:" + std::to_string(freeUDPPort());
    const std::vector<std::pair<const char*, std::string>> rows = {
        {"fixtures empty", with([](EngineConfig& c) { c.fixtures = std::map<std::string, std::string>{}; })},
        {"fixture key missing",
         with([&](EngineConfig& c) { c.fixtures = std::map<std::string, std::string>{{"198.18.0.100:443", loop}, {"198.18.0.100:80", loop}}; })},
        {"fixture not loopback",
         with([&](EngineConfig& c) {
             c.fixtures = std::map<std::string, std::string>{{"198.18.0.100:443", "192.0.2.1:443"}, {"198.18.0.100:42420", loop}};
         })},
        {"proof grant with a DNS target", with([](EngineConfig& c) { c.fields["dns_target"] = "10.0.0.53:53"; })},
    };
    for (const auto& [name, text] : rows) {
        EXPECT_EQ(start(text), 0u) << name;
        // The node's own report proves that it was reached and that the failed start left no
        // connection behind.
        EXPECT_TRUE(node.node->waitFor("peer-closed").has_value()) << name;
    }
    // A CA text without a certificate is refused before connecting, so there is no closing to wait
    // for.
    EXPECT_EQ(start(with([](EngineConfig& c) { c.fields["server_ca"] = "no certificate"; })), 0u);

    // A session grant: not in "local" with the session bridge, and only with
    // a usable DNS target and without fixtures.
    const contract::Grant session = testing::sessionGrant(now, endpoint, "local");
    const std::string sessionToken = tokenFor(issuer, session);
    // The session node listens on the same endpoint, so the first node has to free the port.
    node.node.reset();
    TokenNode sessionNode(sessionToken, endpoint);
    ASSERT_NE(sessionNode.node->port(), 0);
    EngineConfig base = configFor(sessionToken, sessionNode.ca);
    base.fields["dns_target"] = "10.0.0.53:53";
    // The base config already has a good DNS target, and the last check of this test starts with
    // it unchanged. Each row therefore fails by its own change.
    auto session_with = [&](std::function<void(EngineConfig&)> change) {
        EngineConfig c = base;
        change(c);
        return c.text();
    };
    const std::vector<std::pair<const char*, std::string>> sessionRows = {
        {"session bridge in local", session_with([](EngineConfig& c) { c.fields["expected_runtime"] = "apple"; })},
        {"loopback DNS target", session_with([](EngineConfig& c) { c.fields["dns_target"] = "127.0.0.1:53"; })},
        {"DNS port 5353", session_with([](EngineConfig& c) { c.fields["dns_target"] = "10.0.0.53:5353"; })},
        {"no DNS target", session_with([](EngineConfig& c) { c.fields.erase("dns_target"); })},
        {"fixtures with a session grant",
         session_with([&](EngineConfig& c) {
             c.fixtures = std::map<std::string, std::string>{{"198.18.0.100:443", loop}, {"198.18.0.100:42420", loop}};
         })},
    };
    for (const auto& [name, text] : sessionRows) {
        EXPECT_EQ(start(text), 0u) << name;
        EXPECT_TRUE(sessionNode.node->waitFor("peer-closed").has_value()) << name;
    }
    // The same grant with the plain bridge and a good target starts.
    Running first{start(base.text())};
    EXPECT_NE(first.handle, 0u);
    EXPECT_EQ(OVRevision(first.handle), 1u);
    EXPECT_EQ(OVCounter(first.handle, 23), 16u);  // the plain bridge's slots
    EXPECT_EQ(OVCounter(first.handle, 28), 0u);
    EXPECT_EQ(OVCounter(first.handle, -1), 0u);
    // A packet that is neither IPv4 nor IPv6 is refused by the bridge.
    const std::vector<std::uint8_t> versionless(20, 0x00);
    // The first half-byte holds the IP version and is 0 here. Length and handle are in order, so
    // this -1 comes from the bridge and not from an unknown handle.
    EXPECT_EQ(OVWrite(first.handle, versionless.data(), 20), -1);
    // In a burst it is not counted as taken; a UDP datagram beside it is.
    const std::vector<std::uint8_t> datagram =
        testing::hostPacket(false, 17, "10.77.0.2", "198.51.100.1", 4000, 9, 0, 0, 0, "x");
    const std::uint8_t* burst[3] = {versionless.data(), datagram.data(), versionless.data()};
    const int32_t burstLengths[3] = {20, static_cast<int32_t>(datagram.size()), 20};
    // The datagram stands between two refused packets: the first does not stop the burst, and the
    // result counts only what was taken, 1 of 3.
    EXPECT_EQ(OVWritePackets(first.handle, burst, burstLengths, 3), 1);
    std::vector<std::uint8_t> buffer(1280);
    // -2 means that the instance is running but has no packet to hand over at the moment.
    EXPECT_EQ(OVRead(first.handle, buffer.data(), 1280), -2);
    // Only one instance at a time; the first stays.
    EXPECT_EQ(start(base.text()), 0u);
    EXPECT_EQ(OVRevision(first.handle), 1u);
    OVStop(first.handle);
    // Stopping a handle twice has to be harmless, since hosts may do it and Running does it once
    // more at the end of the test.
    OVStop(first.handle);
    EXPECT_EQ(OVRevision(first.handle), 0u);
    // Handles count successful starts only.
    Running second{start(base.text())};
    // The refused start in between used up no number, so the new handle is the old one plus 1.
    EXPECT_EQ(second.handle, first.handle + 1);
}

TEST_F(CInterface, ANodeThatRefusesTheGrantFailsTheStart) {
    TokenNode node(proofToken, endpoint, {"--refuse-auth"});
    ASSERT_NE(node.node->port(), 0);
    EXPECT_EQ(start(configFor(proofToken, node.ca).text()), 0u);
    // Shows that the refusal came from the node and not from a check of the config before
    // connecting.
    EXPECT_TRUE(node.node->waitFor("auth refused").has_value());
}

TEST_F(CInterface, SuppliedGrantsRenewTheTunnelAndOlderOnesNeverReplaceIt) {
    // Two nodes behind one endpoint: the first accepts revision 1, the
    // second revision 2.
    contract::Grant second = proof;
    // Revision and expiry both go up, as Managed's renewal takes a successor only when both are
    // strictly greater. One second more is enough.
    second.Revision = 2;
    second.ExpiresAt = proof.ExpiresAt + 1;
    second.IssuedAt = proof.IssuedAt + 1;
    const std::string secondToken = tokenFor(issuer, second);
    const std::uint16_t portA = freeUDPPort(), portB = freeUDPPort();
    TokenNode nodeA(proofToken, "127.0.0.1:" + std::to_string(portA));
    TokenNode nodeB(secondToken, "127.0.0.1:" + std::to_string(portB), {}, {});
    ASSERT_NE(nodeA.node->port(), 0);
    ASSERT_NE(nodeB.node->port(), 0);
    // Both nodes serve the same certificate authority's kind of certificate;
    // trust both.
    testing::NodeSwitch front("127.0.0.1", port,
                              {testing::NodeSwitch::address("127.0.0.1", portA),
                               testing::NodeSwitch::address("127.0.0.1", portB)});
    // The two CA texts are joined because the renewed connection uses the same config but meets
    // the other node's certificate.
    EngineConfig config = configFor(proofToken, nodeA.ca + nodeB.ca);
    Running run{start(config.text())};
    ASSERT_NE(run.handle, 0u);
    EXPECT_EQ(OVRevision(run.handle), 1u);
    EXPECT_TRUE(nodeA.node->waitFor("auth accepted").has_value());

    // An expired token is refused and changes nothing.
    contract::Grant expired = proof;
    // Revision 9 would be newer than the one in use, so only the expiry can be the reason for the
    // refusal.
    expired.Revision = 9;
    expired.IssuedAt = now - 700;
    expired.ExpiresAt = now - 100;
    const std::string expiredToken = tokenFor(issuer, expired);
    EXPECT_EQ(OVSupplyGrant(run.handle, expiredToken.data(), static_cast<int32_t>(expiredToken.size())), -3);
    EXPECT_EQ(OVSupplyGrant(run.handle, "garbage", 7), -3);

    // 1 means that the token was taken, not that the tunnel has changed. The renewal thread
    // connects on its own time, hence the polling for revision 2.
    EXPECT_EQ(OVSupplyGrant(run.handle, secondToken.data(), static_cast<int32_t>(secondToken.size())), 1);
    EXPECT_TRUE(eventually([&] { return OVRevision(run.handle) == 2u; }));
    EXPECT_TRUE(nodeB.node->waitFor("auth accepted").has_value());
    // The old connection is closed with the swap.
    EXPECT_TRUE(nodeA.node->waitFor("peer-closed").has_value());
    // One client per connection: the first start and the renewal.
    EXPECT_EQ(front.clients(), 2u);

    // A late reply with the first grant is taken but never rolls back.
    // Each supply wakes one renewal attempt, which asks for the token once;
    // the second attempt begins only once the first has ended.
    const std::uint64_t reads = cinterface::grantReadsForTesting(run.handle);
    // Seeing the second read proves that the first attempt ran to its end, so a rollback by it
    // would show in the checks below. Revision 1 is not above 2, so the attempt ends before
    // connecting and the switch still counts two clients.
    for (std::uint64_t attempt = 1; attempt <= 2; ++attempt) {
        EXPECT_EQ(OVSupplyGrant(run.handle, proofToken.data(), static_cast<int32_t>(proofToken.size())), 1);
        ASSERT_TRUE(eventually([&] { return cinterface::grantReadsForTesting(run.handle) >= reads + attempt; }));
    }
    EXPECT_EQ(OVRevision(run.handle), 2u);
    EXPECT_EQ(front.clients(), 2u);
    OVStop(run.handle);
    EXPECT_EQ(OVRevision(run.handle), 0u);
    // The token is still good, but the handle is gone: -1 and not -3.
    EXPECT_EQ(OVSupplyGrant(run.handle, secondToken.data(), static_cast<int32_t>(secondToken.size())), -1);
}

// The first connection sets the flow limit for the life of the instance. The second node is
// started without the bounded profile, so its connection has to be given up although the grant
// itself is a proper successor.
TEST_F(CInterface, ARenewalWhoseNodeDropsTheBoundedProfileIsRefused) {
    contract::Grant second = proof;
    second.Revision = 2;
    second.ExpiresAt = proof.ExpiresAt + 1;
    second.IssuedAt = proof.IssuedAt + 1;
    const std::string secondToken = tokenFor(issuer, second);
    const std::uint16_t portA = freeUDPPort(), portB = freeUDPPort();
    TokenNode nodeA(proofToken, "127.0.0.1:" + std::to_string(portA), {"--flow-profile", "bounded-v1"});
    TokenNode nodeB(secondToken, "127.0.0.1:" + std::to_string(portB));
    ASSERT_NE(nodeA.node->port(), 0);
    ASSERT_NE(nodeB.node->port(), 0);
    testing::NodeSwitch front("127.0.0.1", port,
                              {testing::NodeSwitch::address("127.0.0.1", portA),
                               testing::NodeSwitch::address("127.0.0.1", portB)});
    Running run{start(configFor(proofToken, nodeA.ca + nodeB.ca).text())};
    ASSERT_NE(run.handle, 0u);
    EXPECT_EQ(OVSupplyGrant(run.handle, secondToken.data(), static_cast<int32_t>(secondToken.size())), 1);
    // The node accepts the grant, but offers 30 flows where the first offered 128.
    EXPECT_TRUE(nodeB.node->waitFor("auth accepted").has_value());
    // The fresh connection is closed after its handshake, because the profile is known only from
    // the node's answer.
    EXPECT_TRUE(nodeB.node->waitFor("peer-closed").has_value());
    EXPECT_EQ(OVRevision(run.handle), 1u);
    // Waits 300 ms for something that must not happen: the first connection stays open and in use
    // after the refused renewal.
    EXPECT_FALSE(nodeA.node->waitFor("peer-closed", 300ms).has_value());
}

// No successor is supplied, so the instance has to end by itself, without OVStop.
TEST_F(CInterface, AGrantThatRunsOutEndsTheInstance) {
    contract::Grant brief = proof;
    brief.ExpiresAt = now + 8;  // room for a slow node start and handshake
    const std::string token = tokenFor(issuer, brief);
    TokenNode node(token, endpoint);
    ASSERT_NE(node.node->port(), 0);
    Running run{start(configFor(token, node.ca).text())};
    ASSERT_NE(run.handle, 0u);
    EXPECT_EQ(OVRevision(run.handle), 1u);
    std::vector<std::uint8_t> buffer(1280);
    // -2 shows that the instance is alive before the expiry, so the -1 further down is a real
    // change.
    EXPECT_EQ(OVRead(run.handle, buffer.data(), 1280), -2);
    // 15 s leave room beyond the 8 s the grant lasts. From then on the handle answers like one
    // that was stopped: revision and counter are 0, and reads and writes give -1.
    EXPECT_TRUE(eventually([&] { return OVRevision(run.handle) == 0u; }, 15000ms));
    EXPECT_EQ(OVRead(run.handle, buffer.data(), 1280), -1);
    EXPECT_EQ(OVCounter(run.handle, 23), 0u);
    // A length and first byte that pass the argument check, so -1 can only be about the ended
    // instance.
    std::vector<std::uint8_t> packet(20, 0x45);
    EXPECT_EQ(OVWrite(run.handle, packet.data(), 20), -1);
    EXPECT_TRUE(node.node->waitFor("peer-closed").has_value());
}

// Records what the host callback was given and holds the answer it gives back. The mutex is there
// because the engine may call from a thread of its own.
struct protectLog {
    std::mutex mu;
    std::vector<std::pair<int32_t, uintptr_t>> calls;
    int32_t answer = 1;
};

int32_t recordProtect(int32_t fd, uintptr_t ctx) {
    // The context is the log's address passed as a number, so the log must outlive the instance
    // that uses it.
    auto* log = reinterpret_cast<protectLog*>(ctx);
    std::lock_guard lock(log->mu);
    log->calls.emplace_back(fd, ctx);
    return log->answer;
}

TEST_F(CInterface, AProtectedStartOffersItsSocketsToTheHost) {
    TokenNode node(proofToken, endpoint);
    ASSERT_NE(node.node->port(), 0);
    const std::string config = configFor(proofToken, node.ca).text();
    protectLog log;
    const auto ctx = reinterpret_cast<uintptr_t>(&log);
    {
        Running run{OVStartProtected(config.data(), static_cast<int32_t>(config.size()), recordProtect, ctx)};
        ASSERT_NE(run.handle, 0u);
        // Declared after `run`, so the lock is released before the instance is stopped at the end
        // of the block.
        std::lock_guard lock(log.mu);
        // One connection asks for one socket, so the callback runs exactly once.
        ASSERT_EQ(log.calls.size(), 1u);
        EXPECT_GE(log.calls[0].first, 0);
        EXPECT_EQ(log.calls[0].second, ctx);
    }
    // The first instance has been stopped by now. An answer of 0 is the host's refusal, and the
    // next start must fail on it.
    log.answer = 0;
    EXPECT_EQ(OVStartProtected(config.data(), static_cast<int32_t>(config.size()), recordProtect, ctx), 0u);
    std::lock_guard lock(log.mu);
    // The second start did ask the host, and it gave up after one refusal instead of trying
    // another socket.
    EXPECT_EQ(log.calls.size(), 2u);
}

}  // namespace
}  // namespace orvinta::rushline::cinterfacetest
