#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "rushline/proxycore/HyUDPConn.hpp"
#include "rushline/proxycore/UDPIO.hpp"

namespace orvinta::rushline::proxycore {

inline constexpr std::int64_t defaultUDPReceiveQueue = 1024;
inline constexpr std::size_t udpSendBufferSize = 4096;

// Runs the one receive loop of a connection's datagrams on a thread of its
// own and keeps the table of UDP sessions. The loop ends when the io fails
// (the connection has closed); the destructor waits for that, so the owner
// closes the connection first. Sessions may outlive the manager.
class udpSessionManager {
public:
    // maxSessions 0 or less: no limit; queueSize 0 or less: 1024.
    udpSessionManager(std::shared_ptr<udpIO> io, std::int64_t maxSessions, std::int64_t queueSize);
    ~udpSessionManager();
    udpSessionManager(const udpSessionManager&) = delete;
    udpSessionManager& operator=(const udpSessionManager&) = delete;

    // A new session with the next identifier (from 1, never reused); throws
    // ClosedError without an inner error when the manager has closed or the
    // limit of open sessions is reached.
    std::unique_ptr<HyUDPConn> NewUDP();

    struct State;

private:
    std::shared_ptr<State> state_;
    std::jthread loop_;
};

// An absent limit means none; an absent queue length means 1024.
std::unique_ptr<udpSessionManager> newUDPSessionManager(std::shared_ptr<udpIO> io,
                                                        std::optional<std::int64_t> maxSessions = std::nullopt,
                                                        std::optional<std::int64_t> queueSize = std::nullopt);

}  // namespace orvinta::rushline::proxycore
