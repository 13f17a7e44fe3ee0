/*
 * Checks how APIClient registers a device and keeps the resulting identity in the vault. An
 * identity is stored under a key derived from origin and user, and also under the legacy key
 * "device"; a registration under way has a pending record as well. The tests put records straight
 * into the vault, call the client through APIClientTesting, then read back the vault and the
 * recorded requests. The order they guard is pending record, request, identity, removal of the
 * record, so that a lost answer can be repeated under the same idempotency key.
 */
#include "ClientTesting.hpp"

using namespace orvinta;
using namespace orvinta::testing;

namespace {

const std::string build(clientbuildlabels::version);

DeviceIdentity identity(const std::string& user, const std::string& device, std::optional<std::string> apiOrigin,
                        const std::string& buildLabel = build) {
    return DeviceIdentity{user, device, buildLabel, std::move(apiOrigin)};
}

// The tests' own reading of the pending record. Its JSON names are spelled out here, so they are
// pinned independently of the type the client uses.
struct PendingRecord {
    std::string key, name, platform, build;
    static constexpr auto codingFields() {
        return std::tuple{field("key", &PendingRecord::key), field("name", &PendingRecord::name),
                          field("platform", &PendingRecord::platform), field("build", &PendingRecord::build)};
    }
};

class DeviceTest : public ClientTest {
protected:
    void SetUp() override {
        client = makeClient();
        // The token is valid for 3600 seconds of the manual clock, so a refresh in these tests
        // comes from a 401 and not from expiry.
        putSession(makeSession("a", now(), 3600));
    }
    void put(const std::string& key, const DeviceIdentity& value) { putText(key, JSON::encoder().encode(value)); }
    // An absent item gives nullopt, while an item that is present but malformed throws from the
    // decoder.
    std::optional<DeviceIdentity> identityAt(const std::string& key) const {
        const auto value = text(key);
        if (!value) return std::nullopt;
        return JSON::decoder().decode<DeviceIdentity>(*value);
    }
    // The client computes the key itself, so tests using this helper would follow a changed key
    // format without noticing; only the literal digest in the first test pins it.
    std::string key(const std::string& user = "user-1") const {
        return APIClientTesting::deviceIdentityKey(*client, user);
    }
    std::string pending(const std::string& user = "user-1") const {
        return APIClientTesting::pendingRegistrationKey(*client, user);
    }
    DeviceIdentity registerDevice(const std::string& name = "Work Mac") {
        return run(APIClientTesting::registerDevice(*client, "user-1", name));
    }

