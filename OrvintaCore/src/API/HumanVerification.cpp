/*
 * Builds the web page challenge for a login or registration, judges the page's messages and hands
 * out the resulting proof once. prepare() asks the policy for a challenge with a fresh nonce,
 * receive() takes messages from the page and stores a proof, and takeProof() gives it up while it
 * is young enough. These share the phase, the challenge and the proof, and a message counts only
 * if its nonce and action match the current challenge. The end of the file reads the answer to a
 * registration and picks the notice for it.
 */
#include "OrvintaCore/API/HumanVerification.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>

#include "APIClientSupport.hpp"
#include "OrvintaCoding/Unicode.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/AppEnvironment.hpp"
#include "OrvintaCore/Core/BuildSettings.hpp"
#include "OrvintaCore/Core/L10n.hpp"

namespace orvinta {
namespace {

// In the unit of the `uptime` values that callers pass, and exclusive: a proof issued at 1000
// still holds at 1239 and is stale at 1240.
constexpr double proofLifetime = 240;

// The verification page of an API host; none for a host the client does not know.
std::optional<std::string> pageURL(std::string_view host) {
    if (host == BuildSettings::developmentAPIHost) return appenvironments::webOrigin(AppEnvironment::dev) + "app-verification";
    if (host == BuildSettings::productionAPIHost) return appenvironments::webOrigin(AppEnvironment::prod) + "app-verification";
    if (host == "127.0.0.1" || host == "localhost" || host == "::1") return std::string("http://127.0.0.1:15173/app-verification");
    return std::nullopt;
}

bool isNonce(std::string_view nonce) {
    return nonce.size() == 32 &&
           std::all_of(nonce.begin(), nonce.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The order test refuses a proof whose issue time lies ahead of `uptime`; its negative age would
// otherwise pass as young.
bool fresh(const AuthVerificationProof& proof, std::string_view action, double uptime) {
    return proof.action == action && proof.issuedUptime <= uptime && uptime - proof.issuedUptime < proofLifetime;
}

struct PageMessage {
    std::string nonce;
    std::string action;
    std::string status;
    std::string token;
    static constexpr auto codingFields() {
        return std::tuple{field("nonce", &PageMessage::nonce), field("action", &PageMessage::action),
                          field("status", &PageMessage::status), field("token", &PageMessage::token)};
    }
};

// The part of a message that receive() needs to sort it. The token is read later, through
// PageMessage, once the status is "complete".
struct PageEvent {
    std::string action;
    std::string nonce;
    std::string status;
    static constexpr auto codingFields() {
        return std::tuple{field("action", &PageEvent::action), field("nonce", &PageEvent::nonce),
                          field("status", &PageEvent::status)};
    }
};

}  // namespace

std::string makeVerificationNonce() {
    std::string out;
    // A UUID in its usual 36-character form loses four dashes and becomes the 32 lower-case hex
    // digits that isNonce() asks for.
    for (const char c : apiclient::randomUUID()) {
        if (c != '-') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// Gives nothing when the policy asks for no verification. A bad URL, host, page, action or nonce
// throws instead, so it cannot be taken for "not required".
std::optional<AuthVerificationChallenge> AuthVerificationPolicy::challenge(std::string_view apiURL, std::string_view action,
                                                                           std::string_view nonce, bool isInline) const {
    if (!required) return std::nullopt;
    const auto parsed = boost::urls::parse_uri(apiURL);
    if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty())
        throw APIProblem::local("verification_unavailable");
    // The host as written; an IP literal without its brackets.
    const auto page = pageURL(std::string(parsed->encoded_host_address()));
    // The policy's address must equal the page known for the API host exactly, so policy data
    // alone cannot send the user to a different page.
    if (!page || challenge_url != *page) throw APIProblem::local("verification_unavailable");
    if (action != "login" && action != "register") throw APIProblem::local("verification_unavailable");
    if (!isNonce(nonce)) throw APIProblem::local("verification_unavailable");
    // Every value here is made of characters that a query item keeps as they are.
    const std::string language = L10n::localeIdentifier();
    std::string url = *page + "?action=" + std::string(action) + "&nonce=" + std::string(nonce) + "&language=" + language;
    if (isInline) url += "&display=inline";
    return AuthVerificationChallenge{std::string(nonce), std::string(action), std::move(url)};
}

bool AuthVerificationChallenge::allowsNavigation(const std::optional<std::string>& target, std::optional<bool> isMainFrame) const {
    if (!target || !isMainFrame) return false;
    // The main frame may load just the challenge address, character for character. The rules after
    // this line are for subframes.
    if (*isMainFrame) return *target == url;
    if (const auto parsed = boost::urls::parse_uri(*target)) {
        const bool portOK = !parsed->has_port() || parsed->port() == "443";
        if (parsed->scheme() == "https" && parsed->has_authority() &&
            parsed->encoded_host() == BuildSettings::challengeServiceHost && portOK && !parsed->has_userinfo())
            return true;
    }
    return *target == "about:blank" || *target == "about:srcdoc";
}

std::string AuthVerificationChallenge::token(std::string_view message) const {
    const auto decoded = JSON::decoder().decode<PageMessage>(message);
    if (decoded.nonce != id || decoded.action != action) throw APIProblem::local("verification_failed");
    // A blank token, or one above 2048 bytes, falls through to verification_failed. Trimming
    // serves the test alone; the token is returned as received.
    if (decoded.status == "complete" && !text::trim(decoded.token).empty() && decoded.token.size() <= 2048)
        return decoded.token;
    if (decoded.status == "expired") throw APIProblem::local("verification_expired");
    throw APIProblem::local("verification_failed");
}

std::string AuthVerificationProof::validatedToken(std::string_view forAction, double uptime) const {
    if (!fresh(*this, forAction, uptime)) throw APIProblem::local("verification_expired");
    return token;
}

bool InlineAuthVerificationState::ready() const { return phase_ == Phase::disabled || phase_ == Phase::verified; }

bool InlineAuthVerificationState::ready(std::string_view action) const {
    if (phase_ == Phase::disabled) return true;
    // The age of the proof is not looked at here, so takeProof() may still throw
    // verification_expired after this answered true.
    return phase_ == Phase::verified && challenge_ && challenge_->action == action;
}

void InlineAuthVerificationState::prepare(const AuthVerificationPolicy& policy, std::string_view apiURL, std::string_view action) {
    // Old state goes first: should challenge() throw, the phase stays at loading with no proof or
    // challenge, and ready() answers false.
    proof_.reset();
    challenge_.reset();
    phase_ = Phase::loading;
    challenge_ = policy.challenge(apiURL, action, makeVerificationNonce(), true);
    phase_ = challenge_ ? Phase::waiting : Phase::disabled;
}

void InlineAuthVerificationState::receive(std::string_view message, std::string_view challengeID, double uptime) {
    // Drops messages meant for an earlier challenge. Once the proof is taken, a repeated
    // "complete" cannot create a second one.
    if (!challenge_ || challengeID != challenge_->id || phase_ == Phase::consumed) return;
    const auto event = JSON::decoder().decode<PageEvent>(message);
    if (event.action != challenge_->action || event.nonce != challenge_->id) return;
    if (event.status == "complete") {
        // The former proof is withdrawn before token() can throw, so a bad "complete" message
        // leaves the phase at waiting and nothing to take.
        proof_.reset();
        phase_ = Phase::waiting;
        std::string token = challenge_->token(message);
        proof_ = AuthVerificationProof{std::move(token), challenge_->action, uptime};
        phase_ = Phase::verified;
    } else if (event.status == "expired") {
        proof_.reset();
        phase_ = Phase::expired;
    } else if (event.status == "failed") {
        proof_.reset();
        phase_ = Phase::failed;
    }
}

void InlineAuthVerificationState::expire() {
    proof_.reset();
    if (phase_ == Phase::verified) phase_ = Phase::expired;
}

void InlineAuthVerificationState::fail() {
    proof_.reset();
    // Unlike a "failed" message from the page, this drops the challenge too, so later messages are
    // ignored until prepare() makes a new one.
    challenge_.reset();
    phase_ = Phase::failed;
}

std::optional<AuthVerificationProof> InlineAuthVerificationState::takeProof(std::string_view action, double uptime) {
    if (phase_ == Phase::disabled) return std::nullopt;
    if (phase_ != Phase::verified || !proof_) throw APIProblem::local("verification_required");
    // A proof for a different action fails this test as well and is thrown away like a stale one.
    // A good proof is moved out, which makes it single use.
    if (fresh(*proof_, action, uptime)) {
        auto proof = std::move(*proof_);
        proof_.reset();
        phase_ = Phase::consumed;
        return proof;
    }
    proof_.reset();
    phase_ = Phase::expired;
    throw APIProblem::local("verification_expired");
}

RegistrationReceipt RegistrationReceipt::decodeJSON(const JSONReader& reader) {
    RegistrationReceipt receipt;
    receipt.user = json::read<User>(reader);
    if (auto required = reader.member("activation_required"); required && !required->isNull())
        receipt.activationRequired = required->boolean();
    if (auto delivery = reader.member("activation_delivery"); delivery && !delivery->isNull())
        receipt.developmentMailbox = delivery->string() == "development_mailbox";
    return receipt;
}

// The receipt is only ever read; written, it is its user record.
void RegistrationReceipt::encodeJSON(JSONWriter& writer) const { json::write(writer, user); }

std::string RegistrationReceipt::noticeKey() const {
    // Comes first because the mailbox flag matters only when the account still needs activation.
    if (!activationRequired) return "账户已创建，请登录。";
    if (developmentMailbox) return "注册成功，激活邮件已写入开发邮箱。请点击邮件中的链接激活账户后再登录。";
    return "注册成功，请查收邮件，点击邮件中的链接激活账户后再登录。";
}

}  // namespace orvinta
