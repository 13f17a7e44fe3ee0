/*
 * Checks how congestion settings become a controller. Type and profile names are first normalised
 * or refused with an exception that quotes the input. Then the node's receive rate and the local
 * maxTx decide between a fixed-rate sender, BBR and no controller. For BBR, the connection path
 * sets the datagram size from which the windows are scaled. The quoting used in the error messages
 * has a test of its own at the end.
 */
#include <gtest/gtest.h>

#include "rushline/proxycore/congestion/Choice.hpp"

using namespace orvinta::rushline::proxycore::congestion;

TEST(CongestionChoice, TypesAndProfilesNormaliseOrAreRefusedWithTheQuotedText) {
    struct Case {
        std::string_view given;
        const char* normalised;  // null: refused
        const char* message;
    };
    // Case is ignored and an empty type means bbr. The message quotes the text as given, not its
    // lowercase form: "Cubic" keeps its capital.
    for (const Case& c : {Case{"BBR", "bbr", nullptr}, Case{"", "bbr", nullptr}, Case{"Reno", "reno", nullptr},
                          Case{"reno", "reno", nullptr}, Case{"cubic", nullptr, "unsupported congestion type \"cubic\""},
                          Case{"bb\"r\n", nullptr, "unsupported congestion type \"bb\\\"r\\n\""},
                          Case{"Cubic\x01\xff", nullptr, "unsupported congestion type \"Cubic\\x01\\xff\""},
                          Case{"\xC3\xA9", nullptr, "unsupported congestion type \"\xC3\xA9\""}}) {
        if (c.normalised != nullptr) {
            EXPECT_EQ(NormalizeType(c.given), c.normalised) << c.given;
            continue;
        }
        try {
            NormalizeType(c.given);
            // Reached only if nothing was thrown. An exception of another type is not caught here
            // and fails the test too.
            ADD_FAILURE() << "accepted " << c.given;
        } catch (const UnsupportedCongestionSetting& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
    // An empty profile means standard. Nothing is trimmed, so a leading space is enough for a
    // refusal.
    for (const Case& c : {Case{"Aggressive", "aggressive", nullptr}, Case{"", "standard", nullptr},
                          Case{"STANDARD", "standard", nullptr}, Case{"conservative", "conservative", nullptr},
                          Case{"fast", nullptr, "unsupported BBR profile \"fast\""},
                          Case{" standard", nullptr, "unsupported BBR profile \" standard\""}}) {
        if (c.normalised != nullptr) {
            EXPECT_EQ(ParseProfile(c.given), c.normalised) << c.given;
            continue;
        }
        try {
            ParseProfile(c.given);
            ADD_FAILURE() << "accepted " << c.given;
        } catch (const UnsupportedCongestionSetting& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

TEST(CongestionChoice, NodeRateAndMaxTxDecideBetweenFixedRateBBRAndNothing) {
    enum Kind { None, BBR, Brutal };
    struct Case {
        const char* type;
        NodeReceiveRate node;
        std::uint64_t maxTx;
        Kind kind;
        std::uint64_t tx;
    };
    // A fixed rate needs a nonzero maxTx and a node that is not automatic. The smaller of the two
    // rates then wins, whatever the type, and a node rate of 0 sets no limit: 50,000 and 80,000
    // give 50,000, 0 and 80,000 give 80,000. Otherwise bbr gets BBR and reno gets a null
    // controller, both with tx 0.
    const Case cases[] = {
        {"bbr", {true, 0}, 100'000'000, BBR, 0},
        {"bbr", {false, 0}, 0, BBR, 0},
        {"bbr", {false, 50'000}, 0, BBR, 0},
        {"bbr", {false, 50'000}, 80'000, Brutal, 50'000},
        {"bbr", {false, 0}, 80'000, Brutal, 80'000},
        {"bbr", {false, 90'000}, 80'000, Brutal, 80'000},
        {"reno", {false, 50'000}, 80'000, Brutal, 50'000},
        {"reno", {false, 0}, 0, None, 0},
        {"reno", {true, 0}, 80'000, None, 0},
    };
    for (const Case& c : cases) {
        CongestionSettings settings;
        settings.type = c.type;
        settings.bbrProfile = "aggressive";
        settings.maxTx = c.maxTx;
        settings.disableLossCompensation = true;
        const CongestionChoice choice = ChooseCongestionController(settings, c.node, ConnectionPath{});
        const std::string label = std::string(c.type) + " node " + (c.node.automatic ? "auto" : std::to_string(c.node.bytesPerSecond)) +
                                  " maxTx " + std::to_string(c.maxTx);
        EXPECT_EQ(choice.tx, c.tx) << label;
        switch (c.kind) {
        case None: EXPECT_EQ(choice.controller, nullptr) << label; break;
        case BBR: {
            const auto* bbr = dynamic_cast<const bbrSender*>(choice.controller.get());
            // Fatal because bbr is dereferenced next. It ends the whole test, so later rows are
            // not run.
            ASSERT_NE(bbr, nullptr) << label;
            EXPECT_EQ(bbr->Profile(), "aggressive");
            break;
        }
        case Brutal: {
            const auto* brutal = dynamic_cast<const BrutalSender*>(choice.controller.get());
            ASSERT_NE(brutal, nullptr) << label;
            // The rate is both reported in tx and given to the controller, and the two must agree.
            EXPECT_EQ(static_cast<std::uint64_t>(brutal->TargetRate()), c.tx) << label;
            break;
        }
        }
    }
}

TEST(CongestionChoice, BBRWindowsFollowThePathsDatagramSize) {
    struct Case {
        ConnectionPath path;
        ByteCount size;
    };
    // The flag selects 1,280 or 1,200 bytes. A nonzero second value lowers that but does not raise
    // it: 1,250 is taken, 1,400 stays at 1,280.
    for (const Case& c : {Case{{true, 0}, 1'280}, Case{{false, 0}, 1'200}, Case{{true, 1'250}, 1'250},
                          Case{{true, 1'400}, 1'280}, Case{{false, 1'100}, 1'100}}) {
        const auto sender = NewBBRForConnection(c.path, "standard");
        EXPECT_EQ(sender->MaxDatagramSize(), c.size);
        // The windows are multiples of the datagram size, so 1,250 bytes give 40,000 initially,
        // 25,000,000 at most and 5,000 at least.
        EXPECT_EQ(sender->InitialCongestionWindow(), 32 * c.size);
        EXPECT_EQ(sender->GetCongestionWindow(), 32 * c.size);
        EXPECT_EQ(sender->MaxCongestionWindow(), 20'000 * c.size);
        EXPECT_EQ(sender->MinCongestionWindow(), 4 * c.size);
    }
    // A UDP node address: 1,280-byte datagrams, 40,960 / 25,600,000 / 5,120.
    const auto udp = NewBBRForConnection(ConnectionPath{}, "");
    EXPECT_EQ(udp->GetCongestionWindow(), 40'960);
    EXPECT_EQ(udp->MaxCongestionWindow(), 25'600'000);
    EXPECT_EQ(udp->MinCongestionWindow(), 5'120);
    EXPECT_EQ(udp->Profile(), "standard");
}

TEST(CongestionChoice, QuotesLikeGo) {
    const struct {
        // A std::string with an explicit length, because a C string would end at the embedded zero
        // byte of the "nul" case.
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
    for (const auto& c : cases) EXPECT_EQ(QuoteText(c.text), c.quoted);
}
