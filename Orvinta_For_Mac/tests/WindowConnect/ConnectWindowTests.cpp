// The connect screen, region selection and the routing settings in the real
// window, offscreen, against the local backend (idle tunnel driver).

#include <QAccessible>
#include <QQmlProperty>
#include <QTest>
#include <functional>
#include <utility>
#include <vector>

#include "OrvintaCore/Core/L10n.hpp"
#include "OrvintaCore/Tunnel/ConnectionTimingStage.hpp"
#include "ConnectShots.hpp"
#include "WindowFixture.hpp"
#include "platform/Clock.hpp"
#include "support/ScriptedTunnelDriver.hpp"
#include "ui/ConnectScreen.hpp"

namespace orvinta::testing {
namespace {

class ConnectWindow : public WindowTest {
protected:
    void open() {
        backend.serveSignedCountryPolicies();
        start(true);
        storeSignIn();
        ASSERT_TRUE(runtime->load());
        runtime->show();
        ASSERT_TRUE(waitFor([&] { return shows("connect-view") && text("vpn-status") == "未连接"; })) << shown();
    }
    ui::ConnectScreen* screen() const {
        QQuickItem* view = item("connect-view");
        return view ? view->property("screen").value<ui::ConnectScreen*>() : nullptr;
    }
    // The detail line of a choice row.
    QString rowDetail(const char* row) const {
        const QQuickItem* found = item(row);
        if (!found) return {};
        return found->property("detail").toString();
    }
    bool selected(const char* objectName) const {
        QQuickItem* found = item(objectName);
        return found && found->property("selected").toBool();
    }
};

TEST_F(ConnectWindow, RegionProtocolAndTimeLeftComeFromTheModel) {
    open();
    EXPECT_TRUE(shows("vpn-connect"));
    EXPECT_FALSE(shows("vpn-disconnect"));
    EXPECT_TRUE(waitFor([&] { return text("connection-usage-status").startsWith(QStringLiteral("剩余 29 天 ")); }))
        << text("connection-usage-status").toStdString();
    EXPECT_EQ(rowDetail("vpn-protocol"), "自动");
    EXPECT_EQ(rowDetail("vpn-routing-mode"), "全局 VPN");
    saveShots(runtime->window(), "connect");

    // Region selection: the regions of the preference, the mainland entry
    // of the return service, a choice closes the page and is kept.
    ASSERT_TRUE(waitFor([&] { return !screen()->measuring(); }, 15000));
    click("vpn-region");
    ASSERT_TRUE(waitFor([&] { return shows("vpn-region-list") && shows("vpn-region-de-fra"); })) << shown();
    EXPECT_TRUE(shows("vpn-region-jp-tyo"));
    EXPECT_TRUE(shows("vpn-region-us-sjc"));
    EXPECT_FALSE(shows("vpn-region-sg-sin"));
    ASSERT_TRUE(waitFor([&] { return shows("vpn-region-mainland"); })) << shown();
    ASSERT_TRUE(waitFor([&] { return !screen()->measuring() && !model->busy(); }, 15000));
    const QString latency = text("vpn-region-latency-de-fra");
    EXPECT_TRUE(latency == "—" || latency.endsWith(" ms")) << latency.toStdString();
    saveShots(runtime->window(), "region-selection");
    click("vpn-region-de-fra");
    ASSERT_TRUE(waitFor([&] { return !shows("vpn-region-list") && shows("vpn-region"); })) << shown();
    EXPECT_EQ(rowDetail("vpn-region"), "Frankfurt");
    EXPECT_EQ(screen()->preferredRegion(), "de-fra");
    EXPECT_EQ(store.string("vpn-preferred-region"), "de-fra");
    EXPECT_EQ(model->displayedRegionCode(), "de-fra");
    EXPECT_EQ(text("vpn-status-detail"), "轻点上方按钮开始");

    // The mainland entry replaces the region as the target.
    click("vpn-region");
    ASSERT_TRUE(waitFor([&] { return shows("vpn-region-mainland"); })) << shown();
    EXPECT_TRUE(selected("vpn-region-de-fra"));
    click("vpn-region-mainland");
    ASSERT_TRUE(waitFor([&] { return !shows("vpn-region-list"); })) << shown();
    EXPECT_EQ(rowDetail("vpn-region"), "中国大陆");
    EXPECT_TRUE(screen()->returnSelected());

    // Protocol options: all six; a choice closes them and narrows the regions.
    click("vpn-protocol");
    ASSERT_TRUE(waitFor([&] { return shows("vpn-protocol-option-ikev2"); })) << shown();
    for (const char* option : {"vpn-protocol-option-auto", "vpn-protocol-option-orvinta_hush",
                               "vpn-protocol-option-orvinta_rushline", "vpn-protocol-option-wireguard",
                               "vpn-protocol-option-openvpn"}) {
        EXPECT_TRUE(shows(option)) << option;
    }
    EXPECT_TRUE(selected("vpn-protocol-option-auto"));
    saveShots(runtime->window(), "protocol-options");
    EXPECT_FALSE(selected("vpn-protocol-option-ikev2"));
    click("vpn-protocol-option-openvpn");
    ASSERT_TRUE(waitFor([&] { return !shows("vpn-protocol-option-ikev2"); })) << shown();
    EXPECT_EQ(rowDetail("vpn-protocol"), "OpenVPN");
    EXPECT_EQ(model->protocolPreference(), VPNProtocol::openvpn);
    // The preferred region offers OpenVPN only in Frankfurt and Tokyo; the
    // return service is not offered for OpenVPN.
    ASSERT_TRUE(waitFor([&] { return !screen()->measuring(); }, 15000));
    click("vpn-region");
    ASSERT_TRUE(waitFor([&] { return shows("vpn-region-jp-tyo"); })) << shown();
    EXPECT_FALSE(shows("vpn-region-us-sjc"));
    EXPECT_TRUE(shows("vpn-region-de-fra"));
}

// The latency label stands before the checkmark on the name's line at the
// ordinary text sizes, under the name at the accessibility sizes, where a
// long one wraps. The measurement is held, so every label reads "measuring".
TEST_F(ConnectWindow, AtAccessibilityTextSizesTheLatencyStandsUnderTheName) {
    backend.hold("GET", "/v1/node-candidates");
    open();
    ASSERT_TRUE(runtime->controller().setLanguage("de"));
    click("vpn-region");
    ASSERT_TRUE(waitFor([&] { return shows("vpn-region-de-fra") && screen()->measuring(); })) << shown();
    const auto box = [&](const char* name) {
        const QQuickItem* found = item(name);
        return found ? found->mapRectToScene(QRectF(0, 0, found->width(), found->height())) : QRectF();
    };
    // Under the name means inside the name's column.
    const auto under = [&] {
        const QQuickItem* latency = item("vpn-region-latency-de-fra");
        const QQuickItem* name = item("vpn-region-name-de-fra");
        return latency && name && latency->parentItem() == name->parentItem();
    };
    struct Case {
        double scale;
        bool under;
        bool wraps;
    };
    const Case cases[] = {{1.0, false, false}, {1.35, false, false}, {1.5, true, false},
                          {1.75, true, true},  {3.0, true, true},    {1.0, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scale);
        ui::Appearance::shared().setTextScale(c.scale);
        ASSERT_TRUE(waitFor([&] { return under() == c.under && shows("vpn-region-latency-de-fra"); })) << shown();
        QQuickItem* label = item("vpn-region-latency-de-fra");
        // A frame drawn: the layouts have placed their items.
        (void)runtime->window()->grabWindow();
        const QRectF name = box("vpn-region-name-de-fra"), latency = box("vpn-region-latency-de-fra"),
                     check = box("vpn-region-check-de-fra");
        EXPECT_EQ(label->property("text").toString(), "Wird gemessen…");
        if (c.under) {
            EXPECT_NEAR(latency.top(), name.bottom() + 5, 1);
            EXPECT_NEAR(latency.left(), name.left(), 1);
            EXPECT_NEAR(latency.right(), name.right(), 1);
        } else {
            EXPECT_NEAR(latency.top(), name.top(), 1);
            // The row's spacing, the spacer of 8, the spacing again.
            EXPECT_NEAR(latency.left(), name.right() + 32, 1);
            EXPECT_NEAR(check.left(), latency.right() + 12, 1);
        }
        EXPECT_EQ(label->property("lineCount").toInt() > 1, c.wraps) << label->property("lineCount").toInt();
        EXPECT_LE(latency.right(), check.left());
        if (c.scale == 1.75) saveShots(runtime->window(), "region-selection-large-text");
        if (&c == &cases[0]) saveShots(runtime->window(), "region-selection-de");
    }
    ui::Appearance::shared().setTextScale(1.0);
}

// While a measurement runs, showing the page refreshes nothing and its
// refresh control is off; "重试" of a failed discovery runs the whole refresh.
TEST_F(ConnectWindow, WhileAMeasurementRunsOnlyTheRetryRefreshes) {
    backend.script("GET", "/v1/return-services", tools::Answer::error(503, "unavailable"));
    backend.hold("GET", "/v1/node-candidates");
    open();
    ASSERT_TRUE(waitFor([&] { return screen()->measuring() && !model->busy(); })) << shown();
    const auto refreshes = [&] { return backend.requests("GET", "/v1/entitlements/current").size(); };
    const std::size_t before = refreshes();
    click("vpn-region");
    ASSERT_TRUE(waitFor([&] { return shows("vpn-region-load-retry"); })) << shown();
    EXPECT_FALSE(model->busy()) << "no refresh started";
    EXPECT_FALSE(item("vpn-region-refresh")->isEnabled());
    ASSERT_TRUE(item("vpn-region-load-retry")->isEnabled());
    click("vpn-region-load-retry");
    ASSERT_TRUE(waitFor([&] { return refreshes() == before + 1; })) << shown();
    EXPECT_TRUE(waitFor([&] { return !shows("vpn-region-load-error") && shows("vpn-region-mainland"); })) << shown();
    EXPECT_EQ(refreshes(), before + 1);
}

// The bar's refresh, Ctrl+R and F5 each refresh the model, measure again
// and look for the return services again.
TEST_F(ConnectWindow, TheRefreshControlAndItsKeysRefreshMeasureAndDiscover) {
    open();
    ASSERT_TRUE(waitFor([&] { return !screen()->measuring() && !model->busy(); }, 15000)) << shown();
    // Shortcuts go to the active window; a bare X server activates none by itself.
    runtime->window()->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(runtime->window()));
    const auto count = [&](const char* path) { return backend.requests("GET", path).size(); };
    const std::vector<std::pair<const char*, std::function<void()>>> ways{
        {"the bar's control", [&] { click("vpn-refresh"); }},
        {"Ctrl+R", [&] { QTest::keyClick(runtime->window(), Qt::Key_R, Qt::ControlModifier); }},
        {"F5", [&] { QTest::keyClick(runtime->window(), Qt::Key_F5); }},
    };
    for (const auto& [way, act] : ways) {
        SCOPED_TRACE(way);
        const std::size_t entitlements = count("/v1/entitlements/current");
        const std::size_t candidates = count("/v1/node-candidates");
        const std::size_t returns = count("/v1/return-services");
        act();
        EXPECT_TRUE(waitFor([&] {
            return count("/v1/entitlements/current") > entitlements && count("/v1/node-candidates") > candidates &&
                   count("/v1/return-services") > returns && !screen()->measuring() && !model->busy();
        }, 15000)) << shown();
    }
}

// The screen tells the window only of values that differ from what it last
// told, and of a step's several fields once: a change of the model that
// alters nothing shown is not told; the protocol options are told apart,
// only when they differ, since a new list remakes their items.
TEST_F(ConnectWindow, TheScreenTellsOnlyOfValuesThatDiffer) {
    open();
    ASSERT_TRUE(waitFor([&] { return !screen()->measuring() && !model->busy(); }, 15000)) << shown();
    ui::ConnectScreen* subject = screen();
    int told = 0;
    int optionsTold = 0;
    const QMetaObject::Connection telling =
        QObject::connect(subject, &ui::ConnectScreen::changed, subject, [&] { ++told; });
    const QMetaObject::Connection tellingOptions =
        QObject::connect(subject, &ui::ConnectScreen::protocolOptionsChanged, subject, [&] { ++optionsTold; });
    struct Disconnect {
        QMetaObject::Connection first, second;
        ~Disconnect() {
            QObject::disconnect(first);
            QObject::disconnect(second);
        }
    } disconnect{telling, tellingOptions};

    // The page settles first: a measurement may still follow the first.
    for (int quiet = 0, last = -1; quiet < 5;) {
        quiet = told == last ? quiet + 1 : 0;
        last = told;
        ASSERT_TRUE(waitFor([&] { return !subject->measuring() && !model->busy(); }, 15000)) << shown();
        waitFor([] { return false; }, 100);
    }

    // Fields of the controller the screen shows nothing of, three times in one step.
    const int settled = told;
    for (int i = 0; i < 3; ++i) model->connection()->setOnTimingStage([](ConnectionTimingStage) {});
    waitFor([] { return false; }, 100);
    EXPECT_EQ(told, settled);
    EXPECT_EQ(optionsTold, 0);

    // Another region: told at once, once, and shown; the options stay as they were.
    const std::string other = subject->region() == QStringLiteral("jp-tyo") ? "de-fra" : "jp-tyo";
    subject->chooseRegion(QString::fromStdString(other));
    EXPECT_EQ(told, settled + 1);
    const QString shownRegion = QString::fromUtf8(other == "jp-tyo" ? "Tokyo" : "Frankfurt");
    EXPECT_TRUE(waitFor([&] { return rowDetail("vpn-region") == shownRegion; })) << rowDetail("vpn-region").toStdString();
    EXPECT_EQ(optionsTold, 0);

    // Another protocol changes the options: told once, and shown.
    subject->chooseProtocol(QStringLiteral("openvpn"));
    EXPECT_TRUE(waitFor([&] { return rowDetail("vpn-protocol") == "OpenVPN"; })) << rowDetail("vpn-protocol").toStdString();
    ASSERT_TRUE(waitFor([&] { return !subject->measuring() && !model->busy(); }, 15000)) << shown();
    EXPECT_EQ(optionsTold, 1);
    click("vpn-protocol");
    ASSERT_TRUE(waitFor([&] { return shows("vpn-protocol-option-openvpn"); })) << shown();
    EXPECT_TRUE(selected("vpn-protocol-option-openvpn"));
    EXPECT_FALSE(selected("vpn-protocol-option-auto"));
}

// Browser control stores the preferred region and then shows it: the screen
// takes it as its region, and a later measurement keeps it.
TEST_F(ConnectWindow, ARegionStoredElsewhereBecomesTheScreensRegion) {
    open();
    ASSERT_TRUE(waitFor([&] { return !screen()->measuring(); }, 15000));
    const std::string before = model->displayedRegionCode();
    const std::string other = before == "jp-tyo" ? "de-fra" : "jp-tyo";
    store.set("vpn-preferred-region", platform::PropertyValue(other));
    model->setDisplayedRegionCode(other);
    EXPECT_EQ(screen()->preferredRegion(), other);
    const QString shown = QString::fromUtf8(other == "jp-tyo" ? "Tokyo" : "Frankfurt");
    EXPECT_TRUE(waitFor([&] { return rowDetail("vpn-region") == shown; })) << rowDetail("vpn-region").toStdString();
    EXPECT_EQ(model->displayedRegionCode(), other);
    screen()->refreshLatencies();
    ASSERT_TRUE(waitFor([&] { return !screen()->measuring() && !model->busy(); }, 15000));
    EXPECT_EQ(model->displayedRegionCode(), other);

    // Showing a region without storing it changes no preference.
    model->setDisplayedRegionCode(before);
    EXPECT_EQ(screen()->preferredRegion(), other);
}

// The tabs make their page afresh. A connect page made while the connection
// is in use (choices locked, nothing measured) shows the region the model
// shows, as the page before it did, and leaves the model's region as it is.
TEST_F(ConnectWindow, ATabSwitchWhileTheConnectionIsInUseKeepsTheRegion) {
    open();
    ASSERT_TRUE(waitFor([&] { return !screen()->measuring(); }, 15000));
    click("vpn-region");
    ASSERT_TRUE(waitFor([&] { return shows("vpn-region-de-fra"); })) << shown();
    click("vpn-region-de-fra");
    ASSERT_TRUE(waitFor([&] { return rowDetail("vpn-region") == "Frankfurt"; })) << shown();
    // The backend holds the session request: the choices stay locked.
    ASSERT_TRUE(waitFor([&] { return !model->busy() && item("vpn-connect")->isEnabled(); }, 15000)) << shown();
    backend.hold("POST", "/v1/vpn-sessions");
    click("vpn-connect");
    ASSERT_TRUE(waitFor([&] { return screen()->selectionLocked(); }, 15000)) << shown();
    click("mac-tab-account");
    ASSERT_TRUE(waitFor([&] { return !shows("connect-view"); })) << shown();
    click("mac-tab-connect");
    ASSERT_TRUE(waitFor([&] { return shows("vpn-region"); })) << shown();
    EXPECT_EQ(rowDetail("vpn-region"), "Frankfurt");
    EXPECT_EQ(model->displayedRegionCode(), "de-fra");
    backend.release("POST", "/v1/vpn-sessions");
}

TEST_F(ConnectWindow, TimeLeftCountsDownFromTheModelOncePerSecond) {
    auto clock = std::make_shared<platform::ManualClock>(1000, 1000, 1.8e9);
    modelClock = clock;
    open();
    // The account's own entitlement first, then the one of the test.
    ASSERT_TRUE(waitFor([&] { return text("connection-usage-status").startsWith(QStringLiteral("剩余 ")) && !model->busy(); }));
    const Date now = Date::fromEpochSeconds(1.8e9);
    Entitlement entitlement;
    entitlement.id = "ent_1";
    entitlement.status = "active";
    entitlement.starts_at = now;
    entitlement.expires_at = now.addingSeconds(86400 + 3661);
    entitlement.device_limit = 1;
    entitlement.revision = "1";
    model->setServerDate(now);
    model->setServerAnchor(clock->uptime());
    model->setEntitlement(CurrentEntitlement{entitlement, now});
    ASSERT_TRUE(waitFor([&] { return text("connection-usage-status") == "剩余 1 天 01:01:01"; }, 3000))
        << text("connection-usage-status").toStdString();
    clock->advance(1);
    ASSERT_TRUE(waitFor([&] { return text("connection-usage-status") == "剩余 1 天 01:01:00"; }, 3000))
        << text("connection-usage-status").toStdString();

    // No time left: why, in the order of the rules.
    struct Case {
        const char* name;
        bool entitlement;
        std::vector<Pass> passes;
        const char* text;
    };
    Pass waiting;
    waiting.id = "p1";
    waiting.source = "marketing";
    waiting.status = "available";
    Pass used = waiting;
    used.status = "activated";
    Pass unpaid = waiting;
    unpaid.source = "purchase";
    unpaid.order_id = "o1";
    const std::vector<Case> cases{{"a pass to start", true, {used, waiting}, "待启用"},
                                  {"ended entitlement", true, {}, "已到期"},
                                  {"a started pass", false, {used}, "已到期"},
                                  {"passes that cannot start", false, {unpaid}, "暂无可用时长"},
                                  {"nothing", false, {}, "未购买"}};
    clock->advance(86400 + 3661);
    for (const Case& c : cases) {
        model->setPasses(c.passes);
        model->setEntitlement(c.entitlement ? std::optional(CurrentEntitlement{entitlement, now}) : std::nullopt);
        EXPECT_TRUE(waitFor([&] { return text("connection-usage-status") == c.text; }, 3000))
            << c.name << ": " << text("connection-usage-status").toStdString();
    }
    // No time: the control is off and says why.
    EXPECT_FALSE(item("vpn-connect")->isEnabled());
    EXPECT_FALSE(screen()->live());
}

TEST_F(ConnectWindow, RoutingSettingsChooseSmartAndTheDirectCountry) {
    open();
    click("vpn-routing-mode");
    ASSERT_TRUE(waitFor([&] { return shows("routing-settings") && shows("routing-global"); })) << shown();
    EXPECT_FALSE(shows("routing-country-card"));
    click("routing-smart");
    ASSERT_TRUE(waitFor([&] { return shows("routing-country-card"); })) << shown();
    EXPECT_EQ(model->routingMode(), RoutingMode::smart);
    EXPECT_EQ(store.string("routing-mode-v2"), "smart");
    ASSERT_TRUE(waitFor([&] { return shows("routing-more"); })) << shown();
    ASSERT_TRUE(shows("routing-country-CN")) << shown();
    saveShots(runtime->window(), "routing-settings");
    click("routing-country-CN");
    ASSERT_TRUE(waitFor([&] { return model->directRoutingCountry() == "CN"; }));
    EXPECT_TRUE(shows("routing-check-CN"));
    EXPECT_EQ(store.string("routing-direct-country-v2"), "CN");

    // The search page: a choice closes it.
    click("routing-more");
    ASSERT_TRUE(waitFor([&] { return shows("routing-country-search"); })) << shown();
    QQuickItem* field = item("routing-search");
    ASSERT_NE(field, nullptr);
    field->setProperty("text", QStringLiteral("中国"));
    ASSERT_TRUE(waitFor([&] { return shows("routing-search-CN"); })) << shown();
    saveShots(runtime->window(), "routing-search");
    click("routing-search-CN");
    ASSERT_TRUE(waitFor([&] { return !shows("routing-country-search") && shows("routing-settings"); })) << shown();

    click("mac-detail-back");
    ASSERT_TRUE(waitFor([&] { return !shows("routing-settings") && shows("vpn-routing-mode"); })) << shown();
    EXPECT_EQ(rowDetail("vpn-routing-mode"), "智能分流 · 中国");

    // A smart choice without a country names none.
    model->setDirectRoutingCountry("");
    ASSERT_TRUE(waitFor([&] { return rowDetail("vpn-routing-mode") == "智能分流 · 选择直连地区"; }))
        << rowDetail("vpn-routing-mode").toStdString();
}

TEST_F(ConnectWindow, AFailedDirectoryOffersARetry) {
    backend.script("GET", "/v1/routing-policy/countries", tools::Answer::error(503, "unavailable"));
    open();
    model->setRoutingMode(RoutingMode::smart);
    click("vpn-routing-mode");
    ASSERT_TRUE(waitFor([&] { return shows("routing-failed") && shows("routing-retry"); })) << shown();
    EXPECT_EQ(text("routing-failed"), "分流规则暂不可用，请稍后重试。");
    saveShots(runtime->window(), "routing-failed");
    EXPECT_FALSE(shows("routing-more"));
    EXPECT_TRUE(shows("routing-global"));
    click("routing-retry");
    ASSERT_TRUE(waitFor([&] { return shows("routing-more"); })) << shown();
}

TEST_F(ConnectWindow, AFailedDiscoveryShowsItsLineAndRetries) {
    backend.script("GET", "/v1/return-services", tools::Answer::error(503, "unavailable"));
    open();
    ASSERT_TRUE(waitFor([&] { return shows("vpn-return-discovery-error"); })) << shown();
    EXPECT_FALSE(text("vpn-return-discovery-error").isEmpty());
    saveShots(runtime->window(), "discovery-error");
    click("vpn-return-discovery-retry");
    ASSERT_TRUE(waitFor([&] { return !shows("vpn-return-discovery-error") && !screen()->returnServices().empty(); },
                        10000))
        << shown();
}

TEST_F(ConnectWindow, NoEligibleRegionExplainsWhy) {
    backend.route("GET", "/v1/regions", [](const tools::RecordedRequest&) {
        return tools::Answer::json(
            200, R"({"items":[{"code":"sg-sin","name":"Singapore","available":false,"available_protocols":[],)"
                 R"("country_code":"SG","unavailable_reasons":{"orvinta_hush":"protocol_approval_required"}}],)"
                 R"("server_time":"2027-01-15T08:00:00Z"})");
    });
    backend.route("GET", "/v1/return-services", [](const tools::RecordedRequest&) {
        return tools::Answer::json(200, R"({"items":[],"server_time":"2027-01-15T08:00:00Z"})");
    });
    open();
    ASSERT_TRUE(waitFor([&] { return !model->regions().empty() && !model->busy(); })) << shown();
    EXPECT_EQ(item("vpn-region")->property("title").toString(), "暂无可用地区");
    EXPECT_EQ(rowDetail("vpn-region"), "当前客户端的 Hushveil 兼容性尚未获批，请使用其他协议或联系支持。");
    EXPECT_EQ(text("vpn-status-detail"), "选择地区并启用套餐后连接");
    EXPECT_FALSE(item("vpn-connect")->isEnabled());
    click("vpn-region");
    ASSERT_TRUE(waitFor([&] { return shows("vpn-region-empty"); })) << shown();
    saveShots(runtime->window(), "region-empty");
    EXPECT_FALSE(shows("vpn-region-mainland"));
}

// A start that finds the service's tunnel still running adopts it; the
// disconnect control then answers a screen reader's press as it answers a
// click: the user's stop reaches the tunnel. Signed in (the tabbed screen)
// and signed out (the connect screen alone).
class AdoptedTunnelWindow : public ConnectWindow, public ::testing::WithParamInterface<bool> {};

TEST_P(AdoptedTunnelWindow, TheAccessiblePressOnDisconnectStopsIt) {
    const bool signedIn = GetParam();
    std::shared_ptr<ScriptedTunnelDriver> driver;
    makeDriver = [&](boost::asio::any_io_executor main) {
        driver = std::make_shared<ScriptedTunnelDriver>(main);
        driver->setRunning(true);
        for (int i = 0; i < 8; ++i) driver->pushStatistics(provenStats());
        return driver;
    };
    backend.serveSignedCountryPolicies();
    start(true);
    if (signedIn) storeSignIn();
    ASSERT_TRUE(runtime->load());
    runtime->show();
    // The launch's restore over: the screen of the case, its control enabled.
    ASSERT_TRUE(waitFor(
        [&] {
            return model && model->restored() && screen() && !screen()->switching() && shows("vpn-disconnect") &&
                   item("vpn-disconnect")->isEnabled() && shows("mac-tab-bar") == signedIn;
        },
        15000))
        << shown();
    ASSERT_TRUE(driver);
    EXPECT_EQ(text("vpn-status"), "已连接");
    EXPECT_EQ(driver->count("start"), 0U) << "adopted, not started";

    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(item("vpn-disconnect"));
    ASSERT_TRUE(face && face->actionInterface());
    EXPECT_EQ(face->role(), QAccessible::Button);
    EXPECT_EQ(face->text(QAccessible::Name), "断开连接");
    const QStringList actions = face->actionInterface()->actionNames();
    ASSERT_FALSE(actions.isEmpty());
    EXPECT_EQ(actions.front(), QAccessibleActionInterface::pressAction()) << "what AT-SPI's doAction(0) runs";
    face->actionInterface()->doAction(actions.front());
    ASSERT_TRUE(waitFor([&] { return driver->count("stop") > 0; }, 15000)) << shown();
    EXPECT_TRUE(driver->stopsByUser().front()) << "the user's stop";
    EXPECT_TRUE(waitFor([&] { return !driver->running() && !model->connectionInUse(); }, 15000)) << shown();
    if (signedIn) {
        EXPECT_TRUE(waitFor([&] { return shows("vpn-connect") && text("vpn-status") == "未连接"; }, 15000)) << shown();
    } else {
        EXPECT_TRUE(waitFor([&] { return shows("auth-title") && !shows("connect-view"); }, 15000)) << shown();
    }
}

INSTANTIATE_TEST_SUITE_P(SignedInOrOut, AdoptedTunnelWindow, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "SignedIn" : "SignedOut");
                         });

}  // namespace
}  // namespace orvinta::testing
