/*
 * Runs countryRouting() against a scripted source instead of a server. A test queues a selection
 * and a signed envelope with serve(), then fetches; the callbacks pop the queues and log each
 * path, and the clock callback supplies the server time. The accepted version and digest land in a
 * memory vault as the floor, which later fetches in the same test have to respect. Results are
 * judged by the outcome code, the logged paths and the stored floor.
 */
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/MemoryVault.hpp"
#include "OrvintaCore/Routing/CountryRoutingFetch.hpp"
#include "PolicyFixture.hpp"
#include "support/IOThread.hpp"

using namespace orvinta;
using namespace orvinta::testing;

namespace {

// Spelled out instead of built with CountryRoutingPolicy::floorKey, so a change of the key format,
// which would orphan floors already stored, fails here.
const std::string floorKey = "country-routing-floor-v2:local:DE";

// Varying the source digest gives a different document under the same version. The default view
// points into a temporary that lasts until the end of the calling expression, so it must not be
// kept beyond the call.
std::string payloadJSON(std::uint64_t version, std::string_view source = std::string(64, 'b')) {
    return R"({"format":"orvinta-country-ipv4-v2","environment":"local","direct_country_code":"DE","version":)" +
           std::to_string(version) +
           R"(,"issued_at":"2026-12-01T00:00:00Z","expires_at":"2026-12-20T00:00:00Z","source_sha256":")" +
           std::string(source) +
           R"(","direct_ipv4_ranges":[[16777216,16777471]],"dns":"tunnel","ipv6":"block",)"
           R"("attribution":"IP Geolocation by DB-IP","attribution_url":"https://db-ip.com"})";
}

// A scripted service: answers from queues, counts the requests.
class FetchTest : public PolicyFixture {
protected:
    // Pushes to both queues so that they stay in step. Giving a pinned digest makes the selection
    // disagree with its envelope, while the envelope itself stays correctly signed.
    void serve(const std::string& payload, std::optional<std::string> pinned = std::nullopt) {
        const RoutingEnvelope served = envelope(payload, key_);
        selections_.push_back(
            RoutingSelection{"local", versionOf(payload), pinned.value_or(served.sha256), true, "DE"});
        envelopes_.push_back(served);
    }

    static std::uint64_t versionOf(const std::string& payload) {
        // 10 is the length of "version": with its quotes and colon, so the position lands on the
        // first digit and the number runs to the next comma.
        const auto at = payload.find("\"version\":") + 10;
        return std::stoull(payload.substr(at, payload.find(',', at) - at));
    }

    // The callbacks capture this, so they work on the fixture's queues at the time of the call,
    // and the source must not outlive the fixture.
    CountryRoutingSource source(std::string baseURL = "http://127.0.0.1:8080") {
        CountryRoutingSource source;
        source.baseURL = std::move(baseURL);
        source.vault = vault_;
        source.getSelection = [this](std::string path) -> boost::asio::awaitable<RoutingSelection> {
            paths_.push_back(path);
            // Running out of script looks like a missing policy, so a fetch that asks once too
            // often fails with "not_found".
            if (selections_.empty()) throw APIProblem("not_found", 404, "r");
            auto next = selections_.front();
            selections_.pop_front();
            co_return next;
        };
        source.getEnvelope = [this](std::string path) -> boost::asio::awaitable<RoutingEnvelope> {
            paths_.push_back(path);
            // There is no check for an empty queue here: an envelope must be waiting whenever this
            // is called, which serve() sees to by queuing pairs.
            auto next = envelopes_.front();
            envelopes_.pop_front();
            co_return next;
        };
        source.sample = [this]() -> boost::asio::awaitable<ServerSample> {
            // An empty clock_ plays a server time that cannot be obtained.
            if (!clock_) throw APIProblem::local("server_clock_unavailable");
            co_return ServerSample{*clock_, 40};
        };
        return source;
    }

    VerifiedCountryRouting fetch(std::string country = "DE", std::uint64_t minimum = 0) {
        return io_.run(countryRouting(source(), std::move(country), minimum));
    }

    std::string fetchCode(std::string country = "DE", std::string baseURL = "http://127.0.0.1:8080") {
        return policyOutcome([&] { io_.run(countryRouting(source(std::move(baseURL)), std::move(country), 0)); });
    }

    std::optional<CountryRoutingPolicy::Floor> floor() const {
        const auto stored = vault_->read(floorKey);
        if (!stored) return std::nullopt;
        return JSON::decoder().decode<CountryRoutingPolicy::Floor>(textOf(*stored));
    }

    std::shared_ptr<MemoryVault> vault_ = std::make_shared<MemoryVault>();
    std::deque<RoutingSelection> selections_;
    std::deque<RoutingEnvelope> envelopes_;
    std::vector<std::string> paths_;
    std::optional<Date> clock_ = at("2026-12-15T00:00:00Z");
    IOThread io_;
};

