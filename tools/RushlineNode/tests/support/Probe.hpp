#pragma once

// A small QUIC + HTTP/3 client on ngtcp2 and nghttp3 that tests the node:
// every call runs the connection until its answer is there or time is up.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "RushlineNode/Wire.hpp"

namespace rushline_node::testing {

using namespace std::chrono_literals;

struct ProbeOptions {
    std::string node;  // "127.0.0.1:port"
    std::string caFile;
    std::string serverName = "localhost";
    std::string alpn = "h3";
    std::string tlsPriority;  // appended to the TLS 1.3 base priority
    std::uint64_t idleTimeoutMs = 10000;
    bool zeroLengthConnectionId = false;  // as a client that needs no routing by connection ID
};

struct AuthReply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> values(const std::string& name) const;
};

struct CloseInfo {
    bool application = false;
    std::uint64_t code = 0;
    std::string reason;
};

class Probe {
public:
    explicit Probe(ProbeOptions options);
    ~Probe();
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    // The QUIC and TLS handshake; false when it failed (see `peerClose`).
    bool connect(std::chrono::milliseconds limit = 5s);
    std::optional<AuthReply> authenticate(const std::string& auth, const std::string& authority = "hysteria",
                                          const std::string& path = "/auth", std::chrono::milliseconds limit = 5s);

    std::int64_t openStream();
    void write(std::int64_t stream, const Bytes& bytes, bool fin = false);
    // Bytes received on the stream so far, waiting until there are `atLeast`
    // of them, the stream ended, or time is up.
    const Bytes& read(std::int64_t stream, std::size_t atLeast, std::chrono::milliseconds limit = 5s);
    bool ended(std::int64_t stream) const;

    void sendDatagram(const Bytes& bytes);
    std::optional<Bytes> receiveDatagram(std::chrono::milliseconds limit = 5s);

    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
    bool initiateKeyUpdate();
    // Sends from a new local port from now on, as a NAT rebinding would.
    bool rebind();
    void close(std::uint64_t code);

    bool handshakeDone() const;
    bool retried() const;
    bool closed() const;
    bool idleClosed() const;
    bool statelessReset() const;
    unsigned keyUpdates() const;
    std::optional<CloseInfo> peerClose() const;
    int libraryError() const;  // the ngtcp2 error that ended the connection, 0 if none
    std::string cipher() const;
    // The smallest RTT sample so far, without the peer's reported ACK delay taken off.
    std::chrono::nanoseconds minRtt() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace rushline_node::testing
