/*
 * Builds start, lease and renew messages and checks their JSON form, then hands the start and
 * lease bytes to the linked engine to see that it takes them. Keys come from the engine's own
 * generator. An accepted start answers with a handle, which the later lease update, stop and
 * packet calls need. Because parseEngineReply throws on a failure reply, an engine call wrapped in
 * it also asserts success.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "OrvintaCoding/Date.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaMacTunnel/EngineInterface.hpp"
#include "OrvintaMacTunnel/EngineMessages.hpp"
#include "OrvintaMacTunnel/EngineReply.hpp"
#include "OrvintaMacTunnel/TunnelRuntime.hpp"

namespace orvinta::tunnel {
namespace {

struct KeyPair {
    std::string privateKey;
    std::string publicKey;
};

KeyPair freshKeys() {
    // A failed key generation throws from the reader, and at() throws on an absent key, so a
    // failure ends the test here instead of passing on half a pair.
    const EngineReply reply = parseEngineReply(ov_keygen());
    return {reply.at("private_key").get<std::string>(), reply.at("public_key").get<std::string>()};
}

// A connection to a local port where nothing answers: the engine starts
// without a node, as a tunnel whose handshake never completes.
Connection localConnection(const std::string& serverPublicKey) {
    Connection connection;
    connection.protocol = "wireguard";
    connection.endpoint_host = "127.0.0.1";
    connection.endpoint_port = 9;
    connection.server_public_key = serverPublicKey;
    connection.tunnel_addresses = {"10.7.0.2/32"};
    connection.allowed_ips = {"0.0.0.0/0"};
    connection.dns_servers = {"10.7.0.1"};
    connection.mtu = 1420;
    return connection;
}

VPNSession sessionAt(double now, const Connection& connection) {
    VPNSession session;
    // The last group keeps the twelve digits of a UUID: the remainder is below 800000000000, so
    // for times from 1970 on the sum stays between 100000000000 and 899999999999. With
    // 1797000000.5 it is 101797000000.
    session.id = "6f1c2a9e-3b4d-4e5f-8a7b-" + std::to_string(100000000000 + static_cast<long long>(now) % 800000000000);
    session.protocol = "wireguard";
    session.revision = "12";
    // The fraction gives the encoder something to drop: 1797000000.5 + 120.75 lies 121.25 seconds
    // after 14:40:00 and is written as 14:42:01.
    session.lease_expires_at = Date::fromEpochSeconds(now + 120.75);
    session.entitlement_expires_at = Date::fromEpochSeconds(now + 3600);
    session.connection = connection;
    return session;
}

TEST(EngineMessages, EngineStartAndLeaseUpdateWriteTheirKeysAsTheEngineReadsThem) {
    const double now = 1'797'000'000.5;
    const KeyPair keys = freshKeys();
    const Connection connection = localConnection(freshKeys().publicKey);
    const VPNSession session = sessionAt(now, connection);
    const ServerSample sample{Date::fromEpochSeconds(now), 37};

    const EngineMessage start = encodeEngineMessage(EngineStart::make(session, connection, keys.privateKey, sample));
    const nlohmann::json document = nlohmann::json::parse(start.text());
    EXPECT_EQ(document.at("mode"), "packet_bridge");
    EXPECT_EQ(document.at("protocol"), "wireguard");
    EXPECT_EQ(document.at("revision"), "12");
    EXPECT_EQ(document.at("round_trip_ms"), 37);
    // Whole seconds with "Z", never a fraction.
    EXPECT_EQ(document.at("server_time"), "2026-12-11T14:40:00Z");
    EXPECT_EQ(document.at("lease_expires_at"), "2026-12-11T14:42:01Z");
    // The count also catches a key that is added or dropped without being looked up by name here.
    EXPECT_EQ(document.size(), 10u);
    // Order is checked in the raw text, since nlohmann::json sorts object keys and the parsed
    // document no longer shows how they were written.
    EXPECT_LT(start.text().find("\"connection\""), start.text().find("\"entitlement_expires_at\""));

    const EngineMessage lease = encodeEngineMessage(LeaseUpdate::make(session, sample));
    const nlohmann::json update = nlohmann::json::parse(lease.text());
    EXPECT_EQ(update.size(), 6u);
    EXPECT_EQ(update.at("revision"), "12");
    EXPECT_EQ(update.at("session_id"), session.id);
    EXPECT_LE(lease.size(), kLeaseUpdateLimit);

    const EngineFunctions& engine = EngineFunctions::linked();
    const std::uint64_t handle = parseEngineHandle(parseEngineReply(engine.start(start.data(), start.size(), nullptr, nullptr)));
    // One entry means that nothing but "ok" came back.
    EXPECT_EQ(parseEngineReply(engine.updateLease(handle, lease.data(), lease.size())).size(), 1u);
    EXPECT_EQ(parseEngineReply(engine.stop(handle)).size(), 1u);

    const std::string renew = JSON::encoder().encode(TunnelRuntime::Renew{"12"});
    EXPECT_EQ(renew, R"({"expected_revision":"12"})");
    EXPECT_EQ(JSON::encoder().encode(TunnelRuntime::Empty{}), "{}");
}

// The engine reads start messages strictly (no unknown key, every required
// one present): a start it takes proves the message's form.
TEST(EngineMessages, TheLinkedEngineStartsFromTheMessagesAndStopsTwice) {
    const EngineFunctions& engine = EngineFunctions::linked();
    const KeyPair client = freshKeys();
    const KeyPair server = freshKeys();
    const Connection connection = localConnection(server.publicKey);

    for (const bool withPreshared : {false, true}) {
        TunnelRuntime::Start personal;
        personal.private_key = client.privateKey;
        // A WireGuard preshared key has the same form as a private key, 32 bytes in base64, so the
        // key generator can supply one.
        if (withPreshared) personal.preshared_key = freshKeys().privateKey;
        personal.persistent_keepalive = 25;
        personal.connection = connection;
        const EngineMessage message = encodeEngineMessage(personal);
        // An unset preshared key has to be left out of the text altogether, not written as null or
        // empty.
        EXPECT_EQ(message.text().find("preshared_key") != std::string::npos, withPreshared);

        const std::uint64_t handle = parseEngineHandle(parseEngineReply(engine.startPersonal(message.data(), message.size())));
        EXPECT_NE(handle, 0u);
        EXPECT_EQ(parseEngineReply(engine.stop(handle)).size(), 1u);
        // A second stop of an issued handle succeeds like the first, unlike a stop of a number the
        // engine never gave out.
        EXPECT_EQ(parseEngineReply(engine.stop(handle)).size(), 1u);
        std::uint8_t packet[28] = {0x45};
        EXPECT_EQ(engine.pushPacket(handle, packet, sizeof packet), -2) << "a stopped tunnel admits no traffic";
    }
}

TEST(EngineMessages, TheLinkedEngineRefusesAPersonalStartWithAFieldItDoesNotKnow) {
    const KeyPair client = freshKeys();
    TunnelRuntime::Start personal;
    personal.private_key = client.privateKey;
    personal.connection = localConnection(freshKeys().publicKey);
    // Going through a JSON document lets the test add keys beside those the encoder writes.
    nlohmann::json document = nlohmann::json::parse(JSON::encoder().encode(personal));
    document["tun_name"] = "x";
    document["unknown"] = 1;
    const std::string text = document.dump();
    try {
        (void)parseEngineReply(ov_start_personal(text.data(), text.size()));
        ADD_FAILURE() << "took an unknown key";
    } catch (const APIProblem& problem) {
        EXPECT_EQ(problem.code, "invalid_config");
    }
}

}  // namespace
}  // namespace orvinta::tunnel
