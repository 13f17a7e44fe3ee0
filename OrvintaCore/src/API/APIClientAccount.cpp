/*
 * Carries out the account requests: registration, password reset, account changes, deletion,
 * sign-in and sign-out. Request bodies are small structs turned into JSON, sent either anonymously
 * or with the stored sign-in's authorization. Registration and login first obtain a verification
 * token, from a ready proof or through a callback that answers a challenge. Login stores the
 * session before it binds the device, because the binding reads the stored session. Where the
 * outcome of an account change or deletion is unclear, the local sign-in is ended and an
 * "uncertain" problem is raised.
 */
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "APIClientImpl.hpp"
#include "APIClientSupport.hpp"
#include "OrvintaCoding/Unicode.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/Core/Awaiting.hpp"
#include "OrvintaCore/Core/EmptyBody.hpp"
#include "OrvintaCore/Core/L10n.hpp"

namespace orvinta {

using boost::asio::awaitable;
using namespace apiclient;

namespace {

// Entry that is cleared along with the sign-in on logout, account change and deletion, so that it
// does not outlive the session.
constexpr const char* pendingConnectionKey = "pending-connection";
// Compared with std::string::size, so the limit counts bytes, not characters.
constexpr std::size_t maxVerificationTokenBytes = 2048;

// Filled by position in login, so the order of the members matters there. The JSON names come from
// the texts in codingFields and stay the same when a member is renamed.
struct LoginRequest {
    std::string email;
    std::string password;
    std::string client_kind = "native";
    std::optional<std::string> turnstile_token;
    static constexpr auto codingFields() {
        return std::tuple{field("email", &LoginRequest::email), field("password", &LoginRequest::password),
                          field("client_kind", &LoginRequest::client_kind),
                          field("turnstile_token", &LoginRequest::turnstile_token)};
    }
};

// Names the device that bindDevice ties to the current session; the user is not part of the body.
struct DeviceBindingRequest {
    std::string device_id;
    static constexpr auto codingFields() { return std::tuple{field("device_id", &DeviceBindingRequest::device_id)}; }
};

// Filled by position in registerWithReceipt, with the token left empty until verification has
// finished.
struct RegistrationRequest {
    std::string email;
    std::string password;
    std::string locale;
    std::optional<std::string> referral_code;
    std::optional<std::string> turnstile_token;
    static constexpr auto codingFields() {
        return std::tuple{field("email", &RegistrationRequest::email), field("password", &RegistrationRequest::password),
                          field("locale", &RegistrationRequest::locale),
                          field("referral_code", &RegistrationRequest::referral_code),
                          field("turnstile_token", &RegistrationRequest::turnstile_token)};
    }
};

// Carries the password as well as the address. Its token comes from a proof for the "login"
// action, not "register".
struct ActivationResendRequest {
    std::string email;
    std::string password;
    std::optional<std::string> turnstile_token;
    static constexpr auto codingFields() {
        return std::tuple{field("email", &ActivationResendRequest::email),
                          field("password", &ActivationResendRequest::password),
                          field("turnstile_token", &ActivationResendRequest::turnstile_token)};
    }
};

struct PasswordResetRequest {
    std::string email;
    static constexpr auto codingFields() { return std::tuple{field("email", &PasswordResetRequest::email)}; }
};

struct PasswordResetConfirmation {
    std::string email;
    std::string code;
    std::string password;
    static constexpr auto codingFields() {
        return std::tuple{field("email", &PasswordResetConfirmation::email),
                          field("code", &PasswordResetConfirmation::code),
                          field("password", &PasswordResetConfirmation::password)};
    }
};

// The current password is asked for here and again in the confirmation, so neither step relies on
// the sign-in alone.
struct EmailChangeRequest {
    std::string new_email;
    std::string current_password;
    static constexpr auto codingFields() {
        return std::tuple{field("new_email", &EmailChangeRequest::new_email),
                          field("current_password", &EmailChangeRequest::current_password)};
    }
};

struct EmailChangeConfirmation {
    std::string new_email;
    std::string code;
    std::string current_password;
    static constexpr auto codingFields() {
        return std::tuple{field("new_email", &EmailChangeConfirmation::new_email),
                          field("code", &EmailChangeConfirmation::code),
                          field("current_password", &EmailChangeConfirmation::current_password)};
    }
};

struct PasswordChangeRequest {
    std::string current_password;
    std::string new_password;
    static constexpr auto codingFields() {
        return std::tuple{field("current_password", &PasswordChangeRequest::current_password),
                          field("new_password", &PasswordChangeRequest::new_password)};
    }
};

// Sent as the body of a DELETE request, with both the password and the address as confirmation.
struct AccountDeletionRequest {
    std::string current_password;
    std::string confirm_email;
    static constexpr auto codingFields() {
        return std::tuple{field("current_password", &AccountDeletionRequest::current_password),
                          field("confirm_email", &AccountDeletionRequest::confirm_email)};
    }
};

// Only the exact status "deleted" counts as success in deleteAccount; another text is treated as
// an unclear outcome.
struct DeletionResult {
    std::string status;
    static constexpr auto codingFields() { return std::tuple{field("status", &DeletionResult::status)}; }
};

template <class T>
std::string encode(const T& value) {
    return JSON::encoder().encode(value);
}

// Trimmed and upper-cased; none when nothing is left.
std::optional<std::string> normalizedReferralCode(const std::optional<std::string>& code) {
    if (!code) return std::nullopt;
    const std::string_view trimmed = text::trim(*code);
    if (trimmed.empty()) return std::nullopt;
    // If upper-casing yields no value, the trimmed text is used unchanged. Normally " ab12 "
    // becomes "AB12".
    return text::uppercased(trimmed).value_or(std::string(trimmed));
}

// Ends the local sign-in as far as it goes, ignoring vault failures.
awaitable<void> endSignInQuietly(APIClient& client) {
    // Two separate try blocks, so that a failure to clear the session does not keep the pending
    // connection from being cleared.
    try {
        co_await client.clearSession();
    } catch (...) {
    }
    try {
        client.vault()->write(std::nullopt, pendingConnectionKey);
    } catch (...) {
    }
}

// Covers 400 to 499, which callers read as the server having refused the request rather than left
// its outcome open.
bool isClientProblem(const APIProblem& problem) { return problem.status >= 400 && problem.status <= 499; }

}  // namespace

// Finds the token for a register or login request in up to three ways: a given proof is validated
// for the action and the present uptime; with no proof and no callback there is no token;
// otherwise the server's policy is fetched and the callback answers its challenge. A policy that
// yields no challenge also means no token, and the request then goes out without one.
awaitable<std::optional<std::string>> APIClient::Impl::verificationProof(std::string action,
                                                                      std::optional<AuthVerificationProof> proof,
                                                                      AuthVerificationCallback verification) {
    if (proof) co_return proof->validatedToken(action, clock->uptime());
    if (!verification) co_return std::nullopt;

    const HTTPExchange exchange = co_await send("/v1/auth/verification", "GET", std::nullopt, std::nullopt, std::nullopt);
    const auto policy = decodeAPIAnswer<AuthVerificationPolicy>(exchange.body);
    // Each challenge gets a newly made nonce, so no two attempts share one by design of this path.
    const std::string nonce = makeVerificationNonce();
    auto challenge = policy.challenge(baseURL, action, nonce, false);
    if (!challenge) co_return std::nullopt;

    auto answer = verification(std::move(*challenge));
    std::string token = co_await std::move(answer);
    // Checked before the token is looked at, so a callback that returns an empty text after
    // cancellation is reported as operation_aborted and not as a failed verification.
    const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != boost::asio::cancellation_type::none)
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    // 2048 bytes still pass and 2049 do not.
    if (token.empty() || token.size() > maxVerificationTokenBytes) throw APIProblem::local("verification_failed");
    co_return token;
}

