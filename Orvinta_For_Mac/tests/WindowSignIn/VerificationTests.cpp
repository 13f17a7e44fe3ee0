// The inline verification: the fixture pages of the local web origin in the
// real window, and the model's message rules as tables.

#include <QGuiApplication>
#include <QWindow>
#include <QDir>
#include <QFile>
#include <csignal>
#include <functional>
#include <unistd.h>

#include "OrvintaCore/Core/APIProblem.hpp"
#include "SignInFixture.hpp"

namespace orvinta::testing {
namespace {

using Page = tools::LocalBackend::VerificationPage;
using namespace std::chrono_literals;

// Adds counters over the web origin's request log. The tests call serveVerification before using
// them, because the web pointer is null until then.
class Verification : public SignInTest {
protected:
    // The limits are static and outlive a test, so every test puts back the usual ones: first how
    // long a proof lasts, then how long a page may take to load. Without this a 700 ms proof would
    // leak into the next test.
    ~Verification() override { ui::InlineAuthVerification::setLimitsForTesting(240s, 60s); }

    std::size_t webRequests(const char* path) const { return web->requests("GET", path).size(); }
    QString pageURL() const {
        QQuickItem* view = item("auth-verification-web");
        // An absent view gives an empty string, so a comparison with the challenge's address fails
        // instead of crashing.
        return view ? view->property("url").toUrl().toString() : QString();
    }
};

TEST_F(Verification, TheProofPagePostsThroughTheBridgeAndSizesItself) {
    serveVerification(Page::proof);
    showSignIn();
    ASSERT_TRUE(waitForPhase("verified")) << shown();
    EXPECT_TRUE(shows("auth-verification-web"));
    // The page reported this height itself; it lies inside the 78 to 360 range that the model
    // allows.
    EXPECT_EQ(verification()->pageHeight(), 96);
    EXPECT_EQ(pageURL(), verification()->challengeURL());
    const auto loads = web->requests("GET", "/app-verification");
    // Exactly one load: neither the resize nor the proof may make the view fetch the page again.
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].queryValue("action"), "login");
    EXPECT_EQ(loads[0].queryValue("display"), "inline");
    EXPECT_EQ(loads[0].queryValue("nonce"), verification()->challengeID().toStdString());
    // The page tells the watching test that its proof went out.
    EXPECT_TRUE(waitFor([&] { return webRequests("/app-verification-complete") == 1; }));
}

TEST_F(Verification, APageThatNeverAnswersFailsAtTheLoadLimitAndARetryLoadsANewOne) {
    // Long enough for a loaded machine to ask for the page before the limit.
    ui::InlineAuthVerification::setLimitsForTesting(240s, 5s);
    serveVerification(Page::silent);
    showSignIn();
    ASSERT_TRUE(waitForPhase("failed"))
        << (verification() ? verification()->phase().toStdString() : "no form") << "; page asked for "
        << web->requests("GET", "/app-verification").size() << " times; " << shown();
    // It failed waiting for the page, which was asked for and never answered.
    EXPECT_EQ(web->requests("GET", "/app-verification").size(), 1u);
    ASSERT_TRUE(waitFor([&] { return shows("auth-verification-failed"); })) << shown();
    // On failure the row with the retry button takes the place of the web view.
    EXPECT_FALSE(shows("auth-verification-web"));
    // The origin must serve the working page before the retry is clicked, as the new challenge
    // loads at once.
    web->setVerificationPage(Page::proof);
    click("auth-verification-retry");
    ASSERT_TRUE(waitForPhase("verified")) << shown();
}

TEST_F(Verification, AMainFrameNavigationElsewhereIsRefusedWithoutFailingThePage) {
    serveVerification(Page::navigatesAway);
    showSignIn();
    ASSERT_TRUE(waitForPhase("verified")) << shown();
    // The refusal has to come before the network: the other address is never requested, and the
    // view stays on the challenge.
    EXPECT_EQ(webRequests("/app-verification-elsewhere"), 0u);
    EXPECT_EQ(pageURL(), verification()->challengeURL());
}

