/*
 * Runs the client's account calls against scripted server answers and checks which requests went
 * out, which problem came back and what is left in the vault. Tests queue the answers in the order
 * the client will need them, then start the call through run or the event loop. AccountClientTest
 * supplies the sign-in scripts and identities; VerificationCallbackTest adds a local verification
 * page and a callback that records its challenges. An expected status of 0 marks a problem made by
 * the client, not read from a response.
 */
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ClientTesting.hpp"
#include "OrvintaCore/Core/L10n.hpp"

using namespace orvinta;
using namespace orvinta::testing;

namespace {

std::string deviceJSON(const std::string& id) {
    return R"({"id":")" + id + R"(","name":"Work Mac","platform":"macos","status":"active"})";
}

std::string userJSON() {
    return R"({"id":"user-1","email":"ada@example.com","status":"active","email_verified":true,"created_at":"2027-01-15T08:00:00Z"})";
}

class AccountClientTest : public ClientTest {
protected:
    void SetUp() override { client = makeClient(); }

    // The sign-in answer and a device registration and binding that succeed.
    NativeSession scriptSignIn(const std::string& label = "a") {
        // Queues the login answer alone; a sign-in that gets past it also needs scriptBinding and,
        // when no identity is stored, scriptRegistration.
        const NativeSession session = makeSession(label, now(), 3600);
        transport->on("POST", "/v1/auth/login", ScriptedAnswer::json(200, sessionJSON(session)));
        return session;
    }
    void scriptRegistration(const std::string& device) {
        transport->on("POST", "/v1/devices", ScriptedAnswer::json(201, deviceJSON(device)));
    }
    void scriptBinding(ScriptedAnswer answer = ScriptedAnswer::json(200, "{}")) {
        transport->on("POST", "/v1/auth/device", std::move(answer));
    }
    void scriptSignOut() { transport->on("POST", "/v1/auth/logout", ScriptedAnswer::json(200, "{}")); }
    NativeSession login(std::optional<AuthVerificationProof> proof = std::nullopt) {
        return run(client->login("ada@example.com", "pw", "Work Mac", std::move(proof)));
    }
    // index counts from 0 over the requests sent to this target in the whole test; at() throws if
    // there are fewer, while a request without a body reads as an empty string.
    std::string body(const std::string& method, const std::string& target, std::size_t index = 0) const {
        return transport->requests(method, target).at(index).body.value_or("");
    }
    void put(const std::string& key, const DeviceIdentity& value) { putText(key, JSON::encoder().encode(value)); }
    // Built with the current version and origin; with such a record stored, a sign-in goes
    // straight to the binding.
    DeviceIdentity identity(const std::string& device) const {
        return DeviceIdentity{"user-1", device, std::string(clientbuildlabels::version), std::string(origin)};
    }

    std::shared_ptr<APIClient> client;
};

// An accepted proof shows itself by reaching the server, whose scripted 401 then ends the call; a
// refused one fails locally. Every case therefore ends in a problem, and its code tells the two
// apart.
TEST_F(AccountClientTest, ProofsAreTakenForTheirActionForLessThan240Seconds) {
    const double t = clock->uptime();
    struct Case {
        const char* name;
        AuthVerificationProof proof;
        bool accepted;
    };
    // The limit is strict, so an age of 239.9 s passes and exactly 240 s does not. An issue time
    // ahead of the clock is refused too, although its age is below the limit.
    const Case cases[] = {
        {"239.9 s old", {"tok", "login", t - 239.9}, true},
        {"240 s old", {"tok", "login", t - 240}, false},
        {"made for register", {"tok", "register", t - 1}, false},
        {"issued later", {"tok", "login", t + 1}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.accepted) transport->on("POST", "/v1/auth/login", ScriptedAnswer::problem(401, "invalid_credentials"));
        const auto before = transport->count();
        const auto problem = problemOf([&] { login(c.proof); });
        ASSERT_TRUE(problem);
        if (c.accepted) {
            EXPECT_EQ(problem->code, "invalid_credentials");
            EXPECT_NE(body("POST", "/v1/auth/login", transport->count("POST", "/v1/auth/login") - 1)
                          .find(R"("turnstile_token":"tok")"),
                      std::string::npos);
        } else {
            EXPECT_EQ(*problem, APIProblem::local("verification_expired"));
            EXPECT_EQ(transport->count(), before);
        }
    }
}

// A client on a loopback origin, whose verification page is the local one.
class VerificationCallbackTest : public AccountClientTest {
protected:
    void SetUp() override { client = makeClient(true, "http://127.0.0.1:8080"); }

