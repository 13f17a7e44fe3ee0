#pragma once

#include <cstdint>

#include "rushline/quic/Types.hpp"

namespace orvinta::rushline::quic::detail {

// Tells the receive loop whether the server is streaming: at least
// `bytesPerWindow` bytes arrived per `window` over the last window. While it
// is, a short pause before a read that would otherwise wait gathers the
// packets of that pause into one read, where without it each packet or two
// would cost a wakeup of their own. Interactive traffic stays far below the
// rate and is never held.
class BulkReceiveGate {
public:
    BulkReceiveGate(Duration window, std::uint64_t bytesPerWindow, TimePoint start)
        : window_(window), bytesPerWindow_(bytesPerWindow), windowStart_(start) {}

    // A read at `now` brought `bytes`.
    void onRead(TimePoint now, std::uint64_t bytes) {
        windowBytes_ += bytes;
        const Duration elapsed = now - windowStart_;
        if (elapsed < window_) return;
        // The rate over the window just ended; a long silence ends it too.
        bulk_ = static_cast<double>(windowBytes_) * static_cast<double>(window_.count()) >=
                static_cast<double>(bytesPerWindow_) * static_cast<double>(elapsed.count());
        windowStart_ = now;
        windowBytes_ = 0;
    }

    // A pause found nothing to read: the stream stopped, so the next read
    // waits without one.
    void onEmptyPause(TimePoint now) {
        bulk_ = false;
        windowStart_ = now;
        windowBytes_ = 0;
    }

    bool bulk() const { return bulk_; }

private:
    Duration window_;
    std::uint64_t bytesPerWindow_;
    TimePoint windowStart_;
    std::uint64_t windowBytes_ = 0;
    bool bulk_ = false;
};

}  // namespace orvinta::rushline::quic::detail
