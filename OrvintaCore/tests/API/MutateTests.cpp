/*
 * Checks how APIClient::mutate ties an idempotency key to a write. The key is kept in the vault
 * under "mutation:" and a digest of user, method, path and encoded body, and is sent as the
 * Idempotency-Key header. A decoded success or a 4xx settles the outcome and removes it; a
 * transport error, a 5xx, an unreadable answer or a cancellation leaves it, so that an identical
 * write repeats it. The tests compute the vault key on their own and compare vault and recorded
 * requests after each scripted answer.
 */
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "ClientTesting.hpp"
#include "OrvintaCore/Core/Device.hpp"
#include "OrvintaCore/Core/EmptyBody.hpp"

using namespace orvinta;
using namespace orvinta::testing;

namespace {

struct Renewal {
    std::string expected_revision;
    std::string note;
    static constexpr auto codingFields() {
        // Listed in another order than the members, while the expected body has the names sorted.
        // Renewal{"7", "n"} follows the member order, so swapping the members would swap the
        // values.
        return std::tuple{field("note", &Renewal::note), field("expected_revision", &Renewal::expected_revision)};
    }
};

std::string hexDigest(const std::string& material) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(material.data(), material.size(), digest, &length, EVP_sha256(), nullptr);
    std::string out;
    // Two digits and the terminating zero. The padding in %02x matters: byte 0x0a must give "0a",
    // or the digest would come out shorter than 64 characters.
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        out += pair;
    }
    return out;
}

// Rebuilds the vault key without the client's help. The digest is taken over the parts joined by
// colons, for example user-1:POST:/v1/devices:{}, so a change in the client's key material shows
// up as a mismatch.
std::string vaultKeyOf(const std::string& user, const std::string& method, const std::string& path,
                       const std::string& body) {
    return "mutation:" + hexDigest(user + ":" + method + ":" + path + ":" + body);
}

class MutateTest : public ClientTest {
protected:
    void SetUp() override {
        client = makeClient();
        putSession(makeSession("a", now(), 3600));
    }

    EmptyBody write(const std::string& path = "/v1/vpn-sessions/s1/renew", const std::string& method = "POST") {
        return run(client->mutate<EmptyBody>(path, Renewal{"7", "n"}, method));
    }
    // Requests without the header are skipped, so positions in this list count keyed requests and
    // not all requests.
    std::vector<std::string> keysSent() const {
        std::vector<std::string> out;
        for (const auto& request : transport->requests()) {
            if (auto key = request.header("Idempotency-Key")) out.push_back(*key);
        }
        return out;
    }

    static constexpr const char* path = "/v1/vpn-sessions/s1/renew";
    // The exact encoding of Renewal{"7", "n"}. It goes into the digest, so a single differing byte
    // would give another vault key.
    static constexpr const char* body = R"({"expected_revision":"7","note":"n"})";
    std::shared_ptr<APIClient> client;
};

TEST_F(MutateTest, SuccessfulWritesEachGetAFreshKey) {
    transport->on("POST", path, ScriptedAnswer::json(200, "{}"));
    // An empty 201 body also counts as a success for EmptyBody, so the key is removed after both
    // writes.
    transport->on("POST", path, ScriptedAnswer::json(201, ""));
    write();
    write();
    const auto keys = keysSent();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_NE(keys[0], keys[1]);
    // A UUID in upper case: 36 characters, hexadecimal digits and hyphens only.
    for (const auto& key : keys) {
        EXPECT_EQ(key.size(), 36u);
        EXPECT_EQ(key.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << key;
    }
    EXPECT_TRUE(mutationKeys().empty());
    EXPECT_EQ(transport->requests()[0].body, body);
    EXPECT_EQ(transport->requests()[0].header("Content-Type"), "application/json");
}

TEST_F(MutateTest, UncertainOutcomeKeepsTheKeyForTheRepetition) {
    transport->on("POST", path, ScriptedAnswer::failure(URLError::Code::timedOut));
    transport->on("POST", path, ScriptedAnswer::problem(503, "busy"));
    transport->on("POST", path, ScriptedAnswer::json(200, "{}"));
    EXPECT_THROW(write(), URLError);
    // The timeout leaves open whether the server acted, so the key stays; the 503 below does not
    // settle it either, and only the final success removes it.
    ASSERT_EQ(mutationKeys(), (std::vector<std::string>{vaultKeyOf("user-1", "POST", path, body)}));
    expectProblem([&] { write(); }, "busy", 503);
    EXPECT_EQ(mutationKeys().size(), 1u);
    write();
    const auto keys = keysSent();
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0], keys[1]);
    EXPECT_EQ(keys[1], keys[2]);
    EXPECT_TRUE(mutationKeys().empty());
}