// --- Registration, activation and password reset ---

awaitable<User> APIClient::registerUser(std::string email, std::string password,
                                        std::optional<std::string> referralCode,
                                        std::optional<AuthVerificationProof> verificationProof,
                                        AuthVerificationCallback verification) {
    // Shares the whole registration path and drops the rest of the receipt.
    const RegistrationReceipt receipt =
        co_await registerWithReceipt(std::move(email), std::move(password), std::move(referralCode),
                                     std::move(verificationProof), std::move(verification));
    co_return receipt.user;
}

awaitable<RegistrationReceipt> APIClient::registerWithReceipt(std::string email, std::string password,
                                                              std::optional<std::string> referralCode,
                                                              std::optional<AuthVerificationProof> verificationProof,
                                                              AuthVerificationCallback verification) {
    // The lambda captures the parameters by reference; they live in this coroutine's frame, which
    // stays alive until the awaited work is done.
    co_return co_await impl_->onStrand([&]() -> awaitable<RegistrationReceipt> {
        RegistrationRequest request{std::move(email), std::move(password), L10n::localeIdentifier(),
                                    normalizedReferralCode(referralCode), std::nullopt};
        std::string action = "register";
        request.turnstile_token = co_await impl_->verificationProof(std::move(action), std::move(verificationProof),
                                                                    std::move(verification));
        // Encoded only now, because the token is part of the body.
        const std::string body = encode(request);
        try {
            const HTTPExchange exchange =
                co_await impl_->send("/v1/auth/register", "POST", body, std::nullopt, std::nullopt);
            co_return decodeAPIAnswer<RegistrationReceipt>(exchange.body);
        } catch (const APIProblem& problem) {
            // Gives the general conflict answer a code of its own for this path and keeps the
            // request ID, so the failure can still be matched to its request.
            if (problem.status == 409 && problem.code == "conflict")
                throw APIProblem("account_exists", 409, problem.requestID);
            throw;
        }
    });
}

