/*
 * Wraps a platform connection, TCP or UDP by the Kind parameter, and turns its notifications into
 * delegate calls on one queue. observe registers for state and better-path changes; the callbacks
 * post to the queue, where handleState and handleBetterPath drop changes that belong to another
 * connection before they tell the delegate. Flags keep a repeated active or ended state from being
 * reported again. When a better path exists, upgraded can give a new socket over a new connection.
 */
#include "CorvaneAppExtension/Transport/NEObservedSocket.hpp"

#include <boost/asio/post.hpp>

#include "CorvaneAppExtension/Transport/NETCPSocket.hpp"
#include "CorvaneAppExtension/Transport/NEUDPSocket.hpp"
#include "CorvaneCore/CoreConfiguration.hpp"
#include "CorvaneCore/Log.hpp"
#include "CorvaneUtils/Schedule.hpp"

namespace corvane {

template <class Kind>
NEObservedSocket<Kind>::NEObservedSocket(std::shared_ptr<Connection> impl) : impl_(std::move(impl)) {}

template <class Kind>
NEObservedSocket<Kind>::~NEObservedSocket() { unobserve(); }

template <class Kind>
std::optional<std::string> NEObservedSocket<Kind>::remoteAddress() const {
    const auto remote = Kind::remote(*impl_);
    if (!remote) return std::nullopt;
    return remote->hostname;
}

template <class Kind>
bool NEObservedSocket<Kind>::hasBetterPath() const { return impl_->hasBetterPath(); }

template <class Kind>
std::string NEObservedSocket<Kind>::description() const {
    const auto& endpoint = impl_->endpoint();
    return masked(endpoint.hostname) + ":" + endpoint.port;
}

template <class Kind>
void NEObservedSocket<Kind>::observe(const boost::asio::any_io_executor& queue, int activeTimeoutMs) {
    // Observers of an earlier call go first, so that observing again does not report each change
    // twice.
    unobserve();
    isActive_ = false;
    queue_ = queue;
    // The timer and both observers hold the socket weakly. A strong reference kept by the
    // connection would form a cycle with impl_, and the destructor, which removes the observers,
    // would not run. Needs a socket owned by a shared_ptr.
    std::weak_ptr<NEObservedSocket> weak = this->shared_from_this();
    schedule(queue, std::chrono::milliseconds(activeTimeoutMs), [weak] {
        const auto self = weak.lock();
        if (!self || self->isActive_) return;
        if (const auto delegate = self->delegate()) delegate->socketDidTimeout(self);
    });
    // Carried along so that the handlers can compare it with impl_ after the hop to the queue.
    std::weak_ptr<Connection> object = impl_;
    stateToken_ = impl_->addStateObserver(
        [weak, object, queue](State state) {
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

template <class Kind>
void NEObservedSocket<Kind>::unobserve() {
    if (stateToken_) impl_->removeObserver(*stateToken_);
    if (betterPathToken_) impl_->removeObserver(*betterPathToken_);
    // Cleared so that a second call, such as the destructor's after an explicit one, removes
    // nothing.
    stateToken_.reset();
    betterPathToken_.reset();
}

template <class Kind>
void NEObservedSocket<Kind>::handleState(const std::shared_ptr<Connection>& object, State state) {
    if (object != impl_) {
        CORVANE_LOG(LogLevel::warning, "Discard KVO change from old socket");
        return;
    }
    const auto remote = Kind::remote(*impl_);
    CORVANE_LOG(LogLevel::debug, "Socket state is " + stateName(state) + " (endpoint: " +
                                     maskedDescription(impl_->endpoint()) + " -> " +
                                     (remote ? maskedDescription(*remote) + ")" : std::string("in progress)")));
    const auto delegate = this->delegate();
    const auto self = this->shared_from_this();
    if (state == Kind::active) {
        if (isActive_) return;
        isActive_ = true;
        if (delegate) delegate->socketDidBecomeActive(self);
    } else if (state == Kind::endedByRemote || state == Kind::cancelled) {
        // The platform may tell the same end twice.
        if (isShutdown_) return;
        // Unlike isActive_, this flag is not reset by observe, so the end is reported once even if
        // the socket is observed again.
        isShutdown_ = true;
        if (delegate) delegate->socketDidShutdown(self, state == Kind::endedByRemote);
    }
}

template <class Kind>
void NEObservedSocket<Kind>::handleBetterPath(const std::shared_ptr<Connection>& object, bool hasBetterPath) {
    if (object != impl_) {
        CORVANE_LOG(LogLevel::warning, "Discard KVO change from old socket");
        return;
    }
    // Only a path that became better is passed on; its loss is ignored.
    if (!hasBetterPath) return;
    CORVANE_LOG(LogLevel::debug, "Socket has a better path");
    if (const auto delegate = this->delegate()) delegate->socketHasBetterPath(this->shared_from_this());
}

template <class Kind>
void NEObservedSocket<Kind>::shutdown() {
    Kind::close(*impl_);
}

template <class Kind>
std::shared_ptr<GenericSocket> NEObservedSocket<Kind>::upgraded() {
    // Null means there is nothing to move to, either for want of a better path or because Kind
    // made no connection. A new socket starts unobserved, so the caller has to call observe on it.
    if (!impl_->hasBetterPath()) return nullptr;
    auto connection = Kind::upgrade(impl_);
    if (!connection) return nullptr;
    return std::make_shared<NEObservedSocket>(std::move(connection));
}

// The template bodies live in this source file, so a further Kind needs its own instantiation here
// to link.
template class NEObservedSocket<NETCPSocketKind>;
template class NEObservedSocket<NEUDPSocketKind>;

}  // namespace corvane
