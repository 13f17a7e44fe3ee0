/*
 * Checks how a list of passes splits into one current pass, the available ones and the history,
 * and which orders are then read for the available ones. The first test is pure and compares
 * identifiers only. The others run a client against a local backend, where the returned orders are
 * compared with the recorded requests: an order the caller already holds must come back without a
 * request, and a wanted one must cost one read at most.
 */
#include <gtest/gtest.h>

#include "LiveAccount.hpp"
#include "OrvintaCore/API/APIPath.hpp"
#include "OrvintaCore/API/PassOverview.hpp"
#include "support/ThrownProblem.hpp"

namespace orvinta {
namespace {

using testing::ids;

Pass pass(std::string id, std::string status, std::optional<std::string> orderID = std::nullopt,
          std::optional<std::string> entitlementID = std::nullopt) {
    Pass p;
    p.id = std::move(id);
    p.status = std::move(status);
    p.order_id = std::move(orderID);
    p.entitlement_id = std::move(entitlementID);
    return p;
}

Entitlement entitlement(std::string id, std::optional<std::string> passID) {
    Entitlement e;
    e.id = std::move(id);
    e.pass_id = std::move(passID);
    return e;
}

TEST(PassCollection, SortsPassesAroundTheEntitlement) {
    // The list holds the awkward inputs together: p1 occurs twice with different statuses,
    // "Available" differs from "available" only in case, and p2 and p4 both carry the entitlement
    // id "ent".
    const std::vector<Pass> passes = {pass("p1", "available"), pass("p2", "active", std::nullopt, "ent"),
                                      pass("p3", "Available"), pass("p4", "available", std::nullopt, "ent"),
                                      pass("p1", "expired")};
    struct Case {
        const char* name;
        std::optional<Entitlement> entitlement;
        std::optional<std::string> current;
        std::vector<std::string> available;
        std::vector<std::string> history;
    };
    // Both lists keep the input order, and the status match is case-sensitive, so p3 lands in the
    // history. A non-empty pass id decides alone: "nope" gives no current pass although p2 and p4
    // carry "ent". With an empty or absent pass id the entitlement id is used, and p2, the earlier
    // of the two matches, becomes current.
    const std::vector<Case> cases = {
        {"no entitlement", std::nullopt, std::nullopt, {"p1", "p4"}, {"p2", "p3", "p1"}},
        {"by pass id; every record of that id leaves the lists", entitlement("ent", "p1"), "p1", {"p4"}, {"p2", "p3"}},
        {"unknown pass id, no second try", entitlement("ent", "nope"), std::nullopt, {"p1", "p4"}, {"p2", "p3", "p1"}},
        {"empty pass id: by entitlement id", entitlement("ent", ""), "p2", {"p1", "p4"}, {"p3", "p1"}},
        {"absent pass id: by entitlement id", entitlement("ent", std::nullopt), "p2", {"p1", "p4"}, {"p3", "p1"}},
        {"current available pass is in neither list", entitlement("x", "p4"), "p4", {"p1"}, {"p2", "p3", "p1"}},
    };
    for (const auto& c : cases) {
        const PassCollection collection(passes, c.entitlement);
        EXPECT_EQ(collection.current() ? std::optional(collection.current()->id) : std::nullopt, c.current) << c.name;
        EXPECT_EQ(ids(collection.available()), c.available) << c.name;
        EXPECT_EQ(ids(collection.history()), c.history) << c.name;
    }
}

class ActivationOrders : public testing::LiveAccount {
protected:
    Order recent(const std::string& id) {
        Order o;
        o.id = id;
        return o;
    }
};

TEST_F(ActivationOrders, ReadsMissingOrdersOfAvailablePassesInIdentifierOrder) {
    // The newest order is the one treated as known; the two older ones have to be fetched.
    const auto orderIDs = backend.addOrders(userID, 3);  // newest first
    const std::string known = orderIDs[0];
    std::vector<std::string> wanted = {orderIDs[1], orderIDs[2]};
    // Reads are expected in ascending identifier order, which need not be the order in which the
    // backend made the orders.
    std::sort(wanted.begin(), wanted.end());
    // The larger identifier, wanted[1], is placed before wanted[0], so following the pass order
    // would give the wrong sequence of reads. Of the six passes, p6 has no order at all.
    const std::vector<Pass> passes = {
        pass("p1", "available", wanted[1]), pass("p2", "available", wanted[1]),  // one read for both
        pass("p3", "available", known),                                          // already known
        pass("p4", "activated", "ord_never"),                                    // not waiting
        pass("p5", "available", wanted[0]), pass("p6", "available"),
    };
    const auto result = io.run(client->activationOrderSummary(passes, {recent(known)}));
    ASSERT_EQ(result.size(), 3u);
    // Orders handed in come first, followed by the fetched ones in the order they were read.
    EXPECT_EQ(result[0].id, known);
    EXPECT_EQ(result[1].id, wanted[0]);
    EXPECT_EQ(result[2].id, wanted[1]);
    EXPECT_EQ(result[1].status, "paid");
    const auto reads = backend.requests();
    std::vector<std::string> paths;
    for (const auto& r : reads) paths.push_back(r.path);
    // Comparing the whole list also proves that the known order, the activated pass's order and
    // the second use of wanted[1] caused no request.
    EXPECT_EQ(paths, (std::vector<std::string>{"/v1/orders/" + wanted[0], "/v1/orders/" + wanted[1]}));
}

TEST_F(ActivationOrders, NothingWantedSendsNothing) {
    const std::vector<Order> recentOrders = {recent("a")};
    // Order "a" is already held and the pass naming "b" is expired, so nothing is left to read and
    // the given list comes back as it was.
    const auto result = io.run(client->activationOrderSummary({pass("p", "available", "a"), pass("q", "expired", "b")},
                                                              recentOrders));
    EXPECT_EQ(result, recentOrders);
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(ActivationOrders, MissingOrdersAreSkippedOtherFailuresFailTheCall) {
    const auto orderIDs = backend.addOrders(userID, 1);
    // "a1" is unknown to the backend (404) and read first.
    auto result = io.run(client->activationOrderSummary({pass("p1", "available", orderIDs[0]), pass("p2", "available", "a1")}, {}));
    // The 404 for "a1" does not stop the later read, so the order that exists is still returned.
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].id, orderIDs[0]);

