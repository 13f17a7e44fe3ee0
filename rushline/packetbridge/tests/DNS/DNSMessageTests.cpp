/*
 * Checks the DNS message parser, the comparison of two questions and the packing of a
 * question-only message against byte strings built by hand. Small builders join a 12-byte header,
 * a name, and a type and class, so the first name lands at offset 12, where the pointer 0xC0 0x0C
 * leads. Refused input shows as an empty result from the parser and as length 0 from the packer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rushline/engine/packetbridge/DNSMessage.hpp"

namespace orvinta::rushline::packetbridge {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each count fills only the low byte of its field, so it must stay below 256. The flags 0x8180 set
// the response bit and leave the opcode 0.
Bytes header(std::uint16_t qd, std::uint16_t an = 0) {
    return {0xAB, 0xCD, 0x81, 0x80, 0, static_cast<std::uint8_t>(qd), 0, static_cast<std::uint8_t>(an), 0, 0, 0, 0};
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Bytes exampleName = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0};
const Bytes typeA = {0, 1, 0, 1};

TEST(DNSMessage, ParsesQuestionsAndCompressedRecords) {
    // The second record's name is the label www and then a pointer, so skipping it must stop after
    // the two pointer bytes instead of looking for a zero byte.
    const Bytes m = header(1, 2) + exampleName + typeA +
                    Bytes{0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1} +
                    Bytes{3, 'w', 'w', 'w', 0xC0, 0x0C, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xC0, 0x0C};
    const auto parsed = parseDNSMessage(m);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->ID, 0xABCD);
    EXPECT_TRUE(parsed->response());
    EXPECT_EQ(parsed->opcode(), 0);
    ASSERT_EQ(parsed->Questions.size(), 1u);
    EXPECT_EQ(parsed->Questions[0].Name, std::string(exampleName.begin(), exampleName.end()));
    EXPECT_EQ(parsed->Questions[0].Type, 1);
    EXPECT_EQ(parsed->Questions[0].Class, 1);
}

TEST(DNSMessage, RefusesMalformedMessages) {
    Bytes longName;
    for (int i = 0; i < 5; ++i) longName = longName + Bytes{50} + Bytes(50, 'a');  // 255 bytes before the root
    longName.push_back(0);
    Bytes longestName;
    for (int i = 0; i < 5; ++i) longestName = longestName + Bytes{49} + Bytes(49, 'a');
    longestName = longestName + Bytes{3, 'a', 'b', 'c', 0};  // 255 bytes in all
    // Several cases sit one step past a limit: 11 bytes for a 12-byte header, 5 data bytes
    // announced with 4 left, a name of 256. The forward pointer at offset 12 leads to a zero byte
    // at 14, which would read as the root name, so its direction alone is the reason to refuse it.
    const struct {
        const char* name;
        Bytes message;
        bool ok;
    } cases[] = {
        {"header only", header(0), true},
        {"eleven bytes", Bytes(11, 0), false},
        {"question cut short", header(1) + exampleName + Bytes{0, 1, 0}, false},
        {"more questions than bytes", header(2) + exampleName + typeA, false},
        {"label of 64", header(1) + Bytes{64} + Bytes(64, 'a') + Bytes{0} + typeA, false},
        {"name of 256", header(1) + longName + typeA, false},
        {"name of 255", header(1) + longestName + typeA, true},
        {"pointer to itself", header(1) + Bytes{0xC0, 0x0C} + typeA, false},
        {"forward pointer", header(1) + Bytes{0xC0, 0x0E, 0, 0} + typeA, false},
        {"extended label type", header(1) + Bytes{0x41, 0} + typeA, false},
        {"record data beyond the end", header(1, 1) + exampleName + typeA + Bytes{0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 5, 1, 2, 3, 4},
         false},
        {"record missing", header(1, 1) + exampleName + typeA, false},
        {"trailing bytes ignored", header(1) + exampleName + typeA + Bytes{9, 9}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseDNSMessage(c.message).has_value(), c.ok);
    }
}

dnsQuestion question(const std::string& wire, std::uint16_t type = 1, std::uint16_t klass = 1) {
    return dnsQuestion{wire, type, klass};
}

TEST(DNSMessage, SameQuestionFoldsCase) {
    const std::string name(exampleName.begin(), exampleName.end());
    // The length 13 is given because a string built from the bare literal would lose the zero byte
    // that ends the name.
    EXPECT_TRUE(sameQuestion(question(name), question(std::string("\7EXAMPLE\3Com\0", 13))));
    EXPECT_FALSE(sameQuestion(question(name), question(name, 28)));
    EXPECT_FALSE(sameQuestion(question(name), question(name, 1, 3)));
    EXPECT_FALSE(sameQuestion(question(name), question(std::string("\7exbmple\3com\0", 13))));
    // Unicode simple case folding: Ä and ä, the Kelvin sign and k.
    EXPECT_TRUE(sameQuestion(question(std::string("\2\xc3\x84\0", 4)), question(std::string("\2\xc3\xa4\0", 4))));
    // The labels are 3 bytes and 1 byte long, so equality cannot rest on equal sizes or length
    // bytes.
    EXPECT_TRUE(sameQuestion(question(std::string("\3\xe2\x84\xaa\0", 5)), question(std::string("\1k\0", 3))));
    // Invalid UTF-8 bytes are compared as they are.
    EXPECT_FALSE(sameQuestion(question(std::string("\1\xff\0", 3)), question(std::string("\1\xfe\0", 3))));
    // Label boundaries count: "ab" is not "a" "b".
    EXPECT_FALSE(sameQuestion(question(std::string("\2ab\0", 4)), question(std::string("\1a\1b\0", 5))));
}

TEST(DNSMessage, PacksAHeaderWithOneQuestion) {
    const std::string name(exampleName.begin(), exampleName.end());
    // The 0xEE filling exposes a byte, such as a zero count, that the packer leaves unwritten.
    Bytes out(512, 0xEE);
    const std::size_t length = packDNSQuestionOnly(out, 0x0102, 0x8380, question(name, 28, 1));
    ASSERT_EQ(length, 12 + name.size() + 4);
    out.resize(length);
    EXPECT_EQ(out, (Bytes{1, 2, 0x83, 0x80, 0, 1, 0, 0, 0, 0, 0, 0} + exampleName + Bytes{0, 28, 0, 1}));
    // The message needs 12 + 13 + 4 = 29 bytes; with room for 20 the result is 0, not a shortened
    // message.
    Bytes small(20);
    EXPECT_EQ(packDNSQuestionOnly(small, 1, 0, question(name)), 0u);
}

}  // namespace
}  // namespace orvinta::rushline::packetbridge
