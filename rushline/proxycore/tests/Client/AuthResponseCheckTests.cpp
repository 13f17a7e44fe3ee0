/*
 * Checks how the client judges the server's authentication response. Any status but 233 must raise
 * AuthError with that status, while a bad flow profile under status 233 must raise ConnectError.
 * Accepted responses must also carry over the UDP and receive-rate headers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rushline/proxycore/AuthResponseCheck.hpp"
#include "rushline/proxycore/Errors.hpp"

using namespace orvinta::rushline::proxycore;

TEST(ProxyAuthResponseCheck, StatusOtherThan233IsAnAuthError) {
    // 232 and 234 sit on either side of the accepted value, so a range check would fail here; 200
    // shows that ordinary HTTP success is refused too.
    for (const std::int64_t status : {200, 401, 404, 500, 232, 234}) {
        try {
            checkAuthResponse(status, HeaderMap{});
            ADD_FAILURE() << status << " accepted";
        } catch (const AuthError& e) {
            EXPECT_EQ(e.StatusCode, status);
            EXPECT_EQ(std::string(e.what()), "authentication error, HTTP status code: " + std::to_string(status));
        }
    }
}

TEST(ProxyAuthResponseCheck, FlowProfileTable) {
    // Matching is exact and case-sensitive. A repeated header is refused even when its values are
    // equal or empty, while a single empty value counts as absent.
    const struct {
        const char* name;
        std::vector<std::string> values;
        bool accepted;
        const char* profile;
    } cases[] = {
        {"absent", {}, true, ""},
        {"empty", {""}, true, ""},
        {"bounded", {"bounded-v1"}, true, "bounded-v1"},
        {"later version", {"bounded-v2"}, false, nullptr},
        {"other case", {"Bounded-V1"}, false, nullptr},
        {"twice", {"bounded-v1", "bounded-v1"}, false, nullptr},
        {"empty twice", {"", ""}, false, nullptr},
        {"joined in one value", {"bounded-v1, bounded-v1"}, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeaderMap header;
        // One Add per value, so "twice" tests a repeated header and "joined in one value" a single
        // comma-separated one.
        for (const auto& value : c.values) header.Add("orvinta-flow-profile", value);
        header.Add("hysteria-udp", "true");
        header.Add("hysteria-cc-rx", "auto");
        if (c.accepted) {
            const AuthResponse response = checkAuthResponse(233, header);
            EXPECT_EQ(response.FlowProfile, c.profile);
            EXPECT_TRUE(response.UDPEnabled);
            EXPECT_TRUE(response.RxAuto);
            continue;
        }
        try {
            checkAuthResponse(233, header);
            ADD_FAILURE() << "accepted";
        } catch (const ConnectError& e) {
            EXPECT_STREQ(e.what(), "connect error: unsupported flow profile");
        }
    }
}
