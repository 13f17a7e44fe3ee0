// Keys made by OpenVPN's own key generator, read by the profile layer and used
// by the serializers in both directions.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "CCorvaneOpenVPNProtocol/ControlChannelSerializer.hpp"
#include "CorvaneOpenVPNCore/StaticKey.hpp"
#include "CorvaneOpenVPNCore/TLSWrap.hpp"
#include "TempFolder.hpp"
#include "support/ProtocolTestSupport.hpp"

using namespace corvane;
using namespace corvane::testing;

namespace {

// Runs openvpn with the arguments followed by the quoted file path, then returns the text it wrote
// there. The path must not contain a single quote, which would end the quoting in the shell
// command. Nothing is returned both when the program is absent and when it exits with an error, so
// the caller decides whether that means a skip or a failure.
std::optional<std::string> generated(const std::string& arguments, const std::filesystem::path& file) {
    if (std::system("command -v openvpn >/dev/null 2>&1") != 0) return std::nullopt;
    const std::string command = "openvpn " + arguments + " '" + file.string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return std::nullopt;
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

const Data clientSid = hex("0102030405060708");
const Data serverSid = hex("a1a2a3a4a5a6a7a8");

TEST(GeneratedKeyTest, TLSAuthInBothKeyDirectionsAndBidirectional) {
    orvinta::testing::TempFolder folder;
    const auto text = generated("--genkey secret", folder / "ta.key");
    if (!text) GTEST_SKIP() << "openvpn's key generator is not installed";
    using Direction = OpenVPN::StaticKey::Direction;
    struct Case {
        std::optional<Direction> client;
        std::optional<Direction> server;
    };
    // Both sides read the same key text, and the direction decides which part signs and which
    // verifies, so opposite directions match up. With no direction on either side, both get the
    // same pair of keys; the exchange then works only because the send and receive keys are equal.
    for (const Case& c : {Case{Direction::client, Direction::server}, Case{Direction::server, Direction::client},
                          Case{std::nullopt, std::nullopt}}) {
        const auto clientKey = OpenVPN::StaticKey::fromFile(*text, c.client);
        const auto serverKey = OpenVPN::StaticKey::fromFile(*text, c.server);
        ASSERT_TRUE(clientKey && serverKey);
        OpenVPN::AuthSerializer client("SHA256", *clientKey->hmacSendKey(), *clientKey->hmacReceiveKey());
        OpenVPN::AuthSerializer server("SHA256", *serverKey->hmacSendKey(), *serverKey->hmacReceiveKey());
        const Data toServer = client.serialize(ControlPacket(PacketCode::hardResetClientV2, 0, clientSid, 0, std::nullopt));
        EXPECT_EQ(server.deserialize(toServer, 0, std::nullopt)->sessionId(), clientSid);
        const Data toClient = server.serialize(ControlPacket(PacketCode::controlV1, 0, serverSid, 1, hex("16030100")));
        EXPECT_EQ(*client.deserialize(toClient, 0, std::nullopt)->payload(), hex("16030100"));
    }
    // Both sides in the same direction do not understand each other.
    const auto a = OpenVPN::StaticKey::fromFile(*text, Direction::client);
    // Both serializers sign with the same part and verify with the other one, so the HMAC check
    // fails with a platform error before any packet is returned.
    OpenVPN::AuthSerializer one("SHA256", *a->hmacSendKey(), *a->hmacReceiveKey());
    OpenVPN::AuthSerializer two("SHA256", *a->hmacSendKey(), *a->hmacReceiveKey());
    EXPECT_THROW(two.deserialize(one.serialize(ControlPacket(PacketCode::controlV1, 0, clientSid, 1, std::nullopt)), 0,
                                 std::nullopt),
                 orvinta::platform::PlatformError);
}

TEST(GeneratedKeyTest, TLSCryptAndTLSCryptV2ClientKeys) {
    orvinta::testing::TempFolder folder;
    const auto text = generated("--genkey tls-crypt", folder / "tc.key");
    if (!text) GTEST_SKIP() << "openvpn's key generator is not installed";
    // One file supplies both ends: the direction swaps the cipher keys as well as the HMAC keys,
    // so the client's encrypt key is the server's decrypt key.
    const auto clientKey = OpenVPN::StaticKey::fromFile(*text, OpenVPN::StaticKey::Direction::client);
    const auto serverKey = OpenVPN::StaticKey::fromFile(*text, OpenVPN::StaticKey::Direction::server);
    ASSERT_TRUE(clientKey && serverKey);
    OpenVPN::CryptSerializer client(*clientKey->cipherEncryptKey(), *clientKey->cipherDecryptKey(),
                                    *clientKey->hmacSendKey(), *clientKey->hmacReceiveKey(), std::nullopt);
    OpenVPN::CryptSerializer server(*serverKey->cipherEncryptKey(), *serverKey->cipherDecryptKey(),
                                    *serverKey->hmacSendKey(), *serverKey->hmacReceiveKey(), std::nullopt);
    const Data toServer = client.serialize(ControlPacket(PacketCode::hardResetClientV2, 0, clientSid, 0, hex("aa")));
    EXPECT_EQ(*server.deserialize(toServer, 0, std::nullopt)->payload(), hex("aa"));
    const Data toClient = server.serialize(ControlPacket(PacketCode::hardResetServerV2, 0, serverSid, 0, std::nullopt));
    EXPECT_EQ(client.deserialize(toClient, 0, std::nullopt)->sessionId(), serverSid);

    const auto serverV2 = generated("--genkey tls-crypt-v2-server", folder / "v2server.key");
    // The generator has already worked once in this test, so from here on a missing result is a
    // failure and not a reason to skip.
    ASSERT_TRUE(serverV2);
    // The client key is made from the server key file, so that file must be written first and
    // still be in the folder.
    const auto clientV2 =
        generated("--tls-crypt-v2 '" + (folder / "v2server.key").string() + "' --genkey tls-crypt-v2-client",
                  folder / "v2client.key");
    ASSERT_TRUE(clientV2);
    const auto wrap = OpenVPN::TLSWrap::fromCryptV2PEM(*clientV2);
    ASSERT_TRUE(wrap);
    const auto& key = wrap->key();
    OpenVPN::CryptSerializer v2(*key.cipherEncryptKey(), *key.cipherDecryptKey(), *key.hmacSendKey(),
                                *key.hmacReceiveKey(), wrap->wrappedClientKey());
    const Data first = v2.serialize(ControlPacket(PacketCode::hardResetClientV3, 0, clientSid, 0, std::nullopt));
    const Data& wkc = *wrap->wrappedClientKey();
    // Guards the next line, which steps back from the end by the size of the wrapped key and would
    // leave the buffer if the packet were shorter.
    ASSERT_GT(first.size(), wkc.size());
    EXPECT_EQ(Data(first.end() - static_cast<std::ptrdiff_t>(wkc.size()), first.end()), wkc);
    // The key's last two bytes give its own length.
    EXPECT_EQ((std::size_t{first[first.size() - 2]} << 8) | first.back(), wkc.size());
    // Offset 9 is past the opcode and the 8-byte session id. The replay id there is the first one
    // used when a wrapped key is present.
    EXPECT_EQ(toHex(ByteView(first.data() + 9, 4)), "0f000000");
}

}  // namespace