    void scriptPolicy(const std::string& page = "http://127.0.0.1:15173/app-verification") {
        transport->on("GET", "/v1/auth/verification",
                      ScriptedAnswer::json(200, R"({"required":true,"challenge_url":")" + page + R"("})"));
    }
    // Answers every challenge with `token`, counting the calls.
    AuthVerificationCallback answering(std::string token) {
        // The callback runs after answering() has returned, so it holds its own copy of the token;
        // the fixture must outlive it, as challenges is written through this.
        return [this, token](AuthVerificationChallenge challenge) {
            challenges.push_back(std::move(challenge));
            return answer(token);
        };
    }
    // Taking the token by value puts it in the coroutine frame, so it does not depend on the
    // caller's string while the coroutine is suspended.
    static boost::asio::awaitable<std::string> answer(std::string token) { co_return token; }

    std::vector<AuthVerificationChallenge> challenges;
};

// The limit counts bytes and includes its upper end: 2048 passes, while 0 and 2049 are refused
// without a login request.
TEST_F(VerificationCallbackTest, CallbackTokensOfOneTo2048Bytes) {
    struct Case {
        const char* name;
        std::string token;
        bool accepted;
    };
    const Case cases[] = {
        {"2048 bytes", std::string(2048, 'a'), true},
        {"2049 bytes", std::string(2049, 'a'), false},
        {"2048 bytes of two-byte characters and one more", std::string(2048, '\xC3') + "a", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scriptPolicy();
        transport->on("POST", "/v1/auth/login", ScriptedAnswer::problem(401, "invalid_credentials"));
        const auto signIns = transport->count("POST", "/v1/auth/login");
        const auto problem = problemOf([&] {
            run(client->login("ada@example.com", "pw", "Mac", std::nullopt, answering(c.token)));
        });
        ASSERT_TRUE(problem);
        if (c.accepted) {
            EXPECT_EQ(problem->code, "invalid_credentials");
            EXPECT_NE(body("POST", "/v1/auth/login", signIns).find(R"("turnstile_token":")" + c.token + "\""),
                      std::string::npos);
        } else {
            EXPECT_EQ(*problem, APIProblem::local("verification_failed"));
            EXPECT_EQ(transport->count("POST", "/v1/auth/login"), signIns);
        }
    }
    ASSERT_EQ(challenges.size(), 4u);
    EXPECT_EQ(challenges[0].action, "login");
    // rfind with position 0 can match only at the start, which makes this a prefix test; the
    // language value after it is left open.
    EXPECT_EQ(challenges[0].url.rfind("http://127.0.0.1:15173/app-verification?action=login&nonce=" +
                                          challenges[0].id + "&language=",
                                      0),
              0u);
    EXPECT_EQ(challenges[0].url.find("display="), std::string::npos);
}

TEST_F(VerificationCallbackTest, PolicyAndProofDecideWhetherTheCallbackRuns) {
    // A page the client does not know: nothing is shown and nothing sent.
    scriptPolicy("http://127.0.0.1:15173/app-verification/");
    // The trailing slash is the sole difference from the page accepted in the other cases, so a
    // near match is not enough.
    expectProblem([&] { run(client->login("ada@example.com", "pw", "Mac", std::nullopt, answering("t"))); },
                  "verification_unavailable", 0);
    EXPECT_TRUE(challenges.empty());
    EXPECT_EQ(transport->count("POST", "/v1/auth/login"), 0u);

    // A given proof wins: the policy is not read and the callback not called.
    const auto policyReads = transport->count("GET", "/v1/auth/verification");
    transport->on("POST", "/v1/auth/register", ScriptedAnswer::problem(409, "conflict"));
    expectProblem([&] {
        run(client->registerUser("ada@example.com", "pw", std::nullopt,
                                 AuthVerificationProof{"proof-token", "register", clock->uptime() - 1}, answering("t")));
    }, "account_exists", 409);
    EXPECT_TRUE(challenges.empty());
    EXPECT_EQ(transport->count("GET", "/v1/auth/verification"), policyReads);
    EXPECT_NE(body("POST", "/v1/auth/register").find(R"("turnstile_token":"proof-token")"), std::string::npos);

    // Registration asks for its own action.
    scriptPolicy();
    transport->on("POST", "/v1/auth/register", ScriptedAnswer::problem(409, "conflict"));
    expectProblem([&] { run(client->registerUser("ada@example.com", "pw", std::nullopt, std::nullopt, answering("rt"))); },
                  "account_exists", 409);
    ASSERT_EQ(challenges.size(), 1u);
    EXPECT_EQ(challenges[0].action, "register");
    EXPECT_NE(body("POST", "/v1/auth/register", 1).find(R"("turnstile_token":"rt")"), std::string::npos);
}

// Waits for the test to let it answer, deaf to the caller's cancellation.
boost::asio::awaitable<std::string> answerWhenReleased(boost::asio::steady_timer* release) {
    // Takes the timer's error code, because cancelling the timer is how the test releases this
    // wait and must not throw here.
    boost::system::error_code ignored;
    // An empty slot replaces the one inherited from the caller, so the caller's cancellation does
    // not reach the timer.
    co_await release->async_wait(boost::asio::bind_cancellation_slot(
        boost::asio::cancellation_slot(), boost::asio::redirect_error(boost::asio::use_awaitable, ignored)));
    co_return "late-token";
}

// Cancellation arrives while the callback is waiting and the token only afterwards, so the test
// shows that a token obtained too late does not lead to a login request.
TEST_F(VerificationCallbackTest, SignInCancelledWhileTheCallbackRunsSendsNothing) {
    scriptPolicy();
    // Set to the largest time point, the timer ends its wait only through release.cancel(). It has
    // to outlive the coroutine, which keeps a pointer to it.
    boost::asio::steady_timer release(loop.io, boost::asio::steady_timer::time_point::max());
    const AuthVerificationCallback verification = [&](AuthVerificationChallenge) { return answerWhenReleased(&release); };
    boost::asio::cancellation_signal cancel;
    std::exception_ptr failure;
    bool done = false;
    boost::asio::co_spawn(loop.io, client->login("ada@example.com", "pw", "Mac", std::nullopt, verification),
                          boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, NativeSession) {
                              failure = error;
                              done = true;
                          }));
    loop.settle();
    ASSERT_FALSE(done);
    cancel.emit(boost::asio::cancellation_type::terminal);
    loop.settle();
    // Must come after the emit: released first, the callback could hand over its token before the
    // sign-in was cancelled.
    release.cancel();
    loop.settle();
    ASSERT_TRUE(done);
    ASSERT_TRUE(failure);
    EXPECT_TRUE(isOperationAborted(failure));
    EXPECT_EQ(transport->count("POST", "/v1/auth/login"), 0u);

    // The sign-in flag was set back.
    scriptSignIn();
    scriptRegistration("dev-1");
    scriptBinding();
    EXPECT_NO_THROW(login());
}

