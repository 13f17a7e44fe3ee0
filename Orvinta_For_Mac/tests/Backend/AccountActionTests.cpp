// The account actions through perform against the local backend: what each
// outcome leaves on the server, in the vault and in the model.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "OrvintaCore/Core/APIProblem.hpp"
#include "platform/PreferredLanguages.hpp"
#include "support/BackendModelFixture.hpp"

namespace orvinta {
namespace {

using testing::BackendModelTest;
using tools::Answer;

// Adds to the backend fixture a baseline controller, shorthand readers and a second device. The
// readers go through onMain because the model is read there, and the tests compare against the
// state that start leaves behind.
class AccountTest : public BackendModelTest {
public:
    // The notices are compared with the source texts: read them in the source
    // language, whatever the machine's.
    struct SourceLanguage {
        // Being a member, this is set before the test body runs and undone when the fixture goes,
        // so other tests do not inherit the language.
        SourceLanguage() { platform::preferredlanguages::setForTesting(std::vector<std::string>{"zh-Hans"}); }
        ~SourceLanguage() { platform::preferredlanguages::setForTesting(std::nullopt); }
    } sourceLanguage;

    // Signed in, restored and loaded; requests and changes told so far cleared.
    void start(bool entitled = true) {
        startSignedIn(entitled);
        // Clearing comes after the sign-in, so that later counts cover only the action under test.
        // The controller is taken last and is what sameController compares with.
        clearTold();
        backend.clearRequests();
        controller = onMain([this] { return model->connection(); });
    }
    std::optional<std::string> error() {
        return onMain([this] { return model->error(); });
    }
    std::optional<std::string> notice() {
        return onMain([this] { return model->notice(); });
    }
    bool signedIn() {
        return onMain([this] { return model->user().has_value(); });
    }
    bool sameController() {
        // Compares identity. The fixture's own pointer keeps the old controller alive, so a
        // replacement cannot turn up at the same address and pass for it.
        return onMain([this] { return model->connection() == controller; });
    }
    // A running personal tunnel that refuses to stop.
    void pinPersonalTunnel() {
        // Both lines are needed: an active profile gives the stop something to disconnect, and the
        // answer false leaves it unconfirmed. The answer stays false for later attempts too.
        personal->activeProfile = UUID::random();
        personal->disconnectAnswer = false;
    }
    std::string otherDevice() {
        // A vault of its own keeps this second login from overwriting the session of the client
        // under test. The account is the same, so the backend lists both devices.
        auto otherVault = std::make_shared<MemoryVault>();
        auto other = std::make_shared<APIClient>(io.executor(), backend.origin(), otherVault, transport, true,
                                                 AppleClientRuntime::native, APIClientTiming{clock, nullptr});
        run(other->login(email, password, "Other Mac", std::nullopt));
        return run(other->device())->deviceID;
    }
    // Only the identifier is filled in, which lets a test name a device that the model has not
    // listed, or one with an invalid identifier.
    Device device(const std::string& id) {
        Device record;
        record.id = id;
        return record;
    }

