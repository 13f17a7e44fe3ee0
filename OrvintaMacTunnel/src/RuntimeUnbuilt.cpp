// Operations of the runtime whose bodies are still to come; each moves to a
// file of its own when it is built.

#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaMacTunnel/TunnelRuntime.hpp"

namespace orvinta::tunnel {

namespace {
[[noreturn]] void unbuilt() { throw APIProblem::local("engine_unavailable"); }
}  // namespace


// Rushline.
boost::asio::awaitable<void> TunnelRuntime::startRushline(std::shared_ptr<TunnelRuntimeProvider>, std::shared_ptr<APIClient>,
                                                          VPNSession, std::int64_t, std::string) {
    unbuilt();
    co_return;
}


}  // namespace orvinta::tunnel
