// The hold in front of an engine queue: order kept across full queues,
// batches ended as the queue answers, the bound on what waits, cancel.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <atomic>
#include <boost/asio/post.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OrvintaMacTunnel/PacketHold.hpp"
#include "support/RuntimeFixtures.hpp"

namespace orvinta::tunnel {
namespace {

using namespace std::chrono_literals;
using Packet = PacketHold::Packet;
using Status = PacketHold::Status;

Packet packet(const std::string& text) { return Packet(text.begin(), text.end()); }

std::vector<Packet> batch(std::initializer_list<const char*> texts) {
    std::vector<Packet> out;
    for (const char* text : texts) out.push_back(packet(text));
    return out;
}

// A queue that answers from a script: per packet "take", "full" (nothing
// more this call), "refuse" or "fail"; "take" once the script is used up.
struct ScriptedQueue {
    // Guards the fields below, since offers come both from the thread that calls add() and from
    // the executor while the test reads the results.
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> script;
    std::vector<std::string> taken;
    std::vector<std::string> offeredFirst;  // the oldest waiting packet of each call
    int calls = 0;
    bool together = false;  // two offers at once

    bool inOffer = false;
    // Answers are used up per packet asked, not per call: "take", "full" spends both entries on
    // one call with two packets. A stopping answer also spends its entry, so the same packet meets
    // the next entry when it is offered again. The span must hold at least one packet, as its
    // front is recorded.
    PacketHold::Offered offer(std::span<const Packet> waiting) {
        std::unique_lock lock(mutex);
        if (inOffer) together = true;
        inOffer = true;
        ++calls;
        offeredFirst.emplace_back(waiting.front().begin(), waiting.front().end());
        // consumed counts only the packets before the one that stopped the call; room stands when
        // the whole span was taken.
        PacketHold::Offered result{0, Status::room};
        for (const Packet& next : waiting) {
            const std::string answer = script.empty() ? "take" : script.front();
            if (!script.empty()) script.pop_front();
            if (answer == "full") {
                result.status = Status::full;
                break;
            }
            if (answer == "refuse") {
                result.status = Status::refused;
                break;
            }
            if (answer == "fail") {
                result.status = Status::failed;
                break;
            }
            taken.emplace_back(next.begin(), next.end());
            ++result.consumed;
        }
        inOffer = false;
        changed.notify_all();
        return result;
    }
    bool waitTaken(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return taken.size() >= count; });
    }
};

// Collects how each batch ended, in the order the callbacks ran, so tests can check both the
// outcome and the sequence.
struct Ends {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, bool>> seen;

    // The callback keeps a pointer to this object, so Ends has to outlive every batch that may
    // still end.
    PacketHold::Done done(const std::string& name) {
        return [this, name](bool taken) {
            std::lock_guard guard(mutex);
            seen.emplace_back(name, taken);
            changed.notify_all();
        };
    }
    bool wait(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return seen.size() >= count; });
    }
    // Returns a copy made under the lock, so a comparison does not race with a callback that is
    // still to come.
    std::vector<std::pair<std::string, bool>> all() {
        std::lock_guard guard(mutex);
        return seen;
    }
};

class PacketHoldTest : public ::testing::Test {
protected:
    // The limit counts packets, not batches. The lambda points back at the fixture's queue, which
    // the test also inspects.
    std::shared_ptr<PacketHold> make(std::size_t limit = 16) {
        return PacketHold::create(
            io.executor(), [this](std::span<const Packet> waiting) { return queue.offer(waiting); }, limit);
    }
    void script(std::initializer_list<const char*> answers) {
        std::lock_guard guard(queue.mutex);
        queue.script.assign(answers.begin(), answers.end());
    }
    std::vector<std::string> taken() {
        std::lock_guard guard(queue.mutex);
        return queue.taken;
    }
    // Keeps the executor busy, so that no retry runs until release().
    void block() {
        // Shared with the posted handler: release() drops the fixture's reference while the
        // handler may still be inside wait() on it.
        auto opened = std::make_shared<std::promise<void>>();
        gate = opened;
        std::promise<void> running;
        std::future<void> started = running.get_future();
        boost::asio::post(io.executor(), [opened, &running] {
            running.set_value();
            opened->get_future().wait();
        });
        // Returns only once the handler occupies the executor; otherwise a retry armed right after
        // block() could still run first.
        started.wait();
    }
    // May be called again without effect: the reset gate keeps set_value() from running twice on
    // one promise, which would throw.
    void release() {
        if (gate) gate->set_value();
        gate.reset();
    }
    // A failed ASSERT leaves a test with the gate still shut, and the handler would then wait
    // forever.
    void TearDown() override { release(); }

