/*
 * Keeps one page of orders and the trail of cursors needed to step forward, step back and retry,
 * and tells an observer about changes. The loading calls go through onMain(), so they work on the
 * state from the main executor without locks, and they end in loadPage(). There a request ID marks
 * the newest load: an answer whose ID was replaced by a later load or by reset() is dropped.
 * cursors_ holds at index i the cursor that fetches page i + 1, with no value at index 0 for the
 * first page.
 */
#include "OrvintaCore/API/OrderHistory.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "APIClientSupport.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/Awaiting.hpp"
#include "OrvintaCore/Core/Cancellation.hpp"

namespace orvinta {
namespace {

boost::asio::awaitable<bool> cancelled() {
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace

OrderHistory::OrderHistory(boost::asio::any_io_executor main, PageSource fetch)
    : main_(std::move(main)), fetch_(std::move(fetch)), requestID_(apiclient::randomUUID()) {}

void OrderHistory::notify(Property property) const {
    if (observer_) observer_(property);
}

template <class T>
void OrderHistory::assign(T& field, T value, Property property) {
    // An equal value causes no notice, so observers hear of real changes; setItems() makes no such
    // comparison and notifies on each call.
    if (field == value) return;
    field = std::move(value);
    notify(property);
}

void OrderHistory::setItems(std::vector<Order> items) {
    items_ = std::move(items);
    notify(Property::items);
}

void OrderHistory::setOnUnauthorized(std::function<void()> callback) {
    onUnauthorized_ = std::move(callback);
    notify(Property::onUnauthorized);
}

// Runs `body` on the main executor (directly when already there) and comes
// back to the caller's executor.
boost::asio::awaitable<void> OrderHistory::onMain(boost::asio::awaitable<void> body) {
    const auto current = co_await boost::asio::this_coro::executor;
    if (current == main_) {
        co_await std::move(body);
    } else {
        co_await boost::asio::co_spawn(main_, std::move(body), boost::asio::use_awaitable);
    }
}

boost::asio::awaitable<void> OrderHistory::loadIfNeeded() { co_await onMain(loadIfNeededOnMain()); }

boost::asio::awaitable<void> OrderHistory::loadIfNeededOnMain() {
    if (!hasLoaded_ && !isLoading_) co_await loadPage(0, std::nullopt);
}

boost::asio::awaitable<void> OrderHistory::refresh() { co_await onMain(loadPage(0, std::nullopt)); }

boost::asio::awaitable<void> OrderHistory::next() { co_await onMain(nextOnMain()); }

boost::asio::awaitable<void> OrderHistory::nextOnMain() {
    // Page numbers count from 1 and indexes from 0, so the current number is the next page's
    // index: on page 2 this loads index 2, which is page 3.
    if (!isLoading_ && hasLoaded_ && nextCursor_) co_await loadPage(static_cast<std::size_t>(pageNumber_), nextCursor_);
}

boost::asio::awaitable<void> OrderHistory::previous() { co_await onMain(previousOnMain()); }

boost::asio::awaitable<void> OrderHistory::previousOnMain() {
    if (isLoading_ || !hasLoaded_ || pageNumber_ <= 1) co_return;
    // On page 3 this gives index 1, the place of page 2's cursor.
    const auto index = static_cast<std::size_t>(pageNumber_ - 2);
    co_await loadPage(index, cursors_.at(index));
}

boost::asio::awaitable<void> OrderHistory::retry() { co_await onMain(retryOnMain()); }

boost::asio::awaitable<void> OrderHistory::retryOnMain() {
    // A failed load leaves cursors_ as it was, so the index kept by fail() still finds the cursor
    // that failed.
    if (!isLoading_ && retryIndex_ < cursors_.size()) co_await loadPage(retryIndex_, cursors_[retryIndex_]);
}

void OrderHistory::reset() {
    // A new ID orphans a load still under way, whose answer then changes nothing.
    requestID_ = apiclient::randomUUID();
    setItems({});
    cursors_ = {std::nullopt};
    nextCursor_.reset();
    assign(pageNumber_, 1, Property::pageNumber);
    assign(isLoading_, false, Property::isLoading);
    assign(hasLoaded_, false, Property::hasLoaded);
    assign(error_, std::optional<std::string>(), Property::error);
    retryIndex_ = 0;
    assign(revision_, revision_ + 1, Property::revision);
}

void OrderHistory::installFirstPage(const Page<Order>& page) {
    // Has to come first, since it clears the items and cursors that are set below.
    reset();
    setItems(page.items);
    nextCursor_ = page.next_cursor;
    assign(hasLoaded_, true, Property::hasLoaded);
    if (page.next_cursor) cursors_.push_back(page.next_cursor);
}

boost::asio::awaitable<void> OrderHistory::loadPage(std::size_t index, std::optional<std::string> cursor) {
    // Cancellation is checked by hand below, so that it ends the load silently.
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    const std::string token = apiclient::randomUUID();
    // From here this load is the current one. An older load still waiting finds a different ID and
    // leaves items, error and isLoading_ alone.
    requestID_ = token;
    assign(isLoading_, true, Property::isLoading);
    assign(error_, std::optional<std::string>(), Property::error);

    const auto load = [&]() -> boost::asio::awaitable<void> {
        const bool cancelledBefore = co_await cancelled();
        if (cancelledBefore) throw boost::system::system_error(boost::asio::error::operation_aborted);
        Page<Order> page = co_await fetch_(cursor);
        // Asked again because the fetch may deliver a page in spite of a cancellation; that page
        // is not installed.
        const bool cancelledAfter = co_await cancelled();
        if (cancelledAfter) throw boost::system::system_error(boost::asio::error::operation_aborted);
        if (requestID_ == token) {
            std::vector<std::optional<std::string>> kept;
            if (index == 0) {
                kept = {std::nullopt};
            } else {
                // Keeps the trail up to this page's own cursor and drops what lies beyond. Going
                // back to index 1 from {none, a, b, c} keeps {none, a}, and the page's next cursor
                // b is then appended.
                const auto count = std::min(index + 1, cursors_.size());
                kept.assign(cursors_.begin(), cursors_.begin() + static_cast<std::ptrdiff_t>(count));
            }
            bool valid = page.items.size() <= pageSize;
            if (page.next_cursor) {
                if (page.next_cursor->empty()) valid = false;
                for (const auto& known : kept) {
                    // A next cursor already on the trail would lead round in a circle, so the page
                    // is refused before the list or the trail changes.
                    if (known && *known == *page.next_cursor) valid = false;
                }
                // The cursor this page was fetched with counts too.
                if (cursor && *cursor == *page.next_cursor) valid = false;
            }
            if (!valid) throw APIProblem::local("invalid_cursor");
            setItems(std::move(page.items));
            assign(pageNumber_, static_cast<int>(index + 1), Property::pageNumber);
            nextCursor_ = page.next_cursor;
            if (page.next_cursor) kept.push_back(page.next_cursor);
            cursors_ = std::move(kept);
            assign(hasLoaded_, true, Property::hasLoaded);
            assign(revision_, revision_ + 1, Property::revision);
        }
    };
    // The failure is captured because co_await is not allowed in a catch block, and the
    // cancellation test below needs it.
    const std::exception_ptr failure = co_await captureException(load());
    if (failure) {
        const bool cancelledNow = co_await cancelled();
        if (!isCancellation(failure) && !cancelledNow) fail(token, index, failure);
    }
    // Skipped when a newer load or a reset took over, as isLoading_ then no longer speaks for this
    // load.
    if (requestID_ == token) assign(isLoading_, false, Property::isLoading);
}

void OrderHistory::fail(const std::string& token, std::size_t index, std::exception_ptr failure) {
    if (requestID_ != token) return;
    const auto problem = problemIn(failure);
    if (problem && problem->status == 401) {
        // Runs before the callback, so the orders are gone when the owner reacts.
        reset();
        if (onUnauthorized_) onUnauthorized_();
        return;
    }
    retryIndex_ = index;
    // A problem's own message; for transport, decoding and every other
    // failure the default problem message, never the failure's own text.
    const APIProblem shown = problem ? *problem : APIProblem::local("");
    assign(error_, std::optional(shown.errorDescription()), Property::error);
}

}  // namespace orvinta