    std::shared_ptr<APIClient> client;
};

TEST_F(DeviceTest, IdentityKeysFollowTheOriginText) {
    const auto slash = makeClient(true, std::string(origin) + "/");
    const auto other = makeClient(true, "https://other.example.test");
    // A trailing slash in the base URL must not change the key, or the same server would get a
    // second identity.
    EXPECT_EQ(key(), APIClientTesting::deviceIdentityKey(*slash, "user-1"));
    EXPECT_NE(key(), APIClientTesting::deviceIdentityKey(*other, "user-1"));
    EXPECT_NE(key(), APIClientTesting::deviceIdentityKey(*client, "user-2"));
    // SHA-256 of "https://api.example.test:user-1".
    EXPECT_EQ(key(), "device-identity:735a3a5ab304a0e1364b003137103e8d9b1085611562811ba5bb87ce5204d62d");
    // The build is part of the pending key, so one build does not look up a registration begun by
    // another.
    EXPECT_EQ(pending(), key() + ":pending:" + build);
}

TEST_F(DeviceTest, AcceptableIdentities) {
    struct Case {
        std::string where;  // "user" or "legacy"
        DeviceIdentity value;
        bool acceptable;
    };
    // User and build must match in both places. A missing origin is accepted only in the legacy
    // item; the per-user item has to name the client's origin, and a different origin is refused.
    const std::vector<Case> cases = {
        {"user", identity("user-1", "d", origin), true},
        {"user", identity("user-1", "d", std::nullopt), false},
        {"legacy", identity("user-1", "d", std::nullopt), true},
        {"legacy", identity("user-1", "d", origin), true},
        {"legacy", identity("user-1", "d", "https://other.example.test"), false},
        {"user", identity("user-1", "d", origin, "apple-local-0.5.0"), false},
        {"legacy", identity("user-1", "d", std::nullopt, "apple-local-0.5.0"), false},
        {"legacy", identity("user-2", "d", std::nullopt), false},
    };
    for (const auto& c : cases) {
        // Both places are emptied first, otherwise an item left by the previous case could be
        // found instead of the one under test.
        vault->write(std::nullopt, key());
        vault->write(std::nullopt, "device");
        put(c.where == "user" ? key() : "device", c.value);
        EXPECT_EQ(APIClientTesting::storedDeviceIdentity(*client, "user-1"),
                  c.acceptable ? std::optional(c.value) : std::nullopt)
            << c.where << " " << JSON::encoder().encode(c.value);
    }
}

TEST_F(DeviceTest, PerUserIdentityComesFirstAndBadJSONStopsTheSearch) {
    put(key(), identity("user-1", "per-user", origin));
    put("device", identity("user-1", "legacy", std::nullopt));
    EXPECT_EQ(APIClientTesting::storedDeviceIdentity(*client, "user-1")->deviceID, "per-user");
    putText(key(), "{not json");
    // The legacy item is still valid here, yet the search throws instead of falling back to it,
    // and the unreadable item is not deleted.
    EXPECT_THROW(APIClientTesting::storedDeviceIdentity(*client, "user-1"), DecodingError);
    EXPECT_TRUE(text(key()));
}

TEST_F(DeviceTest, DeviceBelongsToTheStoredSessionsUser) {
    put(key(), identity("user-1", "d1", origin));
    EXPECT_EQ(run(client->device())->deviceID, "d1");
    // The identity d1 stays in the vault; without a session there is no user to look it up for, so
    // the result is empty.
    vault->write(std::nullopt, "session");
    EXPECT_EQ(run(client->device()), std::nullopt);
}

TEST_F(DeviceTest, RegistrationKeepsAPendingRecordUntilTheIdentityIsStored) {
    transport->on("POST", "/v1/devices",
                  ScriptedAnswer::json(201, R"({"id":"dev-9","name":"Work Mac","platform":"macos","status":"active"})"));
    std::optional<std::string> pendingDuringRequest;
    // The vault is read while the request is being made, which shows that the record was stored
    // before the answer came. After the call it is gone, so this is the only moment to see it.
    transport->onRequest = [&](const HTTPRequest&) { pendingDuringRequest = text(pending()); };
    const auto result = registerDevice();

    EXPECT_EQ(result, identity("user-1", "dev-9", origin));
    EXPECT_EQ(identityAt(key()), result);
    EXPECT_EQ(identityAt("device"), result);
    EXPECT_EQ(text(pending()), std::nullopt);

    const auto request = transport->requests().at(0);
    // The comparison is on the exact text, so it also fixes the alphabetical order of the JSON
    // names.
    EXPECT_EQ(request.body, R"({"app_version":")" + build + R"(","name":"Work Mac","platform":"macos"})");
    EXPECT_EQ(request.header("Authorization"), "Bearer access-a");
    ASSERT_TRUE(pendingDuringRequest);
    const auto record = JSON::decoder().decode<PendingRecord>(*pendingDuringRequest);
    EXPECT_EQ(record.key, request.header("Idempotency-Key"));
    // The length of a UUID as text: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(record.key.size(), 36u);
    EXPECT_EQ(record.name, "Work Mac");
    EXPECT_EQ(record.platform, "macos");
    EXPECT_EQ(record.build, build);
}

TEST_F(DeviceTest, LostAnswerIsRepeatedWithTheSameNameAndKey) {
    // Two answers queued for one path serve the two attempts in turn: the first times out, the
    // second gets the 503.
    transport->on("POST", "/v1/devices", ScriptedAnswer::failure(URLError::Code::timedOut));
    transport->on("POST", "/v1/devices", ScriptedAnswer::problem(503, "busy"));
    EXPECT_THROW(registerDevice("First name"), URLError);
    expectProblem([&] { registerDevice("Second name"); }, "busy", 503);
    const auto requests = transport->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, requests[1].body);
    // The pending record wins over the argument: the second call asks for "Second name" but sends
    // the first one, because a repeated key must go with an unchanged body.
    EXPECT_NE(requests[1].body->find("First name"), std::string::npos);
    EXPECT_EQ(requests[0].header("Idempotency-Key"), requests[1].header("Idempotency-Key"));
    EXPECT_TRUE(text(pending()));
}

