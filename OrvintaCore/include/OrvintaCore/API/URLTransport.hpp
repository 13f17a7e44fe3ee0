#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvintaCore/API/HTTPTransport.hpp"

namespace orvinta {

// Time limits of a URLTransport.
struct URLTransportLimits {
    // Longest wait for more data (connect, handshake, each read and write).
    std::chrono::milliseconds idle{20'000};
    // The whole exchange, including name look-up and any wait for connectivity.
    std::chrono::milliseconds resource{30'000};
    // Pause between two attempts while waiting for connectivity.
    std::chrono::milliseconds connectivityRetry{1'000};
};

// HTTP/1.1 over TCP, with TLS for https. Ephemeral: no cookies, no credential
// store, no cache, no connection reuse. Redirects are never followed (the 3xx
// is the answer). Certificates and host names are always verified against the
// system trust store (plus an optional extra anchor). No answer body longer
// than the request's `responseBodyLimit` is read (HTTPResponseReader).
class URLTransport final : public HTTPTransport {
public:
    using Limits = URLTransportLimits;

    // `onConnectivityWait` is called (on one of the transport's strands, never
    // concurrently for one exchange) when an exchange starts to wait for a
    // network. `extraTrustAnchorPEM` adds one or more CA certificates to the
    // trust store. `nameServers` ("ip:port" or "ip") replaces the resolver's
    // configured servers; empty means the system's configuration.
    URLTransport(boost::asio::any_io_executor executor, bool waitForConnectivity,
                 std::function<void()> onConnectivityWait = {},
                 std::optional<std::string> extraTrustAnchorPEM = std::nullopt, Limits limits = {},
                 std::vector<std::string> nameServers = {});
    ~URLTransport() override;

    URLTransport(const URLTransport&) = delete;
    URLTransport& operator=(const URLTransport&) = delete;

    boost::asio::awaitable<HTTPExchange> send(HTTPRequest request) override;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace orvinta
