/*
 * Checks that UDP messages are laid out as expected, that parsing gives back the same fields, and
 * that bad datagrams are refused. A message is a fixed 8-byte header, a varint address length, the
 * address, and a payload that runs to the end of the datagram. Malformed input falls into two
 * groups: data that ends too early gives EndOfStream, while an unacceptable length gives a
 * ProtocolError. Parsed payloads are views into the datagram, so their lifetime is tested too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rushline/proxycore/Errors.hpp"
#include "rushline/proxycore/UDPMessage.hpp"
#include "rushline/quic/Errors.hpp"
#include "support/ByteStreams.hpp"

using namespace orvinta::rushline::proxycore;
using namespace orvinta::rushline::proxycore::testing;

TEST(ProxyUDPMessage, SerializesFieldsInOrderBigEndian) {
    const std::vector<std::uint8_t> payload{0xde, 0xad};
    UDPMessage message;
    message.SessionID = 0x01020304;
    message.PacketID = 0xa0b0;
    message.FragID = 2;
    message.FragCount = 3;
    message.Addr = "1.1.1.1:53";
    message.Data = payload;
    // Session 4 bytes, packet 2, fragment index and count 1 each, then 0x0a for the 10 address
    // characters. With the address and 2 payload bytes the message takes 21 bytes.
    std::vector<std::uint8_t> expected{0x01, 0x02, 0x03, 0x04, 0xa0, 0xb0, 0x02, 0x03, 0x0a};
    append(expected, "1.1.1.1:53");
    append(expected, {0xde, 0xad});
    ASSERT_EQ(message.Size(), expected.size());

    std::vector<std::uint8_t> buffer(message.Size());
    EXPECT_EQ(message.Serialize(buffer), static_cast<std::ptrdiff_t>(expected.size()));
    EXPECT_EQ(buffer, expected);

    // One byte too few. The 0xee filling shows that the size is checked before the first byte is
    // written.
    std::vector<std::uint8_t> small(message.Size() - 1, 0xee);
    EXPECT_EQ(message.Serialize(small), -1);
    EXPECT_EQ(small, std::vector<std::uint8_t>(message.Size() - 1, 0xee)) << "wrote into a short buffer";

    const UDPMessage parsed = ParseUDPMessage(buffer);
    EXPECT_EQ(parsed.SessionID, message.SessionID);
    EXPECT_EQ(parsed.PacketID, message.PacketID);
    EXPECT_EQ(parsed.FragID, message.FragID);
    EXPECT_EQ(parsed.FragCount, message.FragCount);
    EXPECT_EQ(parsed.Addr, message.Addr);
    EXPECT_EQ(std::vector<std::uint8_t>(parsed.Data.begin(), parsed.Data.end()), payload);
}

TEST(ProxyUDPMessage, AddressLengthTakesTwoBytesFrom64) {
    const std::vector<std::uint8_t> payload{1};
    for (const std::size_t length : {std::size_t{63}, std::size_t{64}}) {
        UDPMessage message;
        message.Addr = std::string(length, 'h');
        message.Data = payload;
        std::vector<std::uint8_t> buffer(message.Size());
        // 8 header bytes, the length varint, the address and 1 payload byte: 8 + 1 + 63 + 1 = 73
        // for 63 characters, but 8 + 2 + 64 + 1 = 75 for 64.
        ASSERT_EQ(message.Serialize(buffer), static_cast<std::ptrdiff_t>(8 + (length == 63 ? 1 : 2) + length + 1));
        if (length == 63) {
            EXPECT_EQ(buffer[8], 63);
        } else {
            EXPECT_EQ(buffer[8], 0x40);
            EXPECT_EQ(buffer[9], 0x40);
        }
        EXPECT_EQ(ParseUDPMessage(buffer).Addr.size(), length);
    }
}

namespace {

// Builds a datagram for session 7 with a fragment count of 1. The length varint is passed as raw
// bytes so that it can disagree with the real address length or use a longer form than needed.
std::vector<std::uint8_t> datagram(std::initializer_list<std::uint8_t> lengthVarint, std::size_t addressLength,
                                   std::size_t payloadLength) {
    std::vector<std::uint8_t> bytes{0, 0, 0, 7, 0, 0, 0, 1};
    append(bytes, lengthVarint);
    bytes.insert(bytes.end(), addressLength, 'a');
    bytes.insert(bytes.end(), payloadLength, 'x');
    return bytes;
}

enum class Outcome { Parsed, EndOfData, BadAddress, BadMessage };

struct ParseCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    Outcome outcome;
};

}  // namespace

TEST(ProxyUDPMessage, ParseRefusesShortAndMalformedDatagrams) {
    // The bytes 0x48 0x00 encode 2048, the longest address accepted, and 0x48 0x01 encodes 2049.
    // An address that uses up the rest is refused as well, since at least one payload byte must
    // follow it.
    const ParseCase cases[] = {
        {"empty", {}, Outcome::EndOfData},
        {"seven bytes", {0, 0, 0, 1, 0, 0, 0}, Outcome::EndOfData},
        {"no address length", {0, 0, 0, 1, 0, 0, 0, 1}, Outcome::EndOfData},
        {"truncated address length", {0, 0, 0, 1, 0, 0, 0, 1, 0x40}, Outcome::EndOfData},
        {"zero address length", datagram({0x00}, 0, 5), Outcome::BadAddress},
        {"address 2048", datagram({0x48, 0x00}, 2048, 1), Outcome::Parsed},
        {"address 2049", datagram({0x48, 0x01}, 2049, 1), Outcome::BadAddress},
        {"address takes the rest", datagram({0x05}, 5, 0), Outcome::BadMessage},
        {"address longer than the rest", datagram({0x05}, 3, 0), Outcome::BadMessage},
        {"one payload byte", datagram({0x05}, 5, 1), Outcome::Parsed},
        {"long address-length form", datagram({0x80, 0x00, 0x00, 0x05}, 5, 2), Outcome::Parsed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        switch (c.outcome) {
            case Outcome::Parsed: {
                const UDPMessage message = ParseUDPMessage(c.bytes);
                EXPECT_EQ(message.SessionID, 7u);
                EXPECT_EQ(message.FragCount, 1u);
                // Equal end pointers prove that Data points into the input and reaches its last
                // byte; a copy would lie elsewhere.
                EXPECT_EQ(message.Data.data() + message.Data.size(), c.bytes.data() + c.bytes.size());
                break;
            }
            case Outcome::EndOfData:
                EXPECT_THROW(ParseUDPMessage(c.bytes), orvinta::rushline::quic::EndOfStream);
                break;
            case Outcome::BadAddress:
            case Outcome::BadMessage:
                try {
                    ParseUDPMessage(c.bytes);
                    ADD_FAILURE() << "accepted";
                } catch (const ProtocolError& e) {
                    // Message holds the bare reason, without the "protocol error: " prefix that
                    // what() adds.
                    EXPECT_EQ(e.Message, c.outcome == Outcome::BadAddress ? "invalid address length"
                                                                          : "invalid message length");
                }
                break;
        }
    }
}

TEST(ProxyUDPMessage, ParsedDataViewsTheDatagramItsOwnerKeeps) {
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(datagram({0x01}, 1, 3));
    const std::span<const std::uint8_t> bytes(buffer->data(), buffer->size());
    const UDPMessage message = ParseUDPMessage(bytes, buffer);
    // Drops the test's own reference, so the buffer now lives only as long as the message holds
    // its owner.
    buffer.reset();
    ASSERT_EQ(message.Data.size(), 3u);
    EXPECT_EQ(message.Data[2], 'x');  // still alive through owner (ASan would tell otherwise)
}
