/*
 * Pins down the exact wording shown for pass lengths, remaining time and failures, plus the short
 * diagnostic string made from an error. Each test feeds a table of inputs to one or two free
 * functions and compares whole strings. Both suites share one fixture, which forces the preferred
 * language before each test and clears it afterwards. Error rows take their expected text from the
 * same problem table where they can, so a reworded entry does not break them.
 */
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <stdexcept>

#include "Orvinta_For_Mac/DurationText.hpp"
#include "Orvinta_For_Mac/ErrorText.hpp"
#include "OrvintaCore/API/HTTPTransport.hpp"
#include "OrvintaCore/Connection/VPNModeSwitchError.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Tunnel/PersonalVPNError.hpp"
#include "OrvintaCore/Tunnel/TunnelProviderError.hpp"
#include "platform/PlatformError.hpp"
#include "platform/PreferredLanguages.hpp"

namespace orvinta {
namespace {

// The exception is stored as the static type E, so pass the concrete error: handing over a
// reference to a base class would slice it and the type-based choice of text would go wrong.
template <class E>
std::exception_ptr failure(E error) {
    return std::make_exception_ptr(std::move(error));
}

// The duration texts read in the language the user's system prefers (no
// choice is stored in the tests' preference folders).
class DurationText : public ::testing::Test {
protected:
    // The override lives outside the fixture object, so without this it would still be in force
    // for whatever test runs next.
    void TearDown() override { platform::preferredlanguages::setForTesting(std::nullopt); }
    static void prefer(std::string language) { platform::preferredlanguages::setForTesting({{std::move(language)}}); }
    void SetUp() override { prefer("zh-Hans"); }
};

// Five exact lengths have a name of their own. Other lengths are named by the largest unit that
// divides them: 90,000 s is 25 hours, 5,400 s is 90 minutes. What is left below a minute is
// dropped, so 3,690 s (61.5 minutes) reads as 61. A single day is the exception in the length
// column, where it stays 24 hours.
TEST_F(DurationText, NamesAndLengthsOfPasses) {
    const struct {
        std::int64_t seconds;
        std::string name;
        std::string length;
    } cases[] = {
        {86'400, "日卡", "24 小时"},
        {604'800, "周卡", "7 天"},
        {2'592'000, "月卡", "30 天"},
        {7'776'000, "季卡", "90 天"},
        {31'536'000, "年卡", "365 天"},
        {3 * 86'400, "3 天时长卡", "3 天"},
        {90'000, "25 小时时长卡", "25 小时"},
        {5'400, "90 分钟时长卡", "90 分钟"},
        {3'690, "61 分钟时长卡", "61 分钟"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(passNameForDuration(c.seconds), c.name);
        EXPECT_EQ(durationText(c.seconds), c.length);
    }
}

// The day part appears from 86,400 s on, and the clock then shows the rest: 86,400 + 3,661 s is
// one day and 01:01:01. Days are not folded into months or years, and a negative remainder reads
// as zero.
TEST_F(DurationText, RemainingTimeIsAPlainClockWithDaysInFront) {
    const struct {
        std::int64_t seconds;
        std::string text;
    } cases[] = {
        {0, "00:00:00"},
        {3'661, "01:01:01"},
        {86'399, "23:59:59"},
        {86'400, "1 天 00:00:00"},
        {86'400 + 3'661, "1 天 01:01:01"},
        {31 * 86'400 + 5, "31 天 00:00:05"},
        {400 * 86'400 + 23 * 3'600, "400 天 23:00:00"},
        {-5, "00:00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(remainingTimeText(c.seconds), c.text);
    }
}

TEST_F(DurationText, OtherLanguagesUseTheirFormatsAndKeepTheClock) {
    const struct {
        const char* language;
        std::int64_t seconds;
        std::string remaining;
        std::string length;
        std::string name;
    } cases[] = {
        {"en", 86'400, "1d 00:00:00", "24 h", "Day pass"},
        {"de", 2 * 86'400, "2 T. 00:00:00", "2 Tage", "2 Tage-Pass"},
        {"ja", 5'400, "01:30:00", "90分", "90分パス"},
        {"zh-Hant", 31 * 86'400, "31 天 00:00:00", "31 天", "31 天時長卡"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        prefer(c.language);
        EXPECT_EQ(remainingTimeText(c.seconds), c.remaining);
        EXPECT_EQ(durationText(c.seconds), c.length);
        EXPECT_EQ(passNameForDuration(c.seconds), c.name);
    }
}

// The table texts are the source texts: read in the source language.
using ErrorText = DurationText;

TEST_F(ErrorText, EveryFailureShowsATableText) {
    const std::string general = APIProblem::local("").errorDescription();
    const struct {
        const char* label;
        std::exception_ptr error;
        std::string text;
    } cases[] = {
        {"problem", failure(APIProblem("device_revoked", 403, "req_9")),
         APIProblem::local("device_revoked").errorDescription()},
        {"personal profile", failure(PersonalVPNError::credentials()), PersonalVPNError::credentials().errorDescription()},
        {"stop pending", failure(VPNModeSwitchError(VPNModeSwitchError::stopPending)),
         APIProblem::local("tunnel_stop_pending").errorDescription()},
        {"changed connection", failure(VPNModeSwitchError(VPNModeSwitchError::changedConnection)),
         "当前连接已变化，请重新选择。"},
        {"provider error with its problem code",
         failure(platform::PlatformError(std::string(TunnelProviderError::domain), 10, "raw",
                                         {{std::string(TunnelProviderError::problemCodeKey), "tunnel_response_timeout"}})),
         APIProblem::local("tunnel_response_timeout").errorDescription()},
        {"platform error", failure(platform::PlatformError("NEVPNErrorDomain", 5, "raw platform text")), general},
        {"transport", failure(URLError(URLError::Code::timedOut, "raw transport text")), general},
        {"anything else", failure(std::runtime_error("raw text")), general},
        {"nothing", nullptr, general},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(errorText(c.error), c.text);
    }
    // Guards the table above: if every code fell back to the general text, the rows comparing a
    // code with its own entry would still pass.
    EXPECT_NE(general, APIProblem::local("device_revoked").errorDescription());
}

// The context comes first, then the problem code or, for platform and transport errors, the domain
// and the number. A cancelled operation yields no diagnostic at all, so callers must expect an
// empty optional.
TEST_F(ErrorText, OwnershipDiagnostics) {
    const struct {
        const char* label;
        std::exception_ptr error;
        std::optional<std::string> text;
    } cases[] = {
        {"cancelled", failure(boost::system::system_error(boost::asio::error::operation_aborted)), std::nullopt},
        {"problem", failure(APIProblem::local("tunnel_response_timeout")), "ctx:tunnel_response_timeout"},
        {"platform error", failure(platform::PlatformError("NEConfigurationErrorDomain", 6)),
         "ctx:NEConfigurationErrorDomain:6"},
        {"transport", failure(URLError(URLError::Code::timedOut)),
         "ctx:NSURLErrorDomain:" + std::to_string(static_cast<int>(URLError::Code::timedOut))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(diagnosticText("ctx", c.error), c.text);
    }
}

}  // namespace
}  // namespace orvinta
