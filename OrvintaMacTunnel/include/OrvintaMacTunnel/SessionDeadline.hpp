#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "OrvintaCore/API/ServerSample.hpp"
#include "OrvintaCore/API/Sleeper.hpp"
#include "OrvintaCore/Core/VPNSession.hpp"
#include "OrvintaMacTunnel/RuntimeTask.hpp"

namespace orvinta::tunnel {

// The end of a session that the engine does not gate itself (OpenVPN,
// Rushline), on the continuous clock, and the watch that ends the run at it
// or once the application stops asking. Used on the runtime's strand only.
class SessionDeadline {
public:
    // What the deadline needs of its runtime.
    struct Run {
        // The continuous clock's now, in nanoseconds.
        std::function<std::int64_t()> now;
        // Whether the run of this generation is still in force.
        std::function<bool(std::int64_t generation)> inForce;
        // When the application last asked, in continuous nanoseconds.
        std::function<std::int64_t()> lastAppMessage;
        // The runtime's failure path.
        std::function<boost::asio::awaitable<void>(std::exception_ptr)> fail;
        // The pauses between the watch's checks.
        std::function<std::shared_ptr<Sleeper>()> pause;
    };

    explicit SessionDeadline(Run run) : run_(std::move(run)) {}
    SessionDeadline(const SessionDeadline&) = delete;
    SessionDeadline& operator=(const SessionDeadline&) = delete;

    // Arms the earliest of the lease, entitlement, certificate and grant
    // ends, less the round trip and a margin, read by the server's clock.
    void arm(const VPNSession& session, const ServerSample& sample);
    // Arms this instant (continuous nanoseconds).
    void armAt(std::int64_t at) { at_ = at; }
    // The armed instant; none before the first arm or after a clear.
    std::optional<std::int64_t> at() const { return at_; }

    // The watch of the run `generation`: fails the run without a deadline,
    // once it is reached, or after 20 s without the application. Ends on
    // cancellation or once the run is no longer in force.
    boost::asio::awaitable<void> watch(std::int64_t generation);
    // The running watch, cancelled by the next one and by the clear.
    void adoptWatch(RuntimeTask task);
    bool watching() const { return watch_.has_value(); }

    // Cancels the watch and forgets the deadline.
    void clear();

private:
    Run run_;
    std::optional<std::int64_t> at_;
    std::optional<RuntimeTask> watch_;
};

}  // namespace orvinta::tunnel