TEST_F(Verification, WindowsThePageOpensNeverAppear) {
    serveVerification(Page::opensWindow);
    showSignIn();
    // Counted once the sign-in window is up, so any later difference is a window the page opened.
    const auto windows = QGuiApplication::topLevelWindows().size();
    ASSERT_TRUE(waitForPhase("verified")) << shown();
    // A condition that is never true turns the wait into 300 ms of running events, time for a late
    // popup to show itself.
    waitFor([] { return false; }, 300);
    EXPECT_EQ(webRequests("/app-verification-popup"), 0u);
    EXPECT_EQ(QGuiApplication::topLevelWindows().size(), windows);
}

// The renderer is a child process of ours; its end drops the challenge.
TEST_F(Verification, TheEndOfThePagesProcessShowsTheFailureRow) {
    serveVerification(Page::proof);
    showSignIn();
    ASSERT_TRUE(waitForPhase("verified")) << shown();
    // Renderers are forked by a zygote that this process started.
    const auto parentOf = [](pid_t pid) {
        QFile status("/proc/" + QString::number(pid) + "/status");
        if (!status.open(QIODevice::ReadOnly)) return pid_t(0);
        // A process that ended during the scan, or a status file without a parent line, gives 0,
        // which never equals this process's ID.
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("PPid:")) return pid_t(line.mid(5).trimmed().toInt());
        return pid_t(0);
    };
    pid_t renderer = 0;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
        // Entries such as "self" are not process numbers and are skipped through this flag.
        bool number = false;
        const pid_t pid = entry.toInt(&number);
        QFile command("/proc/" + entry + "/cmdline");
        if (!number || !command.open(QIODevice::ReadOnly) || !command.readAll().contains("QtWebEngineProcess")) continue;
        // Two steps up must lead here: renderer, then zygote, then this test. The zygote's own
        // grandparent is whatever started the test, so it isn't picked, nor is a renderer of
        // another program.
        if (parentOf(parentOf(pid)) == ::getpid()) renderer = pid;
    }
    ASSERT_NE(renderer, 0) << "no renderer process of this test";
    ASSERT_EQ(::kill(renderer, SIGKILL), 0);
    ASSERT_TRUE(waitForPhase("failed")) << shown();
    EXPECT_TRUE(waitFor([&] { return shows("auth-verification-failed"); }));
}

TEST_F(Verification, AProofRunsOutAndTheRetryOfferShows) {
    // Set before the form makes its challenge; 700 ms lets the proof be seen as verified and then
    // run out within the test.
    ui::InlineAuthVerification::setLimitsForTesting(700ms, 60s);
    serveVerification(Page::proof);
    showSignIn();
    ASSERT_TRUE(waitForPhase("verified")) << shown();
    ASSERT_TRUE(waitForPhase("expired")) << shown();
    ASSERT_TRUE(waitFor([&] { return shows("auth-verification-expired"); })) << shown();
    EXPECT_EQ(text("auth-verification-expired"), "请重新完成安全验证。");
    // Unlike a failure, an expired proof leaves the page in view beside the offer to retry.
    EXPECT_TRUE(shows("auth-verification-web"));
    // Remembered before the click, since a changed ID is what shows that the retry prepared a new
    // challenge.
    const QString before = verification()->challengeID();
    click("auth-verification-retry-expired");
    ASSERT_TRUE(waitFor([&] { return verification()->challengeID() != before; }));
}

// --- The model's rules, with messages given directly ---

