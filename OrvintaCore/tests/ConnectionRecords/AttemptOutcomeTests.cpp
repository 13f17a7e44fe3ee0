/*
 * Checks how a failed connection attempt is judged, carried and shown. One table of sample
 * failures goes through isRetryable, which decides from the exception's type and, for an
 * APIProblem, from its status and code. The result tests then check that each of the three attempt
 * results answers with its own payload and leaves the others empty. The diagnostic tests render
 * message, failure and cleanup texts through L10n, first with a small table written by the fixture
 * and then with the shipped tables. Failures travel as std::exception_ptr throughout, so their
 * concrete type survives until a test rethrows or classifies them.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "../L10n/Fixture.hpp"
#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/API/HTTPTransport.hpp"
#include "OrvintaCore/Connection/ConnectionAttemptResult.hpp"
#include "OrvintaCore/Connection/ConnectionDiagnostic.hpp"
#include "OrvintaCore/Connection/IsRetryable.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"

using namespace orvinta;
using orvinta::testing::L10nFixture;

namespace {

// Wraps a value under its own static type, so the classifier later sees exactly an APIProblem, a
// URLError or even an int. Passing a base-class reference here would slice the value.
template <class E>
std::exception_ptr error(E value) {
    return std::make_exception_ptr(std::move(value));
}

TEST(IsRetryable, ClassifiesFailures) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool retryable;
    };
    // An APIProblem with status 429 or 500 to 599 is retryable whatever its code, which is why 499
    // and 599 mark the edges. Outside that range the code decides by exact match:
    // "handshake_timeout" passes even with status 400, while "Ack_Timeout" and "ack_timeout " fail
    // on case and a trailing space. A cancelled URLError is retryable, but a cancellation reported
    // as a system error is not.
    const std::vector<Case> cases{
        {"task cancellation", error(boost::system::system_error(boost::asio::error::operation_aborted)), false},
        {"std cancellation", error(std::system_error(std::make_error_code(std::errc::operation_canceled))), false},
        {"other system error", error(boost::system::system_error(boost::asio::error::connection_reset)), false},
        {"URL error: offline", error(URLError(URLError::Code::notConnectedToInternet)), true},
        {"URL error: timed out", error(URLError(URLError::Code::timedOut)), true},
        {"URL error: cancelled", error(URLError(URLError::Code::cancelled)), true},
        {"429 with any code", error(APIProblem("rate_limited", 429, "r")), true},
        {"429 not_found", error(APIProblem("not_found", 429, "")), true},
        {"500", error(APIProblem("http_500", 500, "")), true},
        {"503", error(APIProblem("unavailable", 503, "")), true},
        {"599", error(APIProblem("x", 599, "")), true},
        {"499", error(APIProblem("x", 499, "")), false},
        {"404 not_found", error(APIProblem("not_found", 404, "")), false},
        {"400 handshake_timeout", error(APIProblem("handshake_timeout", 400, "")), true},
        {"ack_timeout", error(APIProblem::local("ack_timeout")), true},
        {"tunnel_response_timeout", error(APIProblem::local("tunnel_response_timeout")), true},
        {"ikev2_connection_failed", error(APIProblem::local("ikev2_connection_failed")), true},
        {"tunnel_stop_pending", error(APIProblem::local("tunnel_stop_pending")), true},
        {"code case differs", error(APIProblem::local("Ack_Timeout")), false},
        {"code with space", error(APIProblem::local("ack_timeout ")), false},
        {"device_busy", error(APIProblem::local("device_busy")), false},
        {"decoding error", error(DecodingError(DecodingError::Kind::keyNotFound, {}, "missing")), false},
        {"runtime error", error(std::runtime_error("x")), false},
        {"not a std::exception", error(42), false},
        {"no error", std::exception_ptr(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(isRetryable(c.error), c.retryable) << c.name;
    // The classifier also accepts an exception object directly, without the pointer wrapper, and
    // must give the same kind of answer.
    EXPECT_TRUE(isRetryable(APIProblem("x", 502, "")));
    EXPECT_FALSE(isRetryable(std::logic_error("x")));
}

TEST(ConnectionAttemptResult, CarriesItsPayload) {
    // The half second shows that the date is carried without being cut to whole seconds.
    const auto rollover = ConnectionAttemptResult::rollover(Date::fromEpochSeconds(1000.5));
    EXPECT_EQ(rollover.kind(), ConnectionAttemptResult::Kind::rollover);
    EXPECT_EQ(rollover.rolloverDate(), Date::fromEpochSeconds(1000.5));
    EXPECT_FALSE(rollover.error());

    const auto failed = ConnectionAttemptResult::failed(error(APIProblem::local("ack_timeout")));
    EXPECT_EQ(failed.kind(), ConnectionAttemptResult::Kind::failed);
    EXPECT_FALSE(failed.rolloverDate());
    // Rethrowing proves that the stored pointer still holds an APIProblem and not just some error.
    EXPECT_THROW(std::rethrow_exception(failed.error()), APIProblem);

    const auto finished = ConnectionAttemptResult::finished();
    EXPECT_EQ(finished.kind(), ConnectionAttemptResult::Kind::finished);
    EXPECT_FALSE(finished.rolloverDate());
    EXPECT_FALSE(finished.error());
}

using ConnectionDiagnosticText = L10nFixture;

TEST_F(ConnectionDiagnosticText, RendersEachCaseInTheChosenLanguage) {
    // The table holds just these three texts, so any other source text has to fall back to itself,
    // as the untranslated message below does.
    writeTable("en", R"({"正在重新连接":"Reconnecting",)"
                     R"("本机已停止；主控撤销尚未确认，节点最迟在租约到期时停止。%@":"Stopped here; revocation unconfirmed. %@",)"
                     R"("所选地区暂时没有可用节点。":"No nodes in this region right now."})");
    L10n::setSelection(AppLanguage::english);

    const auto noNodes = error(APIProblem("no_capacity", 503, "req-1"));
    EXPECT_EQ(ConnectionDiagnostic::message("正在重新连接").text(), "Reconnecting");
    EXPECT_EQ(ConnectionDiagnostic::message("没有译文").text(), "没有译文");
    EXPECT_EQ(ConnectionDiagnostic::failure(noNodes).text(), "No nodes in this region right now.");
    // The cleanup text is built in two steps: the failure is rendered in the current language,
    // then takes the place of "%@" in the translated format.
    EXPECT_EQ(ConnectionDiagnostic::cleanupFailure(noNodes).text(),
              "Stopped here; revocation unconfirmed. No nodes in this region right now.");
    // An error without a localized text of its own shows its what() string.
    EXPECT_EQ(ConnectionDiagnostic::failure(error(std::runtime_error("socket closed"))).text(), "socket closed");

    // The language is read at each rendering.
    L10n::setSelection(AppLanguage::simplifiedChinese);
    EXPECT_EQ(ConnectionDiagnostic::message("正在重新连接").text(), "正在重新连接");
    EXPECT_EQ(ConnectionDiagnostic::cleanupFailure(noNodes).text(),
              "本机已停止；主控撤销尚未确认，节点最迟在租约到期时停止。所选地区暂时没有可用节点。");

    const auto cleanup = ConnectionDiagnostic::cleanupFailure(noNodes);
    EXPECT_EQ(cleanup.kind(), ConnectionDiagnostic::Kind::cleanupFailure);
    // Equality of exception_ptr means the same exception object, so this checks that the
    // diagnostic keeps the given pointer and not a rebuilt error.
    EXPECT_EQ(cleanup.error(), noNodes);
    EXPECT_EQ(ConnectionDiagnostic::message("x").source(), "x");
}

// Every shipped table translates the two texts; the format keeps its placeholder.
TEST_F(ConnectionDiagnosticText, ShippedTablesTranslateTheTexts) {
    // Leaves the fixture's small table behind, so that the lookups below read the shipped ones.
    L10n::setResourceFolderForTesting(std::nullopt);
    const std::string source(ConnectionDiagnostic::cleanupFailureFormat);
    // Simplified Chinese is not in the list because the source texts are already in that language,
    // and the checks for a changed text would fail.
    for (const auto* code : {"en", "de", "es", "fr", "ja", "ko", "pt", "zh-Hant"}) {
        SCOPED_TRACE(code);
        EXPECT_NE(L10n::localizedText("正在重新连接", code), "正在重新连接");
        const auto format = L10n::localizedText(source, code);
        EXPECT_NE(format, source);
        EXPECT_NE(format.find("%@"), std::string::npos);
    }
}

}  // namespace
