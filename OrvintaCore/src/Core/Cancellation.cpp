/*
 * Separates cancelled operations from real failures, whichever error library reported them. The
 * exception_ptr overload rethrows to recover the exception object, then hands it to the other
 * overload.
 */
#include "OrvintaCore/Core/Cancellation.hpp"

#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace orvinta {

bool isCancellation(const std::exception& error) noexcept {
    if (const auto* failure = dynamic_cast<const boost::system::system_error*>(&error)) {
        return failure->code() == boost::asio::error::operation_aborted;
    }
    // Comparing with std::errc matches by condition, so codes from other categories that map to it
    // count too.
    if (const auto* failure = dynamic_cast<const std::system_error*>(&error)) {
        return failure->code() == std::errc::operation_canceled;
    }
    return false;
}

bool isCancellation(const std::exception_ptr& error) noexcept {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return isCancellation(failure);
    } catch (...) {
        return false;
    }
}

}  // namespace orvinta
