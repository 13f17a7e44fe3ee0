/*
 * Adds the routes that register an account, resend its activation mail, reset or change its
 * password, change its address and delete it. Handlers throw Failure to answer with an error, and
 * their checks stand before the first change to an account, so a refused request leaves it as it
 * was. Address changes and password resets take two steps: the request route stores a code, and
 * the confirm route compares it, erases it and applies the change. A new password, a new address
 * or deletion also ends the user's sessions.
 */
#include <cctype>

#include "Backend.hpp"

#include <random>

namespace orvinta::tools::backend {

namespace {

// Scans the users because the map is keyed by id. Case counts in the comparison, and deleted
// accounts are skipped, so their address can be registered again. The pointer leads into the map
// and stays valid while that entry exists.
User* userByEmail(State& state, const std::string& email) {
    for (auto& [id, user] : state.users)
        if (user.email == email && user.status != "deleted") return &user;
    return nullptr;
}

std::string mailCode(State& state, const std::string& address) {
    // 43 characters, like the service's codes (32 random bytes in base64url).
    std::string code = "mailed-code-" + std::to_string(++state.counter) + "-";
    // The counter keeps codes apart: at 7 the text is "mailed-code-7-", 14 characters, and 29
    // times "x" fills it up to 43.
    code.resize(43, 'x');
    state.mailedCodes[address] = code;
    return code;
}

// A reset code as the service mails it: 43 characters of base64url, random.
std::string mailResetCode(State& state, const std::string& address) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::random_device random;
    std::string code;
    // The alphabet has 64 characters, so the remainder is always a valid index.
    for (int i = 0; i < 43; ++i) code += alphabet[random() % 64];
    state.mailedCodes[address] = code;
    return code;
}

// Signs the user out everywhere.
void endSessions(State& state, const std::string& userID) {
    for (auto& [id, session] : state.sessions) {
        if (session.userID != userID || session.ended) continue;
        // The session is marked, not erased: the refresh route finds the owner of a consumed token
        // with sessions.at, which throws when the entry is gone.
        session.ended = true;
        state.refreshTokens.erase(session.refreshToken);
    }
}

void checkPassword(Call& call, const json& body, const User& user) {
    if (call.text(body, "current_password") != user.password) throw Failure{422, "invalid_password"};
}

// Passes at once while verification is off. Otherwise any non-empty string is accepted as the
// token, so tests need no real one.
void requireVerification(Call& call, const json& body) {
    if (!call.state.verificationRequired) return;
    auto token = body.find("turnstile_token");
    if (token == body.end() || !token->is_string() || token->get<std::string>().empty())
        throw Failure{403, "verification_required"};
}

Answer noContent() {
    Answer answer;
    answer.status = 204;
    return answer;
}

}  // namespace

