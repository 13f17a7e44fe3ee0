/*
 * Checks the record of a connection that has been requested but not completed: its stored JSON,
 * the request body rebuilt from it and its life in the vault. A PendingConnection holds a private
 * key, a SessionCreateStored and an optional session ID, and is written as one vault item named
 * "pending-connection". From the stored request, sessionCreate builds the body to send, and a
 * repeat after a vault round trip must give the same bytes. The last tests decide when a stored
 * record may be used again, when it blocks another request and what happens if the vault or the
 * data is bad.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "OrvintaCore/Connection/PendingConnection.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/BuildInfo.hpp"
#include "OrvintaCore/Core/MemoryVault.hpp"
#include "support/ThrownProblem.hpp"

using namespace orvinta;
using orvinta::testing::problemOf;

namespace {

std::string text(const std::optional<Bytes>& data) { return data ? std::string(data->begin(), data->end()) : "<none>"; }
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Keys are sorted at each level, as in "privateKey", "request", "sessionID". The second
// measurement has no "rtt_ms" because an absent value is left out and not written as null. In this
// raw string "\n" is the two-character JSON escape, while the record below holds real line breaks.
constexpr std::string_view fullRecord =
    R"({"privateKey":"c2VjcmV0","request":{"authenticationMethod":"psk","csrPEM":"-----BEGIN CERTIFICATE REQUEST-----\nQQ==\n",)"
    R"("deviceID":"D-1","measurements":[{"node_id":"n1","observed_at":"2026-01-02T03:04:05Z","rtt_ms":12.5},)"
    R"({"node_id":"n2","observed_at":"2026-01-02T03:04:06Z"}],"publicKey":"UHViL0t\/eQ==","region":"jp",)"
    R"("selectedProtocol":"openvpn","serviceEngine":"eng","serviceExit":"us","serviceID":"svc"},"sessionID":"s-1"})";

TEST(PendingConnectionCoding, FullRecordWritesSortedKeysExactly) {
    const PendingConnection record{
        .privateKey = "c2VjcmV0",
        .request = {.deviceID = "D-1",
                    .region = "jp",
                    .selectedProtocol = "openvpn",
                    .publicKey = "UHViL0t/eQ==",
                    .csrPEM = "-----BEGIN CERTIFICATE REQUEST-----\nQQ==\n",
                    .measurements = std::vector<NodeMeasurement>{{"n1", 12.5, Date::fromEpochSeconds(1767323045)},
                                                                 {"n2", std::nullopt, Date::fromEpochSeconds(1767323046)}},
                    .serviceID = "svc",
                    .serviceEngine = "eng",
                    .serviceExit = "us",
                    .authenticationMethod = "psk"},
        .sessionID = "s-1"};
    // The shared writer escapes "/" as "\/".
    EXPECT_EQ(record.encoded(), fullRecord);
    // Reading the text back must restore every field, including the missing round-trip time of the
    // second node.
    EXPECT_EQ(PendingConnection::decoded(fullRecord), record);
}

// Stored text in, text written back out.
TEST(PendingConnectionCoding, ReadsAndWritesBack) {
    struct Case {
        const char* name;
        std::string stored;
        std::string written;
    };
    // The smallest request that decodes: the four required fields and no optional ones. The public
    // key may be empty but has to be there.
    const std::string request = R"("request":{"deviceID":"d","publicKey":"","region":"jp","selectedProtocol":"wireguard"})";
    // Null optionals and unknown keys disappear on rewriting, while an empty measurement list
    // stays, because it is not the same as no list. Dates come out in UTC with whole seconds:
    // 04:04:05.75 at offset +01:00 loses the hour and the fraction and becomes 03:04:05Z.
    const std::vector<Case> cases{
        {"no session id", "{\"privateKey\":\"k\"," + request + "}", "{\"privateKey\":\"k\"," + request + "}"},
        {"null session id", "{\"privateKey\":\"k\"," + request + ",\"sessionID\":null}",
         "{\"privateKey\":\"k\"," + request + "}"},
        {"unknown keys", "{\"extra\":1,\"privateKey\":\"k\"," + request + ",\"version\":\"2\"}",
         "{\"privateKey\":\"k\"," + request + "}"},
        {"empty measurements",
         R"({"privateKey":"k","request":{"deviceID":"d","measurements":[],"publicKey":"","region":"jp","selectedProtocol":"wireguard"}})",
         R"({"privateKey":"k","request":{"deviceID":"d","measurements":[],"publicKey":"","region":"jp","selectedProtocol":"wireguard"}})"},
        {"null optionals in the request",
         R"({"privateKey":"k","request":{"csrPEM":null,"deviceID":"d","measurements":null,"publicKey":"","region":"jp","selectedProtocol":"wireguard","serviceID":null}})",
         "{\"privateKey\":\"k\"," + request + "}"},
        {"whole-second date",
         R"({"privateKey":"k","request":{"deviceID":"d","measurements":[{"node_id":"n","observed_at":"2026-01-02T03:04:05Z"}],"publicKey":"","region":"jp","selectedProtocol":"wireguard"}})",
         R"({"privateKey":"k","request":{"deviceID":"d","measurements":[{"node_id":"n","observed_at":"2026-01-02T03:04:05Z"}],"publicKey":"","region":"jp","selectedProtocol":"wireguard"}})"},
        {"fractional date with offset",
         R"({"privateKey":"k","request":{"deviceID":"d","measurements":[{"node_id":"n","observed_at":"2026-01-02T04:04:05.75+01:00","rtt_ms":3.5}],"publicKey":"","region":"jp","selectedProtocol":"wireguard"}})",
         R"({"privateKey":"k","request":{"deviceID":"d","measurements":[{"node_id":"n","observed_at":"2026-01-02T03:04:05Z","rtt_ms":3.5}],"publicKey":"","region":"jp","selectedProtocol":"wireguard"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared outside the macro because a variable declared in its statement would be gone
        // before the next check.
        PendingConnection record;
        ASSERT_NO_THROW(record = PendingConnection::decoded(c.stored));
        EXPECT_EQ(record.encoded(), c.written);
    }
    // Absent keys must become empty optionals, not empty strings or lists; the public key is the
    // one that arrives as an empty string.
    const auto bare = PendingConnection::decoded("{\"privateKey\":\"k\"," + request + "}");
    EXPECT_FALSE(bare.sessionID);
    EXPECT_FALSE(bare.request.measurements);
    EXPECT_EQ(bare.request.publicKey, "");
}

TEST(PendingConnectionCoding, RefusesIncompleteOrMistypedRecords) {
    // An absent or null required field is refused, although an empty string would be accepted for
    // the public key. Optional fields are still type-checked when present, as the numeric session
    // ID and the object in place of a list show. The bad date has a space where RFC 3339 as read
    // here wants a "T", and it also lacks an offset.
    const std::vector<std::pair<const char*, std::string>> cases{
        {"no private key", R"({"request":{"deviceID":"d","publicKey":"","region":"jp","selectedProtocol":"wireguard"}})"},
        {"no request", R"({"privateKey":"k"})"},
        {"request not an object", R"({"privateKey":"k","request":"x"})"},
        {"no public key", R"({"privateKey":"k","request":{"deviceID":"d","region":"jp","selectedProtocol":"wireguard"}})"},
        {"null public key",
         R"({"privateKey":"k","request":{"deviceID":"d","publicKey":null,"region":"jp","selectedProtocol":"wireguard"}})"},
        {"no device", R"({"privateKey":"k","request":{"publicKey":"","region":"jp","selectedProtocol":"wireguard"}})"},
        {"numeric region",
         R"({"privateKey":"k","request":{"deviceID":"d","publicKey":"","region":7,"selectedProtocol":"wireguard"}})"},
        {"numeric session id",
         R"({"privateKey":"k","request":{"deviceID":"d","publicKey":"","region":"jp","selectedProtocol":"wireguard"},"sessionID":5})"},
        {"measurements not a list",
         R"({"privateKey":"k","request":{"deviceID":"d","measurements":{},"publicKey":"","region":"jp","selectedProtocol":"wireguard"}})"},
        {"date not RFC 3339",
         R"({"privateKey":"k","request":{"deviceID":"d","measurements":[{"node_id":"n","observed_at":"2026-01-02 03:04:05"}],"publicKey":"","region":"jp","selectedProtocol":"wireguard"}})"},
        {"not JSON", "{\"privateKey\":"},
        {"not an object", "[]"},
    };
    for (const auto& [name, json] : cases) {
        // Broken JSON and a wrong top-level type must surface as the same DecodingError as a bad
        // field, so callers need to handle one type.
        EXPECT_THROW((void)PendingConnection::decoded(json), DecodingError) << name;
    }
}

// --- Rebuilt request bodies ----------------------------------------------------

SessionCreateStored stored(std::string protocol) {
    // The measurement list is present but empty, which is why the expected bodies contain
    // "node_measurements":[]. The fields not named here stay absent.
    return {.deviceID = "D", .region = "jp", .selectedProtocol = std::move(protocol), .publicKey = "PK",
            .measurements = std::vector<NodeMeasurement>{}};
}

// Takes the same two steps for each test: sessionCreate turns the stored fields into the request
// type, then the shared encoder writes it. Comparing whole strings therefore also checks key order
// and omitted keys.
std::string body(const SessionCreateStored& request) { return JSON::encoder().encode(request.sessionCreate()); }

TEST(SessionCreateStored, RebuildsTheRequestBodyPerProtocol) {
    // The engine version comes from BuildInfo, so the expected text follows the constant when it
    // changes.
    const std::string hush = std::string(R"("capability":{"engine":"amneziawg","engine_version":")") +
                             std::string(BuildInfo::hushEngine) + R"(","supported_config_versions":["orvinta-awg-v1"]})";
    const std::string rush = std::string(R"("capability":{"engine":"hysteria2","engine_version":")") +
                             std::string(BuildInfo::rushEngine) + R"(","supported_config_versions":["orvinta-hy2-v1"]})";
    const std::string eap =
        R"({"authentication_method":"eap-mschapv2","capability":{"engine":"apple-ikev2-eap","engine_version":"apple-ikev2-eap-v1","supported_config_versions":["orvinta-ikev2-eap-v1"]},"protocol":"ikev2","runtime":"ios-on-mac"})";
    // Begins with a comma because it continues straight after the "client_auth" object, which
    // sorts first, and it closes the outer object.
    const std::string tail = R"(,"device_id":"D","node_measurements":[],"region_code":"jp"})";

    // The public key "PK" stays set, so these rows show which of the two wins when both are
    // stored.
    auto withCSR = [](SessionCreateStored request) {
        request.csrPEM = "CSR";
        return request;
    };
    // A CSR is set as well, and the stored protocol is left as passed in, to show that the EAP
    // method overrides both.
    auto withEAP = [](SessionCreateStored request) {
        request.authenticationMethod = "eap-mschapv2";
        request.csrPEM = "CSR";
        request.publicKey = "";
        return request;
    };
    struct Case {
        const char* name;
        SessionCreateStored request;
        std::string expected;
    };
    // The rows spell out an order of precedence. The EAP method comes first and fixes the whole
    // object, protocol included. Next, rushline sends its capability with neither key nor CSR. For
    // the others a CSR replaces the public key, and without one the key is sent. For example,
    // hushveil with both "PK" and "CSR" stored sends its capability and "csr_pem" but no
    // "public_key".
    const std::vector<Case> cases{
        {"wireguard", stored("wireguard"), R"({"client_auth":{"protocol":"wireguard","public_key":"PK"})" + tail},
        {"hushveil", stored("orvinta_hush"),
         R"({"client_auth":{)" + hush + R"(,"protocol":"orvinta_hush","public_key":"PK"})" + tail},
        {"rushline sends no key", stored("orvinta_rushline"),
         R"({"client_auth":{)" + rush + R"(,"protocol":"orvinta_rushline"})" + tail},
        {"rushline ignores a CSR", withCSR(stored("orvinta_rushline")),
         R"({"client_auth":{)" + rush + R"(,"protocol":"orvinta_rushline"})" + tail},
        {"openvpn: CSR instead of key", withCSR(stored("openvpn")),
         R"({"client_auth":{"csr_pem":"CSR","protocol":"openvpn"})" + tail},
        {"ikev2 with certificate", withCSR(stored("ikev2")),
         R"({"client_auth":{"csr_pem":"CSR","protocol":"ikev2"})" + tail},
        {"hushveil with CSR keeps its capability", withCSR(stored("orvinta_hush")),
         R"({"client_auth":{)" + hush + R"(,"csr_pem":"CSR","protocol":"orvinta_hush"})" + tail},
        {"ikev2 EAP", withEAP(stored("ikev2")), R"({"client_auth":)" + eap + tail},
        {"EAP whatever the stored protocol", withEAP(stored("wireguard")), R"({"client_auth":)" + eap + tail},
        {"other method is not sent",
         [] {
             auto request = stored("ikev2");
             // A method other than the EAP one changes nothing in the body: the row expects the
             // plain public key form with no method field.
             request.authenticationMethod = "psk";
             return request;
         }(),
         R"({"client_auth":{"protocol":"ikev2","public_key":"PK"})" + tail},
        {"empty key without CSR is sent",
         [] {
             auto request = stored("wireguard");
             // An empty key is still written as "public_key":"", so the field does not vanish just
             // because it has no content.
             request.publicKey = "";
             return request;
         }(),
         R"({"client_auth":{"protocol":"wireguard","public_key":""})" + tail},
    };
    for (const auto& c : cases) EXPECT_EQ(body(c.request), c.expected) << c.name;
}

TEST(SessionCreateStored, ServiceFieldsAndMeasurements) {
    auto request = stored("wireguard");
    request.serviceID = "svc";
    request.serviceExit = "us";
    // The .9 seconds check that the time is cut and not rounded: the body says 03:04:05Z, not
    // 03:04:06Z.
    request.measurements = std::vector<NodeMeasurement>{{"n1", 4.25, Date::fromEpochSeconds(1767323045.9)}};
    // Setting a service ID is what brings in "service_capability"; the test gives no such value
    // itself.
    EXPECT_EQ(body(request),
              R"({"client_auth":{"protocol":"wireguard","public_key":"PK"},"device_id":"D",)"
              R"("node_measurements":[{"node_id":"n1","observed_at":"2026-01-02T03:04:05Z","rtt_ms":4.25}],)"
              R"("region_code":"jp","service_capability":"orvinta-return-path-v1","service_exit_region_code":"us",)"
              R"("service_id":"svc"})");

    request.serviceEngine = "wg-1";
    // A search is enough here, since the rest of the body was compared in full just above.
    EXPECT_NE(body(request).find(R"("service_client_engine_version":"wg-1")"), std::string::npos);

    // An exit or engine without a service id carries no capability; no list, no key.
    auto noService = stored("wireguard");
    // Clearing the optional removes "node_measurements" altogether, unlike the empty list that
    // stored() sets.
    noService.measurements.reset();
    noService.serviceExit = "us";
    noService.serviceEngine = "wg-1";
    EXPECT_EQ(body(noService),
              R"({"client_auth":{"protocol":"wireguard","public_key":"PK"},"device_id":"D","region_code":"jp",)"
              R"("service_client_engine_version":"wg-1","service_exit_region_code":"us"})");
}

// The body sent again after a vault round trip is the first body byte for byte.
TEST(SessionCreateStored, RepeatedBodyIsByteIdentical) {
    MemoryVault vault;
    auto request = stored("orvinta_hush");
    request.serviceID = "svc";
    request.serviceEngine = std::string(BuildInfo::hushEngine);
    // These values are the ones a round trip could disturb: a half second that storage drops and a
    // missing round-trip time. The body writes whole seconds too, so the loss in storage cannot
    // change it.
    request.measurements = std::vector<NodeMeasurement>{{"n1", 17.125, Date::fromEpochSeconds(1767323045.5)},
                                                        {"n2", std::nullopt, Date::fromEpochSeconds(1767323046)}};
    const PendingConnection record{.privateKey = "k", .request = request, .sessionID = std::nullopt};
    // Taken before the record goes through the vault, so it stands for the body of the first
    // attempt.
    const std::string first = body(record.request);
    record.write(vault);
    const auto back = PendingConnection::read(vault);
    ASSERT_TRUE(back);
    EXPECT_EQ(body(back->request), first);
}

// --- The vault item and the reuse rule -----------------------------------------

class BrokenVault final : public Vault {
public:
    std::optional<Bytes> read(const std::string&) const override { throw std::runtime_error("vault locked"); }
    void write(const std::optional<Bytes>&, const std::string&) override { throw std::runtime_error("vault locked"); }
    void update(const std::string&, const Transform&) override { throw std::runtime_error("vault locked"); }
};

// Its device, region, protocol, service ID and exit must match sameTarget below; if one side
// changes, the reuse tests need the other to change too.
PendingConnection storedRecord() {
    auto request = stored("wireguard");
    request.serviceID = "svc";
    request.serviceExit = "us";
    return {.privateKey = "k", .request = request, .sessionID = "s-1"};
}

const PendingConnectionTarget sameTarget{"D", "jp", "wireguard", "svc", "us"};

TEST(PendingConnectionVault, WritesReadsAndRemovesTheItem) {
    MemoryVault vault;
    EXPECT_FALSE(PendingConnection::isStored(vault));
    EXPECT_FALSE(PendingConnection::read(vault));

    const auto record = storedRecord();
    record.write(vault);
    // The item holds the encoded text itself, with no wrapper around it.
    EXPECT_EQ(text(vault.read("pending-connection")), record.encoded());
    EXPECT_TRUE(PendingConnection::isStored(vault));
    EXPECT_EQ(PendingConnection::read(vault), record);

    PendingConnection::remove(vault);
    EXPECT_FALSE(vault.read("pending-connection"));
    EXPECT_FALSE(PendingConnection::isStored(vault));
    // Removing an item that is already gone is allowed, so cleanup can run twice.
    EXPECT_NO_THROW(PendingConnection::remove(vault));
}

TEST(PendingConnectionVault, UndecodableItemCountsAsAbsentButStays) {
    MemoryVault vault;
    // The samples fail at different depths: the first is no JSON, the second is valid JSON without
    // the required public key, and the third is two bytes that are not valid UTF-8.
    const std::vector<std::string> junk{
        "not json", R"({"privateKey":"k","request":{"deviceID":"d","region":"jp","selectedProtocol":"wireguard"}})",
        std::string("\xff\xfe", 2)};
    for (const auto& data : junk) {
        vault.write(bytes(data), "pending-connection");
        // isStored asks just whether the item exists, while read has to decode it. The same bytes
        // therefore count as stored for one and absent for the other.
        EXPECT_TRUE(PendingConnection::isStored(vault)) << data;
        EXPECT_FALSE(PendingConnection::read(vault)) << data;
        EXPECT_FALSE(PendingConnection::readIgnoringFailure(vault)) << data;
        // Undecodable data gives no record instead of a device_busy problem, so it does not block
        // a new attempt.
        EXPECT_FALSE(PendingConnection::reusable(vault, sameTarget)) << data;
        // None of the reads may delete or rewrite the item.
        EXPECT_EQ(text(vault.read("pending-connection")), data);
    }
    // The next attempt's record replaces it.
    storedRecord().write(vault);
    EXPECT_EQ(PendingConnection::read(vault), storedRecord());
}

TEST(PendingConnectionVault, FailedReads) {
    BrokenVault vault;
    // A vault failure is reported as "not stored", so a false answer does not prove that the item
    // is absent.
    EXPECT_FALSE(PendingConnection::isStored(vault));
    EXPECT_FALSE(PendingConnection::readIgnoringFailure(vault));
    EXPECT_THROW((void)PendingConnection::read(vault), std::runtime_error);
    // A failed read must not look like an empty vault here, or the caller could start a new
    // request while an older record still exists.
    EXPECT_THROW((void)PendingConnection::reusable(vault, sameTarget), std::runtime_error);
    EXPECT_THROW(storedRecord().write(vault), std::runtime_error);
    EXPECT_THROW(PendingConnection::remove(vault), std::runtime_error);
}

TEST(PendingConnectionVault, ReuseOnlyForTheSameRequest) {
    // Applies one change to a copy of sameTarget, so each row differs from the stored record in a
    // single field and shows that this field alone prevents reuse.
    auto target = [](auto change) {
        PendingConnectionTarget t = sameTarget;
        change(t);
        return t;
    };
    struct Case {
        const char* name;
        PendingConnectionTarget target;
        bool reused;
    };
    // Values are compared exactly: "JP" is not "jp", and an empty exit is neither "us" nor the
    // same as no exit.
    const std::vector<Case> cases{
        {"same", sameTarget, true},
        {"other device", target([](auto& t) { t.deviceID = "E"; }), false},
        {"other region", target([](auto& t) { t.region = "JP"; }), false},
        {"other protocol", target([](auto& t) { t.selectedProtocol = "orvinta_hush"; }), false},
        {"no service", target([](auto& t) { t.serviceID.reset(); }), false},
        {"other service", target([](auto& t) { t.serviceID = "svc2"; }), false},
        {"no exit", target([](auto& t) { t.serviceExit.reset(); }), false},
        {"empty exit", target([](auto& t) { t.serviceExit = ""; }), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new vault for each row keeps the outcome of one case from affecting the next.
        MemoryVault vault;
        storedRecord().write(vault);
        const std::string before = text(vault.read("pending-connection"));
        if (c.reused) {
            EXPECT_EQ(PendingConnection::reusable(vault, c.target), storedRecord());
        } else {
            // A valid record for a different request is a conflict: the call throws device_busy
            // and does not return an empty result.
            EXPECT_EQ(problemOf([&] { (void)PendingConnection::reusable(vault, c.target); }),
                      APIProblem::local("device_busy"));
        }
        // Neither reuse nor refusal changes the stored bytes, so the record remains available to
        // the request it belongs to.
        EXPECT_EQ(text(vault.read("pending-connection")), before);
    }

    // Two absent service fields agree; fields outside the five are not compared.
    MemoryVault vault;
    auto record = storedRecord();
    record.request.serviceID.reset();
    record.request.serviceExit.reset();
    // The target has no public key or measurements to compare, so these changes must not prevent
    // reuse, and the record comes back with its own stored values.
    record.request.publicKey = "other";
    record.request.measurements.reset();
    record.write(vault);
    EXPECT_EQ(PendingConnection::reusable(vault, {"D", "jp", "wireguard", std::nullopt, std::nullopt}), record);
    // An empty vault gives no record and no error, which is the normal state before a first
    // attempt.
    EXPECT_FALSE(PendingConnection::reusable(MemoryVault(), sameTarget));
}

}  // namespace
