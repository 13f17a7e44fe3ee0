/*
 * Starts the system VPN and recovers once from a configuration the system calls invalid: it
 * reloads, validates again and repeats the request. Other errors go straight to the caller.
 */
#include "OrvintaCore/Connection/NativeVPNStartRecovery.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "platform/PlatformError.hpp"
#include "platform/netext/NEVPNError.hpp"

namespace asio = boost::asio;

namespace orvinta {
namespace {

asio::awaitable<void> throwIfCancelled() {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}

bool isConfigurationInvalid(const platform::PlatformError& error) {
    return error.domain() == platform::NEVPNErrorDomain &&
           error.code() == static_cast<long>(platform::NEVPNErrorCode::configurationInvalid);
}

}  // namespace

asio::awaitable<void> NativeVPNStartRecovery::start(std::function<void()> validate, std::function<void()> request,
                                                    std::function<asio::awaitable<void>()> reload) {
    co_await throwIfCancelled();
    validate();
    bool retry = false;
    try {
        request();
    } catch (const platform::PlatformError& error) {
        if (!isConfigurationInvalid(error)) throw;
        // co_await is not allowed inside a catch block, so the flag carries the decision out to
        // where reload can be awaited.
        retry = true;
    }
    if (!retry) co_return;

    co_await throwIfCancelled();
    co_await reload();
    co_await throwIfCancelled();
    // The reload may have changed what was validated before. An error from the second request is
    // not caught, so there is no third.
    validate();
    request();
}

}  // namespace orvinta
