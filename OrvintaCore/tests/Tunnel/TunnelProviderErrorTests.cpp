/*
 * Checks how an arbitrary exception is reduced to a platform error that may leave the tunnel: a
 * fixed domain, a number from 1 to 16, a problem code and a description from a known set. Each
 * test wraps a value in an exception pointer, passes it to the sanitizer and compares every part
 * of the result through one shared helper. Problems on an allow list keep their code, while other
 * failures are sorted by exception type. Server texts and request identifiers must not come
 * through.
 */
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <stdexcept>

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/API/HTTPTransport.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Tunnel/TunnelProviderError.hpp"

using namespace orvinta;
namespace TPE = orvinta::TunnelProviderError;

namespace {

// Expected descriptions are looked up instead of written out, so a change of wording does not
// break these tests.
std::string text(std::string_view code) { return APIProblem::local(std::string(code)).errorDescription(); }

void expectSanitized(const platform::PlatformError& error, std::int64_t code, std::string_view problemCode,
                     const std::string& description) {
    EXPECT_EQ(error.domain(), "com.orvinta.tunnel");
    EXPECT_EQ(error.code(), code);
    // Exactly two entries are allowed, so a detail added under another key makes every caller of
    // this helper fail.
    EXPECT_EQ(error.userInfo().size(), 2u);
    EXPECT_EQ(error.info(TPE::problemCodeKey), std::string(problemCode));
    EXPECT_EQ(error.localizedDescription(), description);
}

// Obtains a genuine decoding error by reading the number 12 as a string.
DecodingError decodingError() {
    try {
        (void)JSON::decoder().decode<std::string>("12");
    } catch (const DecodingError& error) {
        return error;
    }
    // Reached if the decoder accepts the number. Throwing makes the test fail instead of going on
    // without an error to return.
    throw std::logic_error("decoded");
}

}  // namespace

TEST(TunnelProviderError, AllowListedProblemsKeepTheirCodeAndNothingElse) {
    // Several codes share a number: lease_expired alone has 7, but five codes have 5. The number
    // by itself does not identify the problem, which is why the code text is checked too.
    const std::pair<const char*, std::int64_t> rows[] = {
        {"tunnel_unavailable", 1},          {"engine_unavailable", 1},      {"control_app_unavailable", 1},
        {"config_unsupported", 4},          {"protocol_incompatible", 4},   {"unsafe_endpoint", 4},
        {"unauthenticated", 5},             {"refresh_uncertain", 5},       {"refresh_in_progress", 5},
        {"credential_refresh_required", 5}, {"credential_scope_invalid", 5}, {"keychain_unavailable", 6},
        {"lease_expired", 7},               {"handshake_timeout", 8},       {"tunnel_start_timeout", 9},
        {"tunnel_response_timeout", 10},    {"tunnel_stop_pending", 11},    {"protocol_unavailable", 12},
        {"device_revoked", 13},             {"device_busy", 13},            {"entitlement_required", 14},
        {"entitlement_expired", 14},        {"ack_timeout", 15},
    };
    for (const auto& [code, number] : rows) {
        SCOPED_TRACE(code);
        // The status 403 and the request identifier are the details that must be dropped from the
        // result.
        const APIProblem problem(code, 403, "req-8f2e9c");
        const platform::PlatformError error = TPE::sanitized(std::make_exception_ptr(problem));
        expectSanitized(error, number, code, text(code));
        EXPECT_EQ(error.localizedDescription().find("req-8f2e9c"), std::string::npos);
        EXPECT_EQ(TPE::allowedCode(code), TPE::codeFromRawValue(number));
    }
    // The first three are codes the sanitizer itself gives to classified errors, but they are not
    // accepted from an incoming problem. The last shows that case matters.
    for (const char* code : {"cancelled", "decoding_failed", "network_unavailable", "not_found", "Lease_expired"}) {
        EXPECT_FALSE(TPE::allowedCode(code)) << code;
    }
}

TEST(TunnelProviderError, ErrorsAreClassifiedByKind) {
    // A problem outside the allow list falls back to number 1, and its own code "not_found" is
    // lost.
    expectSanitized(TPE::sanitized(std::make_exception_ptr(APIProblem("not_found", 404, "r1"))), 1,
                    "tunnel_unavailable", text("tunnel_unavailable"));
    // Code and description come from different problems here: the code says network_unavailable,
    // while the text is that of tunnel_unavailable. The decoding error below is split in the same
    // way.
    expectSanitized(TPE::sanitized(std::make_exception_ptr(URLError(URLError::Code::timedOut))), 16,
                    "network_unavailable", text("tunnel_unavailable"));
    expectSanitized(TPE::sanitized(std::make_exception_ptr(decodingError())), 3, "decoding_failed",
                    text("config_unsupported"));
    // Boost.Asio reports a cancelled operation as operation_aborted, the standard library as
    // operation_canceled. Both must end as number 2.
    expectSanitized(TPE::sanitized(std::make_exception_ptr(
                        boost::system::system_error(make_error_code(boost::asio::error::operation_aborted)))),
                    2, "cancelled", std::string(TPE::cancelledDescription));
    expectSanitized(TPE::sanitized(std::make_exception_ptr(
                        std::system_error(std::make_error_code(std::errc::operation_canceled)))),
                    2, "cancelled", std::string(TPE::cancelledDescription));
    // The exception's own message must be replaced by the general description.
    expectSanitized(TPE::sanitized(std::make_exception_ptr(std::runtime_error("secret server text"))), 1,
                    "tunnel_unavailable", text("tunnel_unavailable"));
    // An int does not derive from std::exception, so the classification also needs a branch for
    // unknown types.
    expectSanitized(TPE::sanitized(std::make_exception_ptr(42)), 1, "tunnel_unavailable", text("tunnel_unavailable"));
}

TEST(TunnelProviderError, ASanitizedErrorIsNoProblemAnyMore) {
    const platform::PlatformError first = TPE::sanitized(std::make_exception_ptr(APIProblem::local("lease_expired")));
    EXPECT_EQ(first.code(), 7);
    // Sanitizing twice loses information: the lease problem with number 7 becomes the general
    // number 1. An error should therefore pass through here once.
    const platform::PlatformError second = TPE::sanitized(std::make_exception_ptr(first));
    expectSanitized(second, 1, "tunnel_unavailable", text("tunnel_unavailable"));
}

TEST(TunnelProviderError, CodesExistOnlyForOneToSixteen) {
    // 0 and 17 are the nearest values outside the range, and numbers out of range give no code
    // rather than a default one.
    EXPECT_FALSE(TPE::codeFromRawValue(0));
    EXPECT_FALSE(TPE::codeFromRawValue(17));
    EXPECT_FALSE(TPE::codeFromRawValue(-1));
    EXPECT_EQ(TPE::codeFromRawValue(16), TPE::Code::networkUnavailable);
    EXPECT_EQ(TPE::codeFromRawValue(1), TPE::Code::unavailable);
}
