/*
 * Implements the shared helpers of the API client tests: an in-memory vault with hooks for
 * failures and interference, builders for users, sessions and JSON pages, and the fixture's access
 * to client and vault. makeClient hands the fixture's own vault, transport, clock and sleeper to
 * the client, so a test can prepare state before a call and inspect it afterwards through the same
 * objects.
 */
#include "ClientTesting.hpp"

namespace orvinta::testing {

std::optional<Bytes> ListingVault::read(const std::string& key) const {
    std::lock_guard guard(lock_);
    const auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void ListingVault::check(const std::string& key) const {
    if (failingPrefix && key.starts_with(*failingPrefix)) throw APIProblem::local("keychain_-36");
}

void ListingVault::write(const std::optional<Bytes>& data, const std::string& key) {
    std::lock_guard guard(lock_);
    check(key);
    if (data) {
        values_[key] = *data;
    } else {
        values_.erase(key);
    }
}

void ListingVault::update(const std::string& key, const Transform& transform) {
    std::lock_guard guard(lock_);
    // Checked before the hook and the transform, so a failing update runs neither and leaves the
    // value as it was.
    check(key);
    // The hook comes before the read, so the transform sees what the hook wrote. Both take the
    // lock again on this thread, which only a recursive mutex permits.
    if (beforeUpdate) beforeUpdate(key);
    auto next = transform(read(key));
    if (next) {
        values_[key] = std::move(*next);
    } else {
        values_.erase(key);
    }
}

std::vector<std::string> ListingVault::keys(const std::string& prefix) const {
    std::lock_guard guard(lock_);
    std::vector<std::string> out;
    // The map is ordered, so keys come out sorted, and an empty prefix matches all of them.
    for (const auto& [key, value] : values_) {
        if (key.starts_with(prefix)) out.push_back(key);
    }
    return out;
}

void expectProblem(const std::function<void()>& call, const std::string& code, std::int64_t status) {
    // The whole problem is compared, so one carrying a request identifier fails here even if code
    // and status match.
    EXPECT_EQ(problemOf(call), APIProblem(code, status, ""));
}

User activeUser(const std::string& id) {
    User user;
    user.id = id;
    user.email = id + "@example.test";
    user.status = "active";
    user.email_verified = true;
    user.created_at = Date::fromEpochSeconds(1.7e9);
    return user;
}

NativeSession makeSession(const std::string& label, Date now, double accessSeconds, const std::string& userID) {
    NativeSession session;
    session.client_kind = "native";
    session.user = activeUser(userID);
    session.session_id = "session-1";
    session.access_token = "access-" + label;
    session.refresh_token = "refresh-" + label;
    session.access_expires_at = now.addingSeconds(accessSeconds);
    // 30 days, or 2,592,000 seconds, so the session outlives a short access token and a test can
    // expire one without the other.
    session.expires_at = now.addingSeconds(30 * 86400);
    return session;
}

std::string sessionJSON(const NativeSession& session) { return JSON::encoder().encode(session); }

std::string pageJSON(const std::vector<std::string>& itemsJSON, const std::optional<std::string>& cursor) {
    std::string out = R"({"items":[)";
    // Items are joined as raw JSON and the cursor is inserted unescaped, so callers pass encoded
    // items and a cursor without quotes or backslashes.
    for (std::size_t i = 0; i < itemsJSON.size(); ++i) out += (i ? "," : "") + itemsJSON[i];
    out += "]";
    if (cursor) out += R"(,"next_cursor":")" + *cursor + "\"";
    return out + R"(,"server_time":"2027-01-15T08:00:00Z"})";
}

std::shared_ptr<APIClient> ClientTest::makeClient(bool refreshAllowed, const std::string& baseURL,
                                                  AppleClientRuntime runtime) {
    return std::make_shared<APIClient>(loop.io.get_executor(), baseURL, vault, transport, refreshAllowed, runtime,
                                       APIClientTiming{clock, sleeper});
}

void ClientTest::putStored(const StoredSession& stored) { putText("session", JSON::encoder().encode(stored)); }

std::optional<StoredSession> ClientTest::stored() const {
    const auto value = text("session");
    if (!value) return std::nullopt;
    return JSON::decoder().decode<StoredSession>(*value);
}

std::optional<std::string> ClientTest::text(const std::string& key) const {
    const auto data = vault->read(key);
    if (!data) return std::nullopt;
    return std::string(data->begin(), data->end());
}

void ClientTest::putText(const std::string& key, const std::string& value) {
    vault->write(Bytes(value.begin(), value.end()), key);
}


}  // namespace orvinta::testing
