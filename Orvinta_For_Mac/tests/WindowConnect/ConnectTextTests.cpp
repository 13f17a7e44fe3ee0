// The connect screen's texts and orderings, from the model's state alone.

#include <gtest/gtest.h>

#include <unicode/locid.h>

#include <string>
#include <vector>

#include "OrvintaCore/Core/L10n.hpp"
#include "ui/ConnectScreen.hpp"
#include "ui/RoutingSettings.hpp"

namespace orvinta::testing {
namespace {

using ui::ConnectFacts;
using S = ConnectionState;

// Calls free functions of the ui namespace with hand-built facts, numbers and country codes, and
// compares the returned strings and lists with fixed expectations; no window or backend is
// started. The fixture and its tests share two pieces of global state: the L10n language, set
// again before each test, and ICU's default locale, which the country search test replaces and
// must put back itself. Most checks walk a table of cases, so a new rule usually means a new row.
class ConnectTexts : public ::testing::Test {
protected:
    // Runs before each test, so the Chinese literals below hold even after a test that switched to
    // English.
    void SetUp() override { L10n::setSelection(AppLanguage::simplifiedChinese); }
};

TEST_F(ConnectTexts, HeadlineActionAndDetailFollowTheFirstMatchingState) {
    struct Case {
        const char* name;
        ConnectFacts facts;
        std::string headline;
        std::string action;
        std::string detail;
        // True in the expired and failed rows only; a disconnecting row shows the same diagnostic
        // text with the flag off.
        bool note;
    };
    // The diagnostic is filled in for every state, so a row expecting other text also proves that
    // the state ignores it.
    const auto official = [](S state, bool canConnect = false, bool region = false) {
        ConnectFacts f;
        f.controllerState = state;
        f.displayed = state;
        // Idle, failed and expired count as not busy; inUse copies this, and cases that need the
        // two to differ override it afterwards.
        f.busy = state != S::disconnected && state != S::failed && state != S::expired;
        f.inUse = f.busy;
        f.canConnect = canConnect;
        f.regionSelected = region;
        f.diagnostic = "diagnostic line";
        return f;
    };
    // The displayed state says connecting, yet the expected headline is the unverified one: that
    // flag has to win over the state.
    ConnectFacts unverified = official(S::disconnected);
    unverified.unverified = true;
    unverified.inUse = true;
    unverified.displayed = S::connecting;
    // The controller stays disconnected and inUse false, so the disconnect action can come only
    // from the personal connection's own facts.
    ConnectFacts personal = official(S::disconnected);
    personal.personal = true;
    personal.displayed = S::connected;
    personal.personalName = "Home box";
    ConnectFacts personalUnnamed = personal;
    personalUnnamed.personalName.clear();
    // A failed state that is still in use keeps the failure headline, but its action turns from
    // connect to cancel.
    ConnectFacts protecting = official(S::failed);
    protecting.inUse = true;

    // The idle rows fix an order for the detail: able to connect, then region selected, then
    // neither. The failed row can also connect, yet shows the diagnostic.
    const std::vector<Case> cases{
        {"idle, can connect", official(S::disconnected, true, true), "未连接", "连接", "轻点上方按钮开始", false},
        {"idle, region, no time", official(S::disconnected, false, true), "未连接", "连接", "启用套餐后即可连接", false},
        {"idle, nothing", official(S::disconnected), "未连接", "连接", "选择地区并启用套餐后连接", false},
        {"checking", official(S::checking), "正在连接…", "取消连接", "取消连接", false},
        {"authorizing", official(S::authorizing), "正在连接…", "取消连接", "取消连接", false},
        {"provisioning", official(S::provisioning), "正在连接…", "取消连接", "取消连接", false},
        {"connecting", official(S::connecting), "正在连接…", "取消连接", "取消连接", false},
        {"connected", official(S::connected), "已连接", "断开连接", "断开连接", false},
        {"disconnecting", official(S::disconnecting), "正在断开", "重试断开", "diagnostic line", false},
        {"reconnecting", official(S::reconnecting), "网络恢复中", "取消连接", "取消连接", false},
        {"expired", official(S::expired), "授权已到期", "连接", "diagnostic line", true},
        {"failed", official(S::failed, true, true), "连接未完成", "连接", "diagnostic line", true},
        {"protecting after a failure", protecting, "连接未完成", "取消连接", "diagnostic line", true},
        {"unverified", unverified, "连接状态待确认", "取消连接", "发现未验证的 VPN 连接，请断开后重新连接。", false},
        {"personal", personal, "自有服务器已连接", "断开连接", "Home box", false},
        {"personal without a profile name", personalUnnamed, "自有服务器已连接", "断开连接", "自有服务器", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ui::connectStatusTitle(c.facts), c.headline);
        EXPECT_EQ(ui::connectActionTitle(c.facts), c.action);
        const ui::DetailLine line = ui::connectDetailLine(c.facts);
        EXPECT_EQ(line.text, c.detail);
        EXPECT_EQ(line.note, c.note);
    }
}

TEST_F(ConnectTexts, LatencyLabelsRoundHalvesUpAndNeverShowZero) {
    struct Case {
        std::optional<double> value;
        bool measuring;
        std::string text;
    };
    // 0.4 would round to 0 and is raised to 1, while 12.49 stays at 12. A known value is shown
    // even while measuring; the flag matters only when there is none.
    const std::vector<Case> cases{{0.4, false, "1 ms"},    {0.0, false, "1 ms"},  {12.5, false, "13 ms"},
                                  {12.49, false, "12 ms"}, {4500, true, "4500 ms"}, {std::nullopt, true, "测速中…"},
                                  {std::nullopt, false, "—"}};
    for (const Case& c : cases) EXPECT_EQ(ui::latencyText(c.value, c.measuring), c.text);
}

TEST_F(ConnectTexts, CountryCardListsPopularCodesWithAChosenOutsiderFirst) {
    const std::vector<std::string> directory{"AU", "CN", "FR", "JP"};
    struct Case {
        std::string chosen;
        std::vector<std::string> rows;
    };
    // FR is in the directory but not popular, so choosing it puts it first; JP is already listed
    // and keeps its place. DE and ZZ are missing from this directory and add no row.
    const std::vector<Case> cases{{"", {"CN", "JP"}},         {"FR", {"FR", "CN", "JP"}}, {"JP", {"CN", "JP"}},
                                  {"DE", {"CN", "JP"}},       {"ZZ", {"CN", "JP"}}};
    for (const Case& c : cases) EXPECT_EQ(ui::visibleDirectCountries(directory, c.chosen), c.rows) << c.chosen;
    EXPECT_TRUE(ui::visibleDirectCountries({"AU", "FR"}, "").empty());
    // Every popular code, in the popular order, whatever the directory's order.
    EXPECT_EQ(ui::visibleDirectCountries({"DE", "GB", "HK", "JP", "SG", "TW", "US", "CN", "KR"}, "KR"),
              (std::vector<std::string>{"KR", "CN", "SG", "JP", "US", "GB", "DE", "HK", "TW"}));
}

TEST_F(ConnectTexts, CountrySearchMatchesCodeOrNameAndOrdersByName) {
    const std::vector<std::string> directory{"AU", "CN", "DE", "FR", "JP", "US"};
    UErrorCode status = U_ZERO_ERROR;
    // The default locale is process-wide, so it is saved here and restored at the end. The checks
    // between are EXPECTs, which let a failing test still reach that restore; an ASSERT would
    // return early.
    const icu::Locale before = icu::Locale::getDefault();
    icu::Locale::setDefault(icu::Locale("en_US"), status);

    L10n::setSelection(AppLanguage::english);
    // By name in the display language, not by code.
    EXPECT_EQ(ui::filteredDirectCountries(directory, ""),
              (std::vector<std::string>{"AU", "CN", "FR", "DE", "JP", "US"}));
    EXPECT_EQ(ui::filteredDirectCountries(directory, "japan"), (std::vector<std::string>{"JP"}));
    // Case is ignored and part of a name is enough: JAP is not a code, but it begins Japan.
    EXPECT_EQ(ui::filteredDirectCountries(directory, "JAP"), (std::vector<std::string>{"JP"}));
    EXPECT_EQ(ui::filteredDirectCountries(directory, "jp"), (std::vector<std::string>{"JP"}));
    // A space is not trimmed: names with a space ("United States").
    EXPECT_EQ(ui::filteredDirectCountries(directory, " "), (std::vector<std::string>{"US"}));
    EXPECT_TRUE(ui::filteredDirectCountries(directory, "atlantis").empty());

    L10n::setSelection(AppLanguage::simplifiedChinese);
    // The code still finds the country whatever the display language calls it.
    EXPECT_EQ(ui::filteredDirectCountries(directory, "jp"), (std::vector<std::string>{"JP"}));
    EXPECT_EQ(ui::filteredDirectCountries(directory, "日本"), (std::vector<std::string>{"JP"}));
    EXPECT_EQ(ui::directCountryName("JP"), "日本");
    EXPECT_EQ(ui::directCountryName(""), "选择直连地区");
    EXPECT_EQ(ui::directCountryName("ZZ"), "选择直连地区");
    // Unlike the search, the name lookup is case-sensitive: lowercase jp gets the same placeholder
    // as an empty or unknown code.
    EXPECT_EQ(ui::directCountryName("jp"), "选择直连地区");
    icu::Locale::setDefault(before, status);
}

// Q9 is passed first and must stay first; breaking the tie by code would put Q2 ahead.
TEST_F(ConnectTexts, CountrySearchKeepsTheDirectoryOrderForEqualNames) {
    // Codes the locale has no name for are named by themselves ("Q2" is not
    // valid, so both read "选择直连地区" and keep the directory's order).
    EXPECT_EQ(ui::filteredDirectCountries({"Q9", "Q2"}, ""), (std::vector<std::string>{"Q9", "Q2"}));
}

}  // namespace
}  // namespace orvinta::testing