    std::shared_ptr<ConnectionController> controller;
};

// The expected text is looked up when called, inside a test and so after the fixture has set the
// source language.
std::string message(const std::string& code) { return APIProblem::local(code).errorDescription(); }

TEST_F(AccountTest, ActivatingAPassReloadsTheAccountAndNamesThePassAsGiven) {
    const struct {
        const char* label;
        std::optional<std::int64_t> givenDuration;
        std::string notice;
    } cases[] = {
        {"thirty days", std::nullopt, "月卡已启用，连续 30 天，断开连接不会暂停计时。"},
        // The notice reads the pass handed in, not the server's records.
        {"three days as given", 3 * 86400, "3 天时长卡已启用，连续 3 天，断开连接不会暂停计时。"},
    };
    // Each case gets a fresh run, since a pass activated in the first would not be available to
    // the second.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testing::BackendModelRun t;
        // The account starts without an entitlement. With one, the server refuses the activation,
        // as a later test shows.
        t.signIn(false);
        t.backend.addPass(t.userID);
        t.makeModel();
        t.run(t.model->restoreSession());
        t.backend.clearRequests();
        Pass pass = t.onMain([&] { return t.model->passes().at(0); });
        // Only the local copy is changed, to 259200 seconds. The server still holds a thirty day
        // pass, so a notice of 3 days proves which of the two was read.
        if (c.givenDuration) pass.duration_seconds = *c.givenDuration;
        t.perform([&t, pass] { return t.model->activatePass(pass); });

        const auto posts = t.backend.requests("POST", "/v1/passes/" + pass.id + "/activate");
        ASSERT_EQ(posts.size(), 1u);
        // The status the client expects travels with the request, and the key lets a repeated
        // request be recognised as the same one.
        EXPECT_EQ(nlohmann::json::parse(posts[0].body), nlohmann::json({{"expected_pass_status", "available"}}));
        EXPECT_TRUE(posts[0].header("Idempotency-Key"));
        // One fetch after the activation; those made by the restore were cleared before it.
        EXPECT_EQ(t.count("GET", "/v1/passes"), 1u);
        t.onMain([&] {
            EXPECT_EQ(t.model->passes().at(0).status, "activated");
            ASSERT_TRUE(t.model->entitlement() && t.model->entitlement()->entitlement);
            EXPECT_EQ(t.model->notice(), c.notice);
            EXPECT_FALSE(t.model->error());
        });
        // No tunnel is stopped for an activation.
        EXPECT_TRUE(t.lines.empty());
    }
}

TEST_F(AccountTest, AnActivationWhoseRefreshFailsShowsTheRefreshError) {
    signIn(false);
    backend.addPass(userID);
    makeModel();
    run(model->restoreSession());
    const Pass pass = onMain([this] { return model->passes().at(0); });
    // The activation itself succeeds and one of the requests of the refresh after it fails, which
    // separates the two steps.
    backend.script("GET", "/v1/regions", Answer::error(500, "internal"), -1);
    perform([this, pass] { return model->activatePass(pass); });
    EXPECT_EQ(error(), message("internal"));
    EXPECT_FALSE(notice());
    // The old list is kept when a part of the refresh fails, so the model shows the pass as
    // available until the next refresh succeeds.
    EXPECT_EQ(onMain([this] { return model->passes().at(0).status; }), "available");
    // The pass is active on the server all the same.
    backend.clearScripts();
    run(model->refresh());
    EXPECT_EQ(onMain([this] { return model->passes().at(0).status; }), "activated");
}

TEST_F(AccountTest, AnActivationTheServerRefusesChangesNothing) {
    // Signed in with an entitlement this time, which is the reason for the refusal.
    signIn();
    backend.addPass(userID);
    makeModel();
    run(model->restoreSession());
    backend.clearRequests();
    const Pass pass = onMain([this] { return model->passes().at(0); });
    perform([this, pass] { return model->activatePass(pass); });
    EXPECT_EQ(error(), message("entitlement_active"));
    // Guards the line before it: if the code had no text of its own and fell back to a general
    // one, comparing the two messages would prove little.
    EXPECT_NE(error(), message(""));
    EXPECT_FALSE(notice());
    // A refused activation is not followed by a reload.
    EXPECT_EQ(count("GET", "/v1/passes"), 0u);
}

// The empty and dot identifiers would change which path is addressed, so they are refused before a
// request is made. Other identifiers are percent-encoded and sent.
TEST_F(AccountTest, IdentifiersGoIntoThePathAsOneSegment) {
    start();
    const struct {
        const char* label;
        std::string id;
    } refused[] = {{"empty", ""}, {"dot", "."}, {"dot dot", ".."}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.label);
        Pass pass;
        pass.id = c.id;
        pass.duration_seconds = 86400;
        perform([this, pass] { return model->activatePass(pass); });
        EXPECT_EQ(error(), message("unsafe_endpoint"));
        perform([this, c] { return model->revokeDevice(device(c.id)); });
        EXPECT_EQ(error(), message("unsafe_endpoint"));
    }
    // Checked once after the loop, so it covers both actions for the three refused identifiers.
    EXPECT_TRUE(backend.requests().empty());
    EXPECT_TRUE(lines.empty());

