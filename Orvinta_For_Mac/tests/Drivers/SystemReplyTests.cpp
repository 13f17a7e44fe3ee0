/*
 * Checks how a coroutine waits for a system call that answers through a callback. awaitSystemReply
 * hands a shared SystemReply box to the issuing function and then waits until an answer, the
 * timeout or a cancellation settles it. PendingCall catches that box on the coroutine's side, so
 * the test thread or another thread can answer it while an IOThread runs the waiter. outcomeOf
 * turns the result into a text that the tests compare.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "Orvinta_For_Mac/SystemReply.hpp"
#include "OrvintaCore/Core/Cancellation.hpp"
#include "support/IOThread.hpp"

namespace orvinta::testing {
namespace {

using namespace std::chrono_literals;

// A system call whose completion the test delivers from a thread of its own.
struct PendingCall {
    std::promise<std::shared_ptr<SystemReply<int>>> issued;
    // The future is taken from the promise above, so this member has to be declared after it.
    // Reading the box blocks until the call has been issued.
    std::shared_future<std::shared_ptr<SystemReply<int>>> box = issued.get_future().share();
    std::atomic<int> issuedCount{0};

    // The returned function keeps a pointer to this object, which must outlive the coroutine. It
    // serves one call, since setting the promise a second time would throw.
    std::function<void(const std::shared_ptr<SystemReply<int>>&)> issue() {
        return [this](const std::shared_ptr<SystemReply<int>>& reply) {
            ++issuedCount;
            issued.set_value(reply);
        };
    }
};

std::string outcomeOf(std::future<int>& result) {
    // The limit turns a waiter that is never woken into the text "hung" instead of blocking the
    // test at get.
    if (result.wait_for(10s) != std::future_status::ready) return "hung";
    try {
        return std::to_string(result.get());
    } catch (const APIProblem& problem) {
        return problem.code;
    } catch (const std::exception& error) {
        return isCancellation(error) ? "cancelled" : error.what();
    }
}

// With cancellation not thrown at every await, so the call itself meets it.
boost::asio::awaitable<int> cancelThenCall(boost::asio::cancellation_signal* signal, PendingCall* call) {
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    // The signal is emitted inside the running coroutine, so the cancellation is already recorded
    // when the call below begins.
    signal->emit(boost::asio::cancellation_type::terminal);
    const int value = co_await awaitSystemReply<int>(60s, makeContinuousSleeper(), call->issue());
    co_return value;
}

TEST(SystemReplyTest, AnAnswerBeforeTheWaitResumesAtOnceAndLaterOnesAreDropped) {
    IOThread io;
    const auto box = SystemReply<int>::create();
    box->resumeSuccess(1);
    box->resumeSuccess(2);
    // A failure after a success is dropped just like a second value, so the wait still returns 1.
    box->resumeFailure(SystemReply<int>::cancellationError());
    EXPECT_EQ(io.run(box->wait()), 1);
}

TEST(SystemReplyTest, TheFirstOfManyRacingAnswersWinsAndTheWaiterWakesOnce) {
    // The two threads and the 1 ms timer race for the same box, and the rounds give different
    // orders a chance. Any of the three outcomes is right, but exactly one must arrive.
    for (int round = 0; round < 50; ++round) {
        IOThread io;
        PendingCall call;
        std::future<int> result = io.start(awaitSystemReply<int>(1ms, makeContinuousSleeper(), call.issue()));
        const auto box = call.box.get();
        std::thread other([box] { box->resumeSuccess(7); });
        box->resumeSuccess(8);
        other.join();
        const std::string outcome = outcomeOf(result);
        EXPECT_TRUE(outcome == "7" || outcome == "8" || outcome == "tunnel_response_timeout") << outcome;
        EXPECT_TRUE(box->answered());
    }
}

TEST(SystemReplyTest, ACallTheSystemNeverAnswersFailsAfterItsTimeout) {
    IOThread io;
    PendingCall call;
    // The time is taken before the start, so the measured span includes the whole timeout. It has
    // just a lower bound because scheduling may lengthen it.
    const auto begun = std::chrono::steady_clock::now();
    std::future<int> result = io.start(awaitSystemReply<int>(300ms, makeContinuousSleeper(), call.issue()));
    EXPECT_EQ(outcomeOf(result), "tunnel_response_timeout");
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 300ms);
    call.box.get()->resumeSuccess(3);  // a late answer changes nothing
}

TEST(SystemReplyTest, AnAnswerFromTheSystemsThreadEndsTheWaitBeforeTheTimeout) {
    IOThread io;
    PendingCall call;
    std::future<int> result = io.start(awaitSystemReply<int>(60s, makeContinuousSleeper(), call.issue()));
    const auto box = call.box.get();
    io.settle();  // the waiter has parked
    EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
    std::thread system([box] { box->resumeSuccess(42); });
    EXPECT_EQ(outcomeOf(result), "42");
    system.join();
}

TEST(SystemReplyTest, ACancelledWaiterStillIssuesTheCallAndFailsAtOnce) {
    IOThread io;
    PendingCall call;
    boost::asio::cancellation_signal signal;
    // Cancelled before the call: the cancellation is already on the coroutine when it starts.
    std::future<int> result = io.start(cancelThenCall(&signal, &call), &signal);
    EXPECT_EQ(outcomeOf(result), "cancelled");
    EXPECT_EQ(call.issuedCount, 1);
    // The waiter is gone, but the shared future still holds the box, so this late answer has
    // somewhere to go and nobody to wake.
    call.box.get()->resumeSuccess(5);

    PendingCall waiting;
    boost::asio::cancellation_signal later;
    std::future<int> second =
        io.start(awaitSystemReply<int>(60s, makeContinuousSleeper(), waiting.issue()), &later);
    // Waiting for the box makes sure that the call has been issued, so this cancellation meets a
    // request in progress, unlike the one above.
    waiting.box.get();
    io.cancel(later);
    EXPECT_EQ(outcomeOf(second), "cancelled");
}

TEST(SystemReplyTest, AFailingIssueFailsTheCall) {
    IOThread io;
    std::future<void> result = io.start(awaitSystemReply<void>(
        60s, makeContinuousSleeper(), [](const std::shared_ptr<SystemReply<void>>&) { throw APIProblem::local("x_y"); }));
    EXPECT_THROW(
        {
            try {
                result.get();
            } catch (const APIProblem& problem) {
                EXPECT_EQ(problem.code, "x_y");
                // EXPECT_THROW must see the exception leave the block, so it is thrown on after
                // its code has been compared.
                throw;
            }
        },
        APIProblem);
}

}  // namespace
}  // namespace orvinta::testing
