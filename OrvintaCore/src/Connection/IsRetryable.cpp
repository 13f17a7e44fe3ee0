/*
 * Tells failures worth another attempt from final ones. The exception_ptr overload rethrows to
 * reach the object and hands it to the other overload; a null pointer or a non-standard exception
 * counts as final.
 */
#include "OrvintaCore/Connection/IsRetryable.hpp"

#include <array>
#include <string_view>

#include "OrvintaCore/API/HTTPTransport.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/Cancellation.hpp"

namespace orvinta {
namespace {

constexpr std::array<std::string_view, 5> retryableCodes{
    "ack_timeout", "tunnel_response_timeout", "ikev2_connection_failed", "handshake_timeout", "tunnel_stop_pending",
};

}  // namespace

bool isRetryable(const std::exception& error) noexcept {
    // Comes first so that a cancellation is never retried, whatever the later checks would say.
    if (isCancellation(error)) return false;
    if (dynamic_cast<const URLError*>(&error)) return true;
    if (const auto* problem = dynamic_cast<const APIProblem*>(&error)) {
        // These statuses are enough alone; a 404 is retried only if its code is listed.
        if (problem->status == 429 || problem->status >= 500) return true;
        for (const auto code : retryableCodes) {
            if (problem->code == code) return true;
        }
        return false;
    }
    return false;
}

bool isRetryable(const std::exception_ptr& error) noexcept {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return isRetryable(failure);
    } catch (...) {
        return false;
    }
}

}  // namespace orvinta
