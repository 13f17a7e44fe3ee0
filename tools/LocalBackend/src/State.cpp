/*
 * Holds the backend's shared state and the request plumbing used by the routes. The state supplies
 * the clock, ids, tokens and seeded regions; a call turns a bearer token into its session by way
 * of the token map; the router matches a method and path to a handler. Invalid input is reported
 * by throwing a status and code, so handlers can use the returned values without further checks.
 * Seeding must come before routes that rely on the regions or the issuer.
 */
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "Backend.hpp"

namespace orvinta::tools::backend {

// Expiry checks and timestamps go through this clock. A frozen time wins outright, and the offset
// is then not applied.
double State::now() const {
    if (frozenAt) return *frozenAt;
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count() + offset;
}

// One counter serves every prefix, so the number alone is unique: "ses_1" may be followed by
// "dev_2", but not by "dev_1".
std::string State::newID(const std::string& prefix) { return prefix + "_" + std::to_string(++counter); }

std::string State::newToken(const std::string& prefix) {
    unsigned char bytes[18];
    RAND_bytes(bytes, sizeof bytes);
    std::string out = prefix + "_";
    // Two digits and the terminator that snprintf writes. The 18 random bytes become 36 characters
    // after the prefix and underscore.
    char hex[3];
    for (unsigned char b : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        out += hex;
    }
    return out;
}

std::string State::newUUID() {
    unsigned char bytes[16];
    RAND_bytes(bytes, sizeof bytes);
    // Sets the version 4 and variant bits that mark a random UUID. For example, 0xA7 in byte 6
    // becomes 0x47, and 0xFF in byte 8 becomes 0xBF.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    std::string out;
    char hex[3];
    for (int i = 0; i < 16; ++i) {
        // Hyphens before these bytes give the usual groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
        out += hex;
    }
    return out;
}

json State::userJSON(const User& user) const {
    return {{"id", user.id},
            {"email", user.email},
            {"status", user.status},
            {"email_verified", user.emailVerified},
            {"created_at", LocalBackend::rfc3339(user.createdAt)}};
}

json State::nativeSession(const Session& session) const {
    // The session's user must exist, since at() throws otherwise.
    return {{"client_kind", "native"},
            {"user", userJSON(users.at(session.userID))},
            {"session_id", session.id},
            {"access_token", session.accessToken},
            {"refresh_token", session.refreshToken},
            {"access_expires_at", LocalBackend::rfc3339(session.accessExpiresAt)},
            {"expires_at", LocalBackend::rfc3339(session.expiresAt)}};
}

Session& State::openSession(const std::string& userID) {
    Session session;
    session.id = newID("ses");
    session.userID = userID;
    session.accessToken = newToken("at");
    session.refreshToken = newToken("rt");
    session.accessExpiresAt = now() + accessTokenLifetime;
    session.expiresAt = now() + sessionLifetime;
    // Both maps lead from a token to the session id, not to the session, so Call::session needs a
    // second lookup and the session itself is stored once.
    accessTokens[session.accessToken] = session.id;
    refreshTokens[session.refreshToken] = session.id;
    return sessions[session.id] = session;
}

// Replaces the regions and return services instead of adding to them, and makes a new node id and
// signing key. Running it again would leave earlier Rushline tokens unverifiable under the new
// public key.
void State::seed() {
    rushlineNodeID = newUUID();
    rushlineIssuer = std::make_shared<RushlineIssuer>();
    const auto region = [](std::string code, std::string name, std::string country, json protocols) {
        return json{{"code", code}, {"name", name}, {"available", true}, {"available_protocols", protocols}, {"country_code", country}};
    };
    regions = {region("jp-tyo", "Tokyo", "JP", {"orvinta_hush", "wireguard", "openvpn"}),
               region("us-sjc", "San Jose", "US", {"orvinta_hush", "orvinta_rushline", "wireguard", "ikev2"}),
               region("de-fra", "Frankfurt", "DE", {"wireguard", "openvpn", "ikev2"})};
    regions.push_back({{"code", "sg-sin"},
                       {"name", "Singapore"},
                       {"available", false},
                       {"available_protocols", json::array()},
                       {"country_code", "SG"},
                       {"unavailable_reasons", {{"wireguard", "protocol_approval_required"}}}});
    returnServices = {{{"service_id", "0b7e6a52-8f0c-4c1e-9d3a-5b2f7e1c4a90"},
                       {"name", "Home return path"},
                       {"route_id", "5d3f1a2b-6c7e-4f80-9a1b-2c3d4e5f6a7b"},
                       {"version_id", "9e8d7c6b-5a4f-4e3d-8c2b-1a0f9e8d7c6b"},
                       {"entry_node_id", "c4a1e2f3-7b6d-4c5e-8f9a-0b1c2d3e4f50"},
                       {"entry_region_code", "us-sjc"},
                       {"exit_region_code", "cn-sha"}}};
}

json Call::body() const {
    // Exceptions are turned off, so malformed text comes back as a discarded value and gets the
    // same 400 as valid JSON that is not an object.
    json parsed = json::parse(request.body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) throw Failure{400, "invalid_request"};
    return parsed;
}

// Requires the key to be present and a string; an empty string passes.
std::string Call::text(const json& object, const char* key) const {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) throw Failure{400, "invalid_request"};
    return it->get<std::string>();
}

