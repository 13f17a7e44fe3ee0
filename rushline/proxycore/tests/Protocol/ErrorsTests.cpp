/*
 * Fixes the exact text of the proxy errors and checks that errorIs and errorAs find a cause
 * wrapped inside ConnectError or ClosedError.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "rushline/proxycore/Errors.hpp"
#include "rushline/quic/Errors.hpp"

using namespace orvinta::rushline::proxycore;

TEST(ProxyErrors, MessagesOfEachKind) {
    EXPECT_STREQ(ConfigError("ServerAddr", "must be set").what(), "invalid config: ServerAddr: must be set");
    EXPECT_STREQ(ConnectError(std::make_exception_ptr(std::runtime_error("boom"))).what(), "connect error: boom");
    EXPECT_STREQ(AuthError(403).what(), "authentication error, HTTP status code: 403");
    EXPECT_STREQ(DialError("blocked").what(), "dial error: blocked");
    EXPECT_STREQ(ClosedError().what(), "connection closed");
    EXPECT_STREQ(ClosedError(std::make_exception_ptr(orvinta::rushline::quic::DeadlineExceededError())).what(),
                 "connection closed: deadline exceeded");
    EXPECT_STREQ(ProtocolError("invalid message length").what(), "protocol error: invalid message length");
}

TEST(ProxyErrors, MatchingLooksThroughConnectAndClosedErrors) {
    // ClosedError holds a ConnectError, which holds the ApplicationError, so the search has to go
    // down two levels to find code 0x101. The middle level must match as well.
    const ClosedError nested(std::make_exception_ptr(
        ConnectError(std::make_exception_ptr(orvinta::rushline::quic::ApplicationError(0x101, "", true)))));
    const auto* app = errorAs<orvinta::rushline::quic::ApplicationError>(nested);
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->code, 0x101u);
    EXPECT_TRUE(errorIs<ConnectError>(nested));
    EXPECT_FALSE(errorIs<AuthError>(nested));
    // Other kinds do not unwrap.
    EXPECT_FALSE(errorIs<orvinta::rushline::quic::ApplicationError>(DialError("x")));
    // A ClosedError built without a cause ends the search with no match.
    EXPECT_FALSE(errorIs<DialError>(ClosedError()));
    // Rethrowing a null exception_ptr is undefined, so the search must answer false without trying
    // it.
    EXPECT_FALSE(errorIs<DialError>(std::exception_ptr{}));
}