    Pass pass;
    pass.id = "../devices/x?y";
    perform([this, pass] { return model->activatePass(pass); });
    perform([this] { return model->revokeDevice(device("a/b")); });
    const auto sent = backend.requests();
    ASSERT_EQ(sent.size(), 2u);
    // The slashes and the question mark are encoded, so the identifier cannot reach another
    // resource or start a query. The leading dots may stay, because the whole segment is no longer
    // just dots.
    EXPECT_EQ(sent[0].target, "/v1/passes/..%2Fdevices%2Fx%3Fy/activate");
    EXPECT_EQ(sent[1].target, "/v1/devices/a%2Fb");
    EXPECT_EQ(error(), message("not_found"));
}

TEST_F(AccountTest, RemovingAnotherDeviceNeedsNoStopAndOnlyRefreshes) {
    start();
    // The second device signs in before the requests are cleared, so its own login is not counted.
    const std::string other = otherDevice();
    // With a tunnel that refuses to stop, an attempted stop would end the action with an error.
    // Success here shows that none was asked for.
    pinPersonalTunnel();
    backend.clearRequests();
    perform([this, other] { return model->revokeDevice(device(other)); });
    EXPECT_FALSE(error());
    EXPECT_EQ(count("DELETE", "/v1/devices/" + other), 1u);
    EXPECT_EQ(count("GET", "/v1/devices"), 1u);
    EXPECT_TRUE(personal->disconnects.empty());
    EXPECT_TRUE(lines.empty());
    onMain([&] {
        for (const Device& listed : model->devices()) {
            // The removed device stays in the list with a new status, and this Mac's own record
            // must still be active.
            EXPECT_EQ(listed.status, listed.id == other ? "revoked" : "active") << listed.id;
        }
        EXPECT_FALSE(model->notice());
    });
    EXPECT_TRUE(sessionStored());
    EXPECT_TRUE(sameController());
    EXPECT_EQ(purges, 0);
}

TEST_F(AccountTest, RemovingThisMacEndsTheSessionHere) {
    start();
    // deviceID is the identity of the signed-in client, which turns the same call from a plain
    // removal into the end of the local session.
    perform([this] { return model->revokeDevice(device(deviceID)); });
    EXPECT_FALSE(error());
    EXPECT_FALSE(notice());
    // Stopped first, then removed; no refresh follows.
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_EQ(count("DELETE", "/v1/devices/" + deviceID), 1u);
    EXPECT_EQ(count("GET", "/v1/passes"), 0u);
    EXPECT_FALSE(sessionStored());
    // The pending connection is stored apart from the session, so its removal is checked
    // separately.
    EXPECT_FALSE(vault->read("pending-connection"));
    EXPECT_EQ(purges, 1);
    // The old controller belongs to the ended session; a new one has to take its place.
    EXPECT_FALSE(sameController());
    EXPECT_FALSE(signedIn());
    EXPECT_TRUE(onMain([this] { return model->restored(); }));
}

TEST_F(AccountTest, WithoutAStoredIdentityEveryDeviceIsAnotherOne) {
    start();
    // Clearing the session removes the stored identity that the model compares against. Even this
    // Mac's own identifier then counts as another device, so the tunnel is left alone.
    run(api->clearSession());
    pinPersonalTunnel();
    perform([this] { return model->revokeDevice(device(deviceID)); });
    // No stop was asked for; the removal itself needs a sign-in.
    EXPECT_TRUE(personal->disconnects.empty());
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(purges, 0);
    EXPECT_TRUE(error());
}

// The stop comes first in all six actions. When it is not confirmed, the server must not hear of
// the action and the local session must stay whole.
TEST_F(AccountTest, AStopNotConfirmedStopsEveryStoppingActionBeforeTheServer) {
    const struct {
        const char* label;
        std::function<boost::asio::awaitable<void>(AccountTest&)> action;
    } cases[] = {
        {"remove this Mac", [](AccountTest& t) { return t.model->revokeDevice(t.device(t.deviceID)); }},
        {"delete the account", [](AccountTest& t) { return t.model->deleteAccount(password, email); }},
        {"sign out", [](AccountTest& t) { return t.model->logout(); }},
        {"change the password", [](AccountTest& t) { return t.model->changePassword(password, "new-secret"); }},
        {"confirm an e-mail", [](AccountTest& t) { return t.model->confirmEmailChange("b@example.com", "1", password); }},
        {"sign out after a change", [](AccountTest& t) { return t.model->signOutAfterCredentialChange(); }},
    };
    start();
    // Set once for the loop: the cases can share one sign-in because none of them gets far enough
    // to change it.
    pinPersonalTunnel();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        perform([this, &c] { return c.action(*this); });
        EXPECT_EQ(error(), message("tunnel_stop_pending"));
        EXPECT_FALSE(notice());
    }
    // Covers all the cases together, as the requests are not cleared between them.
    EXPECT_TRUE(backend.requests().empty());
    EXPECT_TRUE(sessionStored());
    EXPECT_TRUE(signedIn());
    EXPECT_TRUE(sameController());
    EXPECT_EQ(purges, 0);
}

