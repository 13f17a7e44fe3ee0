/*
 * Fetches traffic statistics from the running tunnel, asking the IKEv2 driver or exchanging
 * messages with the packet tunnel extension. On the packet path the access token is refreshed
 * first, and the extension gets the new credentials before the stats request if its token differs.
 * Since many steps suspend, statistics() captures the manager and the credential generation at its
 * start and compares them again after waiting. A start, stop or detection in between ends the call
 * with a cancellation error.
 */
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "Orvinta_For_Mac/SystemTunnelDriver.hpp"
#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCoding/TextRules.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/Core/Awaiting.hpp"
#include "OrvintaCore/Connection/ControlHeartbeat.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Tunnel/ProviderCredentials.hpp"
#include "SystemTunnelDriverParts.hpp"
#include "platform/netext/NETunnelProviderManager.hpp"

namespace orvinta {

using platform::NETunnelProviderManager;
using platform::NETunnelProviderSession;
using platform::NEVPNStatus;
using platform::PlatformError;
using platform::PropertyValue;

namespace {

using Message = std::vector<std::uint8_t>;

Message bytesOf(std::string_view text) { return Message(text.begin(), text.end()); }

// The DNS servers a "stats" reply names; none when it names none or does
// not decode.
std::vector<std::string> rushDNSServers(std::string_view reply) {
    try {
        const JSONDocument document = JSONDocument::parse(reply);
        const JSONReader root = document.reader();
        const auto servers = root.member("_rush_dns_servers");
        if (!servers || servers->isNull()) return {};
        // A value that is no list of strings throws here and ends up as an empty list like the
        // other failures, so a malformed entry costs only the DNS probe.
        return json::read<std::vector<std::string>>(*servers);
    } catch (...) {
        return {};
    }
}

// The extension's acceptance of credentials: an object of booleans whose "ok"
// is true. Text that is no JSON fails with the parser's error.
void checkCredentialsReply(const Message& answer) {
    const JSONDocument document =
        JSONDocument::parse(std::string_view(reinterpret_cast<const char*>(answer.data()), answer.size()));
    const JSONReader root = document.reader();
    bool accepted = false;
    if (root.type() == JSONReader::Type::object) {
        // An object without keys passes the loop untouched, which is why "ok" is tested separately
        // below. {"ok":true,"x":false} is accepted; {}, {"ok":false} and {"ok":true,"x":1} are
        // refused.
        accepted = true;
        for (const std::string& key : root.keys()) {
            const auto value = root.member(key);
            if (!value || value->type() != JSONReader::Type::boolean) accepted = false;
        }
        const auto ok = root.member("ok");
        if (!ok || ok->type() != JSONReader::Type::boolean || !ok->boolean()) accepted = false;
    }
    if (!accepted) throw APIProblem::local("credential_scope_invalid");
}

}  // namespace

// Sends one message to the extension and waits for its reply, with limits.message as the timeout.
// It needs a picked manager whose session is connected and otherwise fails with
// tunnel_unavailable, which is also what a missing response becomes.
boost::asio::awaitable<Message> SystemTunnelDriver::message(Message data) {
    const std::shared_ptr<NETunnelProviderManager> manager = manager_;
    const std::shared_ptr<NETunnelProviderSession> session = manager ? manager->session() : nullptr;
    if (!session || session->status() != NEVPNStatus::connected) throw APIProblem::local("tunnel_unavailable");
    ++diagnosticSequence_;
    // The callback moves the bytes out when it runs, so it can send them only once. It holds the
    // session itself, so replacing manager_ meanwhile does not affect this message.
    std::function<void(const std::shared_ptr<SystemReply<Message>>&)> issue =
        [session, data = std::move(data)](const std::shared_ptr<SystemReply<Message>>& box) mutable {
            session->sendProviderMessage(std::move(data), [box](const std::optional<Message>& response) {
                if (!response) return box->resumeFailure(std::make_exception_ptr(APIProblem::local("tunnel_unavailable")));
                box->resumeSuccess(*response);
            });
        };
    Message reply = co_await awaitSystemReply<Message>(dependencies_.limits.message, dependencies_.sleeper,
                                                       std::move(issue));
    co_return reply;
}

boost::asio::awaitable<TunnelStats> SystemTunnelDriver::statistics() {
    const auto self = shared_from_this();
    if (nativeIKEv2_) {
        TunnelStats native = co_await dependencies_.ikev2->statistics();
        co_return native;
    }

    const std::int64_t generation = credentialGeneration_;
    const std::shared_ptr<NETunnelProviderManager> captured = manager_;
    if (!captured) throw APIProblem::local("tunnel_unavailable");
    const auto protocol = captured->protocolConfiguration();
    // This pointer and the two below point into the local copy in protocol, which therefore has to
    // stay in scope until the last of them has been read.
    const PropertyValue::Dictionary* configuration =
        protocol && protocol->providerConfiguration ? &*protocol->providerConfiguration : nullptr;
    const std::string* apiURL = nullptr;
    const std::string* sessionID = nullptr;
    if (configuration) {
        if (const auto found = configuration->find("api_url"); found != configuration->end()) apiURL = found->second.text();
        if (const auto found = configuration->find("session_id"); found != configuration->end())
            sessionID = found->second.text();
    }
    // Without a usable API address and a session id there is nothing to refresh credentials for,
    // so the configuration counts as no tunnel.
    if (!apiURL || !text::isURL(*apiURL) || !sessionID) throw APIProblem::local("tunnel_unavailable");
    const std::string tunnelSession = *sessionID;
    const std::shared_ptr<APIClient> api = apiClient(*apiURL);

    const std::weak_ptr<SystemTunnelDriver> weakDriver = self;
    const std::weak_ptr<NETunnelProviderManager> weakManager = captured;
    // Returns the driver only while the captured state still holds. If generation 4 was captured
    // and a stop raises it to 5, the result is null, and so it is when manager_ was replaced or
    // either object is gone. The weak pointers keep this check from prolonging the life of what it
    // checks.
    const auto current = [weakDriver, weakManager, generation]() -> std::shared_ptr<SystemTunnelDriver> {
        const auto driver = weakDriver.lock();
        const auto manager = weakManager.lock();
        if (!driver || !manager || driver->manager_ != manager || driver->credentialGeneration_ != generation)
            return nullptr;
        return driver;
    };
    ControlHeartbeatTiming timing{dependencies_.clock, dependencies_.sleeper};
    // Named first: GCC 12 mishandles temporaries inside a co_await expression.
    std::function<boost::asio::awaitable<void>()> beat = [current]() -> boost::asio::awaitable<void> {
        const auto driver = current();
        if (!driver) std::rethrow_exception(SystemReply<void>::cancellationError());
        co_await driver->message(bytesOf(ProviderCredentials::statsMessage));
    };
    std::function<boost::asio::awaitable<AccessCredentials>()> refresh =
        [api]() -> boost::asio::awaitable<AccessCredentials> {
        const NativeSession session = co_await api->refresh(false);
        co_return AccessCredentials(session);
    };
    const AccessCredentials credentials =
        co_await withControlHeartbeat(dependencies_.mainExecutor, timing,
                                      std::chrono::duration<double>(dependencies_.limits.heartbeat), std::move(beat),
                                      std::move(refresh));

    co_await drivers::throwIfCancelled();
    if (!current()) std::rethrow_exception(SystemReply<void>::cancellationError());
    Message reply;
    // The extension already has this token, from the start or from an earlier call, so the
    // credentials need not be sent again.
    if (lastAccessToken_ && *lastAccessToken_ == credentials.access_token) {
        reply = co_await message(bytesOf(ProviderCredentials::statsMessage));
    } else {
        const std::string encoded = JSON::encoder().encode(ProviderCredentials{tunnelSession, credentials});
        const Message answer = co_await message(bytesOf(encoded));
        co_await drivers::throwIfCancelled();
        // Checked again after the exchange. Otherwise the assignment below could overwrite the
        // token remembered by a newer start with one from the old tunnel.
        if (!current()) std::rethrow_exception(SystemReply<void>::cancellationError());
        checkCredentialsReply(answer);
        // Remembered only once the extension has accepted the credentials. If the check above
        // throws, the next call with this token sends them again.
        lastAccessToken_ = credentials.access_token;
        reply = co_await message(bytesOf(ProviderCredentials::statsMessage));
    }
    const std::string text(reply.begin(), reply.end());
    const std::vector<std::string> servers = rushDNSServers(text);
    if (!servers.empty()) {
        // Only the first server is probed. The probe is awaited, but its failure is captured and
        // dropped, so DNS trouble does not cost the caller the statistics.
        boost::asio::awaitable<void> probe = dependencies_.dnsProbe(servers.front());
        const std::exception_ptr ignored = co_await captureException(std::move(probe));
        (void)ignored;
    }
    // The same text was read leniently for the DNS servers; here a decoding error goes to the
    // caller.
    co_return JSON::decoder().decode<TunnelStats>(text);
}

}  // namespace orvinta
