/*
 * These tests cover the human verification step from policy to proof. A policy yields a challenge
 * with a page URL and a nonce, the page answers with a JSON message, and a valid message becomes a
 * proof that is good for one action and a limited time. InlineAuthVerificationState strings these
 * steps together as phases, so prepare has to run before receive, and receive before takeProof.
 * The registration receipt's notice texts are checked here too, and a live test runs the backend's
 * own policy through prepare.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "LiveAccount.hpp"
#include "OrvintaCore/API/HumanVerification.hpp"
#include "OrvintaCore/Core/BuildSettings.hpp"
#include "OrvintaCore/Core/L10n.hpp"
#include "support/ThrownProblem.hpp"

namespace orvinta {
namespace {

const std::string localPage = "http://127.0.0.1:15173/app-verification";
// 32 lower-case hex digits, the form a challenge accepts. The rejection rows below are variations
// of this value.
const std::string nonce = "0123456789abcdef0123456789abcdef";

AuthVerificationPolicy policy(bool required = true, std::string url = localPage) { return {required, std::move(url)}; }

using orvinta::testing::problemCode;
using orvinta::testing::problemOf;
using orvinta::testing::thrownBy;

// The JSON is joined without escaping, so arguments must not contain quotes or backslashes.
// Passing no token leaves the key out altogether, which is a different case from a blank token.
std::string message(const std::string& status, const std::optional<std::string>& token, const std::string& forNonce = nonce,
                    const std::string& action = "login") {
    std::string out = R"({"nonce":")" + forNonce + R"(","action":")" + action + R"(","status":")" + status + "\"";
    if (token) out += R"(,"token":")" + *token + "\"";
    return out + "}";
}

TEST(AuthVerificationPolicy, ChallengeOnlyForKnownPagesActionsAndNonces) {
    // When verification is not required the answer is no challenge, even with a bad page, API
    // address, action and nonce. None of them may raise a problem in that case.
    EXPECT_EQ(policy(false, "junk").challenge("no url", "other", "x", true), std::nullopt);

    // The port of the API address does not matter: 8080 here and 9 below both pass. The last
    // argument chooses the inline form, which adds display=inline to the end of the URL.
    const auto challenge = policy().challenge("http://127.0.0.1:8080", "login", nonce, false);
    ASSERT_TRUE(challenge);
    EXPECT_EQ(challenge->id, nonce);
    EXPECT_EQ(challenge->url, localPage + "?action=login&nonce=" + nonce + "&language=" + L10n::localeIdentifier());
    EXPECT_EQ(policy().challenge("http://[::1]:9", "register", nonce, true)->url,
              localPage + "?action=register&nonce=" + nonce + "&language=" + L10n::localeIdentifier() + "&display=inline");

    struct Case {
        const char* name;
        AuthVerificationPolicy policy;
        std::string apiURL;
        std::string action;
        std::string nonce;
    };
    const std::vector<Case> cases = {
        {"trailing slash", policy(true, localPage + "/"), "http://127.0.0.1", "login", nonce},
        {"host case", policy(true, "http://LOCALHOST:15173/app-verification"), "http://127.0.0.1", "login", nonce},
        {"capital localhost", policy(), "http://LOCALHOST:1", "login", nonce},
        {"unknown host", policy(), "https://example.org", "login", nonce},
        {"no host", policy(), "file:///x", "login", nonce},
        {"unknown action", policy(), "http://localhost", "delete", nonce},
        {"upper-case nonce", policy(), "http://localhost", "login", "0123456789ABCDEF0123456789abcdef"},
        {"31 digits", policy(), "http://localhost", "login", nonce.substr(1)},
        {"33 digits", policy(), "http://localhost", "login", nonce + "0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(problemOf([&] { c.policy.challenge(c.apiURL, c.action, c.nonce, true); }),
                  APIProblem::local("verification_unavailable"))
            << c.name;
    }
    EXPECT_EQ(makeVerificationNonce().size(), 32u);
    // Generated nonces must satisfy the same check that callers' nonces go through. The right
    // length alone would not prove that.
    EXPECT_NO_THROW(policy().challenge("http://localhost", "login", makeVerificationNonce(), true));
}

TEST(AuthVerificationChallenge, NavigationFilter) {
    const auto challenge = *policy().challenge("http://127.0.0.1", "login", nonce, true);
    // Taken from the build settings, so the rows follow the configured host instead of repeating
    // it.
    const std::string service(BuildSettings::challengeServiceHost);
    struct Case {
        std::optional<std::string> url;
        std::optional<bool> mainFrame;
        bool allowed;
    };
    // The main frame may open only the exact challenge URL, so even the page without its query is
    // refused. Subframes may open about:blank, about:srcdoc and https pages on the service host
    // with the default port and no user info; path, query and fragment are free there. If it is
    // unknown which frame is navigating, even the challenge URL is refused.
    const std::vector<Case> cases = {
        {challenge.url, true, true},
        {challenge.url, std::nullopt, false},
        {std::nullopt, true, false},
        {"about:blank", true, false},
        {localPage, true, false},
        {"about:blank", false, true},
        {"about:srcdoc", false, true},
        {"https://" + service + "/frame?x=1#y", false, true},
        {"https://" + service + ":443/frame", false, true},
        {"http://" + service + "/frame", false, false},
        {"https://" + service + ":8443/frame", false, false},
        {"https://user:pw@" + service + "/frame", false, false},
        {"https://evil.example/frame", false, false},
        {challenge.url, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(challenge.allowsNavigation(c.url, c.mainFrame), c.allowed)
            << c.url.value_or("none") << " main=" << (c.mainFrame ? (*c.mainFrame ? "yes" : "no") : "unknown");
    }
}

TEST(AuthVerificationChallenge, ReadsTheCompletionMessage) {
    const auto challenge = *policy().challenge("http://127.0.0.1", "login", nonce, true);
    // The token comes back with its spaces intact. Trimming only serves to detect a blank one, as
    // the "   " row below shows.
    EXPECT_EQ(challenge.token(message("complete", "  tok  ")), "  tok  ");
    // 2048 characters is the longest token accepted; the first row below has 2049 and fails.
    EXPECT_EQ(challenge.token(message("complete", std::string(2048, 'a'))), std::string(2048, 'a'));
    // A message counts only if its nonce, its action and the status "complete" all fit. An expired
    // status gets its own code so that it can be told apart from a failure, and a token sent along
    // with it changes nothing.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {message("complete", std::string(2049, 'a')), "verification_failed"},
        {message("complete", "   "), "verification_failed"},
        {message("complete", "t", "ffffffffffffffffffffffffffffffff"), "verification_failed"},
        {message("complete", "t", nonce, "register"), "verification_failed"},
        {message("failed", "t"), "verification_failed"},
        {message("other", "t"), "verification_failed"},
        {message("expired", "t"), "verification_expired"},
    };
    for (const auto& [body, code] : cases) {
        EXPECT_EQ(problemOf([&, &body = body] { challenge.token(body); }), APIProblem::local(code)) << body;
    }
    // A completed message without the token key surfaces as a decoding error, not as an APIProblem
    // like the rows above.
    EXPECT_THROW(challenge.token(message("complete", std::nullopt)), DecodingError);
}

TEST(AuthVerificationProof, AcceptedFor240SecondsOfOneAction) {
    // The proof was obtained at 100, so at 339.9 its age is 239.9 and it passes, while at 340 the
    // age is exactly 240 and it is refused. A clock reading before 100 is refused as well.
    const AuthVerificationProof proof{"tok", "login", 100};
    EXPECT_EQ(proof.validatedToken("login", 339.9), "tok");
    EXPECT_EQ(problemOf([&] { proof.validatedToken("login", 340); }), APIProblem::local("verification_expired"));
    EXPECT_EQ(problemOf([&] { proof.validatedToken("login", 99); }), APIProblem::local("verification_expired"));
    EXPECT_EQ(problemOf([&] { proof.validatedToken("register", 101); }), APIProblem::local("verification_expired"));
    // Comparisons with NaN are false, so a check written only as "too old or too early" would let
    // this through. An unusable time must count as expired.
    EXPECT_EQ(problemOf([&] { proof.validatedToken("login", std::nan("")); }), APIProblem::local("verification_expired"));
}

using Phase = InlineAuthVerificationState::Phase;

// Fixture with an attempt already waiting for its page. The state makes its own nonce in prepare,
// so replies have to carry the saved id and not the file's constant nonce; page() takes care of
// that.
class InlineState : public ::testing::Test {
protected:
    void SetUp() override {
        state.prepare(policy(), "http://127.0.0.1:8080", "login");
        // Stops the setup here if there is no challenge, since the next line dereferences it.
        ASSERT_EQ(state.phase(), Phase::waiting);
        id = state.challenge()->id;
    }
    std::string page(const std::string& status, const std::optional<std::string>& token = "tok") {
        return message(status, token, id);
    }
    InlineAuthVerificationState state;
    std::string id;
};

TEST(InlineAuthVerificationState, DisabledWhenNotRequiredAndLoadingAfterAFailedPrepare) {
    InlineAuthVerificationState state;
    EXPECT_EQ(state.phase(), Phase::loading);
    EXPECT_FALSE(state.ready());
    // Without a requirement the state is ready for any action, including one it was not prepared
    // for. Taking a proof then gives none without raising a problem, and the phase stays disabled.
    state.prepare(policy(false), "http://127.0.0.1", "login");
    EXPECT_EQ(state.phase(), Phase::disabled);
    EXPECT_TRUE(state.ready());
    EXPECT_TRUE(state.ready("register"));
    EXPECT_EQ(state.takeProof("login", 1), std::nullopt);
    EXPECT_EQ(state.phase(), Phase::disabled);

    // A failed prepare must not leave the earlier disabled phase in place, or the state would go
    // on reporting that it is ready. It falls back to loading without a challenge, so takeProof
    // now demands verification.
    EXPECT_EQ(problemOf([&] { state.prepare(policy(), "https://unknown.example", "login"); }),
              APIProblem::local("verification_unavailable"));
    EXPECT_EQ(state.phase(), Phase::loading);
    EXPECT_EQ(state.challenge(), std::nullopt);
    EXPECT_EQ(problemOf([&] { state.takeProof("login", 1); }), APIProblem::local("verification_required"));
}

TEST_F(InlineState, PageMessagesMoveThePhase) {
    struct Case {
        const char* name;
        std::string message;
        std::string challengeID;
        Phase expected;
        std::string code;
    };
    // Messages for another challenge, nonce or action, and statuses that do not concern the phase
    // such as "height", are ignored silently. A blank or missing token and malformed JSON do raise
    // an error, yet the phase stays waiting, so a later good message can still succeed. Expired
    // and failed need no token.
    const std::vector<Case> cases = {
        {"complete", message("complete", "tok", id), id, Phase::verified, "<none>"},
        {"expired without token", message("expired", std::nullopt, id), id, Phase::expired, "<none>"},
        {"failed", message("failed", std::nullopt, id), id, Phase::failed, "<none>"},
        {"blank token", message("complete", " ", id), id, Phase::waiting, "verification_failed"},
        {"complete without token", message("complete", std::nullopt, id), id, Phase::waiting, "<other"},
        {"other challenge", message("complete", "tok", id), "ffffffffffffffffffffffffffffffff", Phase::waiting, "<none>"},
        {"other nonce", message("complete", "tok", "ffffffffffffffffffffffffffffffff"), id, Phase::waiting, "<none>"},
        {"other action", message("complete", "tok", id, "register"), id, Phase::waiting, "<none>"},
        {"height message", message("height", std::nullopt, id), id, Phase::waiting, "<none>"},
        {"malformed", "{", id, Phase::waiting, "<other"},
    };
    for (const auto& c : cases) {
        // Every row starts from a fresh copy, so a phase reached in one row cannot affect the
        // next.
        InlineAuthVerificationState copy = state;
        const std::exception_ptr error = thrownBy([&] { copy.receive(c.message, c.challengeID, 10); });
        const std::string code = problemCode(error);
        // Only the part before the first colon is compared, which keeps the detail text of other
        // exceptions out of the expectation.
        EXPECT_EQ(code.substr(0, code.find(':')), c.code) << c.name;
        if (const auto problem = problemIn(error)) {
            // Problems raised on the client carry status 0, because no HTTP response stands behind
            // them.
            EXPECT_EQ(problem->status, 0) << c.name;
        }
        EXPECT_EQ(copy.phase(), c.expected) << c.name;
        // A proof exists in the verified phase and in none of the other phases reached here.
        EXPECT_EQ(copy.proof().has_value(), c.expected == Phase::verified) << c.name;
    }
}

TEST_F(InlineState, ProofIsHandedOutOnceWhileFresh) {
    state.receive(page("complete"), id, 100);
    EXPECT_TRUE(state.ready("login"));
    EXPECT_FALSE(state.ready("register"));
    // Age 239.9, just inside the limit. Taking the proof uses it up and moves the phase to
    // consumed.
    const auto proof = state.takeProof("login", 339.9);
    ASSERT_TRUE(proof);
    EXPECT_EQ(*proof, (AuthVerificationProof{"tok", "login", 100}));
    EXPECT_EQ(state.phase(), Phase::consumed);
    // Age 240 would be too old, but the code is "required" and not "expired", since there is no
    // longer a proof whose age could be checked.
    EXPECT_EQ(problemOf([&] { state.takeProof("login", 340); }), APIProblem::local("verification_required"));
    // Nothing reaches a consumed attempt.
    state.receive(page("complete"), id, 341);
    EXPECT_EQ(state.phase(), Phase::consumed);

    InlineAuthVerificationState stale;
    stale.prepare(policy(), "http://127.0.0.1", "login");
    stale.receive(message("complete", "tok", stale.challenge()->id), stale.challenge()->id, 100);
    // Copied before the late takeProof below, because that call changes the state. The copy still
    // holds a fresh proof for the wrong-action check.
    InlineAuthVerificationState otherAction = stale;
    // Asking too late also clears the proof and moves the phase to expired, so the caller sees the
    // reason both in the problem and in the state.
    EXPECT_EQ(problemOf([&] { stale.takeProof("login", 340); }), APIProblem::local("verification_expired"));
    EXPECT_EQ(stale.phase(), Phase::expired);
    EXPECT_EQ(stale.proof(), std::nullopt);
    // At 101 the proof is only one second old, so it is the action that gets it refused.
    EXPECT_EQ(problemOf([&] { otherAction.takeProof("register", 101); }), APIProblem::local("verification_expired"));
}

TEST_F(InlineState, ExpireAndFail) {
    // Expiring affects a verified attempt; one that is still waiting for its page stays as it is.
    state.expire();
    EXPECT_EQ(state.phase(), Phase::waiting);
    state.receive(page("complete"), id, 1);
    state.expire();
    EXPECT_EQ(state.phase(), Phase::expired);
    EXPECT_EQ(state.proof(), std::nullopt);
    state.receive(page("complete"), id, 2);
    // Failing drops the challenge as well as any proof, so the attempt cannot be continued with
    // the old nonce.
    state.fail();
    EXPECT_EQ(state.phase(), Phase::failed);
    EXPECT_EQ(state.challenge(), std::nullopt);
    EXPECT_EQ(state.proof(), std::nullopt);
}

TEST(RegistrationReceipt, NoticeFollowsActivationAndDelivery) {
    // The members without their braces, so that each row can append its extra fields, which begin
    // with a comma.
    const std::string user = R"("id":"u1","email":"a@b.c","status":"active","email_verified":false,"created_at":"2027-01-01T00:00:00Z")";
    struct Case {
        std::string extra;
        bool activation;
        bool mailbox;
        std::string notice;
    };
    // Whether activation is required decides first, and only then does the delivery choose between
    // the two mail texts. The first row shows this: the mailbox flag is set, yet the notice just
    // asks the user to sign in. A missing activation_required reads as false.
    const std::vector<Case> cases = {
        {R"(,"activation_delivery":"development_mailbox")", false, true, "账户已创建，请登录。"},
        {R"(,"activation_required":true,"activation_delivery":"development_mailbox")", true, true,
         "注册成功，激活邮件已写入开发邮箱。请点击邮件中的链接激活账户后再登录。"},
        {R"(,"activation_required":true,"activation_delivery":"email")", true, false,
         "注册成功，请查收邮件，点击邮件中的链接激活账户后再登录。"},
        {R"(,"activation_required":true)", true, false, "注册成功，请查收邮件，点击邮件中的链接激活账户后再登录。"},
    };
    for (const auto& c : cases) {
        const auto receipt = JSON::decoder().decode<RegistrationReceipt>("{" + user + c.extra + "}");
        EXPECT_EQ(receipt.user.id, "u1");
        EXPECT_EQ(receipt.activationRequired, c.activation) << c.extra;
        EXPECT_EQ(receipt.developmentMailbox, c.mailbox) << c.extra;
        EXPECT_EQ(receipt.noticeKey(), c.notice) << c.extra;
    }
    // A missing flag has a default, but one of the wrong type is an error. The user's fields sit
    // in the same flat object and cannot be left out.
    EXPECT_THROW(JSON::decoder().decode<RegistrationReceipt>("{" + user + R"(,"activation_required":"yes"})"), DecodingError);
    EXPECT_THROW(JSON::decoder().decode<RegistrationReceipt>(R"({"activation_required":true})"), DecodingError);
}

class VerificationLive : public testing::LiveAccount {};

TEST_F(VerificationLive, PolicyFromTheBackendGivesTheLocalPage) {
    // Has to be set before the request, since the policy is read from the backend's answer.
    backend.setVerificationRequired(true);
    HTTPRequest request;
    request.url = backend.origin() + "/v1/auth/verification";
    const auto exchange = io.run(transport->send(request));
    ASSERT_EQ(exchange.response.statusCode, 200);
    const auto read = JSON::decoder().decode<AuthVerificationPolicy>(exchange.body);
    EXPECT_TRUE(read.required);
    InlineAuthVerificationState state;
    state.prepare(read, backend.origin(), "login");
    // Prints the page URL on failure, as an address that prepare does not accept is the likely
    // cause.
    ASSERT_EQ(state.phase(), Phase::waiting) << read.challenge_url;
    // Searching backwards from position 0 makes this a prefix test. The nonce is random, so the
    // rest of the URL cannot be compared.
    EXPECT_EQ(state.challenge()->url.rfind(localPage + "?action=login&nonce=", 0), 0u);
}

}  // namespace
}  // namespace orvinta