TEST_F(MutateTest, OutcomesDecideAboutTheKey) {
    struct Case {
        ScriptedAnswer answer;
        bool kept;
    };
    // A 4xx means the write was refused for certain, so a later attempt may use a fresh key. After
    // a 500, a redirect or a failed connection the key is kept.
    std::vector<Case> cases;
    cases.push_back({ScriptedAnswer::problem(409, "conflict"), false});
    cases.push_back({ScriptedAnswer::problem(422, "invalid"), false});
    cases.push_back({ScriptedAnswer::problem(400, "bad"), false});
    cases.push_back({ScriptedAnswer::problem(500, "internal"), true});
    cases.push_back({ScriptedAnswer::json(302, ""), true});
    cases.push_back({ScriptedAnswer::failure(URLError::Code::cannotFindHost), true});
    for (auto& c : cases) {
        transport->on("POST", path, c.answer);
        EXPECT_ANY_THROW(write());
        EXPECT_EQ(mutationKeys().size(), c.kept ? 1u : 0u) << c.answer.status;
        // Removes a kept key so that the next case starts empty; for the cases that already
        // dropped theirs this changes nothing.
        vault->write(std::nullopt, vaultKeyOf("user-1", "POST", path, body));
    }
}

TEST_F(MutateTest, UndecodableAnswerKeepsTheKey) {
    transport->on("POST", path, ScriptedAnswer::json(200, "{}"));
    // The server reported success, but "{}" is no Device. The write may well have taken effect, so
    // the key has to stay.
    EXPECT_THROW(run(client->mutate<Device>(path, Renewal{"7", "n"}, "POST")), DecodingError);
    EXPECT_EQ(mutationKeys().size(), 1u);
}

TEST_F(MutateTest, KeyMaterialIsUserMethodPathAndBody) {
    transport->on("POST", path, ScriptedAnswer::failure(URLError::Code::timedOut));
    transport->on("POST", "/v1/vpn-sessions/s2/renew", ScriptedAnswer::failure(URLError::Code::timedOut));
    EXPECT_THROW(write(), URLError);
    EXPECT_THROW(write("/v1/vpn-sessions/s2/renew"), URLError);

    // Only the user changes here: method, path and body equal those of the first write, yet the
    // key must differ.
    putSession(makeSession("z", now(), 3600, "user-2"));
    transport->on("POST", path, ScriptedAnswer::failure(URLError::Code::timedOut));
    EXPECT_THROW(write(), URLError);

    vault->write(std::nullopt, "session");
    transport->on("POST", path, ScriptedAnswer::failure(URLError::Code::timedOut));
    // Without a session the refresh fails first (401: the key goes again).
    expectProblem([&] { write(); }, "unauthenticated", 401);

    const std::vector<std::string> expected = [&] {
        std::vector<std::string> keys = {vaultKeyOf("user-1", "POST", path, body),
                                         vaultKeyOf("user-1", "POST", "/v1/vpn-sessions/s2/renew", body),
                                         vaultKeyOf("user-2", "POST", path, body)};
        // The vault lists its keys in sorted order and the order of digests cannot be foreseen, so
        // the expected list is sorted too.
        std::sort(keys.begin(), keys.end());
        return keys;
    }();
    EXPECT_EQ(mutationKeys(), expected);
    const auto keys = keysSent();
    // Four writes were tried, but the one without a session failed before reaching the transport.
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_NE(keys[0], keys[1]);
    EXPECT_NE(keys[0], keys[2]);
}

