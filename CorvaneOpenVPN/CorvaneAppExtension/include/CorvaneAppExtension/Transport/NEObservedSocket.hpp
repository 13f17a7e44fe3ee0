#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "CorvaneAppExtension/GenericSocket.hpp"

namespace corvane {

// Observes a provider-made connection: its state and its better-path flag
// become delegate events on the observing queue. `Kind` says what differs
// between a TCP connection and a UDP session: the connection and state
// types, the state that makes the socket active, the states that end it (by
// the remote side, or cancelled), how the remote address is read, how the
// connection is closed and upgraded, and the states' names.
template <class Kind>
class NEObservedSocket final : public GenericSocket, public std::enable_shared_from_this<NEObservedSocket<Kind>> {
public:
    using Connection = typename Kind::Connection;
    using State = typename Kind::State;

    explicit NEObservedSocket(std::shared_ptr<Connection> impl);
    ~NEObservedSocket() override;

    const std::shared_ptr<Connection>& impl() const { return impl_; }

    std::optional<std::string> remoteAddress() const override;
    bool hasBetterPath() const override;
    bool isShutdown() const override { return isShutdown_; }
    bool isActive() const { return isActive_; }

    std::shared_ptr<GenericSocketDelegate> delegate() const override { return delegate_.lock(); }
    void setDelegate(const std::weak_ptr<GenericSocketDelegate>& delegate) override { delegate_ = delegate; }

    void observe(const boost::asio::any_io_executor& queue, int activeTimeoutMs) override;
    void unobserve() override;
    void shutdown() override;
    std::shared_ptr<GenericSocket> upgraded() override;
    std::string description() const override;

    // "invalid", "connecting", ... for log lines.
    static std::string stateName(State state) { return Kind::stateName(state); }

private:
    void handleState(const std::shared_ptr<Connection>& object, State state);
    void handleBetterPath(const std::shared_ptr<Connection>& object, bool hasBetterPath);

    const std::shared_ptr<Connection> impl_;
    std::optional<boost::asio::any_io_executor> queue_;
    bool isActive_ = false;
    bool isShutdown_ = false;
    std::weak_ptr<GenericSocketDelegate> delegate_;
    std::optional<typename Connection::ObserverToken> stateToken_;
    std::optional<typename Connection::ObserverToken> betterPathToken_;
};

}  // namespace corvane
