/*
 * Checks that work given to the Qt executor runs on the GUI thread and in order, whether it comes
 * by post, defer or dispatch, from a foreign thread, a timer or a coroutine. The tests run on the
 * GUI thread themselves, so queued work moves only while they process Qt events, which spin does
 * until a condition holds. Timers wait on the separate reactor thread and hand their completion
 * back to the queue.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "ui/IoThread.hpp"
#include "ui/QtExecutor.hpp"

namespace orvinta::testing {
namespace {

using namespace std::chrono_literals;

bool onGuiThread() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

// Gives up after 5 seconds without reporting it, so callers check their condition again
// afterwards.
void spin(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

class QtExecutorTest : public ::testing::Test {
protected:
    // The executor is built from the queue and the reactor's context, so it is declared after
    // both; members are destroyed in reverse order, so it also goes first.
    ui::QtWorkQueue queue;
    ui::IoThread io;
    ui::QtExecutor executor{queue, io.context()};
};

TEST_F(QtExecutorTest, PostDeferAndDispatchKeepTheirOrderOnTheGuiThread) {
    std::vector<int> order;
    boost::asio::post(executor, [&] { order.push_back(1); });
    boost::asio::defer(executor, [&] { order.push_back(2); });
    // Dispatched from the GUI thread itself: runs at once, before the queue.
    boost::asio::dispatch(executor, [&] { order.push_back(0); });
    boost::asio::post(executor, [&] {
        order.push_back(3);
        // Posted from inside posted work: after everything queued before.
        boost::asio::post(executor, [&] { order.push_back(5); });
    });
    boost::asio::post(executor, [&] { order.push_back(4); });
    // No Qt events have been processed yet, so only the inline dispatch can have run.
    EXPECT_EQ(order, std::vector<int>{0});
    spin([&] { return order.size() == 6; });
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST_F(QtExecutorTest, WorkFromAnotherThreadRunsOnTheGuiThreadInTheOrderItCame) {
    std::vector<int> order;
    std::vector<bool> onGui;
    // Even numbers are posted and odd ones dispatched, so a dispatch that overtook the queue or
    // ran inline would break the sequence 0 to 199.
    std::thread sender([&] {
        for (int i = 0; i < 200; ++i) {
            // Dispatch from a foreign thread must queue, never run inline.
            auto work = [&, i] {
                order.push_back(i);
                onGui.push_back(onGuiThread());
            };
            if (i % 2) {
                boost::asio::dispatch(executor, work);
            } else {
                boost::asio::post(executor, work);
            }
        }
    });
    // All 200 pieces are handed over before the first event is processed. The two vectors need no
    // lock as long as the work runs on the GUI thread.
    sender.join();
    spin([&] { return order.size() == 200; });
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(std::count(onGui.begin(), onGui.end(), true), 200);
}

TEST_F(QtExecutorTest, TimersWaitOnTheReactorThreadAndCompleteOnTheGuiThread) {
    // Made with the Qt executor: the timer's service is the io_context's.
    boost::asio::steady_timer timer(executor, 20ms);
    // A default-constructed id stands for no thread, so it serves as the "not completed yet" value
    // for the spin below.
    std::thread::id completedOn;
    bool done = false;
    timer.async_wait([&](boost::system::error_code) {
        completedOn = std::this_thread::get_id();
        done = onGuiThread();
    });
    spin([&] { return completedOn != std::thread::id(); });
    EXPECT_TRUE(done);
    EXPECT_NE(completedOn, io.threadID());

    // A handler bound to the Qt executor, for an operation of the io_context's own.
    bool boundOnGui = false;
    boost::asio::steady_timer ioTimer(io.context(), 5ms);
    ioTimer.async_wait(boost::asio::bind_executor(executor, [&](boost::system::error_code) { boundOnGui = onGuiThread(); }));
    spin([&] { return boundOnGui; });
    EXPECT_TRUE(boundOnGui);
}

TEST_F(QtExecutorTest, CoroutinesRunOnItThroughAnyIoExecutor) {
    const boost::asio::any_io_executor any = executor;
    std::vector<bool> steps;
    bool finished = false;
    // The three steps record the thread at the start, after a timer and after an explicit post, so
    // each way of resuming is checked.
    boost::asio::co_spawn(
        any,
        [&]() -> boost::asio::awaitable<void> {
            steps.push_back(onGuiThread());
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 5ms);
            co_await timer.async_wait(boost::asio::use_awaitable);
            steps.push_back(onGuiThread());
            co_await boost::asio::post(any, boost::asio::use_awaitable);
            steps.push_back(onGuiThread());
        },
        [&](std::exception_ptr error) { finished = !error; });
    spin([&] { return finished; });
    EXPECT_TRUE(finished);
    EXPECT_EQ(steps, (std::vector<bool>{true, true, true}));
}

TEST_F(QtExecutorTest, StoppedReactorRunsNothingMore) {
    bool fired = false;
    // The timer is due at 50 ms and the reactor stops before that. The loop then processes events
    // for 120 ms, well past the due time, to show that the handler stays silent.
    boost::asio::steady_timer timer(executor, 50ms);
    timer.async_wait([&](boost::system::error_code) { fired = true; });
    io.stop();
    EXPECT_FALSE(io.running());
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < 120) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_FALSE(fired);
}

}  // namespace
}  // namespace orvinta::testing
