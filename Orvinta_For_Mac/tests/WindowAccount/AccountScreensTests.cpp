// Every account page drawn in German (long texts) and in Chinese, saved as
// PNGs when ORVINTA_SCREENSHOT_DIR names a folder (run it under Xvfb with
// QT_QPA_PLATFORM=xcb for the real window system; see screens.sh).
#include <QDir>
#include <QImage>
#include <QTest>
#include <algorithm>
#include <cstdlib>

#include "OrvintaCore/API/URLTransport.hpp"
#include "OrvintaCore/Core/L10n.hpp"
#include "WindowFixture.hpp"

namespace orvinta::testing {
namespace {

// Walks through the account pages by clicking, once per language, against the fixture's backend
// with prepared devices and invitations. Opening and going back both wait for an item of the
// target page, so the walk checks navigation even when no pictures are wanted. Each step starts
// from the page where the previous one ended, so a step added or moved must leave the same page
// showing. Saving lets the layout settle and then writes a numbered picture if a folder was given.
class AccountScreens : public WindowTest, public ::testing::WithParamInterface<AppLanguage> {
protected:
    // The condition is never true, so the wait runs to its limit instead of ending early. A failed
    // ASSERT leaves only this helper, and the test goes on with its next step.
    void save(const std::string& name) {
        // Two turns of the loop so that layouts settle before the grab.
        waitFor([] { return false; }, 150);
        if (folder_.isEmpty()) return;
        const QImage image = runtime->window()->grabWindow();
        ASSERT_FALSE(image.isNull()) << name;
        // The language value leads the file name, so the runs for the two languages do not
        // overwrite each other's pictures.
        const QString file = folder_ + "/" + QString::fromUtf8(rawValue(GetParam())) + "-" + QString::fromStdString(name) + ".png";
        ASSERT_TRUE(image.save(file)) << file.toStdString();
    }

    void open(const char* entry, const char* page) {
        click(entry);
        ASSERT_TRUE(waitFor([&] { return shows(page); })) << page << "; shown: " << shown();
    }

    // The same back button serves every page, so the argument names an item expected on the page
    // returned to. For the hub that is its account-security entry.
    void back(const char* page) {
        click("mac-detail-back");
        ASSERT_TRUE(waitFor([&] { return shows(page); })) << page << "; shown: " << shown();
    }

    // Stays empty unless the environment names a folder, and then no picture is grabbed.
    QString folder_;
};

TEST_P(AccountScreens, EveryPage) {
    if (const char* dir = std::getenv("ORVINTA_ACCOUNT_SCREENSHOT_DIR")) {
        folder_ = QString::fromUtf8(dir);
        // Creates missing parent folders too, since QImage::save does not create any.
        QDir().mkpath(folder_);
    }
    L10n::setSelection(GetParam());
    start(true);
    const std::string user = backend.addUser("ada.lovelace.long.address@example.com", "secret");
    backend.grantEntitlement(user);
    // Two more devices: one of the same name and platform (a group), one other.
    for (const char* name : {"Ada's ThinkPad", "Büro-Rechner mit einem sehr langen Namen"}) {
        // Each login gets its own client and vault, so the extra sessions are kept apart from the
        // one made through api below. That last login reuses the first device name, which gives
        // the group its second member.
        const auto client = std::make_shared<APIClient>(runtime->executor(), backend.origin(),
                                                        std::make_shared<MemoryVault>(),
                                                        std::make_shared<URLTransport>(runtime->executor(), false),
                                                        true, AppleClientRuntime::native);
        (void)run(client->login("ada.lovelace.long.address@example.com", "secret", name, std::nullopt));
        backend.advance(3600);
    }
    (void)run(api->login("ada.lovelace.long.address@example.com", "secret", "Ada's ThinkPad", std::nullopt));
    // One rewarded and one pending invitation put both states into the referrals picture.
    backend.route("GET", "/v1/referrals/invitations", [](const tools::RecordedRequest&) {
        return tools::Answer::json(
            200, R"({"items":[{"id":"inv-1","status":"rewarded","invitee_hint":"Friend B***","created_at":"2026-03-02T10:00:00Z"},
                              {"id":"inv-2","status":"pending","invitee_hint":"Friend C***","created_at":"2026-03-04T10:00:00Z"}],
                     "server_time":"2026-03-05T10:00:00Z"})");
    });
    ASSERT_TRUE(runtime->load());
    runtime->show();
    ASSERT_TRUE(waitFor([&] { return shows("mac-tab-bar"); })) << shown();
    click("mac-tab-account");
    ASSERT_TRUE(waitFor([&] { return shows("account-security"); })) << shown();
    save("01-hub");

