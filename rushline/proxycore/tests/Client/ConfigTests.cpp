/*
 * Checks validation and default filling of the client configuration. Each table case starts from a
 * valid configuration, changes it and expects either success or a ConfigError naming the exact
 * field and reason. Further tests pin the filled-in defaults, the shortcut for configurations
 * already filled, and the choice of UDP session limit. The filled flag links them: verifyAndFill
 * sets it on success and skips its work when it is already set.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "rushline/proxycore/Config.hpp"
#include "rushline/proxycore/Errors.hpp"

using namespace orvinta::rushline::proxycore;
using namespace std::chrono_literals;

namespace {

// Only the server address is set, the one field without a usable default, so a table case fails
// only because of its own change.
Config validConfig() {
    Config config;
    config.ServerAddr = NetworkAddress::FromIPPort("192.0.2.1", 443);
    return config;
}

struct ConfigCase {
    // Names the case in failure output through SCOPED_TRACE.
    const char* name;
    // Applied to a fresh configuration each time, so cases cannot affect one another.
    std::function<void(Config&)> change;
    const char* field;  // nullptr: accepted
    const char* reason;
};

// One reason covers three causes: a negative timeout, one above 30s, and a positive one together
// with FastOpen.
const char* const timeoutReason = "must be between zero and 30s, without FastOpen";
// Inclusive: 16384 is accepted and 16383 refused.
const char* const windowReason = "must be at least 16384";
const char* const idleReason = "must be between 4s and 120s";
const char* const keepAliveReason = "must be between 2s and 60s";

// Most limits are tried on the bound and just past it, such as 30s against 30s + 1ns, so an
// exclusive comparison or rounding would show up. The "first failing step wins" case breaks both
// the timeout and the address, and expects the timeout to be reported because it is checked first.
// The reno case shows that the BBR profile is not validated for another congestion type.
const ConfigCase configCases[] = {
    {"defaults", [](Config&) {}, nullptr, nullptr},
    {"request timeout 30s", [](Config& c) { c.TCPRequestTimeout = 30s; }, nullptr, nullptr},
    {"request timeout 30s + 1ns", [](Config& c) { c.TCPRequestTimeout = 30s + 1ns; }, "TCPRequestTimeout", timeoutReason},
    {"negative request timeout", [](Config& c) { c.TCPRequestTimeout = -1ns; }, "TCPRequestTimeout", timeoutReason},
    {"request timeout with FastOpen", [](Config& c) { c.TCPRequestTimeout = 1s, c.FastOpen = true; }, "TCPRequestTimeout", timeoutReason},
    {"FastOpen alone", [](Config& c) { c.FastOpen = true; }, nullptr, nullptr},
    {"no server address", [](Config& c) { c.ServerAddr.reset(); }, "ServerAddr", "must be set"},
    {"first failing step wins", [](Config& c) { c.ServerAddr.reset(), c.TCPRequestTimeout = -1s; }, "TCPRequestTimeout", timeoutReason},
    {"stream window 16383", [](Config& c) { c.QUICConfig.InitialStreamReceiveWindow = 16'383; }, "QUICConfig.InitialStreamReceiveWindow", windowReason},
    {"stream window 16384", [](Config& c) { c.QUICConfig.InitialStreamReceiveWindow = 16'384; }, nullptr, nullptr},
    {"max stream window", [](Config& c) { c.QUICConfig.MaxStreamReceiveWindow = 1; }, "QUICConfig.MaxStreamReceiveWindow", windowReason},
    {"connection window", [](Config& c) { c.QUICConfig.InitialConnectionReceiveWindow = 16'383; }, "QUICConfig.InitialConnectionReceiveWindow", windowReason},
    {"max connection window", [](Config& c) { c.QUICConfig.MaxConnectionReceiveWindow = 100; }, "QUICConfig.MaxConnectionReceiveWindow", windowReason},
    {"idle 4s", [](Config& c) { c.QUICConfig.MaxIdleTimeout = 4s; }, nullptr, nullptr},
    {"idle 120s", [](Config& c) { c.QUICConfig.MaxIdleTimeout = 120s; }, nullptr, nullptr},
    {"idle 3.999s", [](Config& c) { c.QUICConfig.MaxIdleTimeout = 3999ms; }, "QUICConfig.MaxIdleTimeout", idleReason},
    {"idle 121s", [](Config& c) { c.QUICConfig.MaxIdleTimeout = 121s; }, "QUICConfig.MaxIdleTimeout", idleReason},
    {"negative idle", [](Config& c) { c.QUICConfig.MaxIdleTimeout = -5s; }, "QUICConfig.MaxIdleTimeout", idleReason},
    {"keep-alive 2s", [](Config& c) { c.QUICConfig.KeepAlivePeriod = 2s; }, nullptr, nullptr},
    {"keep-alive 60s", [](Config& c) { c.QUICConfig.KeepAlivePeriod = 60s; }, nullptr, nullptr},
    {"keep-alive 1.9s", [](Config& c) { c.QUICConfig.KeepAlivePeriod = 1900ms; }, "QUICConfig.KeepAlivePeriod", keepAliveReason},
    {"keep-alive 61s", [](Config& c) { c.QUICConfig.KeepAlivePeriod = 61s; }, "QUICConfig.KeepAlivePeriod", keepAliveReason},
    {"congestion cubic", [](Config& c) { c.CongestionConfig.Type = "cubic"; }, "CongestionConfig.Type", "unsupported congestion type \"cubic\""},
    {"profile fast", [](Config& c) { c.CongestionConfig.BBRProfile = "fast"; }, "CongestionConfig.BBRProfile", "unsupported BBR profile \"fast\""},
    {"profile unchecked for reno", [](Config& c) { c.CongestionConfig.Type = "Reno", c.CongestionConfig.BBRProfile = "fast"; }, nullptr, nullptr},
};

}  // namespace

TEST(ProxyConfigCheck, StepsInOrderWithInclusiveBounds) {
    for (const auto& c : configCases) {
        SCOPED_TRACE(c.name);
        Config config = validConfig();
        c.change(config);
        if (!c.field) {
            EXPECT_NO_THROW(verifyAndFill(config));
            // Not throwing is not enough; success must also mark the configuration as filled.
            EXPECT_TRUE(config.filled);
            continue;
        }
        try {
            verifyAndFill(config);
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError& e) {
            EXPECT_EQ(e.Field, c.field);
            EXPECT_EQ(e.Reason, c.reason);
            // The full text joins field and reason, for example "invalid config: ServerAddr: must
            // be set".
            EXPECT_EQ(std::string(e.what()), std::string("invalid config: ") + c.field + ": " + c.reason);
        }
        // A failed check must leave the flag unset, or the next call would skip validation and
        // accept the bad configuration.
        EXPECT_FALSE(config.filled);
    }
}

TEST(ProxyConfigCheck, FillsDefaultsAndNormalises) {
    Config config = validConfig();
    // Mixed case on purpose: the stored profile must come back in lower case.
    config.CongestionConfig.BBRProfile = "Aggressive";
    verifyAndFill(config);
    EXPECT_NE(config.ConnFactory, nullptr);
    // Both stream windows default to 8 MiB (8 * 1048576) and both connection windows to 20 MiB (20
    // * 1048576).
    EXPECT_EQ(config.QUICConfig.InitialStreamReceiveWindow, 8'388'608u);
    EXPECT_EQ(config.QUICConfig.MaxStreamReceiveWindow, 8'388'608u);
    EXPECT_EQ(config.QUICConfig.InitialConnectionReceiveWindow, 20'971'520u);
    EXPECT_EQ(config.QUICConfig.MaxConnectionReceiveWindow, 20'971'520u);
    EXPECT_EQ(config.QUICConfig.MaxIdleTimeout, 30s);
    EXPECT_EQ(config.QUICConfig.KeepAlivePeriod, 10s);
    EXPECT_EQ(config.CongestionConfig.Type, "bbr");
    EXPECT_EQ(config.CongestionConfig.BBRProfile, "aggressive");
    // Zero means no request timeout; dialTCP then takes the path that sets no deadline.
    EXPECT_EQ(config.TCPRequestTimeout, 0s);

    // A separate configuration, because the first one is already filled and would not be processed
    // again.
    Config reno = validConfig();
    reno.CongestionConfig.Type = "RENO";
    verifyAndFill(reno);
    EXPECT_EQ(reno.CongestionConfig.Type, "reno");
    // The profile belongs to BBR only, so it stays empty for reno instead of getting the
    // "standard" default.
    EXPECT_EQ(reno.CongestionConfig.BBRProfile, "");
}

TEST(ProxyConfigCheck, FilledConfigurationIsNotCheckedAgain) {
    Config config;  // no server address
    // Set by hand to show that the flag alone decides: the missing server address would otherwise
    // throw.
    config.filled = true;
    EXPECT_NO_THROW(verifyAndFill(config));
    // Still null, which proves that the call returned before filling defaults as well as before
    // checking.
    EXPECT_EQ(config.ConnFactory, nullptr);
}

TEST(ProxyConfigCheck, UDPSessionLimitFollowsTheBoundedProfile) {
    Config config = validConfig();
    config.MaxUDPSessions = 16;
    config.OrvintaBoundedUDP = true;
    // 129 applies only when the option is on and the server answered with the bounded profile, and
    // it replaces the configured 16 instead of being capped by it. If either condition is missing,
    // the configured limit stands.
    EXPECT_EQ(udpSessionLimit(config, "bounded-v1"), 129);
    EXPECT_EQ(udpSessionLimit(config, ""), 16);
    config.OrvintaBoundedUDP = false;
    EXPECT_EQ(udpSessionLimit(config, "bounded-v1"), 16);
    EXPECT_EQ(udpSessionLimit(config, ""), 16);
}
