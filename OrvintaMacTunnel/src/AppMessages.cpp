// The application's messages to a running tunnel: "stats" and fresh access
// credentials.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Tunnel/ProviderCredentials.hpp"
#include "OrvintaCore/Tunnel/TunnelStats.hpp"
#include "OrvintaMacTunnel/CountryRoutingPipe.hpp"
#include "OrvintaMacTunnel/EngineReply.hpp"
#include "OrvintaMacTunnel/TunnelRuntime.hpp"
#include "OrvintaCoding/JSONLimits.hpp"

namespace orvinta::tunnel {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The Rushline engine's count of data received back through the proxy.
constexpr std::int32_t kRushProofCounter = 4;

TunnelRuntime::Bytes bytesOf(const std::string& text) { return TunnelRuntime::Bytes(text.begin(), text.end()); }

json objectOf(const TunnelStats& stats) { return json::parse(JSON::encoder().encode(stats)); }

TunnelStats record(std::string state, std::optional<Date> lastHandshake, std::uint64_t rx, std::uint64_t tx,
                   std::int64_t remainingMS, bool verified) {
    return TunnelStats(std::move(state), lastHandshake, std::to_string(rx), std::to_string(tx), std::max<std::int64_t>(remainingMS, 0),
                       verified, std::nullopt, std::nullopt);
}

// WireGuard refuses a session's keys 180 s after their handshake, and a node
// that answers has made new ones well before: a running service tunnel
// rekeys once its keys are 120 s old, and its keepalives keep it running.
// A handshake that the engine's figures have shown for longer than that
// means the node no longer answers, however quiet the tunnel is.
constexpr std::int64_t kHandshakeStaleAfter = 180 * 1'000'000'000LL;

// Whether a service engine's figures show a handshake that has gone stale,
// counted on the continuous clock from the first reply that showed it.
bool handshakeStale(TunnelRuntime& runtime, const json& reply, std::int64_t now) {
    const auto found = reply.find("last_handshake_at");
    const std::string handshake = found != reply.end() && found->is_string() ? found->get<std::string>() : std::string();
    if (handshake != runtime.engineHandshake) {
        runtime.engineHandshake = handshake;
        runtime.engineHandshakeSince = now;
        return false;
    }
    return !handshake.empty() && !runtime.mode.personal() && now - runtime.engineHandshakeSince > kHandshakeStaleAfter;
}

// Whole milliseconds from now to the deadline, truncated toward zero.
std::int64_t millisecondsUntil(std::int64_t deadline, std::int64_t now) { return (deadline - now) / 1'000'000; }

// A Rushline reply carries the DNS servers of the session's connection.
TunnelRuntime::Bytes rushlineReply(const TunnelRuntime& runtime, const TunnelStats& stats) {
    json object = objectOf(stats);
    if (runtime.current && runtime.current->connection) {
        object["_rush_dns_servers"] = runtime.current->connection->dns_servers;
    } else {
        object.erase("_rush_dns_servers");
    }
    return runtime.mergeCountryStats(bytesOf(object.dump()));
}

// The OpenVPN session's byte counts as the provider last published them.
std::pair<std::uint64_t, std::uint64_t> openVPNCounts(const TunnelRuntimeProvider& provider) {
    return provider.openVPNDataCount().value_or(std::pair<std::uint64_t, std::uint64_t>{0, 0});
}

asio::awaitable<TunnelRuntime::Bytes> statsOnActor(std::shared_ptr<TunnelRuntime> self) {
    TunnelRuntime& runtime = *self;
    const std::int64_t now = runtime.continuousNow();
    runtime.lastAppMessage = now;
    const EngineFunctions& engine = runtime.engine();
    const std::shared_ptr<TunnelRuntimeProvider> provider = runtime.provider.lock();
    const Date wallNow = Date::fromEpochSeconds(runtime.clock->wall());

    const std::optional<std::int64_t> deadline = runtime.sessionDeadline().at();
    RushlineUpkeep& rushline = runtime.rushline();
    if (runtime.mode.rushline() && runtime.handle && deadline) {
        const std::int64_t ms = millisecondsUntil(*deadline, now);
        const std::uint64_t proof = engine.rushCounter(static_cast<std::uintptr_t>(*runtime.handle), kRushProofCounter);
        const bool verified = rushline.verify(proof, runtime.receivedData, runtime.pathWatch().available());
        const std::string state = ms < 1 ? "expired" : verified ? "running" : rushline.verifiedOnce() ? "reconnecting" : "connecting";
        co_return rushlineReply(runtime, record(state, verified ? std::optional<Date>(wallNow) : std::nullopt, rushline.received(),
                                                rushline.sent(), ms, verified));
    }
    if (runtime.mode == RunMode::certificateRun(true) && provider) {
        const auto [rx, tx] = openVPNCounts(*provider);
        const std::string state = provider->reasserting() ? "reconnecting" : "running";
        const TunnelStats stats = record(state, runtime.certificateHandshake, rx, tx, 0, rx != 0 && tx != 0);
        co_return runtime.mergeCountryStats(bytesOf(JSON::encoder().encode(stats)));
    }
    if (runtime.mode.certificate() && provider && deadline) {
        const std::int64_t ms = millisecondsUntil(*deadline, now);
        const auto [rx, tx] = openVPNCounts(*provider);
        const std::string state = ms < 1 ? "expired" : provider->reasserting() ? "reconnecting" : "running";
        const TunnelStats stats = record(state, runtime.certificateHandshake, rx, tx, ms, rx != 0 && tx != 0);
        co_return runtime.mergeCountryStats(bytesOf(JSON::encoder().encode(stats)));
    }
    if (runtime.mode.rushline() && runtime.handle) {
        // Between the Rushline engine's start and its first deadline: the
        // tunnel engine does not know this handle, so report it as coming up.
        co_return rushlineReply(runtime, record("connecting", std::nullopt, rushline.received(), rushline.sent(), 0, false));
    }
    if (runtime.handle) {
        json reply = parseEngineReply(engine.stats(*runtime.handle), engine.freeString);
        reply["data_verified"] = runtime.receivedData;
        const bool stale = handshakeStale(runtime, reply, now);
        if (!runtime.pathWatch().available() || (stale && reply.value("state", "") == "running")) reply["state"] = "reconnecting";
        co_return runtime.mergeCountryStats(bytesOf(reply.dump()));
    }
    const TunnelStats stats = record("stopped", std::nullopt, 0, 0, 0, false);
    co_return runtime.mergeCountryStats(bytesOf(JSON::encoder().encode(stats)));
}

asio::awaitable<void> credentialsOnActor(std::shared_ptr<TunnelRuntime> self, TunnelRuntime::Bytes message) {
    TunnelRuntime& runtime = *self;
    if (runtime.stopped || !runtime.api || !runtime.current) throw APIProblem::local("tunnel_unavailable");
    const ProviderCredentials credentials = JSON::decoder().decode<ProviderCredentials>(
        std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
    credentials.checkScope(runtime.current->id);
    const std::shared_ptr<APIClient> api = runtime.api;
    co_await api->installAccessCredentials(credentials.credentials);
}

}  // namespace

asio::awaitable<TunnelRuntime::Bytes> TunnelRuntime::statsData() {
    asio::awaitable<Bytes> onActor = asio::co_spawn(strand_, statsOnActor(shared_from_this()), asio::use_awaitable);
    Bytes reply = co_await std::move(onActor);
    co_return reply;
}

TunnelRuntime::Bytes TunnelRuntime::mergeCountryStats(Bytes reply) const {
    json object = jsonlimits::parse<json>(std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()));
    if (object.is_discarded() || !object.is_object()) return reply;
    object["routing_mode"] = smartGuardActive ? "smart" : "global";
    if (const std::optional<ActiveCountryPolicy>& policy = policy_.policy()) {
        object["routing_country"] = policy->direct_country_code;
        object["routing_version"] = std::to_string(policy->version);
    }
    bool pipeReported = false;
    if (countryPipe) {
        try {
            const EngineReply pipe = countryPipe->stats();
            pipeReported = true;
            for (const char* key : {"direct_tx_bytes", "direct_rx_bytes", "routing_country"}) {
                const auto found = pipe.find(key);
                if (found != pipe.end()) {
                    object[key] = *found;
                } else {
                    object.erase(key);
                }
            }
            const auto state = pipe.find("state");
            if (state == pipe.end() || !state->is_string() || state->get<std::string>() != "running") {
                object["state"] = "expired";
                object["data_verified"] = false;
            }
        } catch (...) {
            pipeReported = false;
        }
    }
    if (!pipeReported && smartGuardActive) {
        object["state"] = "expired";
        object["data_verified"] = false;
    }
    try {
        return bytesOf(object.dump());
    } catch (...) {
        return reply;
    }
}

asio::awaitable<void> TunnelRuntime::updateCredentials(Bytes message) {
    asio::awaitable<void> onActor =
        asio::co_spawn(strand_, credentialsOnActor(shared_from_this(), std::move(message)), asio::use_awaitable);
    co_await std::move(onActor);
}

}  // namespace orvinta::tunnel