TEST_F(AccountClientTest, SecondSignInWhileOneRunsIsRefused) {
    const NativeSession session = makeSession("a", now(), 3600);
    // The held answer keeps the first sign-in in flight until release(), which leaves room for the
    // second attempt.
    transport->on("POST", "/v1/auth/login", ScriptedAnswer::json(200, sessionJSON(session)).held());
    auto first = loop.start(client->login("ada@example.com", "pw", "Mac", std::nullopt));
    loop.settle();
    ASSERT_EQ(transport->held(), 1u);
    expectProblem([&] { login(); }, "login_in_progress", 0);

    // Stored while the first sign-in is held, so once released it finds an identity and needs a
    // binding but no registration.
    put(APIClientTesting::deviceIdentityKey(*client, "user-1"), identity("dev-1"));
    scriptBinding();
    transport->release();
    loop.settle();
    EXPECT_EQ(first->get(), session);

    // Neither a finished nor a failed sign-in may block the next: this one is refused by the
    // server, and the one after it succeeds.
    transport->on("POST", "/v1/auth/login", ScriptedAnswer::problem(401, "invalid_credentials"));
    expectProblem([&] { login(); }, "invalid_credentials", 401);
    scriptSignIn("b");
    scriptBinding();
    EXPECT_NO_THROW(login());
}

TEST_F(AccountClientTest, RevokedStoredIdentityIsReplacedOnce) {
    // The first binding answer refuses the stored identity, the client registers a new device, and
    // the second binding answer accepts that one.
    put(APIClientTesting::deviceIdentityKey(*client, "user-1"), identity("old"));
    scriptSignIn();
    scriptBinding(ScriptedAnswer::problem(403, "device_revoked"));
    scriptRegistration("new");
    scriptBinding();
    login();
    EXPECT_EQ(body("POST", "/v1/auth/device", 1), R"({"device_id":"new"})");
    EXPECT_EQ(run(client->device())->deviceID, "new");
    EXPECT_FALSE(text(APIClientTesting::pendingRegistrationKey(*client, "user-1")));

    // The replacement revoked as well: the sign-in ends after the clean-up.
    put(APIClientTesting::deviceIdentityKey(*client, "user-1"), identity("old"));
    scriptSignIn("b");
    scriptBinding(ScriptedAnswer::problem(403, "device_revoked"));
    scriptRegistration("newer");
    scriptBinding(ScriptedAnswer::problem(403, "device_revoked", "req_2"));
    scriptSignOut();
    // req_2 belongs to the second refusal, so the reported problem is the later one, and the
    // successful logout does not mask it.
    EXPECT_EQ(problemOf([&] { login(); }), APIProblem("device_revoked", 403, "req_2"));
    EXPECT_EQ(transport->count("POST", "/v1/auth/logout"), 1u);
    EXPECT_FALSE(stored());
}

