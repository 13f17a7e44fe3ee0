/*
 * Checks the headers that carry the client's authentication request, the reading of the node's
 * reply headers, and the random padding. Header names match whatever their case, but values are
 * matched strictly, and an unreadable value falls back to a default instead of raising an error.
 * Reply cases sit in a table whose rows each fill a fresh HeaderMap and are compared field by
 * field.
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>

#include "rushline/proxycore/Padding.hpp"
#include "rushline/proxycore/Protocol.hpp"

using namespace orvinta::rushline::proxycore;

TEST(ProxyAuthRequest, FillsAuthRateAndPadding) {
    HeaderMap header;
    // The old value under a lower-case name shows that the request replaces an existing field;
    // adding would leave two values.
    header.Set("hysteria-auth", "stale");
    AuthRequestToHeader(header, "grant.token", 12'500'000);
    EXPECT_EQ(header.Values("Hysteria-Auth"), std::vector<std::string>{"grant.token"});
    EXPECT_EQ(header.Get("Hysteria-CC-RX"), "12500000");
    const std::string pad = header.Get("Hysteria-Padding");
    EXPECT_GE(pad.size(), 256u);
    EXPECT_LT(pad.size(), 2048u);

    // An empty secret still produces the header, and rate 0 is sent as "0" instead of being left
    // out.
    HeaderMap unknown;
    AuthRequestToHeader(unknown, "", 0);
    EXPECT_EQ(unknown.Get("Hysteria-CC-RX"), "0");
    EXPECT_TRUE(unknown.Has("Hysteria-Auth"));
}

TEST(ProxyPadding, StaysInRangeOverTheAlphabetAndNeverReachesTheMaximum) {
    const padding small{3, 6};
    std::set<std::size_t> lengths;
    std::set<char> characters;
    // 2000 draws give about 8000 characters, enough for each of the 3 lengths and 62 characters to
    // turn up, so the exact set checks hold despite the randomness.
    for (int i = 0; i < 2000; ++i) {
        const std::string text = small.String();
        lengths.insert(text.size());
        characters.insert(text.begin(), text.end());
    }
    EXPECT_EQ(lengths, (std::set<std::size_t>{3, 4, 5}));
    // isalnum is undefined for negative arguments, which a plain char can hold, hence the cast.
    for (const char c : characters) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
    EXPECT_EQ(characters.size(), 62u);
    EXPECT_EQ(tcpRequestPadding.min, 64u);
    EXPECT_EQ(tcpRequestPadding.max, 512u);
    EXPECT_EQ(authRequestPadding.min, 256u);
    EXPECT_EQ(authRequestPadding.max, 2048u);
}

namespace {

struct ResponseHeaderCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    AuthResponse expected;
};

constexpr std::uint64_t maxU64 = std::numeric_limits<std::uint64_t>::max();

// Malformed rates give 0, but too large ones saturate: 18446744073709551616 is one past the
// maximum and yields the maximum. Automatic mode needs the exact text "auto". For UDP, "True" and
// "TRUE" count as true, whereas "tRUE" does not.
const ResponseHeaderCase responseHeaderCases[] = {
    {"nothing", {}, {"", false, 0, false}},
    {"lower-case names as HTTP/3 carries them",
     {{"orvinta-flow-profile", "bounded-v1"}, {"hysteria-udp", "true"}, {"hysteria-cc-rx", "50000"}},
     {"bounded-v1", true, 50000, false}},
    {"auto", {{"Hysteria-CC-RX", "auto"}}, {"", false, 0, true}},
    {"AUTO is not automatic", {{"Hysteria-CC-RX", "AUTO"}}, {"", false, 0, false}},
    {"not a number", {{"Hysteria-CC-RX", "12x"}}, {"", false, 0, false}},
    {"signed", {{"Hysteria-CC-RX", "-5"}}, {"", false, 0, false}},
    {"largest", {{"Hysteria-CC-RX", "18446744073709551615"}}, {"", false, maxU64, false}},
    {"beyond 64 bits", {{"Hysteria-CC-RX", "18446744073709551616"}}, {"", false, maxU64, false}},
    {"far beyond 64 bits", {{"Hysteria-CC-RX", "99999999999999999999999"}}, {"", false, maxU64, false}},
    {"UDP 1", {{"Hysteria-UDP", "1"}}, {"", true, 0, false}},
    {"UDP T", {{"Hysteria-UDP", "T"}}, {"", true, 0, false}},
    {"UDP True", {{"Hysteria-UDP", "True"}}, {"", true, 0, false}},
    {"UDP TRUE", {{"Hysteria-UDP", "TRUE"}}, {"", true, 0, false}},
    {"UDP yes", {{"Hysteria-UDP", "yes"}}, {"", false, 0, false}},
    {"UDP tRUE", {{"Hysteria-UDP", "tRUE"}}, {"", false, 0, false}},
    {"UDP false", {{"Hysteria-UDP", "false"}}, {"", false, 0, false}},
    {"first flow profile value", {{"Orvinta-Flow-Profile", "a"}, {"orvinta-flow-profile", "b"}}, {"a", false, 0, false}},
    {"padding ignored", {{"Hysteria-Padding", "xyz"}}, {"", false, 0, false}},
};

}  // namespace

TEST(ProxyAuthResponse, ReadsTheNodesHeaders) {
    for (const auto& c : responseHeaderCases) {
        SCOPED_TRACE(c.name);
        HeaderMap header;
        // Add keeps repeated names, which the flow profile row needs: with "a" and then "b"
        // stored, the first must win.
        for (const auto& [name, value] : c.fields) header.Add(name, value);
        const AuthResponse got = AuthResponseFromHeader(header);
        EXPECT_EQ(got.FlowProfile, c.expected.FlowProfile);
        EXPECT_EQ(got.UDPEnabled, c.expected.UDPEnabled);
        EXPECT_EQ(got.Rx, c.expected.Rx);
        EXPECT_EQ(got.RxAuto, c.expected.RxAuto);
    }
}
