// The renewing client on a virtual clock, with clients that wrap a fake
// proxy connection: which successors replace the grant in use, and when the
// managed client gives up.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rushline/engine/Errors.hpp"
#include "rushline/engine/client/RushlineClient.hpp"
#include "rushline/proxycore/Errors.hpp"
#include "support/RushlineFixtures.hpp"

namespace orvinta::rushline::client {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::TestIssuer;
using testing::tokenFor;
using testing::VirtualClock;

// Wall time at which the virtual clock starts, and the issue time of base(). Offsets such as
// issued + 600 are therefore also seconds of virtual time since the start.
constexpr std::int64_t issued = 1'800'000'000;

// Stands in for a connection and opens nothing. The closed flag is shared with the fixture, so a
// test can still read it after the client that owned this object is gone.
class fakeProxy : public proxycore::Client {
public:
    explicit fakeProxy(std::shared_ptr<std::atomic<bool>> closed) : closed_(std::move(closed)) {}
    void Close() override { *closed_ = true; }
    // DialError differs from the ClosedError that a finished managed client must throw, so a call
    // that wrongly got this far would show.
    std::unique_ptr<proxycore::StreamConn> TCP(std::string_view) override { throw proxycore::DialError("fake"); }
    std::unique_ptr<proxycore::HyUDPConn> UDP() override { throw proxycore::DialError("fake"); }

private:
    std::shared_ptr<std::atomic<bool>> closed_;
};

// The source hands out whatever token supply() stored last, and the builder turns a token into a
// client over a fakeProxy and records it. Both run on the renewal thread as well as in start(), so
// mu guards next and the two lists they share with the test.
struct Renewal : ::testing::Test {
    TestIssuer issuer;
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(issued);
    std::mutex mu;
    // Empty means there is no grant to hand out, and the source then throws.
    std::string next;
    std::atomic<int> sourceCalls{0};
    // Flow limit of each revision's client (128 when not named).
    std::map<std::uint64_t, std::uint64_t> limits;
    std::vector<std::uint64_t> builtRevisions;
    std::vector<std::shared_ptr<std::atomic<bool>>> closedFlags;
    // Holds the source on its nth call until released.
    int blockOnCall = 0;
    std::atomic<bool> released{false};

    // The call is counted and, if asked for, held before mu is taken. A blocked source therefore
    // doesn't stop the test from calling supply() or built(). Calls count from 1, so a blockOnCall
    // of 0 matches none.
    GrantSource source = [this](const SourceContext&, const contract::Grant&) {
        const int call = ++sourceCalls;
        if (call == blockOnCall) eventually([&] { return released.load(); });
        std::lock_guard lock(mu);
        if (next.empty()) throw RushlineError("rushline_next_grant_unavailable");
        return next;
    };
    Managed::Builder builder = [this](std::string_view token) {
        // Verification uses the virtual wall time and throws before anything is recorded, so a
        // token it refuses adds no entry to the lists.
        const contract::Grant g = contract::Verify(issuer.publicKey, token, clock->unixSeconds());
        std::lock_guard lock(mu);
        // The revision and the flag are pushed under one lock, so the same index in both lists
        // belongs to the same client.
        builtRevisions.push_back(g.Revision);
        auto closed = std::make_shared<std::atomic<bool>>(false);
        closedFlags.push_back(closed);
        const std::uint64_t limit = limits.contains(g.Revision) ? limits[g.Revision] : 128;
        // The remaining validity is moved from wall time to the continuous clock. A grant that
        // expires at issued + 600, built at issued + 2, gets a deadline 598 s ahead.
        return std::make_shared<Client>(std::make_unique<fakeProxy>(closed), g, limit,
                                        clock->continuous() + std::chrono::seconds(g.ExpiresAt - clock->unixSeconds()),
                                        clock);
    };