// With no identity in the vault, the device is registered during this sign-in. Replacement applies
// to an identity that was already stored, so a refusal here ends the sign-in.
TEST_F(AccountClientTest, FreshlyRegisteredIdentityIsNotRegisteredAgain) {
    const NativeSession session = scriptSignIn();
    scriptRegistration("dev-1");
    scriptBinding(ScriptedAnswer::problem(403, "device_revoked", "req_b"));
    // The clean-up logout fails on purpose: the binding problem, with req_b, must still be the one
    // reported.
    transport->on("POST", "/v1/auth/logout", ScriptedAnswer::problem(500, "internal"));
    EXPECT_EQ(problemOf([&] { login(); }), APIProblem("device_revoked", 403, "req_b"));
    EXPECT_EQ(transport->count("POST", "/v1/devices"), 1u);
    const auto logout = transport->requests("POST", "/v1/auth/logout");
    ASSERT_EQ(logout.size(), 1u);
    // The logout has to carry the token of the session being given up, although that session is
    // not in the vault afterwards.
    EXPECT_EQ(logout[0].header("Authorization"), "Bearer " + session.access_token);
    EXPECT_TRUE(logout[0].header("Idempotency-Key"));
    EXPECT_FALSE(stored());
    EXPECT_TRUE(mutationKeys().empty());
    // The registered identity stays.
    EXPECT_TRUE(text(APIClientTesting::deviceIdentityKey(*client, "user-1")));
}

// Two failures meet here, a logout request that times out and a vault that fails for the session;
// the local one is reported.
TEST_F(AccountClientTest, SignOutReportsAVaultFailureOverTheRemoteOutcome) {
    putSession(makeSession("a", now(), 3600));
    putText("pending-connection", "{}");
    transport->on("POST", "/v1/auth/logout", ScriptedAnswer::failure(URLError::Code::timedOut));
    vault->failingPrefix = "session";
    expectProblem([&] { run(client->logout()); }, "keychain_-36", 0);
    EXPECT_TRUE(text("pending-connection"));
}

TEST_F(AccountClientTest, RegistrationBody) {
    struct Case {
        std::optional<std::string> referral;
        std::optional<std::string> sent;
    };
    // Surrounding white space is trimmed and letters become capitals; the second case uses the
    // UTF-8 bytes of a no-break space and a line separator. Its literals are split because a hex
    // escape takes in every hex digit that follows, and ab12 consists of such digits. A code that
    // is blank after trimming is left out, the same as none.
    const Case cases[] = {
        {"  ab12 \n", "AB12"}, {"\xC2\xA0" "ab12" "\xE2\x80\xA8", "AB12"}, {"   ", std::nullopt}, {"", std::nullopt}, {std::nullopt, std::nullopt}};
    for (const auto& c : cases) {
        transport->on("POST", "/v1/auth/register", ScriptedAnswer::json(201, userJSON()));
        run(client->registerUser("ada@example.com", "pw", c.referral, std::nullopt));
        const std::string sent = body("POST", "/v1/auth/register", transport->count("POST", "/v1/auth/register") - 1);
        // The whole text is compared, so the keys must come in alphabetical order. The locale is
        // taken from L10n, which keeps the test independent of the machine's language.
        std::string expected = R"({"email":"ada@example.com","locale":")" + L10n::localeIdentifier() +
                               R"(","password":"pw")";
        if (c.sent) expected += R"(,"referral_code":")" + *c.sent + "\"";
        EXPECT_EQ(sent, expected + "}");
    }
    EXPECT_TRUE(vault->keys().empty());
}