class VerificationModel : public Verification {
protected:
    // A model with a challenge for the action, its clock at `now`.
    void prepare(const char* action = "login") {
        // Builds a model of its own, apart from the form's, so the tests can hand it messages
        // directly. The clock is replaced before the model's prepare, so every time it records
        // comes from the fixture's counter.
        serveVerification(Page::proof);
        start(true);
        model_ = std::make_unique<ui::InlineAuthVerification>();
        model_->uptime = [this] { return now; };
        model_->prepare(runtime->executor(), api, action);
        ASSERT_TRUE(waitFor([&] { return model_->phase() == "waiting"; })) << model_->phase().toStdString();
        id = model_->challengeID().toStdString();
    }
    // Wraps a status in the fields the model checks, for the challenge it holds now. The extra
    // part goes in before the closing brace and must bring its own leading comma: "size" with
    // ,"height":40 ends in "status":"size","height":40}.
    std::string message(const std::string& status, const std::string& extra = "") const {
        return R"({"nonce":")" + id + R"(","action":")" + model_->state().challenge()->action + R"(","status":")" +
               status + "\"" + extra + "}";
    }

    std::unique_ptr<ui::InlineAuthVerification> model_;
    std::string id;
    double now = 1000;
};

TEST_F(VerificationModel, SizeMessagesAreClampedAndOthersChangeNothing) {
    prepare();
    struct Case {
        std::string message;
        double height;
    };
    // The order matters, since each row starts from the height the last one left: 40 is raised to
    // 78, 1000 cut to 360, then 200.5 is taken as it is. A height that is text, missing or null, a
    // foreign nonce and a wrong action all leave 200.5. The final 360 shows that the model still
    // listens after those.
    const std::vector<Case> cases{
        {message("size", R"(,"height":40)"), 78},
        {message("size", R"(,"height":1000)"), 360},
        {message("size", R"(,"height":200.5)"), 200.5},
        {message("size", R"(,"height":"300")"), 200.5},
        {message("size"), 200.5},
        {message("size", R"(,"height":null)"), 200.5},
        {R"({"nonce":"0123456789abcdef0123456789abcdef","action":"login","status":"size","height":300})", 200.5},
        {R"({"nonce":")" + id + R"(","action":"register","status":"size","height":300})", 200.5},
        {message("size", R"(,"height":360)"), 360},
    };
    for (const Case& c : cases) {
        model_->receive(c.message, id);
        EXPECT_EQ(model_->pageHeight(), c.height) << c.message;
        EXPECT_EQ(model_->phase(), "waiting") << c.message;
    }
}

TEST_F(VerificationModel, MessagesFromElsewhereAreIgnoredAndBrokenOnesFail) {
    prepare();
    const QString url = model_->challengeURL();
    const QVariantMap complete{{"nonce", QString::fromStdString(id)}, {"action", "login"}, {"status", "complete"},
                               {"token", "t"}};
    // Four deliveries that each get one thing wrong: an address with a fragment added, plain text
    // in place of a map, the map inside a list, and another challenge's ID. All must leave the
    // phase alone; the correct post after them then proves that the map itself was good.
    model_->post(complete, model_->challengeID(), url + "#moved");
    model_->post(QVariant(QStringLiteral("text")), model_->challengeID(), url);
    model_->post(QVariantList{complete}, model_->challengeID(), url);
    model_->post(complete, "another", url);
    EXPECT_EQ(model_->phase(), "waiting");
    model_->post(complete, model_->challengeID(), url);
    EXPECT_EQ(model_->phase(), "verified");

    struct Case {
        const char* name;
        // A function, not a string, because every row gets a new challenge and the message must
        // carry that row's nonce.
        std::function<std::string()> message;
        QString phase;
    };
    // The token limit sits between rows: 2048 bytes verify, 2049 fail. In the last row the token
    // is fine, and the 70000 bytes of padding alone make the message fail.
    const std::vector<Case> cases{
        {"not JSON", [] { return std::string("{nonce"); }, "failed"},
        {"token blank", [&] { return message("complete", R"(,"token":"  ")"); }, "failed"},
        {"token too long", [&] { return message("complete", R"(,"token":")" + std::string(2049, 't') + "\""); },
         "failed"},
        {"token of 2048 bytes",
         [&] { return message("complete", R"(,"token":")" + std::string(2048, 't') + "\""); }, "verified"},
        {"expired", [&] { return message("expired"); }, "expired"},
        {"failed", [&] { return message("failed"); }, "failed"},
        {"too big to read",
         [&] { return message("complete", R"(,"token":"t","pad":")" + std::string(70000, 'p') + "\""); }, "failed"},
    };
    for (const Case& c : cases) {
        // A row ends verified, failed or expired, so each one needs a new challenge, and the ID
        // must be read again before its message is built.
        model_->prepare(runtime->executor(), api, "login");
        ASSERT_TRUE(waitFor([&] { return model_->phase() == "waiting"; }));
        id = model_->challengeID().toStdString();
        model_->receive(c.message(), id);
        EXPECT_EQ(model_->phase(), c.phase) << c.name;
    }
}