TEST_F(MutateTest, AnonymousWritesUseTheirOwnKey) {
    // A packet-tunnel client before any credentials were handed over.
    vault->write(std::nullopt, "session");
    client = makeClient(false);
    const std::string key = vaultKeyOf("anonymous", "POST", "/v1/auth/logout", "{}");
    // Placed where a write without a user must look. Its disappearance shows that the client used
    // "anonymous" in the digest.
    putText(key, "KEPT-KEY");
    expectProblem([&] { run(client->mutate<EmptyBody>("/v1/auth/logout", EmptyBody{}, "POST")); },
                  "credential_refresh_required", 401);
    EXPECT_EQ(text(key), std::nullopt);  // a 4xx from the refresh is certain
    EXPECT_EQ(transport->count(), 0u);
}

TEST_F(MutateTest, DeleteSendsNoBodyButItsEncodingIsInTheKey) {
    const std::string target = "/v1/devices/d1";
    transport->on("DELETE", target, ScriptedAnswer::failure(URLError::Code::timedOut));
    EXPECT_THROW(run(client->mutate<EmptyBody>(target, EmptyBody{}, "DELETE")), URLError);
    // The encoded "{}" is part of the digest although the DELETE request carries neither a body
    // nor a content type.
    EXPECT_EQ(mutationKeys(), (std::vector<std::string>{vaultKeyOf("user-1", "DELETE", target, "{}")}));
    const auto request = transport->requests().at(0);
    EXPECT_EQ(request.body, std::nullopt);
    EXPECT_EQ(request.header("Content-Type"), std::nullopt);
    EXPECT_TRUE(request.header("Idempotency-Key"));
}

TEST_F(MutateTest, RepetitionAfter401CarriesTheSameKey) {
    transport->on("POST", path, ScriptedAnswer::problem(401, "token_expired"));
    transport->on("POST", "/v1/auth/refresh", ScriptedAnswer::json(200, sessionJSON(makeSession("b", now(), 3600))));
    transport->on("POST", path, ScriptedAnswer::json(200, "{}"));
    write();
    const auto writes = transport->requests("POST", path);
    // The refresh happens inside one mutate call, so both attempts share the stored key and only
    // the token changes.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].header("Idempotency-Key"), writes[1].header("Idempotency-Key"));
    EXPECT_EQ(writes[1].header("Authorization"), "Bearer access-b");
    EXPECT_TRUE(mutationKeys().empty());
}

TEST_F(MutateTest, PacketTunnelClient401DeletesTheKey) {
    client = makeClient(false);
    // This client may not refresh, so the 401 is not repeated: one request goes out and the caller
    // is told that new credentials are needed.
    transport->on("POST", path, ScriptedAnswer::problem(401, "token_expired"));
    expectProblem([&] { write(); }, "credential_refresh_required", 401);
    EXPECT_TRUE(mutationKeys().empty());
    EXPECT_EQ(transport->count(), 1u);
}

TEST_F(MutateTest, KeyThatIsNotUTF8BlocksTheWrite) {
    const std::string key = vaultKeyOf("user-1", "POST", path, body);
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte, so the stored key
    // cannot be read as text.
    vault->write(Bytes{0xC3, 0x28}, key);
    expectProblem([&] { write(); }, "idempotency_storage", 0);
    // The second attempt fails in the same way, which shows that the client neither replaces nor
    // deletes the unreadable key. The write works again only once the entry is removed.
    expectProblem([&] { write(); }, "idempotency_storage", 0);
    EXPECT_EQ(transport->count(), 0u);
    vault->write(std::nullopt, key);
    transport->on("POST", path, ScriptedAnswer::json(200, "{}"));
    EXPECT_NO_THROW(write());
}

