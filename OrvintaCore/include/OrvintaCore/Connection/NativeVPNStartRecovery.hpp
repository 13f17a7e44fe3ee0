#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

namespace orvinta {

// Starts the system's own VPN client and, when the system finds the saved
// configuration invalid, reloads it and tries exactly once more.
namespace NativeVPNStartRecovery {

// Runs on the caller's executor (the main executor). Calls `validate`
// then `request`; when `request` throws a PlatformError of
// NEVPNErrorDomain with the code configurationInvalid, awaits `reload` and
// calls `validate` and `request` once more, passing every error of that
// second round on. Any other error passes on unchanged. A cancelled caller
// fails with boost::system::system_error (operation_aborted) before the
// first `validate` and before and after `reload`. None of the operations
// is kept after the call.
boost::asio::awaitable<void> start(std::function<void()> validate, std::function<void()> request,
                                   std::function<boost::asio::awaitable<void>()> reload);

}  // namespace NativeVPNStartRecovery

}  // namespace orvinta