// Posts without an access token or idempotency key. The decoded answer is dropped, so the decoding
// serves only as a check of the body.
awaitable<void> APIClient::Impl::sendAnonymous(std::string path, std::string body) {
    const HTTPExchange exchange = co_await send(std::move(path), "POST", std::move(body), std::nullopt, std::nullopt);
    decodeAPIAnswer<EmptyBody>(exchange.body);
}

awaitable<void> APIClient::resendRegistrationActivation(std::string email, std::string password,
                                                        std::optional<AuthVerificationProof> verificationProof) {
    ActivationResendRequest request{std::move(email), std::move(password), std::nullopt};
    // Validated before anything is sent, so a proof that is refused costs no request.
    if (verificationProof) request.turnstile_token = verificationProof->validatedToken("login", impl_->clock->uptime());
    std::string body = encode(request);
    // This lambda is no coroutine itself; it hands back the awaitable of sendAnonymous. The body
    // it refers to stays in the frame until that has finished.
    co_await impl_->onStrand([&] { return impl_->sendAnonymous("/v1/auth/activation/resend", std::move(body)); });
}

awaitable<void> APIClient::requestPasswordReset(std::string email) {
    std::string body = encode(PasswordResetRequest{std::move(email)});
    co_await impl_->onStrand([&] { return impl_->sendAnonymous("/v1/auth/password-reset/request", std::move(body)); });
}

awaitable<void> APIClient::confirmPasswordReset(std::string email, std::string code, std::string password) {
    std::string body = encode(PasswordResetConfirmation{std::move(email), std::move(code), std::move(password)});
    co_await impl_->onStrand([&] { return impl_->sendAnonymous("/v1/auth/password-reset/confirm", std::move(body)); });
}

// --- Account changes ---

awaitable<void> APIClient::requestEmailChange(std::string email, std::string currentPassword) {
    // Asking for the change leaves the sign-in alone; it is the confirmation, through
    // performAccountChange, that ends it.
    const std::string body = encode(EmailChangeRequest{std::move(email), std::move(currentPassword)});
    co_await impl_->authorizedSendDecoding<EmptyBody>("/v1/me/email/request", "POST", body, std::nullopt);
}

awaitable<void> APIClient::confirmEmailChange(std::string email, std::string code, std::string currentPassword) {
    std::string body = encode(EmailChangeConfirmation{std::move(email), std::move(code), std::move(currentPassword)});
    co_await impl_->onStrand([&] { return impl_->performAccountChange("/v1/me/email/confirm", std::move(body)); });
}