TEST_F(AccountClientTest, RegistrationReceiptAndConflicts) {
    transport->on("POST", "/v1/auth/register",
                  ScriptedAnswer::json(201, userJSON().substr(0, userJSON().size() - 1) +
                                                R"(,"activation_required":true,"activation_delivery":"mail"})"));
    const auto receipt = run(client->registerWithReceipt("ada@example.com", "pw", std::nullopt, std::nullopt));
    EXPECT_TRUE(receipt.activationRequired);
    EXPECT_FALSE(receipt.developmentMailbox);
    EXPECT_EQ(receipt.user.id, "user-1");

    // Of these three answers only the pair of 409 and conflict becomes account_exists. A 409 with
    // another code and a conflict with status 400 pass unchanged, and the request id is kept each
    // time.
    transport->on("POST", "/v1/auth/register", ScriptedAnswer::problem(409, "conflict", "req_9"));
    EXPECT_EQ(problemOf([&] { run(client->registerUser("a", "b", std::nullopt, std::nullopt)); }),
              APIProblem("account_exists", 409, "req_9"));
    transport->on("POST", "/v1/auth/register", ScriptedAnswer::problem(409, "taken", "req_9"));
    EXPECT_EQ(problemOf([&] { run(client->registerUser("a", "b", std::nullopt, std::nullopt)); }),
              APIProblem("taken", 409, "req_9"));
    transport->on("POST", "/v1/auth/register", ScriptedAnswer::problem(400, "conflict", "req_9"));
    EXPECT_EQ(problemOf([&] { run(client->registerUser("a", "b", std::nullopt, std::nullopt)); }),
              APIProblem("conflict", 400, "req_9"));
}

TEST_F(AccountClientTest, ActivationResendTakesOnlyASignInProof) {
    const double t = clock->uptime();
    // The proof is new, with an age of 0, so its register action alone is the reason for the
    // refusal.
    expectProblem([&] { run(client->resendRegistrationActivation("a", "b", AuthVerificationProof{"t", "register", t})); },
                  "verification_expired", 0);
    EXPECT_EQ(transport->count(), 0u);
    transport->on("POST", "/v1/auth/activation/resend", ScriptedAnswer::json(204, ""));
    run(client->resendRegistrationActivation("a", "b", AuthVerificationProof{"t", "login", t - 10}));
    EXPECT_EQ(body("POST", "/v1/auth/activation/resend"), R"({"email":"a","password":"b","turnstile_token":"t"})");
}

TEST_F(AccountClientTest, EmailConfirmationRefusedTwiceKeepsTheSignIn) {
    putSession(makeSession("a", now(), 3600));
    putText("pending-connection", "{}");
    // The first 401 leads to a refresh and a second try; the second 401 is final and is reported
    // with r2. It must not clear the session or the pending connection.
    transport->on("POST", "/v1/me/email/confirm", ScriptedAnswer::problem(401, "unauthenticated", "r1"));
    transport->on("POST", "/v1/auth/refresh", ScriptedAnswer::json(200, sessionJSON(makeSession("b", now(), 3600))));
    transport->on("POST", "/v1/me/email/confirm", ScriptedAnswer::problem(401, "unauthenticated", "r2"));
    EXPECT_EQ(problemOf([&] { run(client->confirmEmailChange("new@example.com", "1", "pw")); }),
              APIProblem("unauthenticated", 401, "r2"));
    EXPECT_TRUE(stored());
    EXPECT_TRUE(text("pending-connection"));
    EXPECT_EQ(body("POST", "/v1/me/email/confirm"),
              R"({"code":"1","current_password":"pw","new_email":"new@example.com"})");
}

TEST_F(AccountClientTest, ChangeWhoseClearingFailsIsUncertain) {
    putSession(makeSession("a", now(), 3600));
    // The server has already accepted the new password when clearing the session fails, so neither
    // success nor plain failure would be true; the problem says uncertain.
    transport->on("POST", "/v1/me/password", ScriptedAnswer::json(204, ""));
    vault->failingPrefix = "session";
    expectProblem([&] { run(client->changePassword("a", "b")); }, "account_change_uncertain", 401);
}

TEST_F(AccountClientTest, DeletionWhoseClearingFailsReportsThatFailure) {
    putSession(makeSession("a", now(), 3600));
    put(APIClientTesting::deviceIdentityKey(*client, "user-1"), identity("dev-1"));
    transport->on("DELETE", "/v1/me", ScriptedAnswer::json(200, R"({"status":"deleted"})"));
    // Failing on device keys alone still lets the session be cleared, so the result is a partial
    // clearing: no session, but the identity still stored.
    vault->failingPrefix = "device";
    expectProblem([&] { run(client->deleteAccount("pw", "ada@example.com")); }, "keychain_-36", 0);
    EXPECT_FALSE(stored());
    EXPECT_TRUE(text(APIClientTesting::deviceIdentityKey(*client, "user-1")));
    EXPECT_EQ(body("DELETE", "/v1/me"), R"({"confirm_email":"ada@example.com","current_password":"pw"})");
}

}  // namespace