TEST_F(VerificationModel, AProofLastsUnder240SecondsForItsOwnActionAndIsHandedOutOnce) {
    struct Case {
        const char* name;
        double age;
        std::string action;
        std::optional<std::string> problem;  // none: the proof comes
    };
    // The limit itself is already too old: 239 s still gives the proof, 240 s does not. The row
    // with the other action is only 1 s old, so its refusal comes from the mismatch and not from
    // age.
    const std::vector<Case> cases{
        {"at once", 0, "login", std::nullopt},
        {"239 s", 239, "login", std::nullopt},
        {"240 s", 240, "login", "verification_expired"},
        {"an hour", 3600, "login", "verification_expired"},
        {"other action", 1, "register", "verification_expired"},
    };
    prepare();
    for (const Case& c : cases) {
        model_->prepare(runtime->executor(), api, "login");
        ASSERT_TRUE(waitFor([&] { return model_->phase() == "waiting"; }));
        id = model_->challengeID().toStdString();
        // Put back before the proof arrives, since the last row moved the clock on; the age then
        // counts from 1000, so 239 means a clock of 1239.
        now = 1000;
        model_->receive(message("complete", R"(,"token":"tok")"), id);
        ASSERT_EQ(model_->phase(), "verified") << c.name;
        now = 1000 + c.age;
        try {
            const auto proof = model_->takeProof(c.action);
            EXPECT_FALSE(c.problem) << c.name;
            ASSERT_TRUE(proof) << c.name;
            EXPECT_EQ(proof->token, "tok");
            EXPECT_EQ(model_->phase(), "consumed");
            // Once only.
            try {
                (void)model_->takeProof(c.action);
                ADD_FAILURE() << c.name << ": a second proof";
            } catch (const APIProblem& problem) {
                // A proof already handed out is reported as required, not expired, which is how
                // the two refusals differ for the caller.
                EXPECT_EQ(problem.code, "verification_required") << c.name;
            }
        } catch (const APIProblem& problem) {
            // Guards the dereference below, and turns a problem in a row that expects a proof into
            // a named failure.
            ASSERT_TRUE(c.problem) << c.name << ": " << problem.code;
            EXPECT_EQ(problem.code, *c.problem) << c.name;
            EXPECT_EQ(model_->phase(), "expired") << c.name;
        }
    }
}

TEST_F(VerificationModel, ANewerPrepareOrAResetWinsOverALatePolicy) {
    prepare();
    backend.hold("GET", "/v1/auth/verification");
    model_->prepare(runtime->executor(), api, "login");
    // The request must be held at the backend before the reset, so that its answer is truly late.
    ASSERT_TRUE(waitFor([&] { return backend.heldCount("GET", "/v1/auth/verification") == 1; }));
    model_->reset();
    backend.release("GET", "/v1/auth/verification");
    // Gives the released answer 300 ms to arrive; if the model took it, a challenge would appear
    // and the phase would leave loading.
    waitFor([] { return false; }, 300);
    EXPECT_EQ(model_->phase(), "loading");
    EXPECT_FALSE(model_->hasChallenge());
}

}  // namespace
}  // namespace orvinta::testing
