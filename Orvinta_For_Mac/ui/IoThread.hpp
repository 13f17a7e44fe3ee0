#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <thread>

namespace orvinta::ui {

// Asio's reactor on a thread of its own: runs until stop(), kept alive by a
// work guard while nothing waits. Stopped and joined before the application
// object goes away (work queued after the Qt loop ended never runs).
class IoThread {
public:
    IoThread() : guard_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~IoThread() { stop(); }
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;

    boost::asio::io_context& context() { return io_; }

    void stop() {
        if (!thread_.joinable()) return;
        guard_.reset();
        io_.stop();
        thread_.join();
    }

    bool running() const { return thread_.joinable(); }
    std::thread::id threadID() const { return thread_.get_id(); }

private:
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    std::thread thread_;
};

}  // namespace orvinta::ui
