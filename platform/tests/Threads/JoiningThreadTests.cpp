#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "platform/JoiningThread.hpp"

using namespace orvinta::platform;
using namespace std::chrono_literals;

namespace {

TEST(JoiningThread, ReleaseAsksTheBodyToStopAndWaitsForIt) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    JoiningThread thread([ended](std::stop_token stop) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
        *ended = true;
    });
    EXPECT_TRUE(thread.running());
    EXPECT_FALSE(thread.isCurrent());
    thread.release();
    EXPECT_TRUE(*ended);
    EXPECT_FALSE(thread.running());
    thread.release();  // a second release does nothing
}

TEST(JoiningThread, AssigningAnotherThreadReleasesTheFirst) {
    auto firstEnded = std::make_shared<std::atomic<bool>>(false);
    JoiningThread thread([firstEnded](std::stop_token stop) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
        *firstEnded = true;
    });
    thread = JoiningThread([] {});
    EXPECT_TRUE(*firstEnded);
}

// An owner whose thread drops the last reference to it: the thread is
// released from inside itself and must run to its end on what it holds.
struct Owner {
    struct Shared {
        std::shared_ptr<Owner> keep;  // the one reference, dropped by the body
        std::promise<bool> ended;
    };
    JoiningThread thread;
};

TEST(JoiningThread, ReleasedFromItsOwnThreadItRunsToItsEnd) {
    auto shared = std::make_shared<Owner::Shared>();
    auto ended = shared->ended.get_future();
    auto owner = std::make_shared<Owner>();
    auto* raw = owner.get();
    shared->keep = std::move(owner);
    std::promise<void> go;
    auto started = go.get_future().share();
    raw->thread = JoiningThread([shared, started](std::stop_token stop) {
        started.wait();
        shared->keep.reset();  // ~Owner on this very thread
        shared->ended.set_value(stop.stop_requested());
    });
    go.set_value();
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(ended.get()) << "the release asked the body to stop";
}

}  // namespace