TEST_F(AccountTest, DeletingTheAccount) {
    start();
    perform([this] { return model->deleteAccount(password, email); });
    const auto deletes = backend.requests("DELETE", "/v1/me");
    ASSERT_EQ(deletes.size(), 1u);
    // The server is given both the password and the address typed as confirmation.
    EXPECT_EQ(nlohmann::json::parse(deletes[0].body),
              nlohmann::json({{"current_password", password}, {"confirm_email", email}}));
    EXPECT_EQ(notice(), "账户已删除。");
    EXPECT_FALSE(error());
    EXPECT_FALSE(signedIn());
    EXPECT_TRUE(onMain([this] { return model->restored(); }));
    // A confirmed deletion replaces the controller and purges the retained keys, unlike the
    // uncertain one in the next test.
    EXPECT_FALSE(sameController());
    EXPECT_EQ(purges, 1);
    EXPECT_FALSE(sessionStored());
}

TEST_F(AccountTest, AnUncertainDeletionEndsTheSignInButKeepsTheController) {
    start();
    // The connection is dropped without an answer, so the client cannot know whether the account
    // still exists.
    backend.script("DELETE", "/v1/me", Answer::of(Answer::Kind::drop), -1);
    perform([this] { return model->deleteAccount(password, email); });
    EXPECT_EQ(error(), message("account_delete_uncertain"));
    EXPECT_FALSE(notice());
    EXPECT_FALSE(signedIn());
    EXPECT_TRUE(onMain([this] { return model->restored(); }));
    // The sign-in ends because it may no longer be valid, yet the controller and the retained keys
    // stay, since the deletion was not confirmed.
    EXPECT_TRUE(sameController());
    EXPECT_EQ(purges, 0);
    EXPECT_FALSE(sessionStored());
}

