#include "CorvaneAppExtension/Transport/NEUDPSocket.hpp"

#include <boost/asio/post.hpp>

#include "CorvaneCore/CoreConfiguration.hpp"
#include "CorvaneCore/Log.hpp"
#include "CorvaneUtils/Schedule.hpp"

namespace corvane {

using orvinta::platform::NWUDPSession;
using orvinta::platform::NWUDPSessionState;

NEUDPSocket::NEUDPSocket(std::shared_ptr<NWUDPSession> impl) : impl_(std::move(impl)) {}

NEUDPSocket::~NEUDPSocket() { unobserve(); }

std::optional<std::string> NEUDPSocket::remoteAddress() const {
    const auto remote = impl_->resolvedEndpoint();
    if (!remote) return std::nullopt;
    return remote->hostname;
}

bool NEUDPSocket::hasBetterPath() const { return impl_->hasBetterPath(); }

std::string NEUDPSocket::stateName(NWUDPSessionState state) {
    switch (state) {
    case NWUDPSessionState::invalid: return "invalid";
    case NWUDPSessionState::waiting: return "waiting";
    case NWUDPSessionState::preparing: return "preparing";
    case NWUDPSessionState::ready: return "ready";
    case NWUDPSessionState::failed: return "failed";
    case NWUDPSessionState::cancelled: return "cancelled";
    }
    return "???";
}

std::string NEUDPSocket::description() const {
    const auto& endpoint = impl_->endpoint();
    return masked(endpoint.hostname) + ":" + endpoint.port;
}

void NEUDPSocket::observe(const boost::asio::any_io_executor& queue, int activeTimeoutMs) {
    unobserve();
    isActive_ = false;
    queue_ = queue;
    std::weak_ptr<NEUDPSocket> weak = shared_from_this();
    schedule(queue, std::chrono::milliseconds(activeTimeoutMs), [weak] {
        const auto self = weak.lock();
        if (!self || self->isActive_) return;
        if (const auto delegate = self->delegate()) delegate->socketDidTimeout(self);
    });
    std::weak_ptr<NWUDPSession> object = impl_;
    stateToken_ = impl_->addStateObserver(
        [weak, object, queue](NWUDPSessionState state) {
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

void NEUDPSocket::unobserve() {
    if (stateToken_) impl_->removeObserver(*stateToken_);
    if (betterPathToken_) impl_->removeObserver(*betterPathToken_);
    stateToken_.reset();
    betterPathToken_.reset();
}

void NEUDPSocket::handleState(const std::shared_ptr<NWUDPSession>& object, NWUDPSessionState state) {
    if (object != impl_) {
        CORVANE_LOG(LogLevel::warning, "Discard KVO change from old socket");
        return;
    }
    const auto remote = impl_->resolvedEndpoint();
    CORVANE_LOG(LogLevel::debug, "Socket state is " + stateName(state) + " (endpoint: " +
                                     maskedDescription(impl_->endpoint()) + " -> " +
                                     (remote ? maskedDescription(*remote) + ")" : std::string("in progress)")));
    const auto delegate = this->delegate();
    const auto self = shared_from_this();
    switch (state) {
    case NWUDPSessionState::ready:
        if (isActive_) return;
        isActive_ = true;
        if (delegate) delegate->socketDidBecomeActive(self);
        break;
    case NWUDPSessionState::failed:
        // The platform may tell the same end twice.
        if (isShutdown_) return;
        isShutdown_ = true;
        if (delegate) delegate->socketDidShutdown(self, true);
        break;
    case NWUDPSessionState::cancelled:
        // The platform may tell the same end twice.
        if (isShutdown_) return;
        isShutdown_ = true;
        if (delegate) delegate->socketDidShutdown(self, false);
        break;
    default:
        break;
    }
}

void NEUDPSocket::handleBetterPath(const std::shared_ptr<NWUDPSession>& object, bool hasBetterPath) {
    if (object != impl_) {
        CORVANE_LOG(LogLevel::warning, "Discard KVO change from old socket");
        return;
    }
    if (!hasBetterPath) return;
    CORVANE_LOG(LogLevel::debug, "Socket has a better path");
    if (const auto delegate = this->delegate()) delegate->socketHasBetterPath(shared_from_this());
}

void NEUDPSocket::shutdown() {
    impl_->cancel();
}

std::shared_ptr<GenericSocket> NEUDPSocket::upgraded() {
    if (!impl_->hasBetterPath()) return nullptr;
    auto connection = NWUDPSession::initWithUpgradeForSession(impl_);
    if (!connection) return nullptr;
    return std::make_shared<NEUDPSocket>(std::move(connection));
}

}  // namespace corvane
