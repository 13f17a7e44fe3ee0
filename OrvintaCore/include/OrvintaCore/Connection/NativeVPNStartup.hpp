#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "platform/netext/NEVPNStatus.hpp"

namespace orvinta {

// Judges the status readings of a starting native VPN connection against a
// start time-out and the session's lease deadline. Instants are seconds of
// the continuous clock (platform::Clock::continuous).
class NativeVPNStartup {
public:
    using Status = platform::NEVPNStatus;

    enum class Failure { invalid, disconnected, disconnecting, timedOut, leaseExpired };

    class Result {
    public:
        static Result failed(Failure failure) { return Result(Kind::failed, failure); }
        static Result waiting() { return Result(Kind::waiting, std::nullopt); }
        static Result connected() { return Result(Kind::connected, std::nullopt); }

        bool isWaiting() const { return kind_ == Kind::waiting; }
        bool isConnected() const { return kind_ == Kind::connected; }
        // The failure of a failed result.
        std::optional<Failure> failure() const { return failure_; }

        bool operator==(const Result&) const = default;

    private:
        enum class Kind { failed, waiting, connected };
        Result(Kind kind, std::optional<Failure> failure) : kind_(kind), failure_(failure) {}
        Kind kind_;
        std::optional<Failure> failure_;
    };

    NativeVPNStartup(double startedAt, std::chrono::duration<double> timeout)
        : timeout_(startedAt + timeout.count()) {}

    // The instant at which the start counts as timed out.
    double timeout() const { return timeout_; }
    // Whether the connection has been seen connecting or reasserting.
    bool observedProgress() const { return observedProgress_; }

    // The lease and the time-out are judged before the status, so either wins
    // even over a connected reading. No lease deadline counts as expired.
    Result observe(Status status, double now, std::optional<double> leaseDeadline);

private:
    double timeout_;
    bool observedProgress_ = false;
};

// The failure's text ("invalid", "disconnected", "disconnecting", "timedOut",
// "leaseExpired").
std::string_view text(NativeVPNStartup::Failure failure);
// The failure with exactly that text; nothing for any other text.
std::optional<NativeVPNStartup::Failure> nativeVPNStartupFailure(std::string_view text);

}  // namespace orvinta
