/*
 * Checks the helpers that turn a coroutine's failure into a value and that suspend Asio's throwing
 * on cancellation for the length of one await. Each test spawns a small coroutine on its own
 * context, runs the context dry and then looks at what the coroutine stored and what escaped it.
 * The cancellation tests depend on order: the signal is posted, so it fires after the coroutine
 * has suspended.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/Awaiting.hpp"
#include "OrvintaCore/Core/Cancellation.hpp"

using namespace orvinta;
namespace asio = boost::asio;

namespace {

// Runs `task` on a fresh context to its end; gives back what escaped it.
template <class Task>
std::exception_ptr runAwaitingTask(asio::io_context& io, Task task, asio::cancellation_signal* signal = nullptr) {
    std::exception_ptr escaped;
    bool ended = false;
    // The handler refers to locals of this function. That holds because io.run() below does not
    // return before the spawned work is done.
    auto done = [&](std::exception_ptr error) {
        escaped = error;
        ended = true;
    };
    if (signal) {
        // co_spawn takes the cancellation slot from the completion handler, so binding it here is
        // what lets the signal reach the coroutine.
        asio::co_spawn(io, std::move(task), asio::bind_cancellation_slot(signal->slot(), done));
    } else {
        asio::co_spawn(io, std::move(task), done);
    }
    io.run();
    // The context also stops when it runs out of work, so this tells a finished task from one left
    // suspended.
    EXPECT_TRUE(ended);
    return escaped;
}

// A step that suspends once, notes that it ran, then fails with `code` (none: ends).
asio::awaitable<void> awaitingStep(std::vector<std::string>& log, std::string code) {
    // Going through the executor makes the step really suspend, so its failure arrives after a
    // resumption and not during the first call.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    log.push_back("step");
    if (!code.empty()) throw APIProblem::local(code);
}

// The result is move-only, so a wrapper that copied it would not compile.
asio::awaitable<std::unique_ptr<int>> awaitingValue(int value, bool fail) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (fail) throw std::runtime_error("no value");
    co_return std::make_unique<int>(value);
}

TEST(CaptureException, HandsBackWhatTheBodyThrewAndTheCallerAwaitsOn) {
    asio::io_context io;
    std::vector<std::string> log;
    std::exception_ptr failed;
    std::exception_ptr ended;
    // The lambda needs a name: its captures live in the closure object, which must outlast the
    // coroutine that uses them.
    auto task = [&]() -> asio::awaitable<void> {
        failed = co_await captureException(awaitingStep(log, "device_busy"));
        // Handled outside any catch block, so the caller may await again.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        log.push_back("after failure");
        ended = co_await captureException(awaitingStep(log, ""));
        log.push_back("after end");
    };
    EXPECT_FALSE(runAwaitingTask(io, task()));
    EXPECT_TRUE(holdsProblem(failed, "device_busy", 0));
    // A null pointer means that the body ended without throwing.
    EXPECT_FALSE(ended);
    // "step" occurs twice because awaitingStep logs before it throws, so the failing body ran as
    // well.
    EXPECT_EQ(log, (std::vector<std::string>{"step", "after failure", "step", "after end"}));
}

TEST(CaptureException, ResultHoldsTheValueOrTheFailure) {
    asio::io_context io;
    Captured<std::unique_ptr<int>> given;
    Captured<std::unique_ptr<int>> refused;
    auto task = [&]() -> asio::awaitable<void> {
        given = co_await captureResult(awaitingValue(7, false));
        refused = co_await captureResult(awaitingValue(8, true));
    };
    EXPECT_FALSE(runAwaitingTask(io, task()));
    // The captured value is itself a pointer, so both layers are checked before the double
    // dereference.
    ASSERT_TRUE(given.value && *given.value);
    EXPECT_EQ(**given.value, 7);
    EXPECT_FALSE(given.error);
    EXPECT_FALSE(refused.value);
    ASSERT_TRUE(refused.error);
    EXPECT_THROW(std::rethrow_exception(refused.error), std::runtime_error);
}

// With cancellation not thrown, a body ended by the cancellation hands it back
// like any other failure.
TEST(CaptureException, ACancelledBodyHandsBackTheCancellation) {
    asio::io_context io;
    asio::cancellation_signal signal;
    std::exception_ptr captured;
    bool continued = false;
    auto task = [&]() -> asio::awaitable<void> {
        // Asio by default throws from an await in a coroutine that is already cancelled. With that
        // off, the cancellation arrives only as the timer's own error, which use_awaitable throws
        // inside the captured body.
        co_await asio::this_coro::throw_if_cancelled(false);
        auto wait = [&]() -> asio::awaitable<void> {
            // A timer set to the farthest time does not expire by itself, so only the cancellation
            // can end the wait.
            asio::steady_timer timer(io, asio::steady_timer::time_point::max());
            co_await timer.async_wait(asio::use_awaitable);
        };
        // Posted work runs once the coroutine has given up the thread. Emitting right here would
        // come before there is a wait to cancel.
        asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
        captured = co_await captureException(wait());
        continued = true;
    };
    EXPECT_FALSE(runAwaitingTask(io, task(), &signal));
    EXPECT_TRUE(isCancellation(captured));
    EXPECT_TRUE(continued);
}

// As documented: a coroutine already cancelled, with cancellation thrown,
// throws at the await itself and the body never runs.
TEST(CaptureException, AnAlreadyCancelledCallerThrowsBeforeTheBody) {
    asio::io_context io;
    asio::cancellation_signal signal;
    std::vector<std::string> log;
    auto task = [&]() -> asio::awaitable<void> {
        // Off at first, so that the task survives its own cancellation; as_tuple likewise returns
        // the timer's error instead of throwing it.
        co_await asio::this_coro::throw_if_cancelled(false);
        asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
        asio::steady_timer timer(io, asio::steady_timer::time_point::max());
        (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // The cancellation stays recorded in the coroutine's state, so with throwing back on the
        // next await fails before its body starts.
        co_await asio::this_coro::throw_if_cancelled(true);
        const std::exception_ptr error = co_await captureException(awaitingStep(log, ""));
        log.push_back(error ? "captured" : "returned");
    };
    EXPECT_TRUE(isCancellation(runAwaitingTask(io, task(), &signal)));
    // An empty log shows that neither the step nor the line after the capture ran; the error left
    // the task instead of being captured.
    EXPECT_TRUE(log.empty());
}

TEST(WithoutCancellationThrow, GivesTheSettingBackAndPassesTheOutcomeOn) {
    asio::io_context io;
    std::vector<std::string> log;
    std::vector<bool> settings;
    std::exception_ptr failure;
    int value = 0;
    auto task = [&]() -> asio::awaitable<void> {
        const std::exception_ptr thrown = co_await captureException(withoutCancellationThrow(awaitingStep(log, "x")));
        failure = thrown;
        settings.push_back(co_await asio::this_coro::throw_if_cancelled());
        co_await asio::this_coro::throw_if_cancelled(false);
        const auto given = co_await withoutCancellationThrow(awaitingValue(5, false));
        value = *given;
        settings.push_back(co_await asio::this_coro::throw_if_cancelled());
    };
    EXPECT_FALSE(runAwaitingTask(io, task()));
    EXPECT_TRUE(holdsProblem(failure, "x"));
    EXPECT_EQ(value, 5);
    // True is Asio's default, given back after a body that threw; false was set by the caller and
    // given back after a body that returned. Testing both rules out a helper that merely sets one
    // fixed value.
    EXPECT_EQ(settings, (std::vector<bool>{true, false}));
}

}  // namespace
