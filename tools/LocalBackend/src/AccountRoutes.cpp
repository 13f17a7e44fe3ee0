/*
 * Serves the signed-in user's profile, devices, orders, passes, entitlement and referral data.
 * Handlers take the user id from the session of the bearer token and look only in that user's
 * lists, so another user's item answers 404 like an unknown one. Activating a pass links the
 * parts: it turns an available pass into the user's current entitlement, which the entitlement
 * route reports until it expires.
 */
#include "Backend.hpp"

namespace orvinta::tools::backend {

void addAccountRoutes(Router& router) {
    router.add("GET", "/v1/me", [](Call& call) { return ok(call.state.userJSON(call.user())); });

    // For a user without devices, operator[] makes an empty list, so the answer is an empty page
    // and not an error.
    router.add("GET", "/v1/devices", [](Call& call) { return page(call, call.state.devices[call.session().userID]); });

    router.add("POST", "/v1/devices", [](Call& call) {
        const Session& session = call.session();
        const json body = call.body();
        const double now = call.state.now();
        json device = {{"id", call.state.newUUID()},
                       {"name", call.text(body, "name")},
                       {"platform", call.text(body, "platform")},
                       {"status", "active"},
                       {"created_at", LocalBackend::rfc3339(now)},
                       {"last_seen_at", LocalBackend::rfc3339(now)}};
        // Optional: a missing version, or one that is not a string, is left out without an error.
        if (auto version = body.find("app_version"); version != body.end() && version->is_string()) device["app_version"] = *version;
        call.state.devices[session.userID].push_back(device);
        return ok(device, 201);
    });

    router.add("DELETE", "/v1/devices/{id}", [](Call& call) {
        const Session& session = call.session();
        for (auto& device : call.state.devices[session.userID]) {
            if (device["id"] != call.params["id"]) continue;
            // The device stays in the list as revoked, which is how the "/v1/auth/device" route
            // knows to refuse it.
            device["status"] = "revoked";
            device["revoked_at"] = LocalBackend::rfc3339(call.state.now());
            return ok(device);
        }
        throw Failure{404, "not_found"};
    });

    router.add("GET", "/v1/orders", [](Call& call) { return page(call, call.state.orders[call.session().userID]); });

    router.add("GET", "/v1/orders/{id}", [](Call& call) {
        for (const auto& order : call.state.orders[call.session().userID]) {
            if (order["id"] == call.params["id"]) return ok(order);
        }
        throw Failure{404, "not_found"};
    });

    router.add("GET", "/v1/passes", [](Call& call) { return page(call, call.state.passes[call.session().userID]); });

    router.add("POST", "/v1/passes/{id}/activate", [](Call& call) {
        const std::string userID = call.session().userID;
        auto& state = call.state;
        for (auto& pass : state.passes[userID]) {
            if (pass["id"] != call.params["id"]) continue;
            if (pass["status"] != "available") throw Failure{409, "conflict"};
            auto& current = state.entitlements[userID];
            // The times are compared as text, which relies on rfc3339 writing them all in one zone
            // and width. At exactly expires_at the entitlement no longer counts as active.
            if (current && LocalBackend::rfc3339(state.now()) < (*current)["expires_at"].get<std::string>())
                throw Failure{409, "entitlement_active"};
            // Read once, so that starts_at and activated_at agree and the end lies exactly the
            // duration later: 2592000 seconds give 30 days.
            const double now = state.now();
            json entitlement = {{"id", state.newID("ent")},
                                {"pass_id", pass["id"]},
                                {"status", "active"},
                                {"starts_at", LocalBackend::rfc3339(now)},
                                {"expires_at", LocalBackend::rfc3339(now + pass["duration_seconds"].get<double>())},
                                {"device_limit", pass["device_limit"]},
                                {"revision", "1"}};
            pass["status"] = "activated";
            pass["activated_at"] = LocalBackend::rfc3339(now);
            pass["entitlement_id"] = entitlement["id"];
            // current refers to the map's own entry, so this puts the new entitlement in place of
            // an expired one.
            current = entitlement;
            return ok(entitlement);
        }
        throw Failure{404, "not_found"};
    });

    router.add("GET", "/v1/entitlements/current", [](Call& call) {
        const std::string userID = call.session().userID;
        json answer = {{"server_time", LocalBackend::rfc3339(call.state.now())}};
        const auto& current = call.state.entitlements[userID];
        if (current && LocalBackend::rfc3339(call.state.now()) < (*current)["expires_at"].get<std::string>())
            answer["entitlement"] = *current;
        return ok(answer);
    });

    // Every user has an invitation code made from their id, and no invitation yet.
    router.add("GET", "/v1/referrals", [](Call& call) {
        const std::string& userID = call.session().userID;
        static constexpr std::string_view alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
        std::string code;
        for (std::size_t i = 0; code.size() < 12; ++i) {
            // The factor i + 7 makes equal characters give different letters. For "0" (code 48) at
            // i = 0, 48 * 7 = 336 and 336 % 32 = 16, which is "S"; at i = 1, 48 * 8 = 384 leaves
            // 0, which is "A". Ids shorter than 12 characters are read again from the start.
            code += alphabet[static_cast<unsigned char>(userID[i % userID.size()]) * (i + 7) % alphabet.size()];
        }
        return ok(json{{"code", code},
                       {"successful_invites", 0},
                       {"pending_invites", 0},
                       {"rewarded_passes", 0},
                       {"reward_duration_seconds", 7 * 86400},
                       {"reward_device_limit", 1},
                       {"qualification", "first_paid_order"}});
    });

    router.add("GET", "/v1/referrals/invitations", [](Call& call) {
        // Called for its check alone: without a session the request fails with 401, although the
        // list is always empty.
        call.session();
        return page(call, {});
    });
}

}  // namespace orvinta::tools::backend
