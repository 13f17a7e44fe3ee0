// Operations of the runtime whose bodies are still to come; each moves to a
// file of its own when it is built.

#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaMacTunnel/CountryRoutingPipe.hpp"
#include "OrvintaMacTunnel/TunnelRuntime.hpp"

namespace orvinta::tunnel {

namespace {
// Being noreturn, it lets functions with a return type end here without a return statement.
[[noreturn]] void unbuilt() { throw APIProblem::local("engine_unavailable"); }
}  // namespace

// Start and dispatch.
boost::asio::awaitable<void> TunnelRuntime::start(std::shared_ptr<TunnelRuntimeProvider>, std::optional<Bytes>,
                                                  std::optional<Bytes>, std::optional<Bytes>) {
    unbuilt();
    // The co_return makes this function a coroutine, so the problem is thrown when the caller
    // awaits it, not at the call. startTunnel catches it there and passes it to
    // absorbStartFailure.
    co_return;
}
platform::NEPacketTunnelNetworkSettings TunnelRuntime::makeNetworkSettings(const Connection&) { unbuilt(); }

// Session deadline.
void TunnelRuntime::deadline(const VPNSession&, const ServerSample&) {}
// Completes at once; awaiting it does not hold the caller until a deadline.
boost::asio::awaitable<void> TunnelRuntime::watchDeadline(std::int64_t) { co_return; }

// Personal start.
boost::asio::awaitable<void> TunnelRuntime::startPersonal(std::shared_ptr<TunnelRuntimeProvider>, PersonalProfile) {
    unbuilt();
    co_return;
}

// Lease upkeep, messages, path watch.
boost::asio::awaitable<void> TunnelRuntime::maintainEngineLease(std::int64_t) { co_return; }
boost::asio::awaitable<void> TunnelRuntime::maintainLease(std::int64_t) { co_return; }
// The problem thrown here ends in handleAppMessage, which then answers a stats request with
// nullopt.
boost::asio::awaitable<TunnelRuntime::Bytes> TunnelRuntime::statsData() {
    unbuilt();
    co_return Bytes{};
}
TunnelRuntime::Bytes TunnelRuntime::mergeCountryStats(Bytes reply) const { return reply; }
// Throws whatever the message holds, so handleAppMessage replies with nullopt and not with the ok
// reply.
boost::asio::awaitable<void> TunnelRuntime::updateCredentials(Bytes) {
    unbuilt();
    co_return;
}
void TunnelRuntime::startPathWatch(std::int64_t) {}
void TunnelRuntime::rebind(bool, std::int64_t) {}

// Country policy upkeep and the pipe.
void TunnelRuntime::ensureRoutingTask(std::int64_t) {}
boost::asio::awaitable<void> TunnelRuntime::sendLeaseToCountryPipe(const VPNSession&, const ServerSample&) { co_return; }

std::shared_ptr<CountryRoutingPipe> CountryRoutingPipe::create(std::shared_ptr<platform::NEPacketTunnelFlow>,
                                                               const VerifiedCountryRouting&, const VPNSession&,
                                                               const ServerSample&, const EngineFunctions&) {
    unbuilt();
}
CountryRoutingPipe::~CountryRoutingPipe() = default;
EngineReply CountryRoutingPipe::replacePolicy(const VerifiedCountryRouting&) { unbuilt(); }
EngineReply CountryRoutingPipe::command(std::int32_t, const std::optional<std::string>&) { unbuilt(); }
EngineReply CountryRoutingPipe::stats() { unbuilt(); }
// Returns its argument unchanged, so settings pass through prepareNetworkSettings as they came.
platform::NEPacketTunnelNetworkSettings CountryRoutingPipe::rewriteNetworkSettings(
    platform::NEPacketTunnelNetworkSettings settings) const {
    return settings;
}
void CountryRoutingPipe::start(Deliver) {}
void CountryRoutingPipe::writePackets(std::vector<Packet>, std::function<void(bool)> completionHandler) {
    // The writer gets its answer immediately, on its own thread, and false tells it that the
    // packets were not taken.
    if (completionHandler) completionHandler(false);
}
void CountryRoutingPipe::close() {}
// Reporting closed makes TunnelRuntime::rebind skip command(), which would throw.
bool CountryRoutingPipe::isClosed() const { return true; }

}  // namespace orvinta::tunnel
