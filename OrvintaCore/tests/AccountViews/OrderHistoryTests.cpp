/*
 * These tests drive OrderHistory through paging, retry, refresh, reset and cancellation. Most use
 * a scripted page source: each fetch is recorded and then held until the test supplies a page or a
 * failure, which lets a test fix the order in which overlapping loads finish. History and source
 * share one strand, and the test thread reaches it by posting work and waiting. The live tests at
 * the end use the same history with a real client and backend.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>

#include "LiveAccount.hpp"
#include "OrvintaCore/API/OrderHistory.hpp"

namespace orvinta {
namespace {

namespace asio = boost::asio;
using std::chrono_literals::operator""s;

Order order(int n) {
    Order o;
    o.id = "o" + std::to_string(n);
    return o;
}

// The items are numbered consecutively, so page(21, 20, "c3") holds o21 to o40 and names "c3" as
// the cursor of the page after it. Passing no cursor marks the last page.
Page<Order> page(int first, int count, std::optional<std::string> next) {
    Page<Order> p;
    for (int i = 0; i < count; ++i) p.items.push_back(order(first + i));
    p.next_cursor = std::move(next);
    return p;
}

// A page source whose answers the test hands out one call at a time.
struct ScriptedPages {
    // One recorded fetch. Either page or failure has to be set before the gate opens, because the
    // waiting coroutine reads them as soon as it resumes.
    struct Call {
        std::optional<std::string> cursor;
        std::shared_ptr<asio::steady_timer> gate;
        std::optional<Page<Order>> page;
        std::exception_ptr failure;
    };

    explicit ScriptedPages(asio::any_io_executor main) : main(std::move(main)) {}

    // The returned function keeps a pointer to this object, so the object must outlive any history
    // that uses it.
    OrderHistory::PageSource source() {
        return [this](std::optional<std::string> cursor) -> asio::awaitable<Page<Order>> {
            auto call = std::make_shared<Call>();
            call->cursor = cursor;
            // The timer never expires by itself; cancelling it is what lets the fetch continue.
            call->gate = std::make_shared<asio::steady_timer>(main, asio::steady_timer::time_point::max());
            // Recorded before the wait, so a test can see that the fetch has started while it is
            // still held.
            calls.push_back(call);
            boost::system::error_code ignored;
            // Cancelling ends the wait with an error code. Redirecting that code keeps it from
            // being thrown, so opening the gate is not mistaken for a failed fetch.
            co_await call->gate->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            if (call->failure) std::rethrow_exception(call->failure);
            co_return *call->page;
        };
    }

    asio::any_io_executor main;
    std::vector<std::shared_ptr<Call>> calls;  // touched on the main strand only
};

class OrderHistoryTest : public ::testing::Test {
protected:
    // Runs `work` on the main strand and waits for it.
    template <class F>
    auto onMain(F work) {
        // Blocks the calling thread, so it must not be called from the strand itself: the posted
        // work would queue behind the caller and never run. Exceptions from the work are rethrown
        // here.
        return asio::post(main, asio::use_future(std::move(work))).get();
    }
    // Returns while the operation is still running; the future becomes ready when it ends and
    // rethrows whatever it threw.
    std::future<void> start(asio::awaitable<void> (OrderHistory::*operation)()) {
        return asio::co_spawn(main, (history.*operation)(), asio::use_future);
    }
    void answer(std::size_t index, Page<Order> result) {
        onMain([&] {
            // The result is stored before the gate opens, and both happen in one task on the
            // strand, so the fetch cannot resume in between. An index with no recorded call
            // throws.
            calls().at(index)->page = std::move(result);
            calls()[index]->gate->cancel();
        });
    }
    void refuse(std::size_t index, std::exception_ptr failure) {
        onMain([&] {
            calls().at(index)->failure = failure;
            calls()[index]->gate->cancel();
        });
    }
    std::vector<std::shared_ptr<ScriptedPages::Call>>& calls() { return pages.calls; }
    std::size_t callCount() {
        return onMain([&] { return pages.calls.size(); });
    }
    void waitForCalls(std::size_t count) {
        // Polls for at least a second in total (500 times 2 ms) before giving up. The exact
        // comparison afterwards also catches fetches too many.
        for (int i = 0; i < 500 && callCount() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(callCount(), count);
    }
    // Starts an operation, answers its fetch and waits for it.
    void load(asio::awaitable<void> (OrderHistory::*operation)(), Page<Order> result) {
        // The next fetch gets this count as its index. Operations expected to fetch nothing have
        // to use start instead, because this would wait for a call that never comes.
        const std::size_t before = callCount();
        auto done = start(operation);
        waitForCalls(before + 1);
        answer(before, std::move(result));
        done.get();
    }
    std::vector<std::string> shown() {
        return onMain([&] {
            std::vector<std::string> out;
            for (const auto& o : history.items()) out.push_back(o.id);
            return out;
        });
    }

    // The order of these members matters: the strand is made from the I/O thread's executor, the
    // pages from the strand, and the history from both.
    testing::IOThread io;
    asio::strand<asio::any_io_executor> main = asio::make_strand(io.executor());
    ScriptedPages pages{main};
    OrderHistory history{main, pages.source()};
};

TEST_F(OrderHistoryTest, OperationsAwaitedElsewhereRunOnTheMainExecutor) {
    bool fetchedOnMain = false;
    OrderHistory other(main, [&](std::optional<std::string>) -> asio::awaitable<Page<Order>> {
        // Still on main after a suspension, not only on the way in.
        co_await asio::post(asio::use_awaitable);
        // Checked after a suspension, where a coroutine resumes on its own executor. A history
        // that merely started on the strand would fail here.
        fetchedOnMain = main.running_in_this_thread();
        co_return page(1, 2, std::nullopt);
    });
    // Awaited from the plain I/O executor, not from the main strand.
    asio::co_spawn(io.executor(), other.refresh(), asio::use_future).get();
    EXPECT_TRUE(fetchedOnMain);
    EXPECT_EQ(onMain([&] { return other.items().size(); }), 2u);
}

TEST_F(OrderHistoryTest, WalksForwardAndBackByTheStoredCursors) {
    // The first page is fetched without a cursor, and its "c2" is then the way to page two.
    load(&OrderHistory::loadIfNeeded, page(1, 20, "c2"));
    EXPECT_EQ(history.pageNumber(), 1);
    EXPECT_TRUE(history.canGoForward());
    EXPECT_FALSE(history.canGoBack());
    load(&OrderHistory::next, page(21, 20, "c3"));
    load(&OrderHistory::next, page(41, 5, "c4"));
    EXPECT_EQ(history.pageNumber(), 3);
    EXPECT_EQ(calls()[2]->cursor, "c3");
    // Going back from page three fetches page two again with "c2", the cursor that first led
    // there. The new answer names "c3b" as its successor, and this has to replace the stored "c3",
    // as the next step forward shows.
    load(&OrderHistory::previous, page(21, 20, "c3b"));
    EXPECT_EQ(calls()[3]->cursor, "c2");
    EXPECT_EQ(history.pageNumber(), 2);
    EXPECT_EQ(shown().front(), "o21");
    load(&OrderHistory::next, page(41, 20, std::nullopt));
    EXPECT_EQ(calls()[4]->cursor, "c3b");
    EXPECT_FALSE(history.canGoForward());
    EXPECT_TRUE(history.canGoBack());
    // One step for each of the five pages taken over, backward moves included.
    EXPECT_EQ(history.revision(), 5);

    // Nothing to do: no next cursor.
    start(&OrderHistory::next).get();
    EXPECT_EQ(callCount(), 5u);
}

TEST_F(OrderHistoryTest, RefusedPagesKeepThePageShownAndRetryRepeatsTheirCursor) {
    struct Case {
        const char* name;
        Page<Order> page;
    };
    // A page may hold at most 20 orders, and its next cursor must be neither empty nor the one it
    // was fetched with. Page two is fetched with "c2", so naming "c2" again would lead back to the
    // same page forever.
    const std::vector<Case> cases = {
        {"21 orders", page(21, 21, "c3")},
        {"empty next cursor", page(21, 20, "")},
        {"next cursor equals its own", page(21, 20, "c2")},
    };
    load(&OrderHistory::loadIfNeeded, page(1, 20, "c2"));
    const std::string message = APIProblem::local("invalid_cursor").errorDescription();
    for (const auto& c : cases) {
        const std::size_t before = callCount();
        // The first row moves forward from page one; the later rows repeat that refused step.
        // Comparing the name pointers works because c refers to the elements of cases themselves.
        load(c.name == cases[0].name ? &OrderHistory::next : &OrderHistory::retry, c.page);
        EXPECT_EQ(calls()[before]->cursor, "c2") << c.name;
        EXPECT_EQ(history.error(), message) << c.name;
        EXPECT_EQ(history.pageNumber(), 1) << c.name;
        EXPECT_EQ(shown().front(), "o1") << c.name;
        EXPECT_FALSE(history.isLoading());
    }
    // A good answer to the same cursor clears the error and finally moves on to page two.
    load(&OrderHistory::retry, page(21, 3, std::nullopt));
    EXPECT_EQ(history.error(), std::nullopt);
    EXPECT_EQ(history.pageNumber(), 2);
}

TEST_F(OrderHistoryTest, FailuresOtherThanProblemsShowTheDefaultMessageNotTheirOwnText) {
    struct Case {
        const char* name;
        std::exception_ptr failure;
        std::string ownText;  // what the failure would tell a log
    };
    const URLError idle(URLError::Code::timedOut, "no data within the idle limit");
    const DecodingError mismatch(DecodingError::Kind::typeMismatch, {"items", "Index 0", "id"},
                                 "Expected to decode String but found a number instead.");
    // The last row throws an int, so a handler that catches only std::exception would miss it.
    const std::vector<Case> cases = {
        {"transport", std::make_exception_ptr(idle), idle.what()},
        {"decoding", std::make_exception_ptr(mismatch), mismatch.what()},
        {"plain exception", std::make_exception_ptr(std::runtime_error("socket: bad file descriptor")),
         "socket: bad file descriptor"},
        {"no exception type", std::make_exception_ptr(42), ""},
    };
    const std::string message = APIProblem::local("").errorDescription();
    load(&OrderHistory::loadIfNeeded, page(1, 20, "c2"));
    for (const auto& c : cases) {
        const std::size_t before = callCount();
        // After the initial load the count is 1, so the first row calls next and the later ones
        // retry what has just failed.
        auto failed = start(before == 1 ? &OrderHistory::next : &OrderHistory::retry);
        waitForCalls(before + 1);
        refuse(before, c.failure);
        failed.get();
        ASSERT_TRUE(history.error().has_value()) << c.name;
        EXPECT_EQ(*history.error(), message) << c.name;
        // An empty text is found at position 0 of any string, so a row without a text of its own
        // has to skip this check.
        if (!c.ownText.empty()) {
            EXPECT_EQ(history.error()->find(c.ownText), std::string::npos) << c.name;
        }
        EXPECT_EQ(calls()[before]->cursor, "c2") << c.name;  // retry repeats the failed page
        EXPECT_EQ(history.pageNumber(), 1) << c.name;
        EXPECT_FALSE(history.isLoading()) << c.name;
    }
}

TEST_F(OrderHistoryTest, RefreshSupersedesASlowLoad) {
    load(&OrderHistory::loadIfNeeded, page(1, 20, "c2"));
    auto slowNext = start(&OrderHistory::next);
    waitForCalls(2);
    // Operations other than refresh do nothing while a load runs.
    start(&OrderHistory::retry).get();
    start(&OrderHistory::previous).get();
    start(&OrderHistory::loadIfNeeded).get();
    EXPECT_EQ(callCount(), 2u);

    // Refresh is the exception: it starts a third fetch while the second is still held.
    auto refresh = start(&OrderHistory::refresh);
    waitForCalls(3);
    // The superseded fetch is answered first. Its page must not appear, and the history must still
    // report loading, because the refresh has not finished.
    answer(1, page(21, 20, "c3"));
    slowNext.get();
    EXPECT_TRUE(history.isLoading());
    EXPECT_EQ(history.pageNumber(), 1);
    EXPECT_EQ(shown().front(), "o1");
    answer(2, page(100, 2, std::nullopt));
    refresh.get();
    EXPECT_FALSE(history.isLoading());
    EXPECT_EQ(shown(), (std::vector<std::string>{"o100", "o101"}));

    // A superseded failure leaves no trace either.
    auto slow = start(&OrderHistory::refresh);
    waitForCalls(4);
    auto fresh = start(&OrderHistory::refresh);
    waitForCalls(5);
    refuse(3, std::make_exception_ptr(APIProblem("internal_error", 500, "r")));
    slow.get();
    EXPECT_EQ(history.error(), std::nullopt);
    answer(4, page(1, 1, std::nullopt));
    fresh.get();
    EXPECT_EQ(history.error(), std::nullopt);
}

TEST_F(OrderHistoryTest, ResetAndInstalledPagesDropARunningLoad) {
    auto first = start(&OrderHistory::loadIfNeeded);
    waitForCalls(1);
    // Runs on the strand, like the history's own operations. The load in flight is not answered
    // yet, so its page arrives after the reset and has to be thrown away.
    onMain([&] { history.reset(); });
    answer(0, page(1, 3, std::nullopt));
    first.get();
    EXPECT_FALSE(history.hasLoaded());
    EXPECT_TRUE(shown().empty());
    // The reset counts as one change, and the discarded answer adds none. Installing a page below
    // brings the number to 2 in the same way.
    EXPECT_EQ(history.revision(), 1);

    auto second = start(&OrderHistory::refresh);
    waitForCalls(2);
    onMain([&] { history.installFirstPage(page(7, 2, "")); });
    answer(1, page(1, 3, std::nullopt));
    second.get();
    EXPECT_EQ(shown(), (std::vector<std::string>{"o7", "o8"}));
    EXPECT_EQ(history.revision(), 2);
    // The empty cursor of an installed page is still followed.
    EXPECT_TRUE(history.canGoForward());
    load(&OrderHistory::next, page(9, 1, std::nullopt));
    EXPECT_EQ(calls()[2]->cursor, std::optional<std::string>(""));
}

TEST_F(OrderHistoryTest, UnauthorizedEmptiesTheHistoryAndReportsOnce) {
    int reports = 0;
    onMain([&] { history.setOnUnauthorized([&reports] { ++reports; }); });
    load(&OrderHistory::loadIfNeeded, page(1, 20, "c2"));
    load(&OrderHistory::next, page(21, 20, "c3"));
    // Remembered so that the check at the end shows a single change for the whole clearing.
    const auto revision = history.revision();
    auto next = start(&OrderHistory::next);
    waitForCalls(3);
    // A 401 does not become an error message. The history goes back from page two to an empty,
    // unloaded page one, and the callback tells the owner once.
    refuse(2, std::make_exception_ptr(APIProblem("unauthenticated", 401, "r")));
    next.get();
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(history.pageNumber(), 1);
    EXPECT_TRUE(shown().empty());
    EXPECT_FALSE(history.hasLoaded());
    EXPECT_EQ(history.error(), std::nullopt);
    EXPECT_EQ(history.revision(), revision + 1);
}

TEST_F(OrderHistoryTest, CancelledLoadEndsSilently) {
    asio::cancellation_signal signal;
    // The slot is bound to the completion token, which is how the signal reaches the spawned
    // coroutine. Terminal cancellation, emitted below, is the kind that such coroutines respond to
    // by default.
    auto done = asio::co_spawn(main, history.refresh(), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    waitForCalls(1);
    // Emitted on the strand because a cancellation signal is not thread-safe and the coroutine
    // runs there.
    onMain([&] { signal.emit(asio::cancellation_type::terminal); });
    answer(0, page(1, 1, std::nullopt));
    // This would rethrow an exception from the refresh, so returning normally is part of what is
    // tested.
    done.get();
    EXPECT_FALSE(history.hasLoaded());
    EXPECT_EQ(history.error(), std::nullopt);
    EXPECT_FALSE(history.isLoading());
}

class OrderHistoryLive : public testing::LiveAccount {};

TEST_F(OrderHistoryLive, PagesThroughTheBackendsOrders) {
    // At 20 orders a page, 45 orders make pages of 20, 20 and 5, so two steps forward reach the
    // end.
    const auto ids = backend.addOrders(userID, 45);
    auto main = asio::make_strand(io.executor());
    // The shared pointer is copied into the source, so the client lives as long as the history may
    // call it.
    OrderHistory history(main, [client = client](std::optional<std::string> cursor) { return client->orderPage(std::move(cursor)); });
    asio::co_spawn(main, history.loadIfNeeded(), asio::use_future).get();
    ASSERT_EQ(history.items().size(), 20u);
    EXPECT_EQ(history.items().front().id, ids.back());  // newest first
    asio::co_spawn(main, history.next(), asio::use_future).get();
    asio::co_spawn(main, history.next(), asio::use_future).get();
    EXPECT_EQ(history.pageNumber(), 3);
    EXPECT_EQ(history.items().size(), 5u);
    EXPECT_FALSE(history.canGoForward());
    const auto reads = backend.requests("GET", "/v1/orders");
    ASSERT_EQ(reads.size(), 3u);
    // The first request carries the page size but no cursor parameter. The second carries the
    // backend's cursor for position 20.
    EXPECT_EQ(reads[0].target, "/v1/orders?limit=20");
    EXPECT_EQ(reads[1].queryValue("cursor"), tools::LocalBackend::cursorFor(20));
}

TEST_F(OrderHistoryLive, AnUndecodablePageShowsTheDefaultMessage) {
    // The id is a number where a string is expected, so the answer arrives with status 200 but
    // cannot be decoded. The failure comes from the real decoder this time, not from a scripted
    // exception.
    backend.script("GET", "/v1/orders",
                   tools::Answer::json(200, R"({"items":[{"id":5}],"server_time":"2027-01-15T08:00:00Z"})"));
    auto main = asio::make_strand(io.executor());
    OrderHistory history(main, [client = client](std::optional<std::string> cursor) { return client->orderPage(std::move(cursor)); });
    asio::co_spawn(main, history.loadIfNeeded(), asio::use_future).get();
    EXPECT_FALSE(history.hasLoaded());
    EXPECT_EQ(history.error(), APIProblem::local("").errorDescription());
}

TEST_F(OrderHistoryLive, CursorsTravelEncodedWithPlusAsPercent2B) {
    backend.script("GET", "/v1/orders", tools::Answer::json(200, R"({"items":[],"server_time":"2027-01-15T08:00:00Z"})"));
    io.run(client->orderPage(std::string("a+b c/&=")));
    const auto reads = backend.requests("GET", "/v1/orders");
    ASSERT_EQ(reads.size(), 1u);
    // A bare plus is commonly read as a space in a query, and "&" or "=" would break up the
    // parameter. So "+" becomes %2B, the space %20, "/" %2F, "&" %26 and "=" %3D, and the cursor
    // comes back unchanged.
    EXPECT_EQ(reads[0].target, "/v1/orders?limit=20&cursor=a%2Bb%20c%2F%26%3D");
}

}  // namespace
}  // namespace orvinta
