// The Rushline grant of a session: fetched from the backend and checked into
// the start data of the Rushline engine.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "OrvintaCore/API/APIPath.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/EmptyBody.hpp"
#include "OrvintaMacTunnel/RushlineUpkeep.hpp"
#include "OrvintaMacTunnel/TunnelRuntime.hpp"
#include "Orvinta_For_Mac/AppConfiguration.hpp"

namespace orvinta::tunnel {

namespace asio = boost::asio;

// Asks for the grant first, then gathers what it is checked against: the signed-in user, the
// deployment's environment and the server's time.
asio::awaitable<RushlineStartData> RushlineUpkeep::fetchCredentials(std::shared_ptr<APIClient> client, VPNSession session) {
    asio::awaitable<RushlineCredentials> request = client->mutate<RushlineCredentials>(
        apipath::vpnSessionRushlineCredentials(session.id), EmptyBody{}, "POST");
    RushlineCredentials credentials = co_await std::move(request);

    asio::awaitable<std::optional<NativeSession>> stored = client->storedSession();
    const std::optional<NativeSession> signedIn = co_await std::move(stored);
    // Without a stored session there is no user ID to check the grant against, so the fetch fails
    // although the grant has already arrived.
    if (!signedIn) throw APIProblem::local("unauthenticated");
    const std::string userID = signedIn->user.id;

    asio::awaitable<ServerSample> sampling = client->sample();
    const ServerSample sample = co_await std::move(sampling);
    const std::string environment(rawValue(AppConfiguration::deployment().environment()));
    // Uses the sampled server time, not the local clock. The result is built in a statement of its
    // own because the next line moves credentials away, and bootstrap() must read them before
    // that.
    std::string startData = credentials.bootstrap(session, userID, environment, sample.serverTime);
    co_return RushlineStartData{std::move(credentials), std::move(startData)};
}

asio::awaitable<RushlineStartData> TunnelRuntime::fetchRushlineCredentials(std::shared_ptr<APIClient> client,
                                                                           VPNSession session) {
    // On the strand, with the runtime held, as every public operation.
    asio::awaitable<RushlineStartData> onActor = asio::co_spawn(
        strand_,
        [](std::shared_ptr<TunnelRuntime> self, std::shared_ptr<APIClient> api,
           VPNSession target) -> asio::awaitable<RushlineStartData> {
            (void)self;
            // The runtime, client and session reach this coroutine as parameters, since the lambda
            // object itself is gone once the spawning statement ends. The unused self parameter is
            // what holds the runtime until the fetch is done.
            RushlineStartData fetched = co_await RushlineUpkeep::fetchCredentials(std::move(api), std::move(target));
            co_return fetched;
        }(shared_from_this(), std::move(client), std::move(session)),
        asio::use_awaitable);
    // The caller resumes on its own executor; an exception from the fetch is rethrown here.
    RushlineStartData fetched = co_await std::move(onActor);
    co_return fetched;
}

}  // namespace orvinta::tunnel
