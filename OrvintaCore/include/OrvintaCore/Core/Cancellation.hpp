#pragma once

#include <exception>

namespace orvinta {

// Whether a failure is a cancellation: boost operation_aborted or
// std::errc::operation_canceled.
bool isCancellation(const std::exception& error) noexcept;
// The same for a caught failure; a null pointer or an exception of no
// standard type is not a cancellation.
bool isCancellation(const std::exception_ptr& error) noexcept;

}  // namespace orvinta
