#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "CorvaneAppExtension/GenericSocket.hpp"
#include "platform/netext/NWTCPConnection.hpp"

namespace corvane {

// Observes a provider-made TCP connection: its state and its better-path flag
// become delegate events on the observing queue.
class NETCPSocket final : public GenericSocket, public std::enable_shared_from_this<NETCPSocket> {
public:
    explicit NETCPSocket(std::shared_ptr<orvinta::platform::NWTCPConnection> impl);
    ~NETCPSocket() override;

    const std::shared_ptr<orvinta::platform::NWTCPConnection>& impl() const { return impl_; }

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
    static std::string stateName(orvinta::platform::NWTCPConnectionState state);

private:
    void handleState(const std::shared_ptr<orvinta::platform::NWTCPConnection>& object,
                     orvinta::platform::NWTCPConnectionState state);
    void handleBetterPath(const std::shared_ptr<orvinta::platform::NWTCPConnection>& object, bool hasBetterPath);

    const std::shared_ptr<orvinta::platform::NWTCPConnection> impl_;
    std::optional<boost::asio::any_io_executor> queue_;
    bool isActive_ = false;
    bool isShutdown_ = false;
    std::weak_ptr<GenericSocketDelegate> delegate_;
    std::optional<orvinta::platform::NWTCPConnection::ObserverToken> stateToken_;
    std::optional<orvinta::platform::NWTCPConnection::ObserverToken> betterPathToken_;
};

}  // namespace corvane
