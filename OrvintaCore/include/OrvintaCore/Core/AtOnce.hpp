#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <tuple>
#include <utility>

namespace orvinta {

// Runs both bodies at once on the caller's executor and gives what each gave
// once both have ended. Given as captureResult or captureException (Awaiting.hpp),
// neither cuts the other short by failing; a cancellation of the caller
// reaches both. Await into a named local.
template <class A, class B>
boost::asio::awaitable<std::tuple<A, B>> bothAtOnce(boost::asio::awaitable<A> first,
                                                    boost::asio::awaitable<B> second) {
    using namespace boost::asio::experimental::awaitable_operators;
    std::tuple<A, B> outcomes = co_await (std::move(first) && std::move(second));
    co_return std::move(outcomes);
}

}  // namespace orvinta
