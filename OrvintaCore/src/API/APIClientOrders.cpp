/*
 * Reads a page of orders, and completes a list of recent orders with those that available passes
 * refer to. The summary first works out which order ids are missing, then fetches them one at a
 * time and appends each to the list. An order that the backend answers with 404 is left out; other
 * failures end the whole summary.
 */
#include <syslog.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <set>

#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/API/APIPath.hpp"

namespace orvinta {

boost::asio::awaitable<Page<Order>> APIClient::orderPage(std::optional<std::string> cursor) {
    std::string path = "/v1/orders?limit=20";
    if (cursor) path += "&cursor=" + apipath::queryValue(*cursor);
    co_return co_await get<Page<Order>>(std::move(path));
}

boost::asio::awaitable<std::vector<Order>> APIClient::activationOrderSummary(std::vector<Pass> passes,
                                                                             std::vector<Order> recentOrders) {
    std::set<std::string> known;
    for (const auto& order : recentOrders) known.insert(order.id);
    // Being a set, it makes two passes of one order cost one request: recent orders {A} and
    // available passes of A, B and B leave just B.
    std::set<std::string> wanted;  // ascending byte order
    for (const auto& pass : passes) {
        if (pass.status == "available" && pass.order_id && !known.contains(*pass.order_id)) wanted.insert(*pass.order_id);
    }
    if (wanted.empty()) co_return recentOrders;

    // The recent orders stay in front; the fetched ones follow in ascending id order.
    std::vector<Order> result = std::move(recentOrders);
    for (const auto& id : wanted) {
        // Cancellation between two requests ends the summary with an error, not with a partial
        // list.
        const auto state = co_await boost::asio::this_coro::cancellation_state;
        if (state.cancelled() != boost::asio::cancellation_type::none)
            throw boost::system::system_error(boost::asio::error::operation_aborted);
        // An identifier that cannot name one order ("", ".", "..") is left
        // out like an order the backend no longer knows.
        std::string path;
        try {
            path = apipath::order(id);
        } catch (const APIProblem& problem) {
            ::syslog(LOG_NOTICE, "Orders: left out the order of an available pass (%s)", problem.code.c_str());
            continue;
        }
        try {
            Order order = co_await get<Order>(std::move(path));
            result.push_back(std::move(order));
        } catch (const APIProblem& problem) {
            if (problem.status != 404) throw;
        }
    }
    co_return result;
}

}  // namespace orvinta
