/*
 * Signs users in and out, renews their tokens and ties a session to a device. Login opens a
 * session, and the token maps lead from each token to that session's id. Refresh moves the old
 * refresh token to the consumed ones and enters a new pair, so the maps and the session's own
 * token fields must change together.
 */
#include "Backend.hpp"

namespace orvinta::tools::backend {

namespace {
constexpr const char* localVerificationPage = "http://127.0.0.1:15173/app-verification";
}  // namespace

void addAuthRoutes(Router& router) {
    // The page lives on the local web origin, not on this API origin.
    router.add("GET", "/v1/auth/verification", [](Call& call) {
        return ok({{"required", call.state.verificationRequired}, {"challenge_url", localVerificationPage}});
    });

    router.add("POST", "/v1/auth/login", [](Call& call) {
        const json body = call.body();
        const auto email = call.text(body, "email");
        const auto password = call.text(body, "password");
        if (call.text(body, "client_kind") != "native") throw Failure{400, "invalid_request"};
        if (call.state.verificationRequired) {
            auto token = body.find("turnstile_token");
            if (token == body.end() || !token->is_string() || token->get<std::string>().empty())
                throw Failure{403, "verification_required"};
        }
        // The status is looked at only after address and password match, so a wrong password gets
        // 401 whatever state the account is in.
        for (auto& [id, user] : call.state.users) {
            if (user.email != email || user.password != password) continue;
            if (user.status == "pending_activation") throw Failure{403, "email_activation_required"};
            if (user.status != "active") throw Failure{403, "forbidden"};
            return ok(call.state.nativeSession(call.state.openSession(id)));
        }
        throw Failure{401, "invalid_credentials"};
    });

    // Refresh tokens are single-use: each refresh hands out a new pair, and a
    // refresh token presented a second time ends its session.
    router.add("POST", "/v1/auth/refresh", [](Call& call) {
        const auto token = call.text(call.body(), "refresh_token");
        auto& state = call.state;
        // Consumed tokens come first: they are no longer in refreshTokens, so the lookup below
        // would refuse them without ending the session.
        if (auto used = state.usedRefreshTokens.find(token); used != state.usedRefreshTokens.end()) {
            state.sessions.at(used->second).ended = true;
            throw Failure{401, "unauthenticated"};
        }
        auto current = state.refreshTokens.find(token);
        if (current == state.refreshTokens.end()) throw Failure{401, "unauthenticated"};
        Session& session = state.sessions.at(current->second);
        // Refreshing does not move expiresAt, so a session ends at its fixed time however often it
        // is refreshed.
        if (session.ended || state.now() >= session.expiresAt) throw Failure{401, "unauthenticated"};
        if (state.users.at(session.userID).status != "active") throw Failure{403, "forbidden"};
        state.refreshTokens.erase(current);
        state.usedRefreshTokens[token] = session.id;
        // Must run before session.accessToken is overwritten, since the old text is the key. The
        // old access token is dropped even if its time is not up.
        state.accessTokens.erase(session.accessToken);
        session.accessToken = state.newToken("at");
        session.refreshToken = state.newToken("rt");
        // With the default lifetime of 900 seconds, a refresh at 1000 gives an access token that
        // expires at 1900.
        session.accessExpiresAt = state.now() + state.accessTokenLifetime;
        state.accessTokens[session.accessToken] = session.id;
        state.refreshTokens[session.refreshToken] = session.id;
        return ok(state.nativeSession(session));
    });

    router.add("POST", "/v1/auth/logout", [](Call& call) {
        Session& session = call.session();
        session.ended = true;
        // The token is not entered as consumed, so presenting it later fails as an unknown one.
        call.state.refreshTokens.erase(session.refreshToken);
        return ok(json::object());
    });

    router.add("POST", "/v1/auth/device", [](Call& call) {
        Session& session = call.session();
        const auto deviceID = call.text(call.body(), "device_id");
        for (const auto& device : call.state.devices[session.userID]) {
            if (device["id"] != deviceID) continue;
            if (device["status"] == "revoked") throw Failure{403, "device_revoked"};
            // Only a device from the user's own list that is not revoked gets here; a later call
            // replaces the earlier choice.
            session.deviceID = deviceID;
            return ok(json::object());
        }
        throw Failure{404, "not_found"};
    });
}

}  // namespace orvinta::tools::backend
