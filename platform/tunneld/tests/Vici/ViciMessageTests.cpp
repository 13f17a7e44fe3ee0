#include <gtest/gtest.h>

#include <string>

#include "tunneld/ViciMessage.hpp"

namespace orvinta::tunneld::vici {
namespace {

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int value : values) out.push_back(static_cast<char>(value));
    return out;
}

TEST(ViciMessage, EncodesEachElementKindByteForByte) {
    Section message;
    message.set("key1", "val1");
    auto& inner = message.section("section1");
    inner.list("list1", {"item1", "item2"});
    const std::string expected = bytes({3, 4}) + "key1" + bytes({0, 4}) + "val1" +  //
                                 bytes({1, 8}) + "section1" +                       //
                                 bytes({4, 5}) + "list1" +                          //
                                 bytes({5, 0, 5}) + "item1" + bytes({5, 0, 5}) + "item2" + bytes({6}) +  //
                                 bytes({2});
    EXPECT_EQ(encodeMessage(message), expected);
    EXPECT_EQ(decodeMessage(expected), message);
}

TEST(ViciMessage, PacketsCarryLengthTypeAndNameForNamedTypesOnly) {
    Packet request{PacketType::cmdRequest, "version", {}};
    EXPECT_EQ(encodePacket(request), bytes({0, 0, 0, 9, 0, 7}) + "version");
    Packet response{PacketType::cmdResponse, "ignored", Section().set("a", "b")};
    EXPECT_EQ(encodePacket(response), bytes({0, 0, 0, 7, 1, 3, 1}) + "a" + bytes({0, 1}) + "b");

    const std::string event = bytes({7, 6}) + "ike-up" + bytes({1, 3}) + "ike" + bytes({3, 2}) + "up" + bytes({0, 3}) + "yes" + bytes({2});
    const auto decoded = decodePacket(event);
    EXPECT_EQ(decoded.type, PacketType::event);
    EXPECT_EQ(decoded.name, "ike-up");
    ASSERT_NE(decoded.message.child("ike"), nullptr);
    EXPECT_EQ(decoded.message.child("ike")->text("up"), "yes");
    EXPECT_EQ(decodePacket(encodePacket(decoded).substr(4)), decoded);
}

TEST(ViciMessage, LookupsFindTheFirstElementOfTheKindAsked) {
    Section message;
    message.list("x", {"1"}).set("x", "2").section("x").set("y", "3");
    ASSERT_NE(message.value("x"), nullptr);
    EXPECT_EQ(*message.value("x"), "2");
    EXPECT_EQ(*message.items("x"), std::vector<std::string>{"1"});
    EXPECT_EQ(message.child("x")->text("y"), "3");
    EXPECT_EQ(message.value("nothing"), nullptr);
    EXPECT_EQ(message.text("nothing", "fallback"), "fallback");
    // Empty names, values and lists are valid on the wire.
    Section empty;
    empty.set("", "").list("l", {});
    EXPECT_EQ(decodeMessage(encodeMessage(empty)), empty);
}

TEST(ViciMessage, RefusesMalformedMessages) {
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"unknown element", bytes({9})},
        {"name cut", bytes({3, 5}) + "ab"},
        {"value length cut", bytes({3, 1}) + "a" + bytes({0})},
        {"value cut", bytes({3, 1}) + "a" + bytes({0, 9}) + "abc"},
        {"section not closed", bytes({1, 1}) + "s"},
        {"end without start", bytes({2})},
        {"list not closed", bytes({4, 1}) + "l" + bytes({5, 0, 1}) + "x"},
        {"key inside a list", bytes({4, 1}) + "l" + bytes({3, 1}) + "k" + bytes({0, 0, 6})},
        {"list end at top", bytes({6})},
        {"item at top", bytes({5, 0, 0})},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(decodeMessage(c.bytes), DecodeError) << c.what;
    }
    std::string deep;
    for (std::size_t i = 0; i <= kMaxDepth; ++i) deep += bytes({1, 1}) + "s";
    for (std::size_t i = 0; i <= kMaxDepth; ++i) deep += bytes({2});
    EXPECT_THROW(decodeMessage(deep), DecodeError);
}

TEST(ViciMessage, RefusesMalformedPacketsAndOversizedFields) {
    EXPECT_THROW(decodePacket(""), DecodeError);
    EXPECT_THROW(decodePacket(bytes({8})), DecodeError);
    EXPECT_THROW(decodePacket(bytes({0})), DecodeError);
    EXPECT_THROW(decodePacket(bytes({0, 4}) + "ab"), DecodeError);
    // Unnamed types read no name: a confirm is a type byte alone.
    EXPECT_EQ(decodePacket(bytes({5})).type, PacketType::eventConfirm);

    EXPECT_THROW(encodeMessage(Section().set(std::string(256, 'n'), "")), EncodeError);
    EXPECT_THROW(encodeMessage(Section().set("v", std::string(65536, 'v'))), EncodeError);
    EXPECT_NO_THROW(encodeMessage(Section().set(std::string(255, 'n'), std::string(65535, 'v'))));
    Section big;
    for (int i = 0; i < 9; ++i) big.set("v", std::string(65535, 'v'));
    EXPECT_THROW(encodePacket(Packet{PacketType::cmdRequest, "load-cert", big}), EncodeError);
}

TEST(ViciMessage, ReaderSplitsAStreamCutAnywhere) {
    const std::string first = encodePacket(Packet{PacketType::cmdRequest, "stats", {}});
    const std::string second = encodePacket(Packet{PacketType::event, "log", Section().set("msg", "hello")});
    const std::string stream = first + second;
    for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
        PacketReader reader;
        std::vector<std::string> payloads;
        for (std::size_t offset = 0; offset < stream.size(); offset += piece) {
            reader.append(std::string_view(stream).substr(offset, piece));
            while (auto payload = reader.next()) payloads.push_back(*payload);
        }
        ASSERT_EQ(payloads.size(), 2u) << piece;
        EXPECT_EQ(payloads[0], first.substr(4));
        EXPECT_EQ(payloads[1], second.substr(4));
        EXPECT_EQ(reader.needed(), 4u);
    }
    PacketReader zero;
    zero.append(bytes({0, 0, 0, 0}));
    EXPECT_THROW(zero.next(), DecodeError);
    PacketReader huge;
    huge.append(bytes({0, 8, 0, 1}));
    EXPECT_THROW(huge.next(), DecodeError);
    PacketReader partial;
    partial.append(bytes({0, 0, 0, 5, 1}));
    EXPECT_EQ(partial.next(), std::nullopt);
    EXPECT_EQ(partial.needed(), 4u);
}

}  // namespace
}  // namespace orvinta::tunneld::vici