    std::shared_ptr<std::promise<void>> gate;
    testing::IOThread io;
    ScriptedQueue queue;
    Ends ends;
};

TEST_F(PacketHoldTest, BatchesGoInOrderAndEndAsTheQueueAnswers) {
    using EndList = std::vector<std::pair<std::string, bool>>;
    // The bool in ends is what the callback got: true if the queue took the whole batch, false if
    // any of it was lost.
    struct Case {
        const char* name;
        std::vector<std::string> answers;
        std::vector<std::string> taken;
        EndList ends;
    };
    // Traced for "full twice then room": adding a hands in a1 and meets "full" at a2, so b and c
    // wait; the first retry meets "full" at a2 again, the next finds the script empty and
    // everything goes. In "a refusal ends its batch only", a2 is dropped without being offered
    // once a1 is refused.
    const std::vector<Case> cases = {
        {"room for all", {}, {"a1", "a2", "b1", "c1", "c2"}, {{"a", true}, {"b", true}, {"c", true}}},
        {"full twice then room",
         {"take", "full", "full"},
         {"a1", "a2", "b1", "c1", "c2"},
         {{"a", true}, {"b", true}, {"c", true}}},
        {"full on the last packet", {"take", "take", "take", "take", "full"}, {"a1", "a2", "b1", "c1", "c2"},
         {{"a", true}, {"b", true}, {"c", true}}},
        {"a refusal ends its batch only",
         {"refuse", "take", "full", "take"},
         {"b1", "c1", "c2"},
         {{"a", false}, {"b", true}, {"c", true}}},
        {"a refusal in the middle keeps what went before",
         {"take", "refuse"},
         {"a1", "b1", "c1", "c2"},
         {{"a", false}, {"b", true}, {"c", true}}},
        {"a failure ends every waiting batch",
         {"full", "take", "fail"},
         {"a1"},
         {{"a", false}, {"b", false}, {"c", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard guard(queue.mutex);
            queue.taken.clear();
            queue.offeredFirst.clear();
            queue.script.assign(c.answers.begin(), c.answers.end());
        }
        {
            std::lock_guard guard(ends.mutex);
            ends.seen.clear();
        }
        // A new hold for each case, because a failure is final and would refuse the next case's
        // batches.
        const auto hold = make();
        // Three batches are in before any retry runs; the first may meet a
        // full queue, the others then wait behind it.
        block();
        // True means the hold accepted the batch, not that the queue took it: in the case that
        // starts with "refuse" this still returns true, and only the callback reports the loss.
        EXPECT_TRUE(hold->add(batch({"a1", "a2"}), ends.done("a")));
        EXPECT_TRUE(hold->add(batch({"b1"}), ends.done("b")));
        EXPECT_TRUE(hold->add(batch({"c1", "c2"}), ends.done("c")));
        release();
        ASSERT_TRUE(ends.wait(c.ends.size()));
        EXPECT_EQ(taken(), c.taken);
        EXPECT_EQ(ends.all(), c.ends);
        EXPECT_EQ(hold->waiting(), 0u);
        // Once failed, nothing more goes in.
        if (c.ends.back().second == false && c.ends.front().second == false) {
            EXPECT_FALSE(hold->add(batch({"d1"}), ends.done("d")));
        } else {
            EXPECT_TRUE(hold->add(batch({"d1"}), ends.done("d")));
            // Waits for d to end too, or its callback could land in the list of the next case.
            ASSERT_TRUE(ends.wait(c.ends.size() + 1));
        }
        std::lock_guard guard(queue.mutex);
        EXPECT_FALSE(queue.together);
    }
}

TEST_F(PacketHoldTest, AFullQueueIsOfferedTheOldestPacketAgainAndNothingAfterIt) {
    // Five answers of "full": each retry starts at the packet the queue did
    // not take, never at a later one, and a batch added meanwhile waits.
    script({"take", "full", "full", "full", "full", "full"});
    const auto hold = make();
    block();
    // With the executor blocked, this offer runs inside add() on the test's thread: p1 goes, p2
    // meets the first "full", and two packets are left.
    ASSERT_TRUE(hold->add(batch({"p1", "p2", "p3"}), ends.done("first")));
    EXPECT_EQ(hold->waiting(), 2u);
    // Added behind a waiting batch, q1 is not offered at all yet; it only raises the count to 3.
    ASSERT_TRUE(hold->add(batch({"q1"}), ends.done("second")));
    EXPECT_EQ(hold->waiting(), 3u);
    EXPECT_EQ(taken(), (std::vector<std::string>{"p1"}));
    release();
    ASSERT_TRUE(ends.wait(2));
    EXPECT_EQ(ends.all(), (std::vector<std::pair<std::string, bool>>{{"first", true}, {"second", true}}));
    EXPECT_EQ(taken(), (std::vector<std::string>{"p1", "p2", "p3", "q1"}));
    std::lock_guard guard(queue.mutex);
    // p1 and a full queue; four more full answers at p2; p2 and p3 go; q1.
    ASSERT_EQ(queue.offeredFirst.size(), 7u);
    EXPECT_EQ(queue.offeredFirst[0], "p1");
    for (std::size_t i = 1; i < 6; ++i) EXPECT_EQ(queue.offeredFirst[i], "p2") << i;
    // q1 opens a call of its own although it was waiting when p2 and p3 went: one call carries the
    // packets of one batch.
    EXPECT_EQ(queue.offeredFirst[6], "q1");
}

TEST_F(PacketHoldTest, WhatWaitsIsBoundedAndABatchThatDoesNotFitIsRefusedWhole) {
    // Full for good until the script says otherwise.
    script({"full", "full", "full", "full", "full", "full", "full", "full", "full", "full", "full", "full", "full",
            "full", "full", "full", "full", "full", "full", "full"});
    // A limit of 3 packets. The first "full" is spent inside add() and the other 19 by retries
    // after release().
    const auto hold = PacketHold::create(
        io.executor(), [this](std::span<const Packet> waiting) { return queue.offer(waiting); }, 3, 2ms);
    block();
    // Against the limit of 3: a makes 2 waiting, b would make 4 and is refused, c makes exactly 3
    // and fits, d would make 4.
    EXPECT_TRUE(hold->add(batch({"a1", "a2"}), ends.done("a")));
    EXPECT_FALSE(hold->add(batch({"b1", "b2"}), ends.done("b")));
    EXPECT_TRUE(hold->add(batch({"c1"}), ends.done("c")));
    EXPECT_FALSE(hold->add(batch({"d1"}), ends.done("d")));
    // Larger than the limit itself, so it would not fit even with nothing waiting.
    EXPECT_FALSE(hold->add(batch({"e1", "e2", "e3", "e4"}), ends.done("e")));
    EXPECT_EQ(hold->waiting(), 3u);
    release();
    ASSERT_TRUE(ends.wait(2));
    EXPECT_EQ(taken(), (std::vector<std::string>{"a1", "a2", "c1"}));
    // Only a and c appear: a batch that add() refuses does not get its callback, so the caller has
    // to act on the false return.
    EXPECT_EQ(ends.all(), (std::vector<std::pair<std::string, bool>>{{"a", true}, {"c", true}}));
    // Room again once the queue took them.
    EXPECT_TRUE(hold->add(batch({"f1", "f2", "f3"}), ends.done("f")));
    // Three packets fill the limit exactly, which shows that the taken ones no longer count
    // against it.
    ASSERT_TRUE(ends.wait(3));
}

TEST_F(PacketHoldTest, CancelEndsWhatWaitsAndRefusesLaterBatches) {
    // Full once, then room: a retry that still ran after the cancel would
    // hand the packets in.
    script({"full"});
    const auto hold = PacketHold::create(
        io.executor(), [this](std::span<const Packet> waiting) { return queue.offer(waiting); }, 8, 2ms);
    block();
    ASSERT_TRUE(hold->add(batch({"a1"}), ends.done("a")));
    ASSERT_TRUE(hold->add(batch({"b1", "b2"}), ends.done("b")));
    hold->cancel();
    // Read without waiting while the executor is still blocked, so cancel() must run the callbacks
    // itself before it returns, oldest batch first.
    EXPECT_EQ(ends.all(), (std::vector<std::pair<std::string, bool>>{{"a", false}, {"b", false}}));
    EXPECT_EQ(hold->waiting(), 0u);
    EXPECT_FALSE(hold->add(batch({"c1"}), ends.done("c")));
    // A second cancel must not end a batch twice; the count of 2 below would show it.
    hold->cancel();
    release();
    // Until a retry armed before would have run.
    io.settle(4ms);
    EXPECT_TRUE(taken().empty());
    EXPECT_EQ(ends.all().size(), 2u);
    std::lock_guard guard(queue.mutex);
    // The one call is the offer made inside add() for a; b waited behind it, and no retry reached
    // the queue.
    EXPECT_EQ(queue.calls, 1);
}

TEST_F(PacketHoldTest, BatchesFromSeveralThreadsKeepTheirOwnOrderAndAllGoIn) {
    // Every third offer finds the queue full; four writers hand in 200
    // one-packet batches each.
    {
        std::lock_guard guard(queue.mutex);
        // An entry answers one packet, so 800 packets use 800 "take" and the 399 "full" between
        // them, 1199 entries in all; the script does not run dry.
        for (int i = 0; i < 3000; ++i) queue.script.push_back(i % 3 == 2 ? "full" : "take");
    }
    // Room for all 800 packets at once, so no add() may be refused however far the retries fall
    // behind.
    const auto hold = make(4096);
    constexpr int kWriters = 4;
    constexpr int kEach = 200;
    std::vector<std::thread> writers;
    std::atomic<int> refused{0};
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kEach; ++i) {
                std::vector<Packet> one;
                one.push_back(packet(std::to_string(w) + ":" + std::to_string(i)));
                // A batch may come without a callback; the test then watches what the queue took
                // instead.
                if (!hold->add(std::move(one), nullptr)) ++refused;
            }
        });
    }
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(refused.load(), 0);
    // Joining the writers only means that everything was handed to the hold; retries may still be
    // passing packets on.
    ASSERT_TRUE(queue.waitTaken(kWriters * kEach));
    // Starts at -1 so that each writer's first packet, number 0, is the expected next one.
    std::vector<int> last(kWriters, -1);
    for (const std::string& text : taken()) {
        const int w = std::stoi(text.substr(0, text.find(':')));
        const int i = std::stoi(text.substr(text.find(':') + 1));
        // "2:17" must follow "2:16" among writer 2's packets, so a lost, doubled or swapped packet
        // fails here; how the writers interleave is left open.
        EXPECT_EQ(i, last[w] + 1) << text;
        last[w] = i;
    }
    // Locked only after the loop, because taken() locks the same mutex and it is not recursive.
    std::lock_guard guard(queue.mutex);
    EXPECT_FALSE(queue.together);
}

}  // namespace
}  // namespace orvinta::tunnel
