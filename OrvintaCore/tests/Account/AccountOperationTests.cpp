/*
 * Runs the account operations of `APIClient` over `URLTransport` against a `LocalBackend`, from
 * sign-in to account deletion. A test starts an operation with `io.run`, which waits for the
 * coroutine and passes on its result or exception; `problemOf` turns a thrown problem into a value
 * to inspect. Results are checked from three sides: the problem thrown, the requests the backend
 * recorded, and the entries left in the shared `MemoryVault`. Scripted answers replace the
 * backend's own where a test needs a server error or a lost connection. Much of the file separates
 * clear refusals, which keep the sign-in, from uncertain outcomes, which end it.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "LocalBackend/LocalBackend.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/API/ClientBuildLabels.hpp"
#include "OrvintaCore/API/URLTransport.hpp"
#include "OrvintaCore/Core/L10n.hpp"
#include "OrvintaCore/Core/MemoryVault.hpp"
#include "support/APIClientTesting.hpp"
#include "support/IOThread.hpp"
#include "support/ThrownProblem.hpp"

using namespace orvinta;
using orvinta::testing::IOThread;
using orvinta::testing::problemOf;
using tools::Answer;
using tools::LocalBackend;

namespace {

// If the client did run this callback, the text would turn up as the token in the login body.
boost::asio::awaitable<std::string> solveNothing() { co_return "unused"; }

Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

class AccountTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Added directly in the backend, so this user can sign in at once, while one registered
        // through the client starts as "pending_activation".
        userID = backend.addUser("ada@example.com", "secret");
        client = std::make_shared<APIClient>(io.executor(), backend.origin(), vault,
                                             std::make_shared<URLTransport>(io.executor(), false), true,
                                             AppleClientRuntime::native);
    }
    // Releases the client while the backend and the I/O thread it works with still exist.
    void TearDown() override { client.reset(); }

    // Throws when the login or the device binding fails, so failure tests wrap it in `problemOf`.
    NativeSession signIn() { return io.run(client->login("ada@example.com", "secret", "Work Mac", std::nullopt)); }
    bool has(const std::string& key) const { return vault->read(key).has_value(); }
    // The tests look at whether this entry is still there, not at its content.
    void putPendingConnection() { vault->write(bytes(R"({"id":"vpn_1"})"), "pending-connection"); }
    std::size_t count(const std::string& method, const std::string& path) const {
        return backend.requests(method, path).size();
    }

    // Declared first and so destroyed last, after the client, the vault and the backend.
    IOThread io;
    LocalBackend backend;
    std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
    std::shared_ptr<APIClient> client;
    std::string userID;
};

TEST_F(AccountTest, SignInStoresTheSessionAndBindsARegisteredDevice) {
    const NativeSession session = signIn();
    EXPECT_EQ(session.user.id, userID);
    const auto stored = io.run(client->storedSession());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->access_token, session.access_token);

    // The test never asks for a device: `login` registers one and binds the new session to it
    // before it returns.
    const auto devices = backend.deviceIDs(userID);
    ASSERT_EQ(devices.size(), 1u);
    const auto binding = backend.requests("POST", "/v1/auth/device");
    ASSERT_EQ(binding.size(), 1u);
    EXPECT_EQ(binding[0].body, R"({"device_id":")" + devices[0] + R"("})");
    EXPECT_EQ(binding[0].header("Authorization"), "Bearer " + session.access_token);
    const auto login = backend.requests("POST", "/v1/auth/login");
    ASSERT_EQ(login.size(), 1u);
    EXPECT_EQ(login[0].body, R"({"client_kind":"native","email":"ada@example.com","password":"secret"})");
    // Login goes out without an idempotency key, whereas the logout requests below carry one.
    EXPECT_FALSE(login[0].header("Idempotency-Key"));

    const auto identity = io.run(client->device());
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->deviceID, devices[0]);
    // The pending entry belongs to a registration still under way, so none may remain once the
    // device identity is stored.
    EXPECT_FALSE(has(APIClientTesting::pendingRegistrationKey(*client, userID)));

    // A second sign-in binds the stored identity without registering again.
    signIn();
    EXPECT_EQ(backend.deviceIDs(userID).size(), 1u);
}

TEST_F(AccountTest, WrongPasswordStoresNothing) {
    const auto problem = problemOf([&] { io.run(client->login("ada@example.com", "wrong", "Mac", std::nullopt)); });
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->status, 401);
    EXPECT_EQ(problem->code, "invalid_credentials");
    EXPECT_FALSE(has("session"));
}

TEST_F(AccountTest, FailedBindingSignsTheNewSessionOutAgain) {
    // Login itself succeeds here, so a session already exists on the backend when the binding
    // fails.
    backend.script("POST", "/v1/auth/device", Answer::error(500, "internal", "req_bind"), -1);
    const auto problem = problemOf([&] { signIn(); });
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->status, 500);
    EXPECT_EQ(problem->code, "internal");
    // The caller gets the problem of the binding, with its request ID, and not the outcome of the
    // logout that follows it.
    EXPECT_EQ(problem->requestID, "req_bind");

    const auto logout = backend.requests("POST", "/v1/auth/logout");
    ASSERT_EQ(logout.size(), 1u);
    EXPECT_EQ(logout[0].body, "{}");
    // `signIn` threw and returned no session, so the test has no token to compare and checks just
    // the start of the header.
    const auto bearer = logout[0].header("Authorization");
    ASSERT_TRUE(bearer);
    EXPECT_EQ(bearer->rfind("Bearer at", 0), 0u) << *bearer;
    EXPECT_TRUE(logout[0].header("Idempotency-Key"));
    EXPECT_FALSE(has("session"));
}

TEST_F(AccountTest, RevokedStoredDeviceIsReplaced) {
    signIn();
    const auto first = backend.deviceIDs(userID);
    ASSERT_EQ(first.size(), 1u);
    // The vault still holds this identity, so the next sign-in starts from a device the backend no
    // longer accepts.
    backend.revokeDevice(first[0]);

    signIn();
    const auto devices = backend.deviceIDs(userID);
    // The backend goes on listing the revoked device, which makes two entries; the replacement
    // comes second and must be the stored identity.
    ASSERT_EQ(devices.size(), 2u);
    const auto identity = io.run(client->device());
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->deviceID, devices[1]);
}

TEST_F(AccountTest, SignOutForgetsTheSessionAndThePendingConnection) {
    const NativeSession session = signIn();
    // `signIn` doesn't create this entry, so it is planted to show that `logout` removes it too.
    putPendingConnection();
    io.run(client->logout());
    EXPECT_FALSE(has("session"));
    EXPECT_FALSE(has("pending-connection"));
    const auto logout = backend.requests("POST", "/v1/auth/logout");
    ASSERT_EQ(logout.size(), 1u);
    EXPECT_EQ(logout[0].header("Authorization"), "Bearer " + session.access_token);
    EXPECT_TRUE(logout[0].header("Idempotency-Key"));
}

TEST_F(AccountTest, SignOutWhoseRequestIsLostIsUncertain) {
    signIn();
    putPendingConnection();
    // With the connection dropped, the client can't tell whether the backend ended the session.
    backend.script("POST", "/v1/auth/logout", Answer::of(Answer::Kind::drop));
    const auto problem = problemOf([&] { io.run(client->logout()); });
    ASSERT_TRUE(problem);
    // No HTTP answer arrived, hence status 0. The local entries go all the same, so the user is
    // signed out on this machine even though the remote side is unknown.
    EXPECT_EQ(problem->status, 0);
    EXPECT_EQ(problem->code, "logout_remote_uncertain");
    EXPECT_FALSE(has("session"));
    EXPECT_FALSE(has("pending-connection"));
}

// Takes the challenge on a strand of its own, as the application's main
// executor would, and answers with `token`.
boost::asio::awaitable<std::string> solveOnMain(AuthVerificationChallenge challenge,
                                                std::vector<AuthVerificationChallenge>* seen, std::string token) {
    // The tests read `seen` after `io.run` has returned, so the strand's write comes first and
    // needs no lock.
    seen->push_back(std::move(challenge));
    co_return token;
}

// Parameters are taken by value because the coroutine starts after the callback that created it
// has returned. A reference to the callback's `challenge` would dangle by then.
boost::asio::awaitable<std::string> solve(boost::asio::any_io_executor main, AuthVerificationChallenge challenge,
                                          std::vector<AuthVerificationChallenge>* seen, std::string token) {
    // Runs the inner coroutine on `main` and suspends this one until the token is back, so the
    // client's own coroutine doesn't move to the other executor.
    co_return co_await boost::asio::co_spawn(main, solveOnMain(std::move(challenge), seen, std::move(token)),
                                             boost::asio::use_awaitable);
}

TEST_F(AccountTest, RequiredVerificationRunsTheCallbackWithTheLocalPage) {
    backend.setVerificationRequired(true);
    const AuthVerificationPolicy policy = io.run(client->authVerificationPolicy());
    EXPECT_TRUE(policy.required);
    EXPECT_EQ(policy.challenge_url, "http://127.0.0.1:15173/app-verification");

    // Without a proof or a callback the backend refuses the sign-in.
    const auto refused = problemOf([&] { signIn(); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, "verification_required");
    // The one request is the explicit policy call above. A sign-in without a callback doesn't ask
    // for the policy and goes straight to the backend.
    EXPECT_EQ(count("GET", "/v1/auth/verification"), 1u);

    auto main = boost::asio::make_strand(io.io());
    std::vector<AuthVerificationChallenge> seen;
    // Captures by reference, which holds because `main` and `seen` live until the end of the test,
    // past both `io.run` calls that use it.
    const AuthVerificationCallback verification = [&](AuthVerificationChallenge challenge) {
        return solve(main, std::move(challenge), &seen, "tok-1");
    };
    io.run(client->login("ada@example.com", "secret", "Mac", std::nullopt, verification));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].action, "login");
    EXPECT_EQ(seen[0].id.size(), 32u);
    // The page address is the policy's `challenge_url` with the action, the challenge's own ID as
    // nonce and the current language added.
    EXPECT_EQ(seen[0].url, "http://127.0.0.1:15173/app-verification?action=login&nonce=" + seen[0].id +
                               "&language=" + L10n::localeIdentifier());
    const auto signIns = backend.requests("POST", "/v1/auth/login");
    // The refused attempt counts as well, so the one carrying the token is at index 1.
    ASSERT_EQ(signIns.size(), 2u);
    EXPECT_NE(signIns[1].body.find(R"("turnstile_token":"tok-1")"), std::string::npos);

    io.run(client->registerUser("new@example.com", "pw", std::nullopt, std::nullopt, verification));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].action, "register");
    // Each challenge gets a fresh ID, so a proof made for the login can't be mistaken for the
    // registration's.
    EXPECT_NE(seen[1].id, seen[0].id);
    const auto registrations = backend.requests("POST", "/v1/auth/register");
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_NE(registrations[0].body.find(R"("turnstile_token":"tok-1")"), std::string::npos);
}

TEST_F(AccountTest, CallbackIsNotCalledWhenNoVerificationIsRequired) {
    bool called = false;
    const AuthVerificationCallback verification = [&](AuthVerificationChallenge) -> boost::asio::awaitable<std::string> {
        called = true;
        return solveNothing();
    };
    io.run(client->login("ada@example.com", "secret", "Mac", std::nullopt, verification));
    EXPECT_FALSE(called);
    // Passing a callback makes the client ask for the policy once. The answer says nothing is
    // required, so the callback stays unused and the body has no token field.
    EXPECT_EQ(count("GET", "/v1/auth/verification"), 1u);
    EXPECT_EQ(backend.requests("POST", "/v1/auth/login").at(0).body.find("turnstile_token"), std::string::npos);
}

TEST_F(AccountTest, RegistrationReturnsTheReceiptAndRefusesATakenAddress) {
    const RegistrationReceipt receipt =
        io.run(client->registerWithReceipt("new@example.com", "pw", std::string("  ab12 \n"), std::nullopt));
    EXPECT_EQ(receipt.user.email, "new@example.com");
    EXPECT_EQ(receipt.user.status, "pending_activation");
    EXPECT_TRUE(receipt.activationRequired);
    EXPECT_TRUE(receipt.developmentMailbox);
    const auto sent = backend.requests("POST", "/v1/auth/register");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].body.find(R"("referral_code":"AB12")"), std::string::npos) << sent[0].body;
    // Registering needs no sign-in, so no bearer token may be attached.
    EXPECT_FALSE(sent[0].header("Authorization"));

    // `SetUp` has already added this address, so the backend refuses it with 409.
    const auto problem = problemOf([&] { io.run(client->registerUser("ada@example.com", "pw", std::nullopt, std::nullopt)); });
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->status, 409);
    EXPECT_EQ(problem->code, "account_exists");
    EXPECT_FALSE(problem->requestID.empty());
    // Neither the successful registration nor the refused one signs the user in.
    EXPECT_FALSE(has("session"));
}

TEST_F(AccountTest, ActivationResend) {
    io.run(client->registerUser("new@example.com", "pw", std::nullopt, std::nullopt));
    io.run(client->resendRegistrationActivation("new@example.com", "pw", std::nullopt));
    const auto sent = backend.requests("POST", "/v1/auth/activation/resend");
    ASSERT_EQ(sent.size(), 1u);
    // The body is compared whole, so the `std::nullopt` argument must leave no field behind, not
    // even a null one.
    EXPECT_EQ(sent[0].body, R"({"email":"new@example.com","password":"pw"})");

    // The password has to match the one given at registration, even though the account isn't
    // active yet.
    const auto problem = problemOf([&] { io.run(client->resendRegistrationActivation("new@example.com", "bad", std::nullopt)); });
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->status, 401);
    EXPECT_EQ(problem->code, "invalid_credentials");
}

TEST_F(AccountTest, PasswordResetByMailedCode) {
    io.run(client->requestPasswordReset("ada@example.com"));
    const auto code = backend.mailedCode("ada@example.com");
    ASSERT_TRUE(code);

    // A wrong code must not use up the mailed one, which is still accepted a few lines below.
    const auto wrong = problemOf([&] { io.run(client->confirmPasswordReset("ada@example.com", "000000", "fresh")); });
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 400);
    EXPECT_EQ(wrong->code, "invalid_code");

    io.run(client->confirmPasswordReset("ada@example.com", *code, "fresh"));
    EXPECT_FALSE(has("session"));
    // Proves that the backend really took the new password, not just that the confirmation
    // returned without a problem.
    EXPECT_NO_THROW(io.run(client->login("ada@example.com", "fresh", "Mac", std::nullopt)));
}

TEST_F(AccountTest, EmailChangeEndsTheSignIn) {
    signIn();
    putPendingConnection();
    io.run(client->requestEmailChange("ada@new.example", "secret"));
    // Asking for the change alters nothing yet; the sign-in ends with the confirmation.
    EXPECT_TRUE(has("session"));
    // The code goes to the new address, which shows that its owner can read mail there.
    const auto code = backend.mailedCode("ada@new.example");
    ASSERT_TRUE(code);

    const auto wrong = problemOf([&] { io.run(client->confirmEmailChange("ada@new.example", "000000", "secret")); });
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 400);
    EXPECT_EQ(wrong->code, "invalid_code");
    // A refused code is a definite answer: the address is unchanged, so the session and the
    // pending connection both stay.
    EXPECT_TRUE(has("session"));
    EXPECT_TRUE(has("pending-connection"));

    io.run(client->confirmEmailChange("ada@new.example", *code, "secret"));
    EXPECT_EQ(backend.userEmail(userID), "ada@new.example");
    EXPECT_FALSE(has("session"));
    EXPECT_FALSE(has("pending-connection"));
}

TEST_F(AccountTest, EmailChangeRequestFailuresPassUnchanged) {
    signIn();
    // This step merely asks for a code, so a server error leaves no doubt about the account. The
    // 500 reaches the caller as it is, unlike a failure of the confirmation or of a password
    // change.
    backend.script("POST", "/v1/me/email/request", Answer::error(500, "internal"));
    const auto problem = problemOf([&] { io.run(client->requestEmailChange("ada@new.example", "secret")); });
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->status, 500);
    EXPECT_EQ(problem->code, "internal");
    EXPECT_TRUE(has("session"));
}

TEST_F(AccountTest, LostEmailConfirmationIsUncertain) {
    signIn();
    putPendingConnection();
    // The backend may have changed the address before the connection broke, so the client can't
    // know which state the account is in.
    backend.script("POST", "/v1/me/email/confirm", Answer::of(Answer::Kind::drop));
    const auto problem = problemOf([&] { io.run(client->confirmEmailChange("ada@new.example", "1", "secret")); });
    ASSERT_TRUE(problem);
    // No answer arrived, so this 401 comes from the client itself. It goes with the removal of the
    // session: the user must sign in again.
    EXPECT_EQ(problem->status, 401);
    EXPECT_EQ(problem->code, "account_change_uncertain");
    EXPECT_FALSE(has("session"));
    EXPECT_FALSE(has("pending-connection"));
}

TEST_F(AccountTest, PasswordChangeOutcomes) {
    struct Case {
        const char* name;
        // Empty means the backend handles the request itself.
        std::optional<Answer> scripted;
        int status;  // 0: success
        std::string code;
        bool sessionKept;
    };
    // The first two rows have definite outcomes from the backend itself. In the other three the
    // password may or may not have changed, so a 500, a dropped and a reset connection all become
    // the same 401 and end the sign-in.
    const Case cases[] = {
        {"changed (204)", std::nullopt, 0, "", false},
        {"wrong password", std::nullopt, 422, "invalid_password", true},
        {"server error", Answer::error(500, "internal"), 401, "account_change_uncertain", false},
        {"connection dropped", Answer::of(Answer::Kind::drop), 401, "account_change_uncertain", false},
        {"connection reset", Answer::of(Answer::Kind::reset), 401, "account_change_uncertain", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts clean: a script or a session left by the row before could otherwise
        // decide this one's result.
        backend.clearScripts();
        vault->write(std::nullopt, "session");
        signIn();
        putPendingConnection();
        if (c.scripted) backend.script("POST", "/v1/me/password", *c.scripted);
        const std::string given = c.code == "invalid_password" ? "not-it" : "secret";
        if (c.status == 0) {
            // The new password equals the old one, so the `signIn` of later rows works whether or
            // not a change took effect.
            io.run(client->changePassword(given, "secret"));
        } else {
            const auto problem = problemOf([&] { io.run(client->changePassword(given, "secret")); });
            ASSERT_TRUE(problem);
            EXPECT_EQ(problem->status, c.status);
            EXPECT_EQ(problem->code, c.code);
        }
        // The two entries share one fate: kept after a clear refusal, removed after success or
        // doubt.
        EXPECT_EQ(has("session"), c.sessionKept);
        EXPECT_EQ(has("pending-connection"), c.sessionKept);
    }
}

TEST_F(AccountTest, AccountDeletionRemovesTheDeviceIdentity) {
    signIn();
    putPendingConnection();
    const std::string identityKey = APIClientTesting::deviceIdentityKey(*client, userID);
    const std::string pendingKey = APIClientTesting::pendingRegistrationKey(*client, userID);
    // Sign-in leaves no pending registration behind, so one is planted; otherwise the check that
    // deletion removes it would prove nothing.
    vault->write(bytes("{}"), pendingKey);
    ASSERT_TRUE(has(identityKey));
    ASSERT_TRUE(has("device"));

    // The address typed as confirmation isn't the account's, so nothing is deleted and all four
    // entries below must survive.
    const auto mismatch = problemOf([&] { io.run(client->deleteAccount("secret", "other@example.com")); });
    ASSERT_TRUE(mismatch);
    EXPECT_EQ(mismatch->status, 422);
    EXPECT_EQ(mismatch->code, "confirmation_mismatch");
    for (const auto& key : {std::string("session"), std::string("pending-connection"), identityKey, pendingKey})
        EXPECT_TRUE(has(key)) << key;

    io.run(client->deleteAccount("secret", "ada@example.com"));
    // Unlike a sign-out, a confirmed deletion also takes the device identity, the "device" entry
    // and any pending registration, since the account they belong to is gone.
    for (const auto& key : {std::string("session"), std::string("pending-connection"), std::string("device"),
                            identityKey, pendingKey})
        EXPECT_FALSE(has(key)) << key;
    const auto login = problemOf([&] { signIn(); });
    ASSERT_TRUE(login);
    // The backend answers 403 here, which sets a deleted account apart from a wrong password with
    // its 401.
    EXPECT_EQ(login->status, 403);
}

TEST_F(AccountTest, UncertainAccountDeletionKeepsTheDeviceIdentity) {
    struct Case {
        const char* name;
        Answer answer;
    };
    const Case cases[] = {
        {"not deleted yet", Answer::json(200, R"({"status":"scheduled"})")},
        {"forbidden", Answer::error(403, "forbidden")},
        {"server error", Answer::error(503, "unavailable")},
        {"connection dropped", Answer::of(Answer::Kind::drop)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Works again in each row because the scripted answer replaces the deletion and leaves the
        // account in place.
        signIn();
        putPendingConnection();
        const std::string identityKey = APIClientTesting::deviceIdentityKey(*client, userID);
        backend.script("DELETE", "/v1/me", c.answer);
        const auto problem = problemOf([&] { io.run(client->deleteAccount("secret", "ada@example.com")); });
        ASSERT_TRUE(problem);
        EXPECT_EQ(problem->status, 401);
        EXPECT_EQ(problem->code, "account_delete_uncertain");
        EXPECT_FALSE(has("session"));
        EXPECT_FALSE(has("pending-connection"));
        // The account may still exist, so the device identity stays and a later sign-in can bind
        // it again. The session and the pending connection go, as after any uncertain change.
        EXPECT_TRUE(has(identityKey));
        EXPECT_TRUE(has("device"));
    }
}

TEST_F(AccountTest, AccountDeletionWithoutSessionIsUncertain) {
    putPendingConnection();
    const auto problem = problemOf([&] { io.run(client->deleteAccount("secret", "ada@example.com")); });
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->status, 401);
    EXPECT_EQ(problem->code, "account_delete_uncertain");
    // The pending connection is dropped even though no session was there to end.
    EXPECT_FALSE(has("pending-connection"));
    // With no session there is no token to send, so the client reports the uncertainty without
    // calling the backend.
    EXPECT_EQ(count("DELETE", "/v1/me"), 0u);
}

}  // namespace