    void supply(const contract::Grant& g) {
        std::lock_guard lock(mu);
        next = tokenFor(issuer, g);
    }
    // The first grant is supplied before the managed client asks for it, and it stays in next
    // afterwards. Until a test supplies another, every further attempt receives the same revision
    // again.
    std::shared_ptr<Managed> start(const contract::Grant& first) {
        supply(first);
        return Managed::withBuilder(issuer.publicKey, source, 10s, builder, clock);
    }
    std::size_t built() {
        std::lock_guard lock(mu);
        return builtRevisions.size();
    }
    // Moves the virtual clock in small steps until the condition holds.
    bool stepUntil(const std::function<bool()>& condition, std::chrono::nanoseconds step = 50ms,
                   Managed* wake = nullptr) {
        // The condition is tested before the clock moves, so a state already reached costs no
        // virtual time. The sleep is in real time and lets the renewal thread act on the step
        // before the second test.
        return eventually([&] {
            if (condition()) return true;
            clock->advance(step);
            if (wake) wake->Refresh();
            std::this_thread::sleep_for(1ms);
            return condition();
        });
    }
    // Two more attempts have been judged once this returns.
    void twoAttempts(Managed& managed) {
        // The counter rises when a source call starts. The second new start therefore shows that
        // the answer to the first has been dealt with, which is what a test needs before it checks
        // that nothing was replaced.
        const int before = sourceCalls;
        managed.Refresh();
        // A failed ASSERT leaves just this helper; the calling test carries on with its own
        // checks.
        ASSERT_TRUE(eventually([&] { return sourceCalls >= before + 1; }));
        ASSERT_TRUE(stepUntil([&] { return sourceCalls >= before + 2; }, 50ms, &managed));
    }
};

// Revision 5 leaves room for an older one, 4, and a newer one, 6. The grant expires at issued +
// 600.
contract::Grant base() {
    contract::Grant g = testing::sessionGrant(issued, "192.0.2.10:443");
    g.Revision = 5;
    return g;
}

// Starts from a successor that must be accepted and changes one property per row, so each refusal
// has a single cause.
TEST_F(Renewal, OnlyANewerGrantOfTheSameSessionReplacesTheOneInUse) {
    struct row {
        const char* name;
        std::function<void(contract::Grant&)> change;
        bool replaces;
    };
    const std::vector<row> rows = {
        {"newer revision and later expiry", [](contract::Grant&) {}, true},
        {"same revision", [](contract::Grant& g) { g.Revision = 5; }, false},
        {"older revision", [](contract::Grant& g) { g.Revision = 4; }, false},
        {"same expiry", [](contract::Grant& g) { g.ExpiresAt = issued + 600; }, false},
        {"other node epoch", [](contract::Grant& g) { g.NodeEpoch = "0a1b2c3d-0000-4000-8000-0000000000ee"; }, false},
        {"other endpoint", [](contract::Grant& g) { g.Endpoint = "192.0.2.11:443"; }, false},
        {"other session", [](contract::Grant& g) { g.SessionID = "0a1b2c3d-0000-4000-8000-0000000000ff"; }, false},
        {"other server name", [](contract::Grant& g) { g.ServerName = "other.example"; }, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        sourceCalls = 0;
        auto managed = start(base());
        EXPECT_EQ(managed->Revision(), 5u);
        contract::Grant successor = base();
        successor.Revision = 6;
        // Issued and expiring one second later than base(), the successor keeps a validity of 600
        // s and still outlasts the grant in use. The row with the same expiry takes that one
        // second away.
        successor.IssuedAt = issued + 1;
        successor.ExpiresAt = issued + 601;
        r.change(successor);
        // This must follow start(), which would otherwise build its first client from the
        // successor.
        supply(successor);
        if (r.replaces) {
            managed->Refresh();
            EXPECT_TRUE(eventually([&] { return managed->Revision() == 6u; }));
            EXPECT_TRUE(eventually([&] { return closedFlags.front()->load(); }));  // the old client
            EXPECT_FALSE(closedFlags.back()->load());
        } else {
            twoAttempts(*managed);
            EXPECT_EQ(managed->Revision(), 5u);
            EXPECT_FALSE(closedFlags.front()->load());
        }
        managed->Close();
        // The renewal thread still uses the builder and the lists until it is done, so they are
        // cleared after this wait. The lock comes later as well, since the thread may need mu to
        // finish.
        EXPECT_TRUE(managed->Done(5s));
        std::lock_guard lock(mu);
        builtRevisions.clear();
        closedFlags.clear();
    }
}

// The flow limit is known only from a built client, so a successor with a lower one is built first
// and then closed. The client in use must stay open throughout.
TEST_F(Renewal, ASuccessorWithASmallerFlowLimitIsRefusedAndALargerOneAccepted) {
    contract::Grant successor = base();
    successor.Revision = 6;
    successor.IssuedAt = issued + 1;
    successor.ExpiresAt = issued + 601;
    {
        // Set before start(), because the builder reads the map without the test holding a lock.
        limits = {{5, 128}, {6, 30}};
        auto managed = start(base());
        supply(successor);
        twoAttempts(*managed);
        EXPECT_EQ(managed->Revision(), 5u);
        // At least 2, not exactly 2: each further attempt may build the refused successor again.
        EXPECT_GE(built(), 2u);  // built, then closed
        EXPECT_TRUE(closedFlags.at(1)->load());
        EXPECT_FALSE(closedFlags.at(0)->load());
        managed->Close();
    }
    {
        std::lock_guard lock(mu);
        builtRevisions.clear();
        closedFlags.clear();
    }
    limits = {{5, 30}, {6, 128}};
    auto managed = start(base());
    EXPECT_EQ(managed->SessionFlowLimit(), 30u);
    supply(successor);
    managed->Refresh();
    EXPECT_TRUE(eventually([&] { return managed->Revision() == 6u; }));
    EXPECT_EQ(managed->SessionFlowLimit(), 30u);  // fixed for the managed client's life
}

TEST_F(Renewal, WithoutASuccessorItClosesAtExpiryOnTheContinuousClock) {
    auto managed = start(base());
    // Until ten seconds before expiry nothing is asked for: the renewal and
    // the client's expiry both wait on.
    ASSERT_TRUE(clock->advanceSeen(589s, 2));
    // The one call is from start(). With a window of 10 s on a grant of 600 s, renewal begins at
    // 590 s, one second after this point.
    EXPECT_EQ(sourceCalls, 1);
    // Then attempts every 300 ms (100 ms timer, 200 ms pause).
    clock->advance(2s);
    const auto from = clock->continuous();
    // Call 1 was the start, so calls 2 to 5 are four attempts with three gaps of 300 ms between
    // them. That is the lower bound of 900 ms; the upper bound leaves room for steps and timers.
    EXPECT_TRUE(stepUntil([&] { return sourceCalls >= 5; }, 10ms));
    const auto spent = clock->continuous() - from;
    EXPECT_GE(spent, 900ms);
    EXPECT_LE(spent, 1500ms);
    // About 592 s have passed at this point, so failed attempts alone must not end a client whose
    // grant is still valid.
    EXPECT_FALSE(managed->Done());
    EXPECT_FALSE(closedFlags.front()->load());
    // Past expires_at the next failed attempt ends it.
    EXPECT_TRUE(stepUntil([&] { return managed->Done(); }, 100ms));
    EXPECT_TRUE(closedFlags.front()->load());
    // The revision can still be read after the end, while new connections are refused.
    EXPECT_EQ(managed->Revision(), 5u);
    EXPECT_THROW(managed->TCP("192.0.2.1:80"), proxycore::ClosedError);
    EXPECT_THROW(managed->UDP(), proxycore::ClosedError);
}

TEST_F(Renewal, TheClientClosesItselfAtItsExpiry) {
    auto managed = start(base());
    // Five seconds remain. The small steps then let the client's own deadline close it, and the
    // bound on the continuous clock shows that this did not happen early.
    clock->advance(595s);
    EXPECT_TRUE(stepUntil([&] { return closedFlags.front()->load(); }, 20ms));
    EXPECT_GE(clock->continuous(), 1600s);
    // Once its client has closed itself and no successor came, the managed client has to end too.
    EXPECT_TRUE(stepUntil([&] { return managed->Done(); }));
}

TEST_F(Renewal, ARefreshWhileOneIsPendingAddsNoAttempt) {
    // Call 1 belongs to start(), so the first attempt by the renewal thread is the one that is
    // held.
    blockOnCall = 2;
    auto managed = start(base());
    managed->Refresh();
    ASSERT_TRUE(eventually([&] { return sourceCalls == 2; }));
    // Both wakes arrive while the source runs: one stays pending.
    managed->Refresh();
    managed->Refresh();
    released = true;
    // After the pause that follows the failed attempt, the pending wake.
    ASSERT_TRUE(stepUntil([&] { return sourceCalls == 3; }));
    // One more virtual second, several times the 300 ms between attempts, would reveal a fourth
    // call. The clock is still far from the renewal window, so no timer could cause one; the
    // result of the wait itself doesn't matter.
    const auto later = clock->continuous() + 1s;
    stepUntil([&] { return clock->continuous() >= later; });
    EXPECT_EQ(sourceCalls, 3);
}

// Both ends are included: 100 ms and 60 s are accepted, and one millisecond beyond either is
// refused.
TEST_F(Renewal, TheRenewalWindowIsBounded) {
    const std::vector<std::pair<std::chrono::nanoseconds, bool>> rows = {
        {99ms, false}, {100ms, true}, {60s, true}, {60s + 1ms, false}};
    for (const auto& [window, ok] : rows) {
        supply(base());
        try {
            auto managed = Managed::withBuilder(issuer.publicKey, source, window, builder, clock);
            EXPECT_TRUE(ok) << window.count();
        } catch (const RushlineError& e) {
            EXPECT_FALSE(ok) << window.count();
            EXPECT_EQ(e.Code, "rushline_invalid_renewal_window");
        }
    }
}

// Nothing has been supplied yet, so the source itself throws during the start. Its code must reach
// the caller unchanged, and so must the builder's in the second half.
TEST_F(Renewal, FirstTokenAndFirstClientErrorsPassThrough) {
    try {
        Managed::withBuilder(issuer.publicKey, source, 10s, builder, clock);
        ADD_FAILURE() << "started without a token";
    } catch (const RushlineError& e) {
        EXPECT_EQ(e.Code, "rushline_next_grant_unavailable");
    }
    supply(base());
    Managed::Builder failing = [](std::string_view) -> std::shared_ptr<Client> {
        throw RushlineError("rushline_handshake_failed");
    };
    try {
        Managed::withBuilder(issuer.publicKey, source, 10s, failing, clock);
        ADD_FAILURE() << "started without a client";
    } catch (const RushlineError& e) {
        EXPECT_EQ(e.Code, "rushline_handshake_failed");
    }
    // Here just the type is checked, not the code, so the test doesn't tell which argument was
    // refused.
    EXPECT_THROW(Managed::NewManagedProtected(issuer.publicKey, "", source, 10s, nullptr, clock), RushlineError);
}

TEST_F(Renewal, CloseEndsTheRenewalOnceAndKeepsTheRevision) {
    auto managed = start(base());
    managed->Close();
    // A second Close must have no effect and must not throw.
    managed->Close();
    EXPECT_TRUE(managed->Done(5s));
    EXPECT_TRUE(closedFlags.front()->load());
    EXPECT_EQ(managed->Revision(), 5u);
    EXPECT_EQ(sourceCalls, 1);
}

// The threads of this process.
std::size_t threadCount() {
    // Linux lists one entry per thread in this folder, so the distance to the end iterator is the
    // number of threads.
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                  std::filesystem::directory_iterator()));
}

