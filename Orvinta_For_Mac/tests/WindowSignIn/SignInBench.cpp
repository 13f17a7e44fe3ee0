// Figures of the sign-in screens, measured side by side in one run:
// - signing in through the window until the main screen shows, beside the
//   same operation run through the app model alone (median of 10 each);
// - opening the verification page the first time in the process (Qt
//   WebEngine starts) and again, and what the process maps and holds before.

#include <QFile>
#include <QGuiApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/Connection/VPNModeCoordinator.hpp"
#include "SignInFixture.hpp"
#include "ui/SignInScreens.hpp"

// LeakSanitizer looks this function up by its plain C name while it starts, before main, so extern
// "C" must stay; the build supplies the path macro that is joined to the literal.
extern "C" const char* __lsan_default_options() { return "suppressions=" ORVINTA_LSAN_SUPPRESSIONS; }
extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }

namespace {

using orvinta::testing::SignInTest;
using Page = orvinta::tools::LocalBackend::VerificationPage;

// Makes the test fixture usable as an ordinary object. The empty TestBody fills in GoogleTest's
// pure virtual, and the using lines open protected members to the free functions below. No test
// runner is involved, so a failed ASSERT inside showSignIn merely returns here; the abort after
// each wait is what stops a broken run.
class Run final : public SignInTest {
public:
    void TestBody() override {}
    using SignInTest::click;
    using SignInTest::enabled;
    using SignInTest::model;
    using SignInTest::runtime;
    using SignInTest::serveVerification;
    using SignInTest::shows;
    using SignInTest::showSignIn;
    using SignInTest::type;
    using SignInTest::verification;
    using SignInTest::waitFor;
    using SignInTest::waitForPhase;
    using SignInTest::backend;
    using SignInTest::web;
};

// Takes a copy, so sorting leaves the caller's samples in order. The mean of the two middle values
// covers both parities: 10 samples use indexes 5 and 4, 5 samples use index 2 twice. There must be
// at least one sample.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return (values[values.size() / 2] + values[(values.size() - 1) / 2]) / 2;
}

// Looks for the library's name in this process's own memory map; a map that can't be opened also
// reads as not mapped.
bool webEngineMapped() {
    QFile maps("/proc/self/maps");
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libQt6WebEngineCore");
}

double residentMB() {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) return 0;
    // The kernel gives the figure in kB, so a line "VmRSS: 204800 kB" is cut to "204800" and comes
    // back as 200. Zero means the figure could not be read.
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toDouble() / 1024;
    return 0;
}

double throughWindow() {
    Run run;
    run.backend.grantEntitlement(run.backend.addUser("ada@example.com", "correct horse"));
    run.showSignIn();
    run.type("auth-email", "ada@example.com");
    run.type("auth-password", "correct horse");
    // Filling in the form and the button's enabling happen before the clock starts, so only the
    // submit is timed.
    if (!run.waitFor([&] { return run.enabled("auth-submit"); })) std::abort();
    QElapsedTimer timer;
    timer.start();
    run.click("auth-submit");
    // The tab bar can show while the model still works, so the end is the moment both conditions
    // hold.
    if (!run.waitFor([&] { return run.shows("mac-tab-bar") && !run.model->busy(); })) std::abort();
    return double(timer.nsecsElapsed()) / 1e6;
}

double throughModel() {
    Run run;
    run.backend.grantEntitlement(run.backend.addUser("ada@example.com", "correct horse"));
    // The window is brought up here too, outside the timing, so both variants start from the same
    // state.
    run.showSignIn();
    const std::shared_ptr<orvinta::AppModel> model = run.model;
    QElapsedTimer timer;
    timer.start();
    // The coroutines hold only weak references until they run, so a queued operation doesn't keep
    // the model alive.
    const std::weak_ptr<orvinta::AppModel> weak = model;
    (void)model->perform([weak]() -> boost::asio::awaitable<void> {
        const auto current = weak.lock();
        if (!current) co_return;
        const auto session = co_await current->api()->login("ada@example.com", "correct horse", "Bench", std::nullopt);
        current->setUser(session.user);
        if (!current->restored()) current->setRestored(true);
        co_await current->refresh();
        std::function<boost::asio::awaitable<void>()> body = [weak]() -> boost::asio::awaitable<void> {
            if (const auto held = weak.lock()) co_await held->discoverAfterLogin();
        };
        co_await current->vpnCoordinator()->refresh(std::move(body));
    });
    // Idle alone would also fit a login that failed; requiring a user makes that case time out and
    // abort.
    if (!run.waitFor([&] { return model->user().has_value() && !model->busy(); })) std::abort();
    return double(timer.nsecsElapsed()) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("QT_QUICK_BACKEND", "software", 0);
    // Chromium won't run its sandbox as root. This has to be in the environment before WebEngine
    // starts.
    if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    orvinta::ui::SignInScreens::prepareApplication();
    QGuiApplication application(argc, argv);

    std::vector<double> window;
    std::vector<double> alone;
    // Alternating the two variants spreads any drift in the machine's speed over both medians.
    for (int i = 0; i < 10; ++i) {
        window.push_back(throughWindow());
        alone.push_back(throughModel());
    }
    const double w = median(window);
    const double m = median(alone);
    std::printf("sign-in to the main screen, median of 10: through the window %.1f ms, through the app model alone "
                "%.1f ms, ratio %.2f\n", w, m, w / m);

    Run run;
    // Set before the sign-in screen appears, so the first challenge already asks for a page and
    // gets one that proves itself.
    run.serveVerification(Page::proof);
    const bool mappedBefore = webEngineMapped();
    const double before = residentMB();
    QElapsedTimer timer;
    timer.start();
    run.showSignIn();
    if (!run.waitForPhase("waiting")) std::abort();
    const double challengeAt = double(timer.nsecsElapsed()) / 1e6;
    if (!run.waitForPhase("verified", 30000)) std::abort();
    // Leaves out showing the window and fetching the challenge: waiting seen at 120 ms and
    // verified at 900 ms give 780 ms.
    const double first = double(timer.nsecsElapsed()) / 1e6 - challengeAt;
    const double after = residentMB();
    std::vector<double> again;
    for (int i = 0; i < 5; ++i) {
        // Read before the click, since the old challenge may still be verified just after it; only
        // a different ID shows that the new round has begun.
        const QString previous = run.verification()->challengeID();
        timer.restart();
        run.click("auth-toggle");  // a mode change prepares a new challenge
        if (!run.waitFor([&] { return run.verification()->hasChallenge() &&
                                      run.verification()->challengeID() != previous; })) std::abort();
        const double challenge = double(timer.nsecsElapsed()) / 1e6;
        if (!run.waitForPhase("verified", 30000)) std::abort();
        again.push_back(double(timer.nsecsElapsed()) / 1e6 - challenge);
    }
    std::printf("verification page, challenge to proof: first in the process %.1f ms, again (median of 5) %.1f ms\n",
                first, median(again));
    std::printf("Qt WebEngine mapped before the first page: %s; resident memory of this process %.0f MB before, "
                "%.0f MB after the first page (its renderer processes not counted)\n",
                mappedBefore ? "yes" : "no", before, after);
    return 0;
}
