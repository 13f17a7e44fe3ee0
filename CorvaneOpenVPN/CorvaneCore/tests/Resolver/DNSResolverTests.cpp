/*
 * Runs the DNS resolver against a lab name server whose answers each test sets by name, and checks
 * what reaches the handler, how often and when. A test calls setAnswer first, then either waits
 * through resolveAndWait or calls DNSResolver::resolve itself when look-ups have to overlap.
 * Results arrive on the lab's queue, so handlers that store them share a mutex with the test body.
 * The lab is shared between tests, which is why each works with its own names. The last test needs
 * no lab and checks the IPv4 text conversions alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "CorvaneCore/DNSResolver.hpp"
#include "support/ResolverLab.hpp"

namespace corvane {
namespace {

using testing::NameAnswer;
using testing::ResolverLab;
using testing::resolveAndWait;
using namespace std::chrono_literals;

// Borrows the shared lab and does not delete it. Where no lab can be had, the skip in SetUp keeps
// the test body from running, so the tests use the pointer without checking it.
class DNSResolverTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string reason;
        lab = ResolverLab::shared(reason);
        if (!lab) GTEST_SKIP() << reason;
    }
    ResolverLab* lab = nullptr;
};

// An error result is reported as a failure and turned into an empty list, so the caller's
// comparison goes on without touching a missing value.
std::vector<DNSRecord> recordsOf(const DNSResolver::Result& result) {
    if (const auto* records = std::get_if<std::vector<DNSRecord>>(&result)) return *records;
    ADD_FAILURE() << "expected records, got " << std::get<CorvaneCoreError>(result).what();
    return {};
}

// Polls until the condition holds or five seconds have gone.
bool waitUntil(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    // The condition is tried before the clock is checked, so one that already holds returns at
    // once. Conditions take their own lock, which is free again during the sleep so that a handler
    // can store its result.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Gives no value for a successful result, so comparing it with an expected error fails as it
// should.
std::optional<DNSError> errorOf(const DNSResolver::Result& result) {
    if (const auto* error = std::get_if<CorvaneCoreError>(&result)) return error->dnsError();
    return std::nullopt;
}

TEST_F(DNSResolverTest, AnswersBecomeRecordsWithTheirFamily) {
    lab->setAnswer("dual.lab.test", NameAnswer::addresses({"192.0.2.10"}, {"2001:db8::10"}));
    lab->setAnswer("three.lab.test", NameAnswer::addresses({"192.0.2.1", "192.0.2.2", "192.0.2.3"}, {}));
    lab->setAnswer("six.lab.test", NameAnswer::addresses({}, {"2001:db8::6"}));

    struct Case {
        std::string name;
        std::vector<DNSRecord> expected;  // order-free for mixed families
    };
    // The upper-case row shows that names match regardless of case. fromhosts.lab.test resolves
    // although this test sets no answer for it, and the last two rows are addresses already.
    const std::vector<Case> cases{
        {"dual.lab.test", {{"192.0.2.10", false}, {"2001:db8::10", true}}},
        {"DUAL.lab.test", {{"192.0.2.10", false}, {"2001:db8::10", true}}},
        {"three.lab.test", {{"192.0.2.1", false}, {"192.0.2.2", false}, {"192.0.2.3", false}}},
        {"six.lab.test", {{"2001:db8::6", true}}},
        {"fromhosts.lab.test", {{"10.9.9.9", false}}},
        {"198.51.100.7", {{"198.51.100.7", false}}},
        {"2001:db8::99", {{"2001:db8::99", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = resolveAndWait(*lab, c.name, 3000);
        ASSERT_EQ(run.outcomes.size(), 1u);
        EXPECT_TRUE(run.onQueue);
        auto records = recordsOf(run.outcomes[0]);
        // Takes the list by value and sorts the copy, because the order between the two families
        // is not fixed.
        auto sorted = [](std::vector<DNSRecord> list) {
            std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.address < b.address; });
            return list;
        };
        EXPECT_EQ(sorted(records), sorted(c.expected));
    }
}

TEST_F(DNSResolverTest, RecordsOfOneFamilyKeepTheServersOrder) {
    lab->setAnswer("ordered.lab.test", NameAnswer::addresses({"192.0.2.30", "192.0.2.20", "192.0.2.40"}, {}));
    auto run = resolveAndWait(*lab, "ordered.lab.test", 3000);
    ASSERT_EQ(run.outcomes.size(), 1u);
    // Compared unsorted on purpose: 30, 20, 40 is neither rising nor falling, so any sorting by
    // the resolver would show.
    EXPECT_EQ(recordsOf(run.outcomes[0]),
              (std::vector<DNSRecord>{{"192.0.2.30", false}, {"192.0.2.20", false}, {"192.0.2.40", false}}));
}

TEST_F(DNSResolverTest, NamesWithoutAddressesFailOnce) {
    lab->setAnswer("gone.lab.test", NameAnswer::noSuchName());
    lab->setAnswer("empty.lab.test", NameAnswer::addresses({}));  // the name exists, with no address
    // Three ways to have no address: the server denies the name, knows it without addresses, or
    // was given no answer for it. All must look the same to the caller.
    for (const std::string name : {"gone.lab.test", "empty.lab.test", "never-configured.lab.test"}) {
        SCOPED_TRACE(name);
        auto run = resolveAndWait(*lab, name, 3000, 300ms);
        ASSERT_EQ(run.outcomes.size(), 1u);
        EXPECT_TRUE(run.onQueue);
        EXPECT_EQ(errorOf(run.outcomes[0]), DNSError::failure);
        // Ending well before the 3000 ms limit shows that the failure came from the answer and not
        // from the deadline.
        EXPECT_LT(run.elapsed, 2000ms);
    }
}

TEST_F(DNSResolverTest, ASilentServerEndsInTheTimeoutAtTheDeadline) {
    lab->setAnswer("silent.lab.test", NameAnswer::none());
    auto run = resolveAndWait(*lab, "silent.lab.test", 400, 300ms);
    ASSERT_EQ(run.outcomes.size(), 1u);
    EXPECT_TRUE(run.onQueue);
    EXPECT_EQ(errorOf(run.outcomes[0]), DNSError::timeout);
    // The lower bound allows 10 ms of slack under the 400 ms deadline, and the upper one leaves
    // room for a busy machine.
    EXPECT_GE(run.elapsed, 390ms);
    EXPECT_LT(run.elapsed, 1500ms);
}

TEST_F(DNSResolverTest, ALateAnswerIsNeverDeliveredAndTheLookUpIsCancelled) {
    // The times are chosen to stay apart: the deadline falls at 200 ms, the next name must be done
    // before 2000 ms, the late answer is due at 2500 ms, and the final look comes at 3000 ms.
    lab->setAnswer("late.lab.test", NameAnswer::addresses({"192.0.2.50"}).after(2500ms));
    lab->setAnswer("after-late.lab.test", NameAnswer::addresses({"192.0.2.51"}, {}));
    std::mutex lock;
    std::vector<DNSResolver::Result> late;
    const auto start = std::chrono::steady_clock::now();
    // The handler refers to lock and late by reference, so both have to outlive the look-up. It
    // runs on the lab's queue, hence the mutex.
    DNSResolver::resolve("late.lab.test", 200, lab->queue(), [&](DNSResolver::Result result) {
        std::lock_guard guard(lock);
        late.push_back(std::move(result));
    });

    // Once the deadline has ended it in a timeout, the cancelled look-up
    // gives the resolver's queue back at once: the next name resolves long
    // before the late answer.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard guard(lock);
        return !late.empty();
    }));
    auto next = resolveAndWait(*lab, "after-late.lab.test", 3000, 0ms);
    ASSERT_EQ(next.outcomes.size(), 1u);
    EXPECT_EQ(recordsOf(next.outcomes[0]), (std::vector<DNSRecord>{{"192.0.2.51", false}}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);

    // Past the moment the answer arrives, the handler stays at one call.
    std::this_thread::sleep_until(start + 3000ms);
    std::lock_guard guard(lock);
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(errorOf(late[0]), DNSError::timeout);
}

// Look-ups take turns, and the slow one holds the resolver for 800 ms. The queued one's 300 ms
// count from its own call, so it runs out while still waiting and is reported first.
TEST_F(DNSResolverTest, AResolutionQueuedBehindASlowOneTimesOutOnItsOwnDeadline) {
    lab->setAnswer("slow.lab.test", NameAnswer::none());
    lab->setAnswer("queued.lab.test", NameAnswer::addresses({"192.0.2.60"}, {}));
    std::mutex lock;
    std::vector<std::pair<std::string, DNSResolver::Result>> seen;
    auto record = [&](std::string name) {
        // The name is captured by value because the parameter is gone by the time the handler
        // runs.
        return [&, name](DNSResolver::Result result) {
            std::lock_guard guard(lock);
            seen.emplace_back(name, std::move(result));
        };
    };
    DNSResolver::resolve("slow.lab.test", 800, lab->queue(), record("slow"));
    DNSResolver::resolve("queued.lab.test", 300, lab->queue(), record("queued"));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard guard(lock);
        return seen.size() >= 2;
    }));
    std::lock_guard guard(lock);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, "queued");
    EXPECT_EQ(errorOf(seen[0].second), DNSError::timeout);
    EXPECT_EQ(seen[1].first, "slow");
    EXPECT_EQ(errorOf(seen[1].second), DNSError::timeout);
    // The queued one never started a query of its own: its deadline had passed.
    EXPECT_EQ(lab->queryCount("queued.lab.test"), 0);
}

TEST_F(DNSResolverTest, ALiteralAddressIsNeverLookedUpNorWaitsBehindALookUp) {
    // A look-up that the name server never answers holds the resolver's queue.
    lab->setAnswer("blackhole.lab.test", NameAnswer::none());
    // The lab keeps its counts between tests, so the starting value is noted and the test waits
    // for it to rise. Only then is the look-up known to be under way and in the way of others.
    const int asked = lab->queryCount("blackhole.lab.test");
    // The handler captures nothing, since this look-up may still be running when the test returns.
    DNSResolver::resolve("blackhole.lab.test", 3000, lab->queue(), [](DNSResolver::Result) {});
    ASSERT_TRUE(waitUntil([&] { return lab->queryCount("blackhole.lab.test") > asked; }));
    struct Case {
        std::string literal;
        DNSRecord expected;
    };
    // Addresses come back in their canonical text, so "2001:DB8:0:0::1" becomes "2001:db8::1". An
    // IPv4-mapped address still counts as IPv6.
    const std::vector<Case> cases{
        {"198.51.100.7", {"198.51.100.7", false}},
        {"2001:db8::99", {"2001:db8::99", true}},
        {"2001:DB8:0:0::1", {"2001:db8::1", true}},
        {"::ffff:192.0.2.1", {"::ffff:192.0.2.1", true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.literal);
        auto run = resolveAndWait(*lab, c.literal, 2000, 0ms);
        ASSERT_EQ(run.outcomes.size(), 1u);
        EXPECT_TRUE(run.onQueue);
        EXPECT_EQ(recordsOf(run.outcomes[0]), std::vector<DNSRecord>{c.expected});
        // Far below the 3000 ms for which the unanswered look-up can hold the queue, so the
        // literal did not wait for it.
        EXPECT_LT(run.elapsed, 500ms);
        std::string lower = c.literal;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
        EXPECT_EQ(lab->queryCount(lower), 0);
    }
}

TEST_F(DNSResolverTest, QueriesCarryTheSocketMark) {
    lab->setAnswer("marked.lab.test", NameAnswer::addresses({"192.0.2.70"}));
    DNSResolver::setSocketMark(0);
    auto unmarked = resolveAndWait(*lab, "marked.lab.test", 1500);
    // Restored before the first assertion, because a failed ASSERT would leave the test early and
    // the mark would stay off for the tests after it.
    DNSResolver::setSocketMark(ResolverLab::socketMark);
    ASSERT_EQ(unmarked.outcomes.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<CorvaneCoreError>(unmarked.outcomes[0]));
    // A count of zero shows that the unmarked query did not reach the server at all, so the error
    // is not a reply to it.
    EXPECT_EQ(lab->queryCount("marked.lab.test"), 0);

    auto marked = resolveAndWait(*lab, "marked.lab.test", 1500);
    ASSERT_EQ(marked.outcomes.size(), 1u);
    EXPECT_EQ(recordsOf(marked.outcomes[0]), (std::vector<DNSRecord>{{"192.0.2.70", false}}));
}

TEST(DNSResolverConversions, IPv4TextAndValue) {
    EXPECT_EQ(DNSResolver::stringFromIPv4(0x0a000001u), "10.0.0.1");
    EXPECT_EQ(DNSResolver::stringFromIPv4(0xffffffffu), "255.255.255.255");
    EXPECT_EQ(DNSResolver::stringFromIPv4(0), "0.0.0.0");
    EXPECT_EQ(DNSResolver::stringFromIPv4(0xc0a80102u), "192.168.1.2");

    EXPECT_EQ(DNSResolver::ipv4FromString("10.0.0.1"), 0x0a000001u);
    EXPECT_EQ(DNSResolver::ipv4FromString("255.255.255.255"), 0xffffffffu);
    // Exactly four numbers from 0 to 255 are accepted: too few or too many parts, 256, letters, an
    // empty text, a trailing space and IPv6 all give no value.
    for (const char* bad : {"10.0.0", "256.0.0.1", "a.b.c.d", "", "10.0.0.1 ", "::1", "1.2.3.4.5"}) {
        EXPECT_EQ(DNSResolver::ipv4FromString(bad), std::nullopt) << bad;
    }
    // 0x80000000 has the top bit set and would come back changed if a signed type slipped in
    // between.
    for (std::uint32_t value : {0x01020304u, 0x7f000001u, 0x80000000u}) {
        EXPECT_EQ(DNSResolver::ipv4FromString(DNSResolver::stringFromIPv4(value)), value);
    }
}

}  // namespace
}  // namespace corvane
