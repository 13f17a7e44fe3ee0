/*
 * Drives the passes page through a window: a test fills the local backend, signs in, opens the
 * page, then clicks and reads items by object name. Row and button names end in the pass id, which
 * ties them to their data. The page changes asynchronously, so a click is followed by waitFor on
 * what should appear or go, often together with the end of model->busy(), before plain EXPECTs
 * read the rest. Request counts show what was or was not sent.
 */
#include "Appearance.hpp"
#include "PassesFixture.hpp"

namespace orvinta::testing {
namespace {

using nlohmann::json;

// Builds one pass as the list answer carries it. The origin is merged last with update(), so a key
// given there would replace a default of the same name; callers use it for the source and the
// order or reward id.
json passJSON(const std::string& id, const std::string& status, std::int64_t duration, const json& origin) {
    json pass = {{"id", id}, {"status", status}, {"duration_seconds", duration}, {"device_limit", 3}};
    pass.update(origin);
    return pass;
}

class PassesWindow : public PassesWindowTest {};

TEST_F(PassesWindow, APassStartsOnlyAfterConfirmationAndItsClockCountsDown) {
    start(true);
    signIn();
    // Both passes exist before the page opens, so its first load lists them; the returned ids give
    // the object names below.
    const std::string first = backend.addPass(user, "available", std::nullopt, "marketing");
    const std::string second = backend.addPass(user, "available", std::nullopt, "marketing");
    openPasses();
    const std::string row = "plan-pass-" + first, button = "pass-activate-" + first;
    ASSERT_TRUE(shows(row.c_str())) << shown();
    EXPECT_TRUE(shows("plans-timing-note"));
    EXPECT_FALSE(shows("plans-current-pass"));
    EXPECT_FALSE(shows("plans-empty"));
    EXPECT_EQ(textIn(row.c_str(), "plan-pass-name"), "月卡");
    EXPECT_EQ(textIn(row.c_str(), "plan-pass-status"), "待启用");
    EXPECT_EQ(textIn(row.c_str(), "plan-pass-devices"), "最多 5 台设备同时连接");
    EXPECT_FALSE(shows("plan-pass-referral"));
    ASSERT_TRUE(enabled(button.c_str()));

    // Cancelled: nothing is sent.
    click(button.c_str());
    ASSERT_TRUE(waitFor([&] { return shows("pass-activate-confirm"); })) << shown();
    EXPECT_EQ(text("pass-activate-title"), "现在启用月卡？");
    EXPECT_EQ(text("pass-activate-message"), "启用后立即开始连续 30 天 计时，断开 VPN 不会暂停，已有时长不能叠加。");
    EXPECT_EQ(spoken("pass-activate-title"), text("pass-activate-title"));
    EXPECT_EQ(spoken("pass-activate-message"), text("pass-activate-message"));
    click("pass-activate-cancel");
    ASSERT_TRUE(waitFor([&] { return !shows("pass-activate-confirm"); }));
    EXPECT_EQ(count("POST", "/v1/passes/" + first + "/activate"), 0U);

    click(button.c_str());
    ASSERT_TRUE(waitFor([&] { return shows("pass-activate-confirm"); }));
    click("pass-activate-confirm");
    // Waiting for the card alone is not enough: the model may still be busy when it appears, and
    // the checks below need the settled state.
    ASSERT_TRUE(waitFor([&] { return shows("plans-current-pass") && !model->busy(); })) << shown();
    EXPECT_FALSE(shows("pass-activate-confirm"));
    EXPECT_EQ(count("POST", "/v1/passes/" + first + "/activate"), 1U);
    EXPECT_EQ(text("current-pass-name"), "月卡");
    EXPECT_EQ(text("current-pass-status"), "使用中");
    EXPECT_EQ(text("current-pass-device-limit"), "最多 5 台设备同时连接");
    EXPECT_EQ(text("plans-notice-text"), "月卡已启用，连续 30 天，断开连接不会暂停计时。");
    // The started pass left the list; the other waits with its button off.
    EXPECT_FALSE(shows(row.c_str()));
    EXPECT_TRUE(shows(("plan-pass-" + second).c_str()));
    // One pass runs at a time: the second is still available, yet it cannot be started while the
    // first runs.
    EXPECT_FALSE(enabled(("pass-activate-" + second).c_str()));
    EXPECT_TRUE(shows("plans-next-after-current"));

    // The clock runs down from the full 30 days, one step a second.
    const QString before = text("current-pass-remaining");
    // The prefix leaves the seconds open, so a slow machine has up to a minute between the start
    // and this reading.
    EXPECT_TRUE(before.startsWith("29 天 23:59:")) << before.toStdString();
    ASSERT_TRUE(waitFor([&] { return text("current-pass-remaining") != before; }, 2500));
    const QString after = text("current-pass-remaining");
    // Comparing the texts works as comparing the times because the digits are padded: 23:59:57
    // sorts before 23:59:58.
    EXPECT_LT(after, before);
    ASSERT_TRUE(waitFor([&] { return text("current-pass-remaining") != after; }, 2500));

    // A refresh removes the notice.
    click("plans-refresh");
    ASSERT_TRUE(waitFor([&] { return !shows("plans-notice-text") && !model->busy(); })) << shown();
}

// The model's clock is moved by hand: the card goes at the tick with less
// than a second left, the start buttons only once no time is left at all.
TEST_F(PassesWindow, TheRunningPassMovesToTheHistoryAtTheTickItRunsOut) {
    // This clock stands still until advance() is called, so the seconds left below are exact
    // whatever the speed of the machine. It is put into modelClock ahead of start().
    auto manual = std::make_shared<platform::ManualClock>();
    modelClock = manual;
    start(true);
    signIn();
    const std::string next = backend.addPass(user, "available", std::nullopt, "marketing");
    backend.route("GET", "/v1/passes", [&](const tools::RecordedRequest&) {
        // The list goes on calling pass_run activated throughout the test; that it ran out has to
        // come from the entitlement's expiry and the clock.
        return tools::Answer::json(200, pageJSON({passJSON("pass_run", "activated", 86400, {{"source", "marketing"}}),
                                                  passJSON(next, "available", 604800, {{"source", "marketing"}})}));
    });
    backend.route("GET", "/v1/entitlements/current", [&](const tools::RecordedRequest&) {
        // Times are worked out at the request from the backend's time, cut to a whole second, so
        // expires_at minus server_time is exactly 3.
        const double now = std::floor(backend.now());
        const json entitlement = {{"id", "ent_1"},
                                  {"pass_id", "pass_run"},
                                  {"status", "active"},
                                  {"starts_at", tools::LocalBackend::rfc3339(now - 100)},
                                  {"expires_at", tools::LocalBackend::rfc3339(now + 3)},
                                  {"device_limit", 7},
                                  {"revision", "1"}};
        return tools::Answer::json(
            200, json{{"server_time", tools::LocalBackend::rfc3339(now)}, {"entitlement", entitlement}}.dump());
    });
    backend.setTime(std::floor(backend.now()));
    openPasses();
    const std::size_t reads = count("GET", "/v1/entitlements/current");
    const std::string button = "pass-activate-" + next;
    ASSERT_TRUE(shows("plans-current-pass")) << shown();
    EXPECT_EQ(text("current-pass-name"), "日卡");
    EXPECT_EQ(text("current-pass-remaining"), "00:00:03");
    // The 7 comes from the entitlement. The pass itself says 3, so a card reading the limit from
    // the list would fail here.
    EXPECT_EQ(text("current-pass-device-limit"), "最多 7 台设备同时连接");
    EXPECT_FALSE(shows("plans-history"));

    // 3 - 1.1 = 1.9, and the display cuts the fraction, hence 00:00:01 and not 00:00:02.
    manual->advance(1.1);  // 1.9 s left
    ASSERT_TRUE(waitFor([&] { return text("current-pass-remaining") == "00:00:01"; }, 2500)) << shown();
    EXPECT_TRUE(shows("plans-next-after-current"));
    EXPECT_FALSE(enabled(button.c_str()));

    // 1.9 - 1.0 = 0.9: no whole second is left to show, so the card goes, but another start stays
    // blocked because the entitlement has not ended yet.
    manual->advance(1.0);  // 0.9 s left
    ASSERT_TRUE(waitFor([&] { return !shows("plans-current-pass"); }, 2500)) << shown();
    EXPECT_FALSE(shows("plans-next-after-current"));
    EXPECT_FALSE(enabled(button.c_str()));
    ASSERT_TRUE(shows("plans-history"));
    click("plans-history-toggle");
    ASSERT_TRUE(waitFor([&] { return shows("plan-pass-pass_run"); })) << shown();
    EXPECT_EQ(textIn("plan-pass-pass_run", "plan-pass-status"), "已到期");
    EXPECT_FALSE(shows("pass-activate-pass_run"));

    // 3.1 s have now passed, more than the 3 granted, so the button comes on with no further
    // request.
    manual->advance(1.0);  // none left
    ASSERT_TRUE(waitFor([&] { return enabled(button.c_str()); }, 2500)) << shown();
    // Ticks read the model only.
    EXPECT_EQ(count("GET", "/v1/entitlements/current"), reads);
}

// A purchased pass can start only with an order known to be paid. ord_paid is listed as paid,
// ord_pending is listed but unpaid, and ord_gone is found neither in the list nor by its id, so
// the last two read 暂不可用. Passes from a referral or marketing need no order.
TEST_F(PassesWindow, RowsShowWhereEachPassCameFromAndWhetherItCanStart) {
    start(true);
    signIn();
    backend.route("GET", "/v1/passes", [&](const tools::RecordedRequest&) {
        // The duration gives the name: 604800 s is 7 days and reads 周卡, 2592000 s is 30 days and
        // reads 月卡. 172800 s has no card name of its own and is spelled out as 2 天, and 3600 s,
        // less than a day, as 1 小时.
        return tools::Answer::json(
            200, pageJSON({passJSON("p_referral", "available", 604800, {{"source", "referral"}, {"reward_id", "rw_1"}}),
                           passJSON("p_marketing", "available", 172800, {{"source", "marketing"}}),
                           passJSON("p_paid", "available", 2592000, {{"source", "purchase"}, {"order_id", "ord_paid"}}),
                           passJSON("p_unpaid", "available", 3600, {{"source", "purchase"}, {"order_id", "ord_pending"}}),
                           passJSON("p_orphan", "available", 86400, {{"source", "purchase"}, {"order_id", "ord_gone"}}),
                           passJSON("p_used", "activated", 86400, {{"source", "marketing"}}),
                           passJSON("p_revoked", "revoked", 31536000, {{"source", "marketing"}})}));
    });
    const auto order = [&](const std::string& id, const std::string& status) {
        return json{{"id", id}, {"status", status}, {"amount_minor", "1999"}, {"currency", "USD"},
                    {"currency_minor_unit", 2}, {"quantity", 1}, {"provider", "local"}, {"environment", "local"},
                    {"created_at", tools::LocalBackend::rfc3339(backend.now())}};
    };
    // The route below captures this by reference, so flipping it later changes the next answer
    // without registering the route again.
    bool complete = true;
    backend.route("GET", "/v1/orders", [&](const tools::RecordedRequest&) {
        // A cursor in the answer means that more orders follow; c2 is handed out only while
        // complete is false.
        return tools::Answer::json(200, pageJSON({order("ord_paid", "paid"), order("ord_pending", "pending"),
                                                  order("ord_other", "pending")},
                                                 complete ? std::nullopt : std::optional<std::string>("c2")));
    });
    backend.route("GET", "/v1/orders/{id}", [&](const tools::RecordedRequest&) {
        return tools::Answer::error(404, "not_found");
    });
    openPasses();

    // The button field says whether the start button is shown, startable whether it can be
    // pressed; an unpaid pass shows it switched off.
    struct Row {
        const char* id;
        const char* name;
        const char* status;
        bool referral;
        bool button;
        bool startable;
    };
    const Row rows[] = {
        {"p_referral", "周卡", "待启用", true, true, true},
        {"p_marketing", "2 天时长卡", "待启用", false, true, true},
        {"p_paid", "月卡", "待启用", false, true, true},
        {"p_unpaid", "1 小时时长卡", "暂不可用", false, true, false},
        {"p_orphan", "日卡", "暂不可用", false, true, false},
    };
    for (const Row& row : rows) {
        const std::string card = std::string("plan-pass-") + row.id, button = std::string("pass-activate-") + row.id;
        ASSERT_TRUE(shows(card.c_str())) << row.id << shown();
        EXPECT_EQ(textIn(card.c_str(), "plan-pass-name"), row.name) << row.id;
        EXPECT_EQ(textIn(card.c_str(), "plan-pass-status"), row.status) << row.id;
        // Comparing two booleans checks both directions: a referral must carry the label, and the
        // other rows must not.
        EXPECT_EQ(textIn(card.c_str(), "plan-pass-referral") == "邀请奖励", row.referral) << row.id;
        EXPECT_EQ(shows(button.c_str()), row.button) << row.id;
        EXPECT_EQ(enabled(button.c_str()), row.startable) << row.id;
    }
    // History: collapsed first; no start buttons there.
    EXPECT_FALSE(shows("plan-pass-p_used"));
    click("plans-history-toggle");
    ASSERT_TRUE(waitFor([&] { return shows("plan-pass-p_used") && shows("plan-pass-p_revoked"); })) << shown();
    EXPECT_EQ(textIn("plan-pass-p_used", "plan-pass-status"), "已到期");
    EXPECT_EQ(textIn("plan-pass-p_revoked", "plan-pass-status"), "已失效");
    EXPECT_EQ(textIn("plan-pass-p_revoked", "plan-pass-name"), "年卡");
    EXPECT_FALSE(shows("pass-activate-p_used"));
    EXPECT_FALSE(shows("pass-activate-p_revoked"));

    // Two pending orders in a complete summary; none counted when it is not.
    EXPECT_EQ(textIn("orders-link", "vask-entry-detail"), "2 笔待支付");
    complete = false;
    click("plans-refresh");
    // With more pages outstanding, the two pending orders seen are only a lower bound, so the
    // entry shows no count rather than 2.
    ASSERT_TRUE(waitFor([&] { return !model->busy() && textIn("orders-link", "vask-entry-detail").isEmpty(); }))
        << shown();
    EXPECT_EQ(textIn("orders-link", "vask-entry-title"), "订单记录");
}

TEST_F(PassesWindow, NoPassesShowTheEmptyCardAndAnEntitlementWithoutItsPassTheCard) {
    start(true);
    signIn();
    openPasses();
    EXPECT_TRUE(shows("plans-empty")) << shown();
    EXPECT_EQ(textIn("plans-empty", "vask-entry-title"), "还没有套餐");
    EXPECT_EQ(textIn("plans-empty", "vask-entry-detail"), "购买后会显示在这里。");
    EXPECT_FALSE(shows("plans-available-passes"));
    EXPECT_FALSE(shows("plans-history"));
    EXPECT_FALSE(shows("plans-current-pass"));
    EXPECT_TRUE(shows("orders-link"));

    // Ctrl+R reloads: now with an entitlement whose pass is not in the list.
    // 2 days 01:01:40: the minute still reads 01:01 after half a minute of a
    // loaded machine between the grant and the reading.
    backend.grantEntitlement(user, 2 * 86400 + 3700);
    // Counting from here keeps the checks below independent of how many reads the opening made.
    const std::size_t before = count("GET", "/v1/entitlements/current");
    key(Qt::Key_R, Qt::ControlModifier);
    ASSERT_TRUE(waitFor([&] { return shows("plans-current-pass") && !model->busy(); })) << shown();
    EXPECT_EQ(count("GET", "/v1/entitlements/current"), before + 1);
    // Without its pass there is no duration to take a card name from, so a general title stands
    // in.
    EXPECT_EQ(text("current-pass-name"), "当前套餐");
    EXPECT_TRUE(text("current-pass-remaining").startsWith("2 天 01:01:")) << text("current-pass-remaining").toStdString();
    EXPECT_FALSE(shows("plans-empty"));
    // F5 as well.
    key(Qt::Key_F5);
    ASSERT_TRUE(waitFor([&] { return count("GET", "/v1/entitlements/current") == before + 2 && !model->busy(); }));
}

// At the accessibility text sizes the start button stands full width under
// the texts; at the others it keeps its own size at the right.
TEST_F(PassesWindow, LargeTextStacksTheStartButtonUnderTheTexts) {
    start(true);
    signIn();
    const std::string pass = backend.addPass(user, "available", std::nullopt, "marketing");
    openPasses();
    const std::string row = "plan-pass-" + pass, button = "pass-activate-" + pass;
    // Item positions are relative to the parent; mapping to the scene makes the card and the
    // button comparable.
    const auto geometry = [&](const std::string& name) {
        QQuickItem* found = item(name.c_str());
        return found->mapRectToScene(QRectF(0, 0, found->width(), found->height()));
    };
    const QRectF card = geometry(row);
    QRectF start = geometry(button);
    EXPECT_LT(start.width(), card.width() / 2);
    EXPECT_GT(start.left(), card.center().x());
    EXPECT_LT(start.top(), geometry(row).top() + 40);

    ui::Appearance::shared().setTextScale(1.75);
    // The condition never holds: the call only lets 100 ms pass so that the layout can follow the
    // new scale. The rectangles above are copies and have to be measured again afterwards.
    waitFor([] { return false; }, 100);
    start = geometry(button);
    const QRectF large = geometry(row);
    EXPECT_NEAR(start.width(), large.width() - 32, 1.0);
    EXPECT_GT(start.top(), large.top() + 60) << "under the texts";
    // The shared Appearance outlives this test, so the scale is put back; otherwise later tests in
    // the process would lay out with large text.
    ui::Appearance::shared().setTextScale(1.0);
}

TEST_F(PassesWindow, AFailedStartShowsTheModelsAlertAndNoNotice) {
    start(true);
    signIn();
    const std::string pass = backend.addPass(user, "available", std::nullopt, "marketing");
    openPasses();
    // Scripted before the click so that the refusal meets the activation request. The pass then
    // stays available and keeps its row, as the last check demands.
    backend.script("POST", "/v1/passes/" + pass + "/activate", tools::Answer::error(409, "entitlement_active"));
    click(("pass-activate-" + pass).c_str());
    ASSERT_TRUE(waitFor([&] { return shows("pass-activate-confirm"); }));
    click("pass-activate-confirm");
    ASSERT_TRUE(waitFor([&] { return shows("operation-alert-message") && !model->busy(); })) << shown();
    EXPECT_FALSE(shows("plans-notice-text"));
    EXPECT_FALSE(shows("plans-current-pass"));
    EXPECT_TRUE(shows(("plan-pass-" + pass).c_str()));
}

}  // namespace
}  // namespace orvinta::testing