TEST_F(FetchTest, VerifiesAndRecordsTheFloor) {
    const std::string payload = payloadJSON(firstVersion + 5);
    serve(payload);
    // Copied now because the fetch pops it from the queue.
    const RoutingEnvelope served = envelopes_.back();
    const auto result = fetch();
    EXPECT_EQ(paths_, (std::vector<std::string>{"/v1/routing-policy/country?country=DE",
                                                "/v1/routing-policy/country/snapshot?country=DE"}));
    EXPECT_EQ(result.selection.version, firstVersion + 5);
    EXPECT_EQ(result.policy.direct_ipv4_ranges, (std::vector<std::vector<std::uint64_t>>{{16777216, 16777471}}));
    // The bytes handed on are the encoder's form of the whole envelope, whereas the floor's digest
    // below is that of the payload alone.
    EXPECT_EQ(textOf(result.envelope), JSON::encoder().encode(served));
    EXPECT_EQ(floor(), (CountryRoutingPolicy::Floor{firstVersion + 5, sha256Hex(payload)}));
    // The bytes handed on verify again on the receiving side.
    EXPECT_EQ(VerifiedCountryRouting::prepared(result.envelope, result.selection, at("2026-12-15T00:00:00Z"), 0).policy,
              result.policy);
}

TEST_F(FetchTest, FloorOnlyMovesForward) {
    const std::string first = payloadJSON(firstVersion + 5);
    serve(first);
    fetch();
    const auto recorded = floor();

    // Equal version and equal digest must pass, or an unchanged policy could be fetched just once.
    serve(first);  // the same version and document again
    EXPECT_EQ(fetchCode(), "accepted");
    EXPECT_EQ(floor(), recorded);

    // Properly signed and pinned to its own digest, so the floor's digest is what exposes it.
    // Comparing versions alone would let it through.
    serve(payloadJSON(firstVersion + 5, std::string(64, 'c')));  // the same version, another document
    EXPECT_EQ(fetchCode(), "routing_policy_unavailable");
    EXPECT_EQ(floor(), recorded);

    serve(payloadJSON(firstVersion + 4));  // rolled back under the floor
    EXPECT_EQ(fetchCode(), "routing_policy_unavailable");
    EXPECT_EQ(floor(), recorded);

    const std::string next = payloadJSON(firstVersion + 6);
    serve(next);
    EXPECT_EQ(fetchCode(), "accepted");
    EXPECT_EQ(floor(), (CountryRoutingPolicy::Floor{firstVersion + 6, sha256Hex(next)}));
}

TEST_F(FetchTest, RetriesOnceWhenTheDigestsDiffer) {
    const std::string payload = payloadJSON(firstVersion + 5);
    const std::string pinned = sha256Hex(payload);
    // The selection pins the second document but the first envelope carries another, as can happen
    // when the policy changes between the two requests.
    serve(payloadJSON(firstVersion + 5, std::string(64, 'c')), pinned);  // a snapshot of another document first
    serve(payload);
    EXPECT_EQ(fetchCode(), "accepted");
    // Two rounds of two requests: the retry asks for the selection again, not just for the
    // snapshot.
    EXPECT_EQ(paths_.size(), 4u);

    paths_.clear();
    // Neither pinned digest matches its envelope, so both rounds fail. Four requests again show
    // that there is no third round.
    serve(payloadJSON(firstVersion + 6, std::string(64, 'c')), std::string(64, '0'));
    serve(payloadJSON(firstVersion + 6, std::string(64, 'd')), std::string(64, '0'));
    EXPECT_EQ(fetchCode(), "routing_policy_unavailable");
    EXPECT_EQ(paths_.size(), 4u);
}

TEST_F(FetchTest, RefusalsBeforeAndAroundTheRequests) {
    EXPECT_EQ(fetchCode("ZZ"), "routing_country_unavailable");
    EXPECT_EQ(fetchCode("de"), "routing_country_unavailable");
    EXPECT_EQ(fetchCode("DE", "https://example.com"), "routing_mode_unsupported");
    EXPECT_TRUE(paths_.empty());

    // Lacks the digest, so it does not decode. Reading it as no floor at all would open the way to
    // a rollback.
    vault_->write(bytesOf("{\"version\":1}"), floorKey);
    EXPECT_EQ(fetchCode(), "decoding");  // a damaged floor stops the fetch
    EXPECT_TRUE(paths_.empty());
    // Writing nullopt removes the entry, so the cases below start without a floor.
    vault_->write(std::nullopt, floorKey);

    // A selection of another country, another environment or without a code.
    for (auto change : {+[](RoutingSelection& s) { s.direct_country_code = "FR"; },
                        +[](RoutingSelection& s) { s.environment = "dev"; },
                        +[](RoutingSelection& s) { s.direct_country_code.reset(); }}) {
        // The unary plus in the loop's list turns each lambda into a plain function pointer.
        // Without it the lambdas would have three different types and the list could not be
        // deduced.
        serve(payloadJSON(firstVersion + 5));
        change(selections_.back());
        EXPECT_EQ(fetchCode(), "routing_policy_unavailable");
        // An envelope left over from a refused selection would be served to the next fetch, so the
        // queue is emptied.
        envelopes_.clear();
    }

    serve(payloadJSON(firstVersion + 5));
    clock_.reset();
    EXPECT_EQ(fetchCode(), "server_clock_unavailable");
    // Without a server time the validity window cannot be judged, so nothing may be recorded.
    EXPECT_EQ(floor(), std::nullopt);

    clock_ = at("2026-12-15T00:00:00Z");
    serve(payloadJSON(firstVersion + 5));
    // The policy is valid at firstVersion + 5 but the caller asks for one more. The floor must
    // stay empty even though the signature was good.
    EXPECT_THROW(fetch("DE", firstVersion + 6), APIProblem);  // the caller's minimum
    EXPECT_EQ(floor(), std::nullopt);
}

}  // namespace
