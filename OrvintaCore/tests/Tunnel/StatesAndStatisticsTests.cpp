/*
 * Pins down the text forms of two enumerations and the rules by which tunnel statistics count as
 * proof of a working connection. The enumeration tests go from raw text to value and back, and tie
 * each value to its position in a table. The verification tests start from one set of statistics
 * that passes and alter one field per case, so a changed verdict can come from that field alone.
 * The JSON tests then cover which input is accepted, which is refused and the exact text that is
 * written.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "OrvintaCore/Tunnel/ConnectionState.hpp"
#include "OrvintaCore/Tunnel/ConnectionTimingStage.hpp"
#include "OrvintaCore/Tunnel/TunnelStats.hpp"

using namespace orvinta;

TEST(ConnectionState, RawTextsAndTitlesInDeclarationOrder) {
    // The row index is the expected numeric value: "connected" stands in row 5, so its enumerator
    // must be 5. A state added or moved in the enumeration needs the same change here.
    const std::pair<const char*, const char*> table[] = {
        {"disconnected", "尚未连接"}, {"checking", "检查账户权益"},   {"authorizing", "申请节点授权"},
        {"provisioning", "等待节点确认"}, {"connecting", "验证隧道与数据"}, {"connected", "已验证连接"},
        {"disconnecting", "正在断开"}, {"reconnecting", "网络恢复中"},   {"expired", "授权已到期"},
        {"failed", "连接未完成"},
    };
    for (std::size_t i = 0; i < std::size(table); ++i) {
        const auto state = connectionstates::fromRawValue(table[i].first);
        // A fatal check, because the lines below dereference the optional.
        ASSERT_TRUE(state) << table[i].first;
        EXPECT_EQ(static_cast<std::size_t>(*state), i);
        EXPECT_EQ(rawValue(*state), table[i].first);
        EXPECT_EQ(connectionstates::titleSource(*state), table[i].second);
    }
    // Matching is exact. A different case or a blank at either end gives no value rather than the
    // nearest state.
    for (const char* text : {"Connected", "connected ", " connected", "CONNECTED", ""}) {
        EXPECT_FALSE(connectionstates::fromRawValue(text)) << text;
    }
}

TEST(ConnectionTimingStage, RawTextsAreTheCaseNamesInOrder) {
    // Same rule as for the states: the position in this list is the numeric value, so "attempt" is
    // 0 and "dataReady" is 14.
    const char* names[] = {"attempt",          "rulesBegin",         "rulesReady",       "stopBegin",
                           "stopReady",        "entitlementBegin",   "entitlementReady", "selectionBegin",
                           "selectionReady",   "authorizationBegin", "authorizationReady", "nodeACKReady",
                           "systemBegin",      "systemReady",        "dataReady"};
    for (std::size_t i = 0; i < std::size(names); ++i) {
        const auto stage = connectiontimingstages::fromRawValue(names[i]);
        ASSERT_TRUE(stage) << names[i];
        EXPECT_EQ(static_cast<std::size_t>(*stage), i);
        EXPECT_EQ(rawValue(*stage), names[i]);
    }
    // The accepted spelling is nodeACKReady. These two differ from it in case alone and must not
    // be matched.
    EXPECT_FALSE(connectiontimingstages::fromRawValue("nodeAckReady"));
    EXPECT_FALSE(connectiontimingstages::fromRawValue("NODEACKREADY"));
}

TEST(ConnectionState, HashFollowsTheRawText) {
    // The hash must equal that of the raw text, not that of the underlying number, so a container
    // keyed by value and one keyed by text agree on it.
    EXPECT_EQ(std::hash<ConnectionState>{}(ConnectionState::connected), std::hash<std::string_view>{}("connected"));
    EXPECT_EQ(std::hash<ConnectionTimingStage>{}(ConnectionTimingStage::dataReady),
              std::hash<std::string_view>{}("dataReady"));
    std::unordered_set<ConnectionState> states{ConnectionState::failed, ConnectionState::failed,
                                               ConnectionState::expired};
    // Three initialisers with one duplicate leave two elements, which needs the hash and equality
    // to agree.
    EXPECT_EQ(states.size(), 2u);
}

namespace {

// The baseline that passes: state "running", a handshake date, both counters above zero and data
// verified. The 5000 is the remaining lease in milliseconds, which none of the cases below varies.
TunnelStats proven() { return TunnelStats("running", Date::fromEpochSeconds(1.8e9), "10", "20", 5000, true, {}, {}); }

}  // namespace

TEST(TunnelStats, VerifiedNeedsEveryProof) {
    EXPECT_TRUE(proven().verified());
    struct Case {
        const char* name;
        // A plain function pointer is enough, since the lambdas in the table capture nothing.
        void (*change)(TunnelStats&);
        bool verified;
    };
    // A counter proves traffic when its whole text reads as an integer above zero. "+1" therefore
    // passes, while " 1", "1.0" and "1e3" fail on a character that is no digit, and "-0" fails
    // because its value is zero. 18446744073709551615 is the largest unsigned 64-bit value and
    // passes; one more overflows and must fail rather than be clamped to the maximum.
    const Case cases[] = {
        {"state in other case", [](TunnelStats& s) { s.state = "Running"; }, false},
        {"state connecting", [](TunnelStats& s) { s.state = "connecting"; }, false},
        {"no handshake", [](TunnelStats& s) { s.last_handshake_at.reset(); }, false},
        {"rx 0", [](TunnelStats& s) { s.rx_bytes = "0"; }, false},
        {"tx 0", [](TunnelStats& s) { s.tx_bytes = "0"; }, false},
        {"rx +1", [](TunnelStats& s) { s.rx_bytes = "+1"; }, true},
        {"rx blank 1", [](TunnelStats& s) { s.rx_bytes = " 1"; }, false},
        {"rx 1.0", [](TunnelStats& s) { s.rx_bytes = "1.0"; }, false},
        {"rx lone +", [](TunnelStats& s) { s.rx_bytes = "+"; }, false},
        {"rx empty", [](TunnelStats& s) { s.rx_bytes = ""; }, false},
        {"rx -0", [](TunnelStats& s) { s.rx_bytes = "-0"; }, false},
        {"rx -1", [](TunnelStats& s) { s.rx_bytes = "-1"; }, false},
        {"rx 1e3", [](TunnelStats& s) { s.rx_bytes = "1e3"; }, false},
        {"tx 2^64-1", [](TunnelStats& s) { s.tx_bytes = "18446744073709551615"; }, true},
        {"tx 2^64", [](TunnelStats& s) { s.tx_bytes = "18446744073709551616"; }, false},
        {"data not verified", [](TunnelStats& s) { s.data_verified = false; }, false},
        {"data verified absent", [](TunnelStats& s) { s.data_verified.reset(); }, false},
    };
    for (const auto& c : cases) {
        // Each case changes its own fresh copy, so changes do not add up from row to row.
        TunnelStats stats = proven();
        c.change(stats);
        EXPECT_EQ(stats.verified(), c.verified) << c.name;
    }
}

TEST(TunnelStats, ReadCounterRules) {
    // A minus sign is readable as long as the value is zero, and leading zeros are skipped. The
    // result is a present 0, which differs from the empty result for unreadable text below.
    EXPECT_EQ(TunnelStats::readCounter("-000"), 0u);
    EXPECT_EQ(TunnelStats::readCounter("+007"), 7u);
    // A sign needs at least one digit after it, and a second sign is not a digit.
    EXPECT_FALSE(TunnelStats::readCounter("-"));
    EXPECT_FALSE(TunnelStats::readCounter("++1"));
}

TEST(TunnelStats, DecodesTheExtensionsAnswersIgnoringUnknownKeys) {
    // The timestamp carries milliseconds, which the decoder must accept. The counters arrive as
    // text, but the remaining times arrive as JSON numbers.
    const auto stats = JSON::decoder().decode<TunnelStats>(
        R"({"state":"running","last_handshake_at":"2027-01-15T08:00:00.250Z","rx_bytes":"99","tx_bytes":"12",)"
        R"("lease_remaining_ms":120000,"data_verified":true,"routing_mode":"smart","routing_country":"CN",)"
        R"("routing_version":"12","eap_credential_remaining_ms":-5,"_rush_dns_servers":["10.0.0.1"],)"
        R"("direct_rx_bytes":"3","direct_tx_bytes":"4"})");
    EXPECT_TRUE(stats.verified());
    EXPECT_EQ(stats.routing_mode, "smart");
    EXPECT_EQ(stats.routing_country, "CN");
    // A negative remaining time is kept as sent, not raised to zero.
    EXPECT_EQ(stats.eap_credential_remaining_ms, -5);

    // An explicit null for the handshake and the missing routing keys must both decode as absent
    // values, not as errors.
    const auto stopped = JSON::decoder().decode<TunnelStats>(
        R"({"state":"stopped","rx_bytes":"0","tx_bytes":"0","lease_remaining_ms":0,"data_verified":false,)"
        R"("last_handshake_at":null})");
    EXPECT_FALSE(stopped.verified());
    EXPECT_FALSE(stopped.last_handshake_at);

    // Each text breaks one rule: a counter sent as a number, no lease, a fractional lease, a null
    // state, and a boolean sent as text. None of them may be converted or given a default.
    for (const char* text : {
             R"({"state":"running","rx_bytes":12,"tx_bytes":"1","lease_remaining_ms":0})",
             R"({"state":"running","rx_bytes":"1","tx_bytes":"1"})",
             R"({"state":"running","rx_bytes":"1","tx_bytes":"1","lease_remaining_ms":1.5})",
             R"({"state":null,"rx_bytes":"1","tx_bytes":"1","lease_remaining_ms":1})",
             R"({"state":"running","rx_bytes":"1","tx_bytes":"1","lease_remaining_ms":1,"data_verified":"true"})",
         }) {
        EXPECT_THROW((void)JSON::decoder().decode<TunnelStats>(text), DecodingError) << text;
    }
}

TEST(TunnelStats, EncodesOnlyPresentFieldsAndNeverTheVerdict) {
    TunnelStats stats("running", {}, "1", "2", 3, false, {}, std::string("global"));
    stats.routing_version = "9";
    // The comparison is with the exact text, so keys must come out in alphabetical order without
    // blanks. The empty handshake date leaves no key at all, whereas data_verified is written even
    // though it is false, because false and absent mean different things.
    EXPECT_EQ(JSON::encoder().encode(stats),
              R"({"data_verified":false,"lease_remaining_ms":3,"routing_mode":"global","routing_version":"9",)"
              R"("rx_bytes":"1","state":"running","tx_bytes":"2"})");
}
