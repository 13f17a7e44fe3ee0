#pragma once

#include <exception>

namespace orvinta {

// Whether a failure is worth another try, first rule first: a cancellation
// (boost operation_aborted, std::errc::operation_canceled) no; a URLError of
// any code yes; an APIProblem with status 429 or 500 and above yes, else yes
// exactly for the codes "ack_timeout", "tunnel_response_timeout",
// "ikev2_connection_failed", "handshake_timeout", "tunnel_stop_pending";
// anything else no. Keeps no state.
bool isRetryable(const std::exception& error) noexcept;
// The same for a caught failure; a null pointer or an exception of no
// standard type is not retryable.
bool isRetryable(const std::exception_ptr& error) noexcept;

}  // namespace orvinta
