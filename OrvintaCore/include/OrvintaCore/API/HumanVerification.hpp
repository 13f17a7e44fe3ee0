#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Core/Account.hpp"

namespace orvinta {

// One showing of the verification page, bound to an action and a nonce.
struct AuthVerificationChallenge {
    std::string id;  // the nonce: 32 lower-case hexadecimal digits
    std::string action;
    std::string url;

    bool operator==(const AuthVerificationChallenge&) const = default;

    // Whether the embedding web view may follow a navigation: in the main
    // frame only this attempt's page; in sub-frames only the challenge
    // service over HTTPS (port 443) or the blank and source-document pages.
    bool allowsNavigation(const std::optional<std::string>& url, std::optional<bool> isMainFrame) const;
    // The token of the page's completion message; "verification_failed",
    // "verification_expired" or the decoder's error.
    std::string token(std::string_view message) const;
};

// Whether sign-in and registration need a proof, and on which page.
struct AuthVerificationPolicy {
    bool required = false;
    std::string challenge_url;

    bool operator==(const AuthVerificationPolicy&) const = default;

    static constexpr auto codingFields() {
        return std::tuple{field("required", &AuthVerificationPolicy::required),
                          field("challenge_url", &AuthVerificationPolicy::challenge_url)};
    }

    // None when no verification is required; "verification_unavailable" for a
    // page, host, action or nonce that the client does not accept.
    std::optional<AuthVerificationChallenge> challenge(std::string_view apiURL, std::string_view action,
                                                       std::string_view nonce, bool isInline) const;
};

// A received token; accepted for 240 seconds of uptime.
struct AuthVerificationProof {
    std::string token;
    std::string action;
    double issuedUptime = 0;

    bool operator==(const AuthVerificationProof&) const = default;

    // The token, or "verification_expired".
    std::string validatedToken(std::string_view action, double uptime) const;
};

// A fresh nonce: a random UUID without hyphens, in lower case.
std::string makeVerificationNonce();

// The state of a verification page embedded in the sign-in screen.
class InlineAuthVerificationState {
public:
    enum class Phase { loading, disabled, waiting, verified, failed, expired, consumed };

    Phase phase() const { return phase_; }
    const std::optional<AuthVerificationChallenge>& challenge() const { return challenge_; }
    const std::optional<AuthVerificationProof>& proof() const { return proof_; }

    bool ready() const;
    bool ready(std::string_view action) const;

    void prepare(const AuthVerificationPolicy& policy, std::string_view apiURL, std::string_view action);
    // Takes one message of the page of challenge `challengeID`; messages of
    // other attempts are ignored.
    void receive(std::string_view message, std::string_view challengeID, double uptime);
    void expire();
    void fail();
    // None when verification is disabled; the proof, handed out once, else
    // "verification_required" or "verification_expired".
    std::optional<AuthVerificationProof> takeProof(std::string_view action, double uptime);

private:
    Phase phase_ = Phase::loading;
    std::optional<AuthVerificationChallenge> challenge_;
    std::optional<AuthVerificationProof> proof_;
};

// The answer of a registration: the user and the notice shown next.
struct RegistrationReceipt {
    User user;
    bool activationRequired = false;
    bool developmentMailbox = false;

    bool operator==(const RegistrationReceipt&) const = default;

    static RegistrationReceipt decodeJSON(const JSONReader& reader);
    void encodeJSON(JSONWriter& writer) const;

    // The localisation key of the notice.
    std::string noticeKey() const;
};

}  // namespace orvinta