void addAccountChangeRoutes(Router& router) {
    // New accounts wait for activation; the activation mail goes to the development mailbox.
    router.add("POST", "/v1/auth/register", [](Call& call) {
        const json body = call.body();
        const auto email = call.text(body, "email");
        const auto password = call.text(body, "password");
        // Called only for its check: locale is a required field, but its value is not kept.
        call.text(body, "locale");
        if (email.empty() || password.empty()) throw Failure{400, "invalid_request"};
        requireVerification(call, body);
        if (userByEmail(call.state, email)) throw Failure{409, "conflict"};
        User user;
        user.id = call.state.newUUID();
        user.email = email;
        user.password = password;
        // Until the account is activated, login answers it with 403 "email_activation_required".
        user.status = "pending_activation";
        user.emailVerified = false;
        user.createdAt = call.state.now();
        call.state.users[user.id] = user;
        json answer = call.state.userJSON(user);
        answer["activation_required"] = true;
        answer["activation_delivery"] = "development_mailbox";
        return ok(answer, 201);
    });

    router.add("POST", "/v1/auth/activation/resend", [](Call& call) {
        const json body = call.body();
        const auto email = call.text(body, "email");
        const auto password = call.text(body, "password");
        const User* user = userByEmail(call.state, email);
        // An unknown address and a wrong password get the same answer; the account's status shows
        // only to a caller with the right password.
        if (!user || user->password != password) throw Failure{401, "invalid_credentials"};
        if (user->status != "pending_activation") throw Failure{409, "already_active"};
        mailCode(call.state, email);
        return ok(json::object());
    });

    // Answers alike whether or not the address is known.
    router.add("POST", "/v1/auth/password-reset/request", [](Call& call) {
        const auto email = call.text(call.body(), "email");
        // The code is kept twice: mailedCodes lets a test read it, resetCodes is what the confirm
        // route compares. A second request replaces the first code, which then no longer works.
        if (userByEmail(call.state, email)) call.state.resetCodes[email] = mailResetCode(call.state, email);
        return ok(json::object());
    });

    router.add("POST", "/v1/auth/password-reset/confirm", [](Call& call) {
        const json body = call.body();
        const auto email = call.text(body, "email");
        const auto code = call.text(body, "code");
        const auto password = call.text(body, "password");
        auto pending = call.state.resetCodes.find(email);
        User* user = userByEmail(call.state, email);
        // The test for end() must come before pending->second is read. An unknown address, a reset
        // never requested and a wrong code all answer alike.
        if (!user || pending == call.state.resetCodes.end() || pending->second != code)
            throw Failure{400, "invalid_code"};
        // Checked before the code is erased, so the client can try again with the same code.
        if (password.empty()) throw Failure{400, "invalid_request"};
        call.state.resetCodes.erase(pending);
        user->password = password;
        endSessions(call.state, user->id);
        return ok(json::object());
    });

    router.add("POST", "/v1/me/email/request", [](Call& call) {
        User& user = call.user();
        const json body = call.body();
        checkPassword(call, body, user);
        const auto address = call.text(body, "new_email");
        if (address.empty()) throw Failure{400, "invalid_request"};
        // The user's own present address counts as taken too.
        if (userByEmail(call.state, address)) throw Failure{409, "email_taken"};
        // Each user has one pending change: a new request replaces both address and code. The code
        // is mailed to the new address, so confirming shows that the user can read mail there.
        call.state.emailChanges[user.id] = {address, mailCode(call.state, address)};
        return ok(json::object());
    });

    router.add("POST", "/v1/me/email/confirm", [](Call& call) {
        User& user = call.user();
        const json body = call.body();
        checkPassword(call, body, user);
        auto pending = call.state.emailChanges.find(user.id);
        if (pending == call.state.emailChanges.end() || pending->second.first != call.text(body, "new_email") ||
            pending->second.second != call.text(body, "code"))
            throw Failure{400, "invalid_code"};
        // Checked again because another account may have taken the address since the request.
        if (userByEmail(call.state, pending->second.first)) throw Failure{409, "email_taken"};
        // Copied before the erase below, which destroys the pending entry and its strings.
        user.email = pending->second.first;
        call.state.emailChanges.erase(pending);
        endSessions(call.state, user.id);
        return ok(json::object());
    });

    router.add("POST", "/v1/me/password", [](Call& call) {
        User& user = call.user();
        const json body = call.body();
        checkPassword(call, body, user);
        const auto password = call.text(body, "new_password");
        if (password.empty()) throw Failure{400, "invalid_request"};
        user.password = password;
        // This includes the session that made the request, so the client has to sign in again.
        endSessions(call.state, user.id);
        return noContent();
    });

    router.add("DELETE", "/v1/me", [](Call& call) {
        User& user = call.user();
        const json body = call.body();
        checkPassword(call, body, user);
        // The confirmation is the address as the user typed it: compared trimmed and in any case.
        const auto folded = [](std::string text) {
            const auto first = text.find_first_not_of(" \t\r\n");
            const auto last = text.find_last_not_of(" \t\r\n");
            // For " Ab C\n" first is 1 and last is 4, so substr(1, 4) gives "Ab C", then "ab c".
            // Blank text has no first character and becomes empty.
            text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
            // The cast to unsigned char is needed because std::tolower is undefined for negative
            // char values other than EOF.
            for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return text;
        };
        if (folded(call.text(body, "confirm_email")) != folded(user.email)) throw Failure{422, "confirmation_mismatch"};
        user.status = "deleted";
        endSessions(call.state, user.id);
        return ok({{"status", "deleted"}});
    });
}

}  // namespace orvinta::tools::backend