TEST_F(Renewal, DroppedFromItsOwnRenewalItClosesAndEnds) {
    // Counted before the managed client exists, so the last check can tell whether its thread has
    // gone.
    const std::size_t threadsBefore = threadCount();
    // The source drops the last reference to the managed client while the
    // renewal runs it: the renewal must finish on what it holds itself.
    std::mutex holderMu;
    std::shared_ptr<Managed> holder;
    std::atomic<bool> dropped{false};
    GrantSource dropping = [&](const SourceContext& context, const contract::Grant& current) {
        // The counter rises inside source(), which runs further down. It is still 0 in the first
        // call made by withBuilder, so just the renewal's call drops the holder.
        if (sourceCalls > 0) {
            std::shared_ptr<Managed> last;
            {
                std::lock_guard lock(holderMu);
                // The reference is moved out under the lock and released after it, so the managed
                // client's destructor never runs with holderMu held.
                last = std::move(holder);
            }
            last.reset();
            dropped = true;
        }
        // The answer is still fetched after the drop, so the successor arrives for a managed
        // client that is on its way out.
        return source(context, current);
    };
    supply(base());
    auto managed = Managed::withBuilder(issuer.publicKey, dropping, 10s, builder, clock);
    contract::Grant successor = base();
    successor.Revision = 6;
    successor.IssuedAt = issued + 1;
    successor.ExpiresAt = issued + 601;
    supply(successor);
    {
        std::lock_guard lock(holderMu);
        // The holder must be filled before Refresh, or the source could run and find nothing to
        // drop.
        holder = managed;
    }
    managed->Refresh();
    managed.reset();
    ASSERT_TRUE(eventually([&] { return dropped.load(); }));
    // The client in use closes with the managed one, and the successor that
    // came in meanwhile is closed, never used.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mu);
        // Index 0 is the first client and index 1 the successor's. Both flags must be set, which
        // shows that the late client was not left open.
        return closedFlags.size() == 2 && closedFlags[0]->load() && closedFlags[1]->load();
    }));
    EXPECT_EQ(sourceCalls, 2);
    // The renewal thread, released from itself, still ends.
    EXPECT_TRUE(eventually([&] { return threadCount() <= threadsBefore; }));
}

}  // namespace
}  // namespace orvinta::rushline::client