TEST_F(DeviceTest, StoredIdentityIsReturnedWithoutARequest) {
    const auto stored = identity("user-1", "dev-1", origin);
    // No pending record is put here, so the one found at the end was written by the call itself,
    // although it sent nothing.
    put(key(), stored);
    EXPECT_EQ(registerDevice(), stored);
    EXPECT_EQ(transport->count(), 0u);
    EXPECT_TRUE(text(pending()));  // the marker stays for the sign-in to remove
}

TEST_F(DeviceTest, EmptyAnswerFailsToDecodeAndKeepsThePendingRecord) {
    // The status is a success but no device can be read from the answer. The server may have
    // registered one, so the record must survive for a repetition with the same key.
    transport->on("POST", "/v1/devices", ScriptedAnswer::json(200, ""));
    EXPECT_THROW(registerDevice(), DecodingError);
    EXPECT_TRUE(text(pending()));
    EXPECT_EQ(text(key()), std::nullopt);
}

TEST_F(DeviceTest, Unauthorised401IsRepeatedOnceAfterAForcedRefresh) {
    const auto device = R"({"id":"dev-2","name":"n","platform":"macos","status":"active"})";
    transport->on("POST", "/v1/devices", ScriptedAnswer::problem(401, "token_expired"));
    transport->on("POST", "/v1/auth/refresh", ScriptedAnswer::json(200, sessionJSON(makeSession("b", now(), 3600))));
    transport->on("POST", "/v1/devices", ScriptedAnswer::json(200, device));
    EXPECT_EQ(registerDevice().deviceID, "dev-2");
    // Filtering by path leaves out the refresh between the two attempts. The repetition differs in
    // its token only, not in body or key.
    const auto writes = transport->requests("POST", "/v1/devices");
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[1].header("Authorization"), "Bearer access-b");
    EXPECT_EQ(writes[0].body, writes[1].body);
    EXPECT_EQ(writes[0].header("Idempotency-Key"), writes[1].header("Idempotency-Key"));

    // Both copies of dev-2 must go, or the next call would return the stored identity without
    // sending anything.
    vault->write(std::nullopt, key());
    vault->write(std::nullopt, "device");
    transport->on("POST", "/v1/devices", ScriptedAnswer::problem(401, "token_expired"));
    transport->on("POST", "/v1/auth/refresh", ScriptedAnswer::json(200, sessionJSON(makeSession("c", now(), 3600))));
    // A second 401 after the refresh is final: the caller gets the problem of the repeated
    // request, not token_expired, and the pending record stays.
    transport->on("POST", "/v1/devices", ScriptedAnswer::problem(401, "device_limit", "r2"));
    // expectProblem compares against an empty request identifier, so the expected "r2" needs a
    // comparison of its own.
    const auto problem = problemOf([&] { registerDevice(); });
    ASSERT_TRUE(problem);
    EXPECT_EQ(*problem, APIProblem("device_limit", 401, "r2"));
    EXPECT_TRUE(text(pending()));
}

TEST_F(DeviceTest, PendingRecordOfAnotherBuildOrPlatformIsRefused) {
    for (const std::string& record : std::vector<std::string>{
             R"({"build":"apple-local-0.5.0","key":"K","name":"n","platform":"macos"})",
          R"({"build":")" + build + R"(","key":"K","name":"n","platform":"ios"})"}) {
        // Both records lie under the current build's key, so the lookup finds them and the refusal
        // comes from their contents: a foreign build in the first, a foreign platform in the
        // second.
        putText(pending(), record);
        expectProblem([&] { registerDevice(); }, "idempotency_storage", 0);
    }
    // Without its "key" field the record cannot be decoded, which surfaces as a DecodingError
    // rather than a storage problem. In none of these cases is a request sent.
    putText(pending(), R"({"build":")" + build + R"(","name":"n","platform":"macos"})");
    EXPECT_THROW(registerDevice(), DecodingError);
    EXPECT_EQ(transport->count(), 0u);
}