TEST_F(MutateTest, VaultFailuresStopOrKeep) {
    // With the prefix failing from the start the key cannot be stored, and a write whose key is
    // not kept must not be sent.
    vault->failingPrefix = "mutation:";
    expectProblem([&] { write(); }, "keychain_-36", 0);
    EXPECT_EQ(transport->count(), 0u);

    vault->failingPrefix.reset();
    transport->on("POST", path, ScriptedAnswer::json(200, "{}"));
    // The failure is switched on only when the request is made, so storing the key succeeds and
    // removing it fails.
    transport->onRequest = [&](const HTTPRequest&) { vault->failingPrefix = "mutation:"; };
    expectProblem([&] { write(); }, "keychain_-36", 0);  // success, but the key could not go
    EXPECT_EQ(mutationKeys().size(), 1u);
}

TEST_F(MutateTest, OverlappingIdenticalWritesShareTheKey) {
    transport->on("POST", path, ScriptedAnswer::json(200, "{}").held());
    transport->on("POST", path, ScriptedAnswer::json(200, "{}").held());
    auto first = loop.start(client->mutate<EmptyBody>(path, Renewal{"7", "n"}, "POST"));
    auto second = loop.start(client->mutate<EmptyBody>(path, Renewal{"7", "n"}, "POST"));
    loop.settle();
    // Both writes must be in flight together. If the first had already finished, its key would be
    // gone and the second would get a fresh one.
    ASSERT_EQ(transport->held(), 2u);
    transport->release();
    loop.settle();
    EXPECT_NO_THROW(first->get());
    EXPECT_NO_THROW(second->get());
    const auto keys = keysSent();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0], keys[1]);
    // The write that finishes last finds the key already removed, and that must not turn its
    // success into an error.
    EXPECT_TRUE(mutationKeys().empty());
}

TEST_F(MutateTest, CancelledWriteKeepsItsKeyForTheRepetition) {
    transport->on("POST", path, ScriptedAnswer::json(200, "{}").held());
    boost::asio::cancellation_signal cancel;
    std::exception_ptr error;
    bool done = false;
    // Spawned by hand because Loop::start offers no way to bind a cancellation slot.
    boost::asio::co_spawn(loop.io, client->mutate<EmptyBody>(path, Renewal{"7", "n"}, "POST"),
                          boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, EmptyBody) {
                              done = true;
                              error = e;
                          }));
    loop.settle();
    ASSERT_EQ(transport->held(), 1u);
    // Emitted while the answer is still held, so the request is out and its outcome unknown. The
    // settle that follows lets the coroutine finish with its error.
    cancel.emit(boost::asio::cancellation_type::terminal);
    loop.settle();
    ASSERT_TRUE(done);
    EXPECT_TRUE(error);
    ASSERT_EQ(mutationKeys().size(), 1u);

    transport->on("POST", path, ScriptedAnswer::json(200, "{}"));
    write();
    const auto keys = keysSent();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0], keys[1]);
    EXPECT_TRUE(mutationKeys().empty());
}

TEST_F(MutateTest, BodyThatCannotBeEncodedStoresAndSendsNothing) {
    struct Bad {
        double value;
        static constexpr auto codingFields() { return std::tuple{field("value", &Bad::value)}; }
    };
    // JSON has no number for infinity, so encoding fails. The encoded body is part of the vault
    // key, hence the failure comes before a key is stored or a request sent.
    EXPECT_THROW(run(client->mutate<EmptyBody>(path, Bad{std::numeric_limits<double>::infinity()}, "POST")),
                 EncodingError);
    EXPECT_TRUE(mutationKeys().empty());
    EXPECT_EQ(transport->count(), 0u);
}

}  // namespace
