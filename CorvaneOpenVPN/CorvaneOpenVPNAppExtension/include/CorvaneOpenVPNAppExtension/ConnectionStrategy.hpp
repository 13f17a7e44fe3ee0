#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "CorvaneAppExtension/GenericSocket.hpp"
#include "CorvaneCore/Endpoint.hpp"
#include "CorvaneOpenVPNAppExtension/ResolvedRemote.hpp"
#include "CorvaneOpenVPNCore/Configuration.hpp"
#include "CorvaneOpenVPNManager/CorvaneOpenVPNError.hpp"

namespace corvane {

// What opens the socket to one endpoint: the provider, which creates its
// connections outside the tunnel. The socket comes back unobserved.
class SocketOpening {
public:
    virtual ~SocketOpening();
    virtual std::shared_ptr<GenericSocket> openSocket(const Endpoint& endpoint) = 0;
};

// Walks the remotes in order and, within each, the addresses its name
// resolves to. Positions only move forward; a new strategy starts over.
// Every call is made on the provider's tunnel queue.
class ConnectionStrategy {
public:
    using Outcome = std::variant<std::shared_ptr<GenericSocket>, CorvaneOpenVPNError>;
    using CompletionHandler = std::function<void(Outcome)>;

    // The configuration's processed remotes, each unresolved. Throws
    // OpenVPN::ConfigurationError::missingConfiguration("remote") when there
    // is none.
    explicit ConnectionStrategy(const OpenVPN::Configuration& configuration);

    // Moves to the next endpoint, or to the next remote when the current one
    // has no more; false once every remote is behind.
    bool tryNextEndpoint();

    // Completes once, on `queue`, with a socket to the current endpoint
    // (resolving the current remote first when it has no endpoint at its
    // index) or with exhaustedEndpoints or dnsFailure.
    void createSocket(const std::shared_ptr<SocketOpening>& provider, int timeoutMs,
                      const boost::asio::any_io_executor& queue, CompletionHandler completionHandler);

    const std::vector<std::shared_ptr<ResolvedRemote>>& remotes() const { return remotes_; }
    std::size_t currentRemoteIndex() const { return currentRemoteIndex_; }

private:
    std::vector<std::shared_ptr<ResolvedRemote>> remotes_;
    std::size_t currentRemoteIndex_ = 0;
};

}  // namespace corvane