TEST_F(DeviceTest, VanishedPendingRecordIsIdempotencyStorage) {
    // A store whose update keeps nothing.
    struct Dropping final : Vault {
        std::shared_ptr<Vault> inner;
        std::optional<Bytes> read(const std::string& k) const override { return inner->read(k); }
        void write(const std::optional<Bytes>& d, const std::string& k) override { inner->write(d, k); }
        // Reads and writes still reach the inner vault, so only changes made through update are
        // lost. The client must notice that its record is missing before sending, since a key that
        // was not kept could not be repeated.
        void update(const std::string&, const Transform&) override {}
    };
    auto dropping = std::make_shared<Dropping>();
    dropping->inner = vault;
    // Built by hand because makeClient passes the fixture's own vault.
    auto other = std::make_shared<APIClient>(loop.io.get_executor(), origin, dropping, transport, true,
                                             AppleClientRuntime::native, APIClientTiming{clock, sleeper});
    expectProblem([&] { run(APIClientTesting::registerDevice(*other, "user-1", "n")); }, "idempotency_storage", 0);
    EXPECT_EQ(transport->count(), 0u);
}

TEST_F(DeviceTest, ForgettingKeepsOnlyOtherDevicesLegacyItem) {
    const auto mine = identity("user-1", "dev-1", origin);
    struct Case {
        DeviceIdentity legacy;
        bool deleted;
    };
    // The legacy item is deleted only if user and device match and its origin is either absent or
    // the same. One differing field means it describes another registration and has to stay.
    const std::vector<Case> cases = {
        {identity("user-1", "dev-1", std::nullopt), true},
        {identity("user-1", "dev-1", origin), true},
        {identity("user-1", "dev-1", "https://other.example.test"), false},
        {identity("user-1", "dev-2", origin), false},
        {identity("user-2", "dev-1", origin), false},
    };
    for (const auto& c : cases) {
        put(key(), mine);
        // Not a valid pending record, so its removal cannot depend on decoding it.
        putText(pending(), "{}");
        put("device", c.legacy);
        APIClientTesting::forgetDeviceIdentity(*client, mine);
        EXPECT_EQ(text(key()), std::nullopt);
        EXPECT_EQ(text(pending()), std::nullopt);
        EXPECT_EQ(identityAt("device"), c.deleted ? std::nullopt : std::optional(c.legacy))
            << JSON::encoder().encode(c.legacy);
    }
    // The last case keeps the legacy item, so it is removed by hand. With all three items absent,
    // forgetting must still succeed.
    vault->write(std::nullopt, "device");
    EXPECT_NO_THROW(APIClientTesting::forgetDeviceIdentity(*client, mine));
}

TEST_F(DeviceTest, MigratingTheLegacyItem) {
    // Without an origin: a per-user item appears and the legacy item gains the origin.
    put("device", identity("user-1", "dev-1", std::nullopt));
    APIClientTesting::migrateLegacyDeviceIdentity(*client);
    EXPECT_EQ(identityAt(key()), identity("user-1", "dev-1", origin));
    EXPECT_EQ(identityAt("device"), identity("user-1", "dev-1", origin));

    // A per-user identity already there is left untouched, the legacy item still rewritten.
    put(key(), identity("user-1", "dev-kept", origin));
    put("device", identity("user-1", "dev-1", std::nullopt));
    APIClientTesting::migrateLegacyDeviceIdentity(*client);
    // The two items now name different devices: migration fills an empty per-user place but does
    // not overwrite one.
    EXPECT_EQ(identityAt(key())->deviceID, "dev-kept");
    EXPECT_EQ(identityAt("device"), identity("user-1", "dev-1", origin));

    // Another build or another origin: nothing changes.
    for (const auto& legacy : {identity("user-2", "d", std::nullopt, "apple-local-0.5.0"),
                               identity("user-2", "d", "https://other.example.test")}) {
        // These items belong to user-2 because user-1 already has a per-user identity from the
        // steps above; with an empty place, a wrong migration would show.
        put("device", legacy);
        APIClientTesting::migrateLegacyDeviceIdentity(*client);
        EXPECT_EQ(identityAt("device"), legacy);
        EXPECT_EQ(text(key("user-2")), std::nullopt);
    }
    vault->write(std::nullopt, "device");
    EXPECT_NO_THROW(APIClientTesting::migrateLegacyDeviceIdentity(*client));
}

TEST_F(DeviceTest, StoringWritesBothItems) {
    // The stored session belongs to user-1, so this shows that the per-user key is taken from the
    // identity's own user.
    const auto value = identity("user-3", "dev-3", origin);
    APIClientTesting::storeDeviceIdentity(*client, value);
    EXPECT_EQ(identityAt(key("user-3")), value);
    EXPECT_EQ(identityAt("device"), value);
}

}  // namespace
