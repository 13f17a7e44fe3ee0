#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace corvane {

class GenericSocket;

// Receives the events of an observed socket, on the socket's queue.
class GenericSocketDelegate {
public:
    virtual ~GenericSocketDelegate();

    // The socket did not become active within its activity timeout.
    virtual void socketDidTimeout(const std::shared_ptr<GenericSocket>& socket) = 0;
    // The connection is established; once per observation.
    virtual void socketDidBecomeActive(const std::shared_ptr<GenericSocket>& socket) = 0;
    // The connection ended: failed or disconnected (true) or cancelled (false).
    virtual void socketDidShutdown(const std::shared_ptr<GenericSocket>& socket, bool failure) = 0;
    // The system reports a better network path.
    virtual void socketHasBetterPath(const std::shared_ptr<GenericSocket>& socket) = 0;
};

// A connection to the server whose state and better-path flag are observed.
class GenericSocket {
public:
    virtual ~GenericSocket();

    // Host name of the connected remote endpoint.
    virtual std::optional<std::string> remoteAddress() const = 0;
    virtual bool hasBetterPath() const = 0;
    // The connection has ended (failed, disconnected or cancelled).
    virtual bool isShutdown() const = 0;

    // Held weakly.
    virtual std::shared_ptr<GenericSocketDelegate> delegate() const = 0;
    virtual void setDelegate(const std::weak_ptr<GenericSocketDelegate>& delegate) = 0;

    // Starts observation, with events delivered on `queue`, and the activity
    // timeout in milliseconds.
    virtual void observe(const boost::asio::any_io_executor& queue, int activeTimeoutMs) = 0;
    virtual void unobserve() = 0;
    virtual void shutdown() = 0;
    // A new, unobserved socket on the better path, when there is one.
    virtual std::shared_ptr<GenericSocket> upgraded() = 0;

    // For log lines; masked while private data is masked.
    virtual std::string description() const = 0;
};

}  // namespace corvane
