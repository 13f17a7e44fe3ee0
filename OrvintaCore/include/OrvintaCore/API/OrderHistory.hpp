#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "OrvintaCore/Core/Order.hpp"
#include "OrvintaCore/Core/Page.hpp"

namespace orvinta {

// The paged list of the account's orders that the orders screen shows.
//
// Belongs to the main executor given at construction: every operation runs
// there (an operation awaited from elsewhere moves to it first) and so does
// the page source. Only the newest load may write its result: a load started
// later, a reset or an installed first page make an older load's result and
// failure vanish.
class OrderHistory {
public:
    static constexpr std::size_t pageSize = 20;

    // Fetches one page for an optional cursor; called on the main executor.
    using PageSource = std::function<boost::asio::awaitable<Page<Order>>(std::optional<std::string> cursor)>;

    enum class Property { items, pageNumber, isLoading, hasLoaded, error, revision, onUnauthorized };
    // Told of every change of a property (writes of an equal value are not
    // changes, except for items and onUnauthorized).
    using Observer = std::function<void(Property)>;

    OrderHistory(boost::asio::any_io_executor main, PageSource fetch);
    OrderHistory(const OrderHistory&) = delete;
    OrderHistory& operator=(const OrderHistory&) = delete;

    const std::vector<Order>& items() const { return items_; }
    int pageNumber() const { return pageNumber_; }
    bool isLoading() const { return isLoading_; }
    bool hasLoaded() const { return hasLoaded_; }
    const std::optional<std::string>& error() const { return error_; }
    std::int64_t revision() const { return revision_; }
    bool canGoBack() const { return hasLoaded_ && pageNumber_ > 1; }
    bool canGoForward() const { return hasLoaded_ && nextCursor_.has_value(); }

    // Called on the main executor after the history emptied itself because
    // the backend answered 401.
    void setOnUnauthorized(std::function<void()> callback);
    void setObserver(Observer observer) { observer_ = std::move(observer); }

    // The first page, when none has been installed and no load runs.
    boost::asio::awaitable<void> loadIfNeeded();
    // The first page, superseding any load under way.
    boost::asio::awaitable<void> refresh();
    boost::asio::awaitable<void> next();
    boost::asio::awaitable<void> previous();
    // The page whose load failed last, with its cursor.
    boost::asio::awaitable<void> retry();
    // Back to the initial state (revision advances); a running load is dropped.
    void reset();
    // Shows a page the caller fetched itself as page 1, unchecked.
    void installFirstPage(const Page<Order>& page);

private:
    boost::asio::awaitable<void> onMain(boost::asio::awaitable<void> body);
    boost::asio::awaitable<void> loadIfNeededOnMain();
    boost::asio::awaitable<void> nextOnMain();
    boost::asio::awaitable<void> previousOnMain();
    boost::asio::awaitable<void> retryOnMain();
    boost::asio::awaitable<void> loadPage(std::size_t index, std::optional<std::string> cursor);
    void fail(const std::string& token, std::size_t index, std::exception_ptr failure);
    void notify(Property property) const;
    template <class T>
    void assign(T& field, T value, Property property);
    void setItems(std::vector<Order> items);

    boost::asio::any_io_executor main_;
    PageSource fetch_;
    Observer observer_;

    std::vector<Order> items_;
    int pageNumber_ = 1;
    bool isLoading_ = false;
    bool hasLoaded_ = false;
    std::optional<std::string> error_;
    std::int64_t revision_ = 0;
    std::function<void()> onUnauthorized_;
    std::vector<std::optional<std::string>> cursors_{std::nullopt};
    std::optional<std::string> nextCursor_;
    std::string requestID_;
    std::size_t retryIndex_ = 0;
};

}  // namespace orvinta
