#include "CorvaneAppExtension/Transport/NETCPSocket.hpp"

#include <boost/asio/post.hpp>

#include "CorvaneCore/CoreConfiguration.hpp"
#include "CorvaneCore/Log.hpp"
#include "CorvaneUtils/Schedule.hpp"

namespace corvane {

using orvinta::platform::NWTCPConnection;
using orvinta::platform::NWTCPConnectionState;

NETCPSocket::NETCPSocket(std::shared_ptr<NWTCPConnection> impl) : impl_(std::move(impl)) {}

NETCPSocket::~NETCPSocket() { unobserve(); }

std::optional<std::string> NETCPSocket::remoteAddress() const {
    const auto remote = impl_->remoteAddress();
    if (!remote) return std::nullopt;
    return remote->hostname;
}

bool NETCPSocket::hasBetterPath() const { return impl_->hasBetterPath(); }

std::string NETCPSocket::stateName(NWTCPConnectionState state) {
    switch (state) {
    case NWTCPConnectionState::invalid: return "invalid";
    case NWTCPConnectionState::connecting: return "connecting";
    case NWTCPConnectionState::waiting: return "waiting";
    case NWTCPConnectionState::connected: return "connected";
    case NWTCPConnectionState::disconnected: return "disconnected";
    case NWTCPConnectionState::cancelled: return "cancelled";
    }
    return "???";
}

std::string NETCPSocket::description() const {
    const auto& endpoint = impl_->endpoint();
    return masked(endpoint.hostname) + ":" + endpoint.port;
}

void NETCPSocket::observe(const boost::asio::any_io_executor& queue, int activeTimeoutMs) {
    unobserve();
    isActive_ = false;
    queue_ = queue;
    std::weak_ptr<NETCPSocket> weak = shared_from_this();
    schedule(queue, std::chrono::milliseconds(activeTimeoutMs), [weak] {
        const auto self = weak.lock();
        if (!self || self->isActive_) return;
        if (const auto delegate = self->delegate()) delegate->socketDidTimeout(self);
    });
    std::weak_ptr<NWTCPConnection> object = impl_;
    stateToken_ = impl_->addStateObserver(
        [weak, object, queue](NWTCPConnectionState state) {
            boost::asio::post(queue, [weak, object, state] {
                if (const auto self = weak.lock()) self->handleState(object.lock(), state);
            });
        },
        true);
    betterPathToken_ = impl_->addBetterPathObserver([weak, object, queue](bool hasBetterPath) {
        boost::asio::post(queue, [weak, object, hasBetterPath] {
            if (const auto self = weak.lock()) self->handleBetterPath(object.lock(), hasBetterPath);
        });
    });
}

void NETCPSocket::unobserve() {
    if (stateToken_) impl_->removeObserver(*stateToken_);
    if (betterPathToken_) impl_->removeObserver(*betterPathToken_);
    stateToken_.reset();
    betterPathToken_.reset();
}

void NETCPSocket::handleState(const std::shared_ptr<NWTCPConnection>& object, NWTCPConnectionState state) {
    if (object != impl_) {
        CORVANE_LOG(LogLevel::warning, "Discard KVO change from old socket");
        return;
    }
    const auto remote = impl_->remoteAddress();
    CORVANE_LOG(LogLevel::debug, "Socket state is " + stateName(state) + " (endpoint: " +
                                     maskedDescription(impl_->endpoint()) + " -> " +
                                     (remote ? maskedDescription(*remote) + ")" : std::string("in progress)")));
    const auto delegate = this->delegate();
    const auto self = shared_from_this();
    switch (state) {
    case NWTCPConnectionState::connected:
        if (isActive_) return;
        isActive_ = true;
        if (delegate) delegate->socketDidBecomeActive(self);
        break;
    case NWTCPConnectionState::disconnected:
        // The platform may tell the same end twice.
        if (isShutdown_) return;
        isShutdown_ = true;
        if (delegate) delegate->socketDidShutdown(self, true);
        break;
    case NWTCPConnectionState::cancelled:
        // The platform may tell the same end twice.
        if (isShutdown_) return;
        isShutdown_ = true;
        if (delegate) delegate->socketDidShutdown(self, false);
        break;
    default:
        break;
    }
}

void NETCPSocket::handleBetterPath(const std::shared_ptr<NWTCPConnection>& object, bool hasBetterPath) {
    if (object != impl_) {
        CORVANE_LOG(LogLevel::warning, "Discard KVO change from old socket");
        return;
    }
    if (!hasBetterPath) return;
    CORVANE_LOG(LogLevel::debug, "Socket has a better path");
    if (const auto delegate = this->delegate()) delegate->socketHasBetterPath(shared_from_this());
}

void NETCPSocket::shutdown() {
    impl_->writeClose();
    impl_->cancel();
}

std::shared_ptr<GenericSocket> NETCPSocket::upgraded() {
    if (!impl_->hasBetterPath()) return nullptr;
    auto connection = NWTCPConnection::initWithUpgradeForConnection(impl_);
    if (!connection) return nullptr;
    return std::make_shared<NETCPSocket>(std::move(connection));
}

}  // namespace corvane