// A successful change also ends the local sign-in, so the user has to sign in again with the new
// password.
awaitable<void> APIClient::changePassword(std::string currentPassword, std::string newPassword) {
    std::string body = encode(PasswordChangeRequest{std::move(currentPassword), std::move(newPassword)});
    co_await impl_->onStrand([&] { return impl_->performAccountChange("/v1/me/password", std::move(body)); });
}

// Runs a change that ends the sign-in, with three outcomes. Success clears the session and the
// pending connection. A 4xx answer is passed on with the sign-in untouched. Anything else, such as
// a 503 or a lost connection, may have happened after the server made the change, so the local
// sign-in is ended and the caller gets "account_change_uncertain".
awaitable<void> APIClient::Impl::performAccountChange(std::string path, std::string body) {
    bool uncertain = false;
    try {
        co_await authorizedSendDecoding<EmptyBody>(std::move(path), "POST", std::move(body), std::nullopt);
        // Still inside the try block: if the local clearing throws something other than a 4xx
        // problem, the outcome is reported as uncertain too.
        co_await client.clearSession();
        vault->write(std::nullopt, pendingConnectionKey);
        co_return;
    } catch (const APIProblem& problem) {
        if (isClientProblem(problem)) throw;
        uncertain = true;
    } catch (...) {
        uncertain = true;
    }
    // Placed after the handlers because co_await may not appear inside a catch block.
    if (uncertain) {
        co_await endSignInQuietly(client);
        throw APIProblem("account_change_uncertain", 401, "");
    }
}

awaitable<void> APIClient::deleteAccount(std::string currentPassword, std::string confirmEmail) {
    co_await impl_->onStrand([&]() -> awaitable<void> {
        // The user ID has to be read before the session is cleared, since the per-user vault keys
        // at the end are built from it.
        const auto session = co_await storedSession();
        std::optional<std::string> userID;
        if (session) userID = session->user.id;
        const std::string body = encode(AccountDeletionRequest{std::move(currentPassword), std::move(confirmEmail)});

        bool deleted = false;
        try {
            const auto result =
                co_await impl_->authorizedSendDecoding<DeletionResult>("/v1/me", "DELETE", body, std::nullopt);
            deleted = result.status == "deleted";
        } catch (const APIProblem& problem) {
            // A 4xx answer other than 401 and 403 is a plain refusal and keeps the sign-in: a 422
            // is rethrown, while a 401 falls through and is handled as uncertain.
            if (isClientProblem(problem) && problem.status != 401 && problem.status != 403) throw;
        } catch (...) {
        }

        // Reached after an unclear failure and also after an answer whose status is not "deleted".
        // The device entries are kept in this case.
        if (!deleted) {
            co_await endSignInQuietly(*this);
            throw APIProblem("account_delete_uncertain", 401, "");
        }

        co_await clearSession();
        auto& vault = *impl_->vault;
        vault.write(std::nullopt, pendingConnectionKey);
        // Beyond the sign-in, a confirmed deletion also removes the device entries: the shared
        // "device" slot and, when a user was stored, that user's identity and pending
        // registration.
        vault.write(std::nullopt, "device");
        if (userID) {
            vault.write(std::nullopt, impl_->deviceIdentityKey(*userID));
            vault.write(std::nullopt, impl_->pendingRegistrationKey(*userID));
        }
    });
}

// --- Sign-in and sign-out ---

awaitable<AuthVerificationPolicy> APIClient::authVerificationPolicy() {
    const HTTPExchange exchange =
        co_await impl_->send("/v1/auth/verification", "GET", std::nullopt, std::nullopt, std::nullopt);
    co_return decodeAPIAnswer<AuthVerificationPolicy>(exchange.body);
}