    open("account-security", "security-page");
    save("02-security");
    open("security-change-password", "change-password-page");
    save("03-change-password");
    back("security-page");
    open("security-change-email", "change-email-page");
    // Both fields must be filled before the click: a code may be requested only with a password
    // and an address that differs from the signed-in one.
    item("security-current-password")->setProperty("text", "secret");
    item("security-new-email")->setProperty("text", "ada.new@example.com");
    click("security-send-email-code");
    ASSERT_TRUE(waitFor([&] { return shows("security-email-code"); })) << shown();
    save("04-change-email-code");
    back("security-page");
    open("security-delete-account", "delete-account-page");
    save("05-delete-account");
    back("security-page");
    back("account-security");

    open("account-devices", "devices-page");
    ASSERT_TRUE(waitFor([&] { return shown().find("device-group-toggle-") != std::string::npos; })) << shown();
    save("06-devices");
    const std::string shownNow = shown();
    const auto at = shownNow.find("device-group-toggle-");
    // The id's ending is not known beforehand, so it is cut from the list of shown items, from the
    // prefix to the next space. If the id comes last, find returns npos and substr simply takes
    // the rest.
    const std::string toggle = shownNow.substr(at, shownNow.find(' ', at) - at);
    click(toggle.c_str());
    waitFor([] { return false; }, 100);
    save("07-devices-expanded");
    // Searches the list taken before the group was unfolded, so the button clicked is the first
    // one that was already showing then. The prefix must be present, because substr throws when it
    // starts at npos.
    const auto revoke = shownNow.find("device-revoke-");
    click(shownNow.substr(revoke, shownNow.find(' ', revoke) - revoke).c_str());
    ASSERT_TRUE(waitFor([&] { return shows("device-revoke-cancel"); })) << shown();
    save("08-devices-revoke");
    // Cancelling leaves the device list as it was, and waiting for the question to go keeps the
    // next click from coming too early.
    click("device-revoke-cancel");
    ASSERT_TRUE(waitFor([&] { return !shows("device-revoke-cancel"); }));
    back("account-security");

    open("account-referrals", "referrals-page");
    // Waiting until the model is no longer busy keeps a half-loaded page out of the picture.
    ASSERT_TRUE(waitFor([&] { return shows("referral-summary") && !model->busy(); })) << shown();
    save("09-referrals");
    click("referral-rules");
    ASSERT_TRUE(waitFor([&] { return shows("referral-rules-text"); }));
    // Scrolled to the end, where the rules unfolded.
    QQuickItem* scroll = item("vask-form-scroll");
    ASSERT_TRUE(scroll);
    waitFor([] { return false; }, 100);
    // The last scroll position is the content height less the visible height: 900 in a view of 600
    // gives 300. A page shorter than the view would give a negative value, so 0 is the floor. The
    // pause before lets the content height take in the unfolded rules.
    scroll->setProperty("contentY", std::max(0.0, scroll->property("contentHeight").toDouble() - scroll->height()));
    save("10-referrals-rules");
    back("account-security");

    open("account-language", "language-page");
    save("11-language");
    back("account-security");
    open("account-about", "about-page");
    save("12-about");
    open("about-licenses", "licenses-page");
    save("13-licenses");
    click("license-Corvane-Permission");
    save("14-licenses-open");
}

// The lambda supplies the ending of each test's name, which must be unique. Every value but German
// is called Chinese, so a third language needs a name of its own here.
INSTANTIATE_TEST_SUITE_P(Languages, AccountScreens,
                         ::testing::Values(AppLanguage::german, AppLanguage::simplifiedChinese),
                         [](const auto& info) { return info.param == AppLanguage::german ? "German" : "Chinese"; });

}  // namespace
}  // namespace orvinta::testing
