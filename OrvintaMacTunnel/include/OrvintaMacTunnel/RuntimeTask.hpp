#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <atomic>
#include <memory>

namespace orvinta::tunnel {

// A task of the runtime that its stop cancels: the handle emits a terminal
// cancellation into the task on its executor.
class RuntimeTask {
public:
    RuntimeTask(boost::asio::any_io_executor executor, std::shared_ptr<boost::asio::cancellation_signal> signal)
        : executor_(std::move(executor)), signal_(std::move(signal)) {}
    // Starts the body on the executor (after the caller returns).
    static RuntimeTask spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<void> body);
    void cancel() const;
    // Whether the spawned body has run to its end; never for a task made of
    // a signal alone.
    bool ended() const { return ended_->load(); }

private:
    boost::asio::any_io_executor executor_;
    std::shared_ptr<boost::asio::cancellation_signal> signal_;
    std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace orvinta::tunnel
