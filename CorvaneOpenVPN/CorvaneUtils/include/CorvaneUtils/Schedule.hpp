#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/any_io_executor.hpp>

namespace corvane {

// Runs `block` once on `queue` after `interval` from now; returns at once.
void schedule(const boost::asio::any_io_executor& queue, std::chrono::milliseconds interval,
              std::function<void()> block);

}  // namespace corvane
