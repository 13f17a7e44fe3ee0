#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "OrvintaCoding/Unicode.hpp"

using namespace orvinta::text;

namespace {

TEST(UnicodeTest, ClassesCaseMappingAndRepair) {
    EXPECT_TRUE(isWhiteSpace(U'\t'));
    EXPECT_TRUE(isWhiteSpace(0x00A0));
    EXPECT_TRUE(isWhiteSpace(0x2028));
    EXPECT_FALSE(isWhiteSpace(U'x'));
    EXPECT_TRUE(isDecimalDigit(0x0661));
    EXPECT_FALSE(isDecimalDigit(U'a'));
    EXPECT_TRUE(isWordCharacter(U'_'));
    EXPECT_TRUE(isWordCharacter(U'ж'));
    EXPECT_FALSE(isWordCharacter(U'-'));
    EXPECT_TRUE(isLineBreak(0x0085));
    EXPECT_FALSE(isLineBreak(U' '));
    EXPECT_EQ(uppercased("aes-128-gcm"), "AES-128-GCM");
    EXPECT_EQ(uppercased("\xC5\xBFha1"), "SHA1");  // LATIN SMALL LETTER LONG S
    EXPECT_EQ(sanitizedUTF8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(sanitizedUTF8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate is ill-formed
    EXPECT_EQ(scalarCount("añb"), 3u);
}

// Every code point of the class, scanned over the whole code space.
template <class Predicate>
std::vector<char32_t> unicodeMembers(Predicate&& inClass) {
    std::vector<char32_t> members;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (inClass(c)) members.push_back(c);
    }
    return members;
}

TEST(UnicodeTest, WhiteSpaceIsExactlyTheWhiteSpaceProperty) {
    std::vector<char32_t> expected{0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680};
    for (char32_t c = 0x2000; c <= 0x200A; ++c) expected.push_back(c);
    for (char32_t c : {0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) expected.push_back(c);
    EXPECT_EQ(unicodeMembers(isWhiteSpace), expected);
    EXPECT_EQ(unicodeMembers(isLineBreak), (std::vector<char32_t>{0x0A, 0x0B, 0x0C, 0x0D, 0x85, 0x2028, 0x2029}));
}

TEST(UnicodeTest, WellFormedUTF8) {
    const struct {
        std::string_view bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"\xC2\x80", true},                // U+0080, the first two-byte form
        {"\xEF\xBF\xBF", true},            // U+FFFF
        {"\xF0\x9F\x98\x80", true},        // U+1F600
        {"\xF4\x8F\xBF\xBF", true},        // U+10FFFF, the last code point
        {"\xC0\x80", false},               // overlong NUL
        {"\xE0\x80\x80", false},           // overlong three-byte form
        {"\xF0\x80\x80\x80", false},       // overlong four-byte form
        {"\xED\xA0\x80", false},           // a surrogate
        {"\xF4\x90\x80\x80", false},       // past U+10FFFF
        {"\xE2\x82", false},               // cut short
        {"\x80", false},                   // a lone continuation byte
        {"a\xFF" "b", false},
        {std::string_view("a\0b", 3), true},
    };
    for (const auto& c : cases) EXPECT_EQ(isValidUTF8(c.bytes), c.valid) << testing::PrintToString(std::string(c.bytes));
}

TEST(UnicodeTest, DecodingStepsOverIllFormedBytesOneAtATime) {
    const std::string_view bytes = "\xE2\x82" "A\xF0\x9F\x98\x80";
    std::vector<char32_t> decoded;
    for (std::size_t pos = 0; pos < bytes.size();) decoded.push_back(decodeUTF8(bytes, pos));
    EXPECT_EQ(decoded, (std::vector<char32_t>{0xFFFD, 0xFFFD, U'A', 0x1F600}));
    std::string written;
    for (const char32_t c : {U'A', char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600}}) appendUTF8(written, c);
    EXPECT_EQ(written, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(UnicodeTest, TrimWordsAndLines) {
    EXPECT_EQ(trim(" \t\u3000a b\u0085\r\n"), "a b");
    EXPECT_EQ(trim("\u00A0"), "");
    EXPECT_TRUE(isBlank("\u2028 \t"));
    EXPECT_TRUE(isBlank(""));
    EXPECT_FALSE(isBlank(" x "));
    EXPECT_EQ(words("  a\u2003bc \t d "), (std::vector<std::string_view>{"a", "bc", "d"}));
    EXPECT_TRUE(words(" \n ").empty());
    // Each line break separates on its own: CR LF leaves an empty piece between them.
    EXPECT_EQ(splitLines("a\r\nb\u2029c\vd"), (std::vector<std::string_view>{"a", "", "b", "c", "d"}));
    EXPECT_EQ(splitLines(""), (std::vector<std::string_view>{""}));
    EXPECT_EQ(splitLines("a\n"), (std::vector<std::string_view>{"a", ""}));
    // An ill-formed byte is neither white space nor a line break.
    EXPECT_EQ(trim(" \xFF "), "\xFF");
}

TEST(UnicodeTest, CountsAndWhiteSpaceChecks) {
    EXPECT_EQ(characterCount("e\xCC\x81"), 1u);                  // e with a combining acute accent
    EXPECT_EQ(characterCount("\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3"), 1u);  // a regional-indicator pair
    EXPECT_EQ(characterCount(""), 0u);
    EXPECT_EQ(characterCount("\xFF"), std::nullopt);
    EXPECT_EQ(scalarCount("e\xCC\x81"), 2u);
    EXPECT_TRUE(containsWhiteSpace("a\u2009b"));
    EXPECT_TRUE(containsWhiteSpace("ab\xFF"));
    EXPECT_FALSE(containsWhiteSpace("a-b"));
}

TEST(UnicodeTest, FullCaseMappingAndASCIICase) {
    EXPECT_EQ(uppercased("stra\xC3\x9F" "e"), "STRASSE");
    EXPECT_EQ(lowercased("\xC4\xB0"), "i\xCC\x87");  // capital I with dot: the root locale keeps the dot
    EXPECT_EQ(lowercased("ABC-\xC3\x84"), "abc-\xC3\xA4");
    EXPECT_EQ(uppercased("a\xFF"), std::nullopt);
    EXPECT_EQ(lowercased(""), "");

    EXPECT_EQ(asciiLowercased("Content-TYPE \xC3\x84"), "content-type \xC3\x84");
    EXPECT_TRUE(equalsIgnoringASCIICase("Content-Length", "content-length"));
    EXPECT_TRUE(equalsIgnoringASCIICase("", ""));
    EXPECT_FALSE(equalsIgnoringASCIICase("Content-Length", "Content-Lengths"));
    EXPECT_FALSE(equalsIgnoringASCIICase("\xC3\x84", "\xC3\xA4"));  // only A to Z fold
    EXPECT_FALSE(equalsIgnoringASCIICase("[", "{"));                 // 0x5B and 0x7B differ by the case bit only
}

// ASCII text is read without ICU: the same text with a non-ASCII letter added
// (read through ICU) must count and map the same way.
TEST(UnicodeTest, ASCIITextReadsAsICUReadsIt) {
    std::string everyASCII;
    for (char c = 0; c >= 0; ++c) everyASCII += c;
    const struct {
        std::string text;
        std::size_t characters;
    } cases[] = {
        {"plain", 5},
        {"a\r\nb", 3},      // CR LF is one character
        {"\r\r\n\n", 3},
        {"\n\r", 2},
        {"\r", 1},
        {everyASCII, 128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(characterCount(c.text), c.characters);
        EXPECT_EQ(characterCount(c.text + "\xC3\xA9"), c.characters + 1);
        const auto lower = lowercased(c.text);
        const auto upper = uppercased(c.text);
        ASSERT_TRUE(lower && upper);
        EXPECT_EQ(lowercased(c.text + "\xC3\x89"), *lower + "\xC3\xA9");
        EXPECT_EQ(uppercased(c.text + "\xC3\xA9"), *upper + "\xC3\x89");
    }
    EXPECT_EQ(lowercased("Mixed-CASE_09"), "mixed-case_09");
    EXPECT_EQ(uppercased("Mixed-case_09{}"), "MIXED-CASE_09{}");
}

TEST(UnicodeTest, SimpleCaseFolding) {
    const struct {
        char32_t from;
        char32_t to;
    } cases[] = {
        {U'A', U'a'}, {U'Z', U'z'}, {U'a', U'a'}, {U'@', U'@'}, {U'[', U'['},
        {0xC4, 0xE4},        // A with diaeresis
        {0x212A, U'k'},      // the Kelvin sign
        {0x1E9E, 0xDF},      // capital sharp s folds simply to sharp s
        {0x130, 0x130},      // capital I with dot has only a full (and a Turkic) folding
        {0x3A3, 0x3C3},      // capital sigma
        {0x10400, 0x10428},  // Deseret, past the basic plane
        {0x110000, 0x110000},
    };
    for (const auto& c : cases) EXPECT_EQ(caseFolded(c.from), c.to) << std::hex << static_cast<unsigned>(c.from);
}

// Trimming from the end steps back over whole sequences and stops at bytes
// that do not end one.
TEST(UnicodeTest, TrimStepsBackOverWholeSequences) {
    const struct {
        std::string_view text;
        std::string_view trimmed;
    } cases[] = {
        {"a\xF0\x9F\x98\x80 ", "a\xF0\x9F\x98\x80"},
        {"x\xE3\x80\x80", "x"},                            // ideographic space
        {"\xE3\x80\x80\x80", "\x80"},                       // the last byte ends no sequence
        {"\x80\x80\x80\x80\xE3\x80\x80", "\x80\x80\x80\x80"},
        {" \xF0\xE3\x80\x80", "\xF0"},
        {"\xC2\xA0\xC2\x85", ""},                           // no-break space, NEL
        {"\xE2\x80", "\xE2\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.text), c.trimmed) << testing::PrintToString(std::string(c.text));
}

}  // namespace