TEST_F(AccountTest, SigningOutInEachOutcome) {
    const struct {
        const char* label;
        std::function<void(testing::BackendModelRun&)> script;
        std::optional<std::string> error;
        bool signedOutHere;
    } cases[] = {
        {"ended", [](testing::BackendModelRun&) {}, std::nullopt, true},
        {"server side uncertain",
         [](testing::BackendModelRun& t) {
             t.backend.script("POST", "/v1/auth/logout", Answer::error(503, "dependency_unavailable"), -1);
         },
         message("logout_remote_uncertain"), true},
        {"local clearing fails",
         [](testing::BackendModelRun& t) { t.vault->failWrites("session"); },
         message("keychain_unavailable"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A run for each case, so that a scripted backend answer or a failing vault does not carry
        // over to the next.
        testing::BackendModelRun t;
        t.startSignedIn();
        const auto before = t.onMain([&] { return t.model->connection(); });
        // Applied after the sign-in, which itself needs a working vault to store the session.
        c.script(t);
        t.perform([&t] { return t.model->logout(); });
        // The server is asked once in each outcome, including the one where clearing the local
        // session then fails.
        EXPECT_EQ(t.backend.requests("POST", "/v1/auth/logout").size(), 1u);
        t.onMain([&] {
            EXPECT_EQ(t.model->error(), c.error);
            EXPECT_EQ(!t.model->user().has_value(), c.signedOutHere);
            // User and controller go together: the controller is replaced just when the user is
            // gone. An uncertain answer from the server still signs out here, a failed local
            // clearing does not.
            EXPECT_EQ(t.model->connection() != before, c.signedOutHere);
        });
        // The retained keys go in every outcome.
        EXPECT_EQ(t.purges, 1);
    }
}

TEST_F(AccountTest, ChangingThePasswordStopsTwiceAndSignsOutHere) {
    start();
    perform([this] { return model->changePassword(password, "new-secret"); });
    EXPECT_FALSE(error());
    EXPECT_EQ(notice(), "账号已更新，请重新登录。");
    EXPECT_EQ(count("POST", "/v1/me/password"), 1u);
    // One stop comes before the server is asked and one before the local sign-out. The tests with
    // refused stops show what each of them holds back.
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_FALSE(sessionStored());
    EXPECT_FALSE(vault->read("pending-connection"));
    EXPECT_FALSE(signedIn());
    EXPECT_FALSE(sameController());
    EXPECT_EQ(purges, 1);
}

TEST_F(AccountTest, ASecondStopNotConfirmedLeavesTheChangeWithoutTheLocalSignOut) {
    start();
    personal->activeProfile = UUID::random();
    // The first disconnect is confirmed and the second is not, so the failure falls between the
    // server's change and the local sign-out.
    personal->disconnectScript = {true, false};
    perform([this] { return model->changePassword(password, "new-secret"); });
    EXPECT_EQ(error(), message("tunnel_stop_pending"));
    EXPECT_FALSE(notice());
    // The server took the change and the client ended its session.
    EXPECT_EQ(count("POST", "/v1/me/password"), 1u);
    EXPECT_FALSE(sessionStored());
    EXPECT_EQ(personal->disconnects.size(), 2u);
    // The model has not signed out: its controller and the retained keys are untouched although
    // the stored session is already gone.
    EXPECT_TRUE(sameController());
    EXPECT_EQ(purges, 0);
}

TEST_F(AccountTest, AnUncertainPasswordChangeEndsTheSignInThroughPerform) {
    start();
    // No answer arrives, so the old or the new password may be the valid one. The user has to sign
    // in again, while the controller and keys are kept as for an uncertain deletion.
    backend.script("POST", "/v1/me/password", Answer::of(Answer::Kind::drop), -1);
    perform([this] { return model->changePassword(password, "new-secret"); });
    EXPECT_EQ(error(), message("account_change_uncertain"));
    EXPECT_FALSE(signedIn());
    EXPECT_TRUE(onMain([this] { return model->restored(); }));
    EXPECT_TRUE(sameController());
    EXPECT_EQ(purges, 0);
}

TEST_F(AccountTest, ConfirmingANewAddressSignsOutHere) {
    start();
    // The request goes straight through the client, because only the confirmation is under test.
    // The code is then taken from the mail the backend recorded.
    run(api->requestEmailChange("ada.new@example.com", password));
    const std::optional<std::string> code = backend.mailedCode("ada.new@example.com");
    ASSERT_TRUE(code);
    perform([this, code] { return model->confirmEmailChange("ada.new@example.com", *code, password); });
    EXPECT_FALSE(error());
    EXPECT_EQ(notice(), "账号已更新，请重新登录。");
    // Asks the backend itself, so the new address is known to be in force and not merely
    // announced.
    EXPECT_EQ(backend.userEmail(userID), "ada.new@example.com");
    EXPECT_FALSE(signedIn());
    EXPECT_FALSE(sameController());
    EXPECT_EQ(purges, 1);
}

TEST_F(AccountTest, ASignOutWhoseVaultFailsKeepsTheLocalStepsDone) {
    start();
    // Set after start, which has to store the session first. This is what leaves it in the vault
    // at the end.
    vault->failWrites("session");
    perform([this] { return model->signOutAfterCredentialChange(); });
    EXPECT_EQ(error(), message("keychain_unavailable"));
    EXPECT_FALSE(notice());
    // Unlike a plain sign-out with the same vault failure, the user is gone here and the
    // controller is replaced. The credentials have already changed by the time this action is
    // used, so the local steps are carried through and the error is reported afterwards.
    EXPECT_FALSE(signedIn());
    EXPECT_FALSE(sameController());
    EXPECT_EQ(purges, 1);
    EXPECT_TRUE(sessionStored());
}

}  // namespace
}  // namespace orvinta