awaitable<NativeSession> APIClient::login(std::string email, std::string password, std::string deviceName,
                                          std::optional<AuthVerificationProof> verificationProof,
                                          AuthVerificationCallback verification) {
    co_return co_await impl_->onStrand([&]() -> awaitable<NativeSession> {
        // The strand alone does not keep two logins apart, because the coroutine gives it up
        // whenever it waits. The flag refuses the second one.
        bool& inProgress = impl_->loginInProgress;
        if (inProgress) throw APIProblem::local("login_in_progress");
        inProgress = true;
        // Resets the flag on return, on a throw and when the coroutine frame is destroyed, so a
        // failed login does not block the next one.
        struct Reset {
            bool& flag;
            ~Reset() { flag = false; }
        } reset{inProgress};

        // Done before the binding, so that bindDevice can find an older identity under its key for
        // this origin and user.
        impl_->migrateLegacyDeviceIdentity();
        LoginRequest request{std::move(email), std::move(password), "native", std::nullopt};
        std::string action = "login";
        request.turnstile_token = co_await impl_->verificationProof(std::move(action), std::move(verificationProof),
                                                                    std::move(verification));
        std::string body = encode(request);
        const HTTPExchange exchange =
            co_await impl_->send("/v1/auth/login", "POST", std::move(body), std::nullopt, std::nullopt);
        const NativeSession session = decodeAPIAnswer<NativeSession>(exchange.body);
        // Must come before the binding: bindDevice looks up the device through the stored session,
        // and without one it would find no identity.
        impl_->storeSession(session);

        // Takes the failure as a value, which allows the clean-up below to use co_await outside a
        // catch block.
        const std::exception_ptr bindingFailure =
            co_await captureException(impl_->bindDevice(session, std::move(deviceName)));
        if (bindingFailure) {
            try {
                std::string empty = encode(EmptyBody{});
                std::string key = randomUUID();
                // Tries to end the new session on the server with its own token. A failure here is
                // ignored so that the caller sees the binding failure.
                co_await impl_->send("/v1/auth/logout", "POST", std::move(empty), session.access_token, std::move(key));
            } catch (...) {
            }
            try {
                co_await clearSession();
            } catch (...) {
            }
            std::rethrow_exception(bindingFailure);
        }
        co_return session;
    });
}

// Ties the session to this device, using the stored identity or registering a new one. If the
// server says that a stored identity was revoked, it is forgotten, and one new registration is
// made and bound; a second refusal goes to the caller.
awaitable<void> APIClient::Impl::bindDevice(NativeSession session, std::string deviceName) {
    const auto stored = co_await client.device();
    DeviceIdentity identity;
    if (stored) {
        identity = *stored;
    } else {
        identity = co_await registerDevice(session.user.id, deviceName);
    }
    bool revoked = false;
    try {
        std::string body = encode(DeviceBindingRequest{identity.deviceID});
        co_await authorizedSendDecoding<EmptyBody>("/v1/auth/device", "POST", std::move(body), std::nullopt);
    } catch (const APIProblem& problem) {
        // Only a stored identity is worth replacing. A device that was registered just now and is
        // refused is reported as it is.
        if (!stored || problem.status != 403 || problem.code != "device_revoked") throw;
        revoked = true;
    }
    if (revoked) {
        // Must precede the registration, which would otherwise return the stored, revoked identity
        // again.
        forgetDeviceIdentity(identity);
        identity = co_await registerDevice(session.user.id, deviceName);
        std::string body = encode(DeviceBindingRequest{identity.deviceID});
        co_await authorizedSendDecoding<EmptyBody>("/v1/auth/device", "POST", std::move(body), std::nullopt);
    }
    // Also writes an identity that was found only in the shared slot to its per-user key. The
    // pending registration goes last, once the binding has succeeded.
    storeDeviceIdentity(identity);
    vault->write(std::nullopt, pendingRegistrationKey(identity.userID));
}

awaitable<void> APIClient::logout() {
    co_await impl_->onStrand([this]() -> awaitable<void> {
        // The server is told first, while the access token is still stored. Its failure is only
        // noted, so the local sign-in ends either way and the caller learns afterwards that the
        // server side is uncertain.
        bool remoteFailed = false;
        try {
            const EmptyBody empty;
            co_await mutate<EmptyBody>("/v1/auth/logout", empty, "POST");
        } catch (...) {
            remoteFailed = true;
        }
        co_await clearSession();
        impl_->vault->write(std::nullopt, pendingConnectionKey);
        if (remoteFailed) throw APIProblem::local("logout_remote_uncertain");
    });
}

}  // namespace orvinta
