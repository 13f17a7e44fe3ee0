/*
 * Checks the normalising of congestion type and BBR profile names, and the quoting used in their
 * error messages. Names are matched without regard to case, empty text selects a default, and
 * other text is refused with the input quoted.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "rushline/proxycore/CongestionType.hpp"

using namespace orvinta::rushline::proxycore;

namespace {

// Turns the outcome into text so one comparison covers both cases. Exceptions of other types
// escape and fail the test.
std::string refusal(std::string (*normalise)(std::string_view), std::string_view text) {
    try {
        normalise(text);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "accepted";
}

}  // namespace

TEST(ProxyCongestionType, NormalisesCaseAndEmptyText) {
    EXPECT_EQ(NormalizeType("BBR"), "bbr");
    EXPECT_EQ(NormalizeType(""), "bbr");
    EXPECT_EQ(NormalizeType("Reno"), "reno");
    EXPECT_EQ(refusal(NormalizeType, "cubic"), "unsupported congestion type \"cubic\"");
    // Surrounding spaces are not trimmed.
    EXPECT_EQ(refusal(NormalizeType, " bbr"), "unsupported congestion type \" bbr\"");

    EXPECT_EQ(ParseProfile("Aggressive"), "aggressive");
    EXPECT_EQ(ParseProfile(""), "standard");
    EXPECT_EQ(ParseProfile("CONSERVATIVE"), "conservative");
    EXPECT_EQ(ParseProfile("standard"), "standard");
    EXPECT_EQ(refusal(ParseProfile, "turbo"), "unsupported BBR profile \"turbo\"");
}

TEST(ProxyCongestionType, QuotesLikeGo) {
    const struct {
        std::string text;
        const char* quoted;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"tab\there\nnl", "\"tab\\there\\nnl\""},
        {std::string("nul\0x", 5), "\"nul\\x00x\""},
        {"\x7f", "\"\\x7f\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"bad\xff", "\"bad\\xff\""},
        {"\xc2\x85", "\"\\u0085\""},
        {"\xe2\x82", "\"\\xe2\\x82\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quoteText(c.text), c.quoted);
}