    // The same call now meets a 500 instead of a 404. That must fail the whole call, with no
    // partial list, and carry the backend's status and code to the caller.
    backend.script("GET", "/v1/orders/a1", tools::Answer::error(500, "internal_error"));
    const auto problem = testing::problemOf([&] {
        io.run(client->activationOrderSummary({pass("p1", "available", orderIDs[0]), pass("p2", "available", "a1")}, {}));
    });
    ASSERT_TRUE(problem) << "no failure";
    EXPECT_EQ(problem->status, 500);
    EXPECT_EQ(problem->code, "internal_error");
}

TEST_F(ActivationOrders, IdentifiersThatNameNoOrderAreLeftOutLikeMissingOnes) {
    const auto orderIDs = backend.addOrders(userID, 2);
    std::vector<std::string> sent = {orderIDs[0], orderIDs[1]};
    std::sort(sent.begin(), sent.end());
    // An empty identifier and the dot segments "." and ".." cannot name an order as a path
    // segment, so they are dropped before sending, while the other two passes are still served.
    const auto result = io.run(client->activationOrderSummary(
        {pass("p1", "available", ".."), pass("p2", "available", orderIDs[0]), pass("p3", "available", "."),
         pass("p4", "available", orderIDs[1]), pass("p5", "available", "")},
        {recent("r1")}));
    EXPECT_EQ(ids(result), (std::vector<std::string>{"r1", sent[0], sent[1]}));
    std::vector<std::string> targets;
    for (const auto& r : backend.requests()) targets.push_back(r.target);
    // Two targets for five passes: the three unusable identifiers never reached the backend.
    EXPECT_EQ(targets, (std::vector<std::string>{"/v1/orders/" + sent[0], "/v1/orders/" + sent[1]}));
}

TEST_F(ActivationOrders, IdentifiersTravelAsOneEncodedSegment) {
    const auto result = io.run(client->activationOrderSummary({pass("p1", "available", "../me"), pass("p2", "available", "")}, {}));
    EXPECT_TRUE(result.empty());
    const auto reads = backend.requests();
    ASSERT_EQ(reads.size(), 1u);  // the empty identifier names no order
    // The slash is sent as %2F. Left as it is, "/v1/orders/../me" could be resolved to "/v1/me", a
    // different resource.
    EXPECT_EQ(reads[0].target, "/v1/orders/..%2Fme");
}

}  // namespace
}  // namespace orvinta