// Authenticates on every use, from header to token to session to user. A missing, unknown or
// expired token gives 401, while an inactive user or a revoked device gives 403. Either the access
// expiry or the session expiry is enough to refuse, and a time equal to the limit counts as
// expired.
Session& Call::session() const {
    const auto authorization = request.header("Authorization");
    constexpr std::string_view scheme = "Bearer ";
    // The scheme is compared exactly, including case and the space. A header shorter than the
    // scheme compares unequal, so the substr below stays in range.
    if (!authorization || authorization->compare(0, scheme.size(), scheme) != 0) throw Failure{401, "unauthenticated"};
    auto token = state.accessTokens.find(authorization->substr(scheme.size()));
    if (token == state.accessTokens.end()) throw Failure{401, "unauthenticated"};
    Session& session = state.sessions.at(token->second);
    if (session.ended || state.now() >= session.accessExpiresAt || state.now() >= session.expiresAt)
        throw Failure{401, "unauthenticated"};
    const User& owner = state.users.at(session.userID);
    if (owner.status != "active") throw Failure{403, "forbidden"};
    if (session.deviceID) {
        for (const auto& device : state.devices[session.userID]) {
            if (device["id"] == *session.deviceID && device["status"] == "revoked") throw Failure{403, "device_revoked"};
        }
    }
    return session;
}

User& Call::user() const { return state.users.at(session().userID); }

// Empty segments are dropped, so "/v1//regions/" and "/v1/regions" both give "v1" and "regions",
// and extra slashes do not affect routing.
std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> segments;
    std::size_t at = 0;
    while (at < path.size()) {
        if (path[at] == '/') {
            ++at;
            continue;
        }
        const auto end = path.find('/', at);
        segments.push_back(path.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end;
    }
    return segments;
}

// Decodes each escape once: in "%2F", 2 * 16 + 15 is 47, a slash. A percent sign without two hex
// digits after it, as in "100%" or "%zz", is kept as it stands.
std::string percentDecode(std::string_view text, bool plusIsSpace) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            const auto hex = [](char h) -> int {
                if (h >= '0' && h <= '9') return h - '0';
                if (h >= 'a' && h <= 'f') return h - 'a' + 10;
                if (h >= 'A' && h <= 'F') return h - 'A' + 10;
                return -1;
            };
            const int hi = hex(text[i + 1]);
            const int lo = hex(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += (plusIsSpace && c == '+') ? ' ' : c;
    }
    return out;
}

void Router::add(std::string method, const std::string& pattern, Handler handler) {
    routes_.push_back(Route{std::move(method), splitPath(pattern), std::move(handler)});
}

// The first registered route that fits wins. The path is split before its parameters are decoded,
// so "%2F" inside an id stays in one segment. Fixed segments are compared undecoded, and params is
// written only on a match.
const Handler* Router::match(const std::string& method, const std::string& path,
                             std::map<std::string, std::string>& params) const {
    const auto segments = splitPath(path);
    for (const auto& route : routes_) {
        if (route.method != method || route.segments.size() != segments.size()) continue;
        std::map<std::string, std::string> found;
        bool matches = true;
        for (std::size_t i = 0; i < segments.size() && matches; ++i) {
            const auto& want = route.segments[i];
            if (want.size() > 2 && want.front() == '{' && want.back() == '}') found[want.substr(1, want.size() - 2)] = percentDecode(segments[i], false);
            else matches = want == segments[i];
        }
        if (matches) {
            params = std::move(found);
            return &route.handler;
        }
    }
    return nullptr;
}

// Tries the path with the method of each registered route, which lets a caller tell a wrong method
// from an unknown path.
bool Router::knowsPath(const std::string& path) const {
    for (const auto& route : routes_) {
        std::map<std::string, std::string> ignored;
        if (match(route.method, path, ignored)) return true;
    }
    return false;
}

Answer ok(const json& body, int status) {
    return Answer::json(status, body.dump());
}

Answer page(Call& call, const std::vector<json>& items) {
    std::size_t limit = 20;
    if (auto text = call.request.queryValue("limit")) {
        try {
            std::size_t used = 0;
            const long value = std::stol(*text, &used);
            // stol stops at the first character that is not a digit, so "20x" parses as 20;
            // comparing the used length rejects it. Text without a number, or too large for a
            // long, throws a logic_error, which also ends as 400.
            if (used != text->size() || value < 1 || value > 100) throw Failure{400, "invalid_request"};
            limit = static_cast<std::size_t>(value);
        } catch (const std::logic_error&) {
            throw Failure{400, "invalid_request"};
        }
    }
    std::size_t offset = 0;
    if (auto cursor = call.request.queryValue("cursor")) {
        bool found = false;
        // A cursor is not decoded but compared with the one each possible offset would produce.
        // One that points past a list that has since shrunk is therefore invalid, while one
        // exactly at the end gives an empty page.
        for (std::size_t candidate = 1; candidate <= items.size() && !found; ++candidate) {
            if (LocalBackend::cursorFor(candidate) == *cursor) {
                offset = candidate;
                found = true;
            }
        }
        if (!found) throw Failure{400, "invalid_cursor"};
    }
    json result = {{"items", json::array()}, {"server_time", LocalBackend::rfc3339(call.state.now())}};
    for (std::size_t i = offset; i < items.size() && i < offset + limit; ++i) result["items"].push_back(items[i]);
    // With 45 items and a limit of 20, the pages start at 0, 20 and 40. The last has no next
    // cursor, because 60 is not below 45.
    if (offset + limit < items.size()) result["next_cursor"] = LocalBackend::cursorFor(offset + limit);
    return ok(result);
}

}  // namespace orvinta::tools::backend
