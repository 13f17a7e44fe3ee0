/*
 * Holds the list of remotes and a position in it, and turns that position into an open socket.
 * createSocket works on the current remote, resolving its name only when no endpoint is ready, and
 * hands the endpoint to the provider to open. tryNextEndpoint moves the position and opens
 * nothing, so a caller pairs it with another createSocket. The endpoint index lives in the shared
 * ResolvedRemote, the remote index here.
 */
#include "CorvaneOpenVPNAppExtension/ConnectionStrategy.hpp"

#include <boost/asio/post.hpp>

#include "CorvaneCore/CoreConfiguration.hpp"
#include "CorvaneCore/Log.hpp"
#include "CorvaneOpenVPNCore/ConfigurationError.hpp"

namespace corvane {

SocketOpening::~SocketOpening() = default;

// Absent and empty lists both throw, so a constructed strategy has at least one remote.
ConnectionStrategy::ConnectionStrategy(const OpenVPN::Configuration& configuration) {
    const auto endpoints = configuration.processedRemotes();
    if (!endpoints || endpoints->empty()) throw OpenVPN::ConfigurationError::missingConfiguration("remote");
    remotes_.reserve(endpoints->size());
    for (const auto& endpoint : *endpoints) remotes_.push_back(std::make_shared<ResolvedRemote>(endpoint));
}

bool ConnectionStrategy::tryNextEndpoint() {
    if (currentRemoteIndex_ >= remotes_.size()) return false;
    auto& remote = *remotes_[currentRemoteIndex_];
    CORVANE_LOG(LogLevel::debug, "Try next endpoint in current remote: " + maskedDescription(remote));
    // With two resolved endpoints, index 0 becomes 1 and stays in this remote; the next call makes
    // it 2 and moves on. A remote never resolved has an empty list, so one call leaves it behind.
    ++remote.currentEndpointIndex;
    if (remote.currentEndpointIndex < remote.resolvedEndpoints.size()) return true;

    CORVANE_LOG(LogLevel::debug, "Exhausted endpoints, try next remote");
    ++currentRemoteIndex_;
    if (currentRemoteIndex_ >= remotes_.size()) {
        CORVANE_LOG(LogLevel::debug, "Exhausted remotes, giving up");
        return false;
    }
    return true;
}

void ConnectionStrategy::createSocket(const std::shared_ptr<SocketOpening>& provider, int timeoutMs,
                                      const boost::asio::any_io_executor& queue, CompletionHandler completionHandler) {
    if (currentRemoteIndex_ >= remotes_.size()) {
        // Here and for a ready endpoint the handler runs before createSocket returns.
        completionHandler(CorvaneOpenVPNError::exhaustedEndpoints);
        return;
    }
    auto remote = remotes_[currentRemoteIndex_];
    if (remote->isResolved) {
        if (auto endpoint = remote->currentEndpoint()) {
            CORVANE_LOG(LogLevel::debug, "Pick current endpoint: " + maskedDescription(*endpoint));
            completionHandler(provider->openSocket(*endpoint));
            return;
        }
    }

    CORVANE_LOG(LogLevel::debug, "No resolved endpoints, will resort to DNS resolution");
    CORVANE_LOG(LogLevel::debug, "DNS resolve address: " + maskedDescription(*remote));
    // The request keeps the remote and the provider until it has completed.
    DNSResolver::resolve(
        remote->originalEndpoint.address, timeoutMs, queue,
        [remote, provider, queue, completionHandler = std::move(completionHandler)](DNSResolver::Result result) mutable {
            remote->handleResult(result);
            boost::asio::post(queue, [remote = std::move(remote), provider = std::move(provider),
                                      completionHandler = std::move(completionHandler)] {
                // Empty when the resolution gave nothing, or fewer endpoints than the index
                // already reached.
                auto endpoint = remote->currentEndpoint();
                if (!endpoint) {
                    CORVANE_LOG(LogLevel::error, "No endpoints available");
                    completionHandler(CorvaneOpenVPNError::dnsFailure);
                    return;
                }
                CORVANE_LOG(LogLevel::debug, "Pick current endpoint: " + maskedDescription(*endpoint));
                completionHandler(provider->openSocket(*endpoint));
            });
        });
}

}  // namespace corvane
