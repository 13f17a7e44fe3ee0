#pragma once

// The process-wide connection of the client library to the tunnel service.
// One I/O thread of its own runs every socket operation, every timer and every
// completion handler; callers on other threads hand their requests over.

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "platform/PlatformError.hpp"
#include "platform/netext/ControlFrames.hpp"

namespace orvinta::platform::client {

// The outcome of one request: the reply object, or the error.
using ReplyHandler = std::function<void(const std::optional<PlatformError>& error, const nlohmann::json& reply)>;
// An event frame (no "id") pushed by the service.
using EventHandler = std::function<void(const nlohmann::json& event)>;

// NEVPNErrorDomain configurationReadWriteFailed: the service cannot be
// reached, went away before it answered, or did not answer in time.
PlatformError serviceUnavailable(const std::string& message);

class ServiceConnection {
public:
    static ServiceConnection& shared();

    ServiceConnection();
    ~ServiceConnection();
    ServiceConnection(const ServiceConnection&) = delete;
    ServiceConnection& operator=(const ServiceConnection&) = delete;

    // Sends one request (an object with "op"; "id" is added) and calls the
    // handler once, on the I/O thread, with the reply or an error. Connects
    // first when there is no connection.
    void request(nlohmann::json request, ReplyHandler handler);

    // Called on the I/O thread for every event; the second one after every
    // connection made again after a loss (the client refreshes what it holds).
    void setEventHandlers(EventHandler onEvent, std::function<void()> onReconnected);

    // Whether the calling thread is the I/O thread.
    bool onIOThread() const { return std::this_thread::get_id() == thread_.get_id(); }
    // Connected now (read without waiting for the I/O thread).
    bool connected() const;
    // Tries to connect when not connected and waits for the outcome; must not
    // be called on the I/O thread. True when connected.
    bool connectAndWait();

    void setRequestTimeout(std::chrono::milliseconds timeout);
    // Drops the connection; the next request connects afresh, no reconnection
    // is attempted before it.
    void disconnect();

    boost::asio::io_context& context() { return io_; }

private:
    struct Pending {
        ReplyHandler handler;
        std::unique_ptr<boost::asio::steady_timer> timer;
    };
    struct Queued {
        nlohmann::json request;
        ReplyHandler handler;
    };
    enum class State { disconnected, connecting, connected };

    void startConnect();
    void connectFinished(const boost::system::error_code& error);
    void send(nlohmann::json request, ReplyHandler handler);
    void writeNext();
    void readMore();
    void handleFrame(const std::string& body);
    void lose(const std::string& why, bool reconnect);
    void scheduleReconnect();
    void setState(State state);

    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::thread thread_;

    // I/O thread only.
    std::optional<boost::asio::local::stream_protocol::socket> socket_;
    State state_ = State::disconnected;
    std::uint64_t generation_ = 0;  // bumps with every socket, so late callbacks of an old one are ignored
    std::int64_t nextId_ = 1;
    std::map<std::int64_t, Pending> pending_;
    std::deque<Queued> waitingForConnection_;
    std::deque<std::string> outgoing_;
    bool writing_ = false;
    frames::FrameReader reader_;
    // The service's refusal of this connection (an error without id); the
    // calls the closing connection fails get it instead of "not available".
    std::optional<PlatformError> refusal_;
    bool wasConnected_ = false;
    bool reconnectWanted_ = false;
    std::chrono::milliseconds reconnectDelay_{100};
    boost::asio::steady_timer reconnectTimer_{io_};
    EventHandler onEvent_;
    std::function<void()> onReconnected_;
    std::chrono::milliseconds requestTimeout_{60'000};
    std::deque<std::function<void(bool)>> connectWaiters_;

    mutable std::mutex stateMutex_;
    State publishedState_ = State::disconnected;
};

}  // namespace orvinta::platform::client
