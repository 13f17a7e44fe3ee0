/*
 * Serves tunnel control over a Unix socket: clients send JSON requests, and the service stores
 * configurations, runs one provider process at a time and publishes status events. A client's
 * frame is checked, then handled in its own coroutine; starting a tunnel spawns a provider, whose
 * frames arrive through a second loop while a third coroutine waits for its exit. Everything that
 * ends a run leads to that exit, where finish() undoes the run and wakes those waiting. Shared
 * state is touched on one strand, so code between two awaits runs undisturbed, but after an await
 * it must be looked up again.
 */
#include "tunneld/TunnelService.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "tunneld/ConfigurationStore.hpp"
#include "platform/Files.hpp"
#include "FrameChannel.hpp"
#include "IKEv2Service.hpp"
#include "tunneld/Log.hpp"
#include "OrvintaCoding/Base64.hpp"
#include "OrvintaCoding/Date.hpp"
#include "OrvintaCoding/JSONLimits.hpp"
#include "PeerAccess.hpp"
#include "tunneld/ProviderMessage.hpp"
#include "tunneld/ProviderProcess.hpp"
#include "tunneld/ProviderStacks.hpp"
#include "netstack/PrivateStack.hpp"
#include "platform/PlatformError.hpp"
#include "platform/netext/NEVPNError.hpp"
#include "platform/netext/NEVPNStatus.hpp"

namespace orvinta::tunneld {
namespace asio = boost::asio;
namespace frames = platform::frames;
using nlohmann::json;
using platform::NEVPNErrorCode;
using platform::NEVPNStatus;

namespace {

// The raw values of the provider's stop reasons that the service gives.
enum class StopReason : int {
    none = 0,
    userInitiated = 1,
    providerFailed = 2,
    configurationRemoved = 10,
    superceded = 11,
    sleep = 15,
};

// A request nests half as deep as other documents may: what it carries goes
// into the store's files and the replies a level or two further down.
constexpr jsonlimits::Limits requestLimits{.maxBytes = frames::kMaxRequestBytes, .maxDepth = jsonlimits::defaultMaxDepth / 2};

// The identifier of the shared VPN manager record in status events.
constexpr const char* vpnRecordName = "vpn";

// A request refused with an NEVPNErrorDomain error.
class RequestError : public std::runtime_error {
public:
    // Thrown by the request handlers and turned into an error reply in handleRequest(), so a
    // handler that throws must not have replied already.
    RequestError(NEVPNErrorCode code, const std::string& message) : std::runtime_error(message), code_(code) {}
    NEVPNErrorCode code() const { return code_; }

private:
    NEVPNErrorCode code_;
};

// Takes a plain number because an error may come from another domain. The domain written here is
// the VPN one, and a caller with a different one overwrites it afterwards.
json errorObject(long code, const std::string& message) {
    return {{"domain", platform::NEVPNErrorDomain}, {"code", code}, {"message", message}};
}

json errorObject(NEVPNErrorCode code, const std::string& message) { return errorObject(static_cast<long>(code), message); }

// Text from clients, providers and system errors may hold invalid UTF-8. The default dump throws
// on it; here the bad bytes become replacement characters and the frame still goes out.
std::string dumpJSON(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

double wallSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Expects the raw wait status, not an exit code: exit(3) arrives as 768 and is printed as 3. The
// value -1 comes from watchExit() when no status could be had.
std::string describeExit(int status) {
    if (status < 0) return "was already reaped";
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
    return "ended";
}

// A missing field, a non-object or a value of another type, such as 1 or "true", reads as false.
// The presence test has to come first, since operator[] on a const json must not be used with an
// absent key.
bool flag(const json& object, const char* name) {
    return object.is_object() && object.contains(name) && object[name].is_boolean() && object[name].get<bool>();
}

}  // namespace

// Coroutines hold this object by shared_ptr and so keep it alive while they run. Callbacks stored
// inside it, or in something it owns, take a weak_ptr instead, because a strong one would form a
// cycle that is never freed.
struct TunnelService::Impl : std::enable_shared_from_this<Impl> {
    // `uid` is the peer at accept time and counts towards the per-user limit. `subscriber` is the
    // uid of the subscribe request and decides which events the client receives; it means nothing
    // until `subscribed` is set.
    struct Client {
        std::shared_ptr<FrameChannel> channel;
        uid_t uid = 0;
        bool subscribed = false;
        uid_t subscriber = 0;
    };

    // The defaults double as the answer for a configuration that has no entry: disconnected, with
    // no date and no error.
    struct StatusRecord {
        NEVPNStatus status = NEVPNStatus::disconnected;
        std::optional<double> connectedDate;
        std::optional<json> lastDisconnectError;
        // What the running tunnel's last applied settings could not take.
        std::vector<std::string> settingsNotApplied;
    };

    // One provider process from spawn to exit.
    struct Run {
        // The timer is set to a time that never comes and serves as a broadcast: cancelling it in
        // finish() wakes every coroutine waiting for this run at once.
        Run(asio::any_io_executor executor) : exitSignal(executor), killTimer(executor), exitWatch(executor) {
            exitSignal.expires_at(asio::steady_timer::time_point::max());
        }

        std::string identifier;
        uid_t owner = 0;
        bool disconnectOnSleep = false;
        TunDevice tun;
        ProviderProcess process;
        // The provider's TMPDIR, removed when it has exited.
        std::filesystem::path temporaryFolder;
        std::shared_ptr<FrameChannel> control;
        std::unique_ptr<RunNetwork> network;
        // True once the provider has reported its start, even a failed one. Messages about
        // reasserting and sleep depend on it.
        bool started = false;
        // Set once, by beginStop() or by a failed start, and not cleared again. From then on the
        // status no longer returns to connected.
        bool stopping = false;
        // Why it was asked to stop; none for a failed start.
        StopReason stopReason = StopReason::none;
        // Set at the top of finish(), after the child is reaped. Handlers test it before using the
        // pid or the channel.
        bool exited = false;
        bool sleeping = false;
        // It sent something malformed: nothing more it sends is read.
        bool distrusted = false;
        // The error that ends this run, when it ends by a failure.
        std::optional<json> failure;
        // Cancelled when the process has exited and everything is removed.
        asio::steady_timer exitSignal;
        asio::steady_timer killTimer;
        asio::posix::stream_descriptor exitWatch;
        // Numbers for messages sent to the provider, counted separately from the clients' request
        // ids, which may coincide between clients.
        std::int64_t nextMessage = 1;
        // Callbacks waiting for the provider's answer. An entry leaves the map when the answer
        // comes or when finish() fails what remains, so the client is not left waiting.
        std::map<std::int64_t, std::function<void(const json& reply)>> pendingMessages;
        // The private stacks handed to it (each keeps its namespace until
        // the run ends), and those being made.
        std::vector<netstack::StackWatch> stacks;
        // Stacks under construction are not in `stacks` yet. Counting them separately makes a
        // quick burst of requests meet the limit too.
        std::size_t stacksBeingMade = 0;
    };

    Impl(asio::io_context& io, ServiceOptions options_, NetworkBackend network_)
        : strand(asio::make_strand(io)),
          options(std::move(options_)),
          network(std::move(network_)),
          acceptor(strand),
          retryTimer(strand) {}

    // Declared first because the acceptor and the timer are constructed from it.
    asio::strand<asio::io_context::executor_type> strand;
    ServiceOptions options;
    NetworkBackend network;
    std::unique_ptr<ConfigurationStore> store;
    asio::local::stream_protocol::acceptor acceptor;
    asio::steady_timer retryTimer;
    // Tells close() whether the socket file is this service's to unlink. It stays false for a
    // listening socket that was handed in.
    bool madeSocketFile = false;
    bool closing = false;
    std::set<std::shared_ptr<Client>> clients;
    // Kept in memory across runs, so the last disconnect error can still be asked for after a
    // tunnel has ended. A restart of the service empties it.
    std::map<std::string, StatusRecord> statuses;
    // The current provider run, or null. launch() sets it and finish() clears it; a waiter needs
    // its own copy of the pointer, because this one may be null or name another run when it
    // resumes.
    std::shared_ptr<Run> run;
    // The block a fail-closed tunnel left when it ended without the user's
    // stop: it holds until the user stops that configuration or a tunnel
    // starts.
    std::optional<HeldBlock> block;
    std::unique_ptr<IKEv2Service> ikev2;
    // Makes the providers' private stacks off the strand. Last, so it is
    // joined before the rest goes.
    asio::thread_pool stackMaker{1};

    // ---- start-up --------------------------------------------------------

    void startServing() {
        platform::files::makeFolders(options.stateFolder);
        ::chmod(options.stateFolder.c_str(), 0700);
        // The block an earlier process left is taken up before the store is read and before any
        // client can connect, so the later steps already find it recorded.
        block = network.keepLeftoverBlock(options.stateFolder);
        removeProviderTemporaryFolders(options.stateFolder);
        // Opened while the folder is still closed to other users; the mode below is widened only
        // afterwards.
        store = std::make_unique<ConfigurationStore>(options.stateFolder);
        // Searchable, not readable, for providers of their own user: one
        // reaches its own run's folder in it; everything else there is 0600
        // or 0700.
        ::chmod(options.stateFolder.c_str(), options.providerUser == "root" ? 0700 : 0711);
        if (block && store->find(0, block->configuration) == nullptr) {
            // No one could stop a configuration that is gone.
            network.removeLeftovers(options.stateFolder);
            block.reset();
        }
        // Needs the store, and must come before the socket: request handlers use both pointers
        // without testing them.
        makeIKEv2();
        openSocket();
        asio::co_spawn(strand, [self = shared_from_this()] { return self->acceptLoop(); }, asio::detached);
        log(LogLevel::info, "serving on " + options.socketPath.string());
    }

    void openSocket() {
        // A socket that was handed in is already bound and listening, so the path checks, the file
        // mode and the later unlink do not apply to it.
        if (options.listeningSocket >= 0) {
            acceptor.assign(asio::local::stream_protocol(), options.listeningSocket);
            return;
        }
        const auto folder = options.socketPath.parent_path();
        std::error_code ignored;
        // The mode is set only on a folder created here. One that already exists keeps the
        // permissions it has.
        if (!std::filesystem::exists(folder, ignored)) {
            std::filesystem::create_directories(folder);
            ::chmod(folder.c_str(), 0755);
        }
        struct stat info {};
        // lstat looks at the path itself, so a symbolic link counts as something other than a
        // socket and stops the start, even if it points to one.
        if (::lstat(options.socketPath.c_str(), &info) == 0) {
            if (!S_ISSOCK(info.st_mode)) throw std::runtime_error(options.socketPath.string() + " exists and is not a socket");
            asio::local::stream_protocol::socket probe(strand);
            boost::system::error_code error;
            // A socket file outlives its process, so its presence proves nothing. If a connection
            // succeeds, another service is alive and this one gives up; if not, the file is
            // unlinked, since bind fails on an existing path.
            probe.connect(asio::local::stream_protocol::endpoint(options.socketPath.string()), error);
            if (!error) throw std::runtime_error("another service answers on " + options.socketPath.string());
            ::unlink(options.socketPath.c_str());
        }
        asio::local::stream_protocol::endpoint endpoint(options.socketPath.string());
        acceptor.open(endpoint.protocol());
        acceptor.bind(endpoint);
        // Set after bind has succeeded. Were it set earlier, a failed bind could make close()
        // delete a file this service did not make.
        madeSocketFile = true;
        // Every uid may connect; each request is checked against the peer.
        ::chmod(options.socketPath.c_str(), 0666);
        acceptor.listen(64);
    }

    asio::awaitable<void> acceptLoop() {
        while (!closing) {
            boost::system::error_code error;
            auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error));
            // `closing` is tested again after the wait, because close() may have run while the
            // coroutine was suspended. A connection accepted in that moment is dropped.
            if (closing || error == asio::error::operation_aborted) break;
            if (error) {
                // Out of descriptors or the like: wait a little rather than spin.
                log(LogLevel::warning, "accept failed: " + error.message());
                retryTimer.expires_after(std::chrono::milliseconds(50));
                co_await retryTimer.async_wait(asio::redirect_error(asio::use_awaitable, error));
                continue;
            }
            // release() takes the descriptor out of Asio's socket and gives it one owner, so each
            // `continue` below closes the connection. An admitted one is moved into its channel.
            frames::Descriptor connection(socket.release());
            const auto peer = peerCredentials(connection.get());
            if (!peer) continue;
            if (const auto refusal = admit(*peer)) {
                log(LogLevel::warning, "refused a connection of uid " + std::to_string(peer->uid) + ": " + *refusal);
                refuseConnection(connection.get(), *refusal);
                continue;
            }
            auto client = std::make_shared<Client>();
            client->uid = peer->uid;
            client->channel = std::make_shared<FrameChannel>(strand, std::move(connection), frames::kMaxRequestBytes);
            client->channel->limitFrameTime(options.clientTimeout);
            // Inserted before the next accept, so admit() counts it at once. clientLoop() takes it
            // out again.
            clients.insert(client);
            asio::co_spawn(strand, [self = shared_from_this(), client] { return self->clientLoop(client); }, asio::detached);
        }
    }

    // ---- clients ---------------------------------------------------------

    // Why this peer may not connect, or nothing: root and the members of
    // the control group may, each uid but root with a few connections.
    std::optional<std::string> admit(const PeerCredentials& peer) const {
        if (peer.uid == 0) return std::nullopt;
        if (!mayControlTunnels(peer, options.controlGroup)) {
            return "permission denied: controlling tunnels needs root or membership of the group \"" + options.controlGroup +
                   "\"";
        }
        // Counts the connections already held, without the new one: with a limit of 4, the fourth
        // is admitted with 3 held and the fifth is refused. Root has returned above and is not
        // limited.
        std::size_t held = 0;
        for (const auto& client : clients) held += client->uid == peer.uid ? 1 : 0;
        if (held >= options.connectionsPerUser) {
            return "too many connections: a user may hold " + std::to_string(options.connectionsPerUser) + " at once";
        }
        return std::nullopt;
    }

    // One error frame without id, then the connection closes. The frame is
    // small enough for a fresh socket's buffer; it is never waited for.
    static void refuseConnection(int socket, const std::string& why) {
        const json reply = {{"ok", false}, {"error", errorObject(NEVPNErrorCode::configurationReadWriteFailed, why)}};
        try {
            (void)frames::sendSome(socket, frames::encodeFrame(dumpJSON(reply)));
        } catch (const std::exception&) {
        }
    }

    // Runs for the life of one connection. A malformed frame is logged as a warning and an
    // ordinary connection failure at debug level, but both end in the same clean-up below, which
    // frees the user's place under the connection limit.
    asio::awaitable<void> clientLoop(std::shared_ptr<Client> client) {
        try {
            for (;;) {
                auto frame = co_await client->channel->read();
                if (!frame) break;
                handleClientFrame(client, std::move(*frame));
            }
        } catch (const frames::FrameError& e) {
            log(LogLevel::warning, std::string("closing a client connection: ") + e.what());
        } catch (const std::exception& e) {
            log(LogLevel::debug, std::string("a client connection failed: ") + e.what());
        }
        client->channel->close();
        clients.erase(client);
    }

    // The uid comes from the kernel's record of the peer and never from the request body. Every
    // permission decision for the request rests on this value.
    std::optional<uid_t> peerUID(Client& client) const {
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (::getsockopt(client.channel->nativeHandle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
            return std::nullopt;
        }
        return credentials.uid;
    }

    // `id` and `ok` are written last, so fields of the same name in the result cannot replace
    // them. The result must be an object, or null, which becomes one.
    void sendReply(const std::shared_ptr<Client>& client, std::int64_t id, json result) {
        result["id"] = id;
        result["ok"] = true;
        client->channel->send(dumpJSON(result));
    }

    // The id is absent when the request failed before one could be read; the client then gets an
    // error it cannot match to a request.
    void sendError(const std::shared_ptr<Client>& client, std::optional<std::int64_t> id, NEVPNErrorCode code,
                   const std::string& message) {
        json reply = {{"ok", false}, {"error", errorObject(code, message)}};
        if (id) reply["id"] = *id;
        client->channel->send(dumpJSON(reply));
    }

    void handleClientFrame(const std::shared_ptr<Client>& client, frames::Frame frame) {
        if (!frame.descriptors.empty()) {
            sendError(client, std::nullopt, NEVPNErrorCode::configurationInvalid, "requests carry no descriptors");
            return;
        }
        // A filled `refusal` means the text broke a limit on size or depth, while a syntax error
        // shows up as a discarded value in the next test.
        std::string refusal;
        json request = jsonlimits::parse<json>(frame.body, requestLimits, &refusal);
        if (!refusal.empty()) {
            sendError(client, std::nullopt, NEVPNErrorCode::configurationInvalid, "request refused: " + refusal);
            return;
        }
        if (request.is_discarded() || !request.is_object()) {
            sendError(client, std::nullopt, NEVPNErrorCode::configurationInvalid, "a request must be a JSON object");
            return;
        }
        if (!request.contains("id") || !request["id"].is_number_integer()) {
            sendError(client, std::nullopt, NEVPNErrorCode::configurationInvalid, "a request needs an integer \"id\"");
            return;
        }
        // The id is read before the operation is checked, so that from here on an error reply can
        // carry it.
        const auto id = request["id"].get<std::int64_t>();
        if (!request.contains("op") || !request["op"].is_string()) {
            sendError(client, id, NEVPNErrorCode::configurationInvalid, "a request needs an \"op\"");
            return;
        }
        const auto uid = peerUID(*client);
        if (!uid) {
            client->channel->close();
            return;
        }
        // Each request runs in its own coroutine, so the client's next frame is read while a slow
        // one waits. A client can therefore stop a tunnel while its own start is pending, and
        // replies may come in another order than the requests.
        asio::co_spawn(
            strand,
            [self = shared_from_this(), client, id, uid = *uid, request = std::move(request)]() mutable {
                return self->handleRequest(client, uid, id, std::move(request));
            },
            asio::detached);
    }

    // The parameters are taken by value because the coroutine outlives the frame handler that
    // spawned it. The handlers it awaits may borrow them by reference, since this coroutine stays
    // suspended until they return.
    asio::awaitable<void> handleRequest(std::shared_ptr<Client> client, uid_t uid, std::int64_t id, json request) {
        const std::string op = request["op"].get<std::string>();
        // Every failure is first reduced to one code and message and sent at the end. Store and
        // platform errors keep their number, refusals are not logged, and an unexpected exception
        // is logged and answered as configurationReadWriteFailed.
        std::optional<RequestError> refusal;
        try {
            // A subscription lasts as long as the connection; no operation ends it. The current
            // statuses are not sent with it, so a client gets those through "loadAll" or "status".
            if (op == "subscribe") {
                client->subscribed = true;
                client->subscriber = uid;
                sendReply(client, id, json::object());
            } else if (op == "loadAll") {
                // Each configuration's status comes along, so a client knows
                // it without asking for each one.
                json list = json::array();
                json statuses = json::object();
                for (const auto* stored : store->list(uid)) {
                    list.push_back(stored->configuration);
                    statuses[stored->identifier] = statusFields(stored->identifier);
                }
                sendReply(client, id, {{"configurations", list}, {"statuses", statuses}});
            } else if (op == "save") {
                save(client, uid, id, request);
            } else if (op == "remove") {
                co_await remove(client, uid, id, request);
            } else if (op == "start") {
                co_await startTunnel(client, uid, id, request);
            } else if (op == "stop") {
                // The reply says the stop was accepted, not that the tunnel is down; the
                // disconnected event follows when the provider has exited. Stopping a
                // configuration that is not running also succeeds.
                const auto& stored = visibleConfiguration(uid, request);
                if (run && run->identifier == stored.identifier) {
                    // A run on its way down for another reason ends as the
                    // user asked: its block goes too.
                    if (run->stopping) run->stopReason = StopReason::userInitiated;
                    // beginStop() ignores a run that is already stopping and would keep the old
                    // reason. The line above therefore rewrites it, because finish() reads the
                    // reason to decide whether traffic stays blocked.
                    beginStop(run, StopReason::userInitiated);
                } else if (block && block->configuration == stored.identifier) {
                    releaseBlock();
                }
                sendReply(client, id, json::object());
            } else if (op == "status" && request.value("identifier", json()) == vpnRecordName) {
                // This branch stands before the general "status" one, which would look the
                // record's name up as a stored configuration.
                sendReply(client, id, ikev2->status(uid));
            } else if (isIKEv2Operation(op)) {
                co_await handleIKEv2(client, uid, id, op, request);
            } else if (op == "status") {
                const auto& stored = visibleConfiguration(uid, request);
                json result = statusFields(stored.identifier);
                sendReply(client, id, std::move(result));
            } else if (op == "message") {
                sendMessage(client, uid, id, request);
            } else if (op == "loadVPN") {
                const auto* record = store->vpn(uid);
                json result = json::object();
                if (record) result["configuration"] = record->configuration;
                sendReply(client, id, std::move(result));
            } else if (op == "saveVPN") {
                if (!request.contains("configuration")) throw RequestError(NEVPNErrorCode::configurationInvalid, "no configuration");
                // An explicit null is handed to the store here as a value, whereas save() below
                // treats null secrets like absent ones.
                const json* secrets = request.contains("secrets") ? &request["secrets"] : nullptr;
                const auto& record = store->saveVPN(uid, request["configuration"], secrets);
                // The status goes out before the answer, so a client that
                // starts the tunnel after the save never sees it late.
                json saved = {{"configuration", record.configuration}};
                publishVPN(uid);
                sendReply(client, id, std::move(saved));
            } else if (op == "removeVPN") {
                // The tunnel is brought down before its record is deleted. Events go out only if
                // there was a record, while the reply is a success either way.
                co_await ikev2->stop(uid);
                if (store->removeVPN(uid)) publishVPN(uid);
                sendReply(client, id, json::object());
            } else {
                throw RequestError(NEVPNErrorCode::configurationInvalid, "unknown operation \"" + op + "\"");
            }
        } catch (const RequestError& e) {
            refusal = e;
        } catch (const StoreError& e) {
            refusal = RequestError(static_cast<NEVPNErrorCode>(e.code()), e.what());
        } catch (const platform::PlatformError& e) {
            refusal = RequestError(static_cast<NEVPNErrorCode>(e.code()), e.what());
        } catch (const std::exception& e) {
            log(LogLevel::error, "request \"" + op + "\" failed: " + e.what());
            refusal = RequestError(NEVPNErrorCode::configurationReadWriteFailed, e.what());
        }
        if (refusal) sendError(client, id, refusal->code(), refusal->what());
    }

    // Returns a reference to what the store found. A caller that awaits or changes the store must
    // copy the identifier first and look the configuration up again afterwards.
    const StoredConfiguration& visibleConfiguration(uid_t uid, const json& request) const {
        if (!request.contains("identifier") || !request["identifier"].is_string()) {
            throw RequestError(NEVPNErrorCode::configurationInvalid, "an \"identifier\" is needed");
        }
        const auto* stored = store->find(uid, request["identifier"].get<std::string>());
        // Someone else's configuration is answered as one that does not exist.
        if (stored == nullptr) throw RequestError(NEVPNErrorCode::configurationUnknown, "no such configuration");
        return *stored;
    }

    void save(const std::shared_ptr<Client>& client, uid_t uid, std::int64_t id, const json& request) {
        if (!request.contains("configuration")) throw RequestError(NEVPNErrorCode::configurationInvalid, "no configuration");
        const json* secrets = nullptr;
        if (request.contains("secrets") && !request["secrets"].is_null()) secrets = &request["secrets"];
        const auto& stored = store->save(uid, request["configuration"], secrets);
        // Identifier and owner are copied for the steps after the reply. The events go to the
        // configuration's owner, who need not be the caller.
        const std::string identifier = stored.identifier;
        const uid_t owner = stored.owner;
        // Here the answer goes out before the events, so the client that saves has the stored form
        // in hand before an event names its identifier.
        sendReply(client, id, {{"configuration", stored.configuration}, {"status", statusFields(identifier)}});
        log(LogLevel::info, "configuration " + identifier + " saved");
        publishStatus(owner, identifier);
        publishConfigurationChange(owner);
    }

    asio::awaitable<void> remove(const std::shared_ptr<Client>& client, uid_t uid, std::int64_t id, const json& request) {
        const std::string identifier = visibleConfiguration(uid, request).identifier;
        // While this waits, another request may start the same configuration again, so the loop
        // stops whatever run it finds until there is none. The local copy keeps the run alive
        // after finish() has cleared `run`.
        while (run && run->identifier == identifier) {
            auto current = run;
            co_await stopAndWait(current, StopReason::configurationRemoved);
        }
        // Looked up again because another client may have removed the configuration during the
        // wait above. The second remover then gets "no such configuration".
        const auto* stored = store->find(uid, identifier);
        if (stored == nullptr) throw RequestError(NEVPNErrorCode::configurationUnknown, "no such configuration");
        const uid_t owner = stored->owner;
        // Released while the configuration still exists: once it is gone, no stop request could
        // name it and its traffic would stay blocked.
        if (block && block->configuration == identifier) releaseBlock();
        store->remove(uid, identifier);
        statuses.erase(identifier);
        log(LogLevel::info, "configuration " + identifier + " removed");
        sendReply(client, id, json::object());
        // Written out by hand, since the status entry has been erased and statusFields() would
        // report disconnected rather than invalid.
        publish(owner, {{"event", "status"}, {"configuration", identifier}, {"status", static_cast<int>(NEVPNStatus::invalid)}});
        publishConfigurationChange(owner);
    }

    // ---- events ----------------------------------------------------------

    json statusFields(const std::string& identifier) const {
        // Uses find() rather than operator[], so asking for a status does not create an entry.
        // Optional fields are left out when they have nothing to say; a client takes a missing
        // "blockingTraffic" as no block.
        const auto found = statuses.find(identifier);
        const StatusRecord record = found == statuses.end() ? StatusRecord{} : found->second;
        json fields = {{"status", static_cast<int>(record.status)}};
        if (record.connectedDate) fields["connectedDate"] = rfc3339::format(Date::fromEpochSeconds(*record.connectedDate));
        if (record.lastDisconnectError) fields["lastDisconnectError"] = *record.lastDisconnectError;
        if (!record.settingsNotApplied.empty()) fields["settingsNotApplied"] = record.settingsNotApplied;
        if (block && block->configuration == identifier) fields["blockingTraffic"] = true;
        return fields;
    }

    // ---- the block a fail-closed tunnel leaves ------------------------------

    // The user's stop: traffic flows again.
    void releaseBlock() {
        // Emptied before the status is published, because statusFields() reads `block` and would
        // otherwise still report blocked traffic.
        const auto released = std::exchange(block, std::nullopt);
        if (!released) return;
        network.removeLeftovers(options.stateFolder);
        log(LogLevel::info, "the block of tunnel " + released->configuration + " is released");
        publishStatus(released->owner, released->configuration);
    }

    // A new run took the block over (or removed it).
    void blockReplaced() {
        // Unlike releaseBlock(), this leaves the network alone: the new tunnel's settings have
        // already taken the old block's place, and only the record and the subscribers are brought
        // up to date.
        const auto replaced = std::exchange(block, std::nullopt);
        if (replaced) publishStatus(replaced->owner, replaced->configuration);
    }

    // What a run's network does when the run is over.
    void settleNetwork(const std::shared_ptr<Run>& current, bool userStop) {
        // A user's stop removes everything. Any other end asks the network to hold, which leaves a
        // block only where hold() returns true; that block is recorded for a later stop request.
        // The caller publishes the change, so it must send a status after this.
        if (userStop) {
            current->network->remove();
            return;
        }
        if (!current->network->hold()) return;
        block = HeldBlock{current->identifier, current->owner};
        log(LogLevel::info, "tunnel " + current->identifier + " ended; its traffic stays blocked until the user stops it");
    }

    // An event reaches its owner and root's subscriptions. One for uid 1000 goes to subscribers
    // 1000 and 0, but not to 1001. The text is serialised once and shared by all recipients.
    void publish(uid_t owner, const json& event) {
        const std::string body = dumpJSON(event);
        for (const auto& client : clients) {
            if (!client->subscribed) continue;
            if (client->subscriber != 0 && client->subscriber != owner) continue;
            client->channel->send(body);
        }
    }

    void publishStatus(uid_t owner, const std::string& identifier) {
        json event = statusFields(identifier);
        event["event"] = "status";
        event["configuration"] = identifier;
        publish(owner, event);
    }

    // For changes of the record itself: sends the tunnel's status and then a configuration event.
    // Status changes of a running tunnel use publishVPNStatus() alone.
    void publishVPN(uid_t owner) {
        publishVPNStatus(owner, ikev2->status(owner));
        publishConfigurationChange(owner);
    }

    void publishVPNStatus(uid_t owner, json fields) {
        fields["event"] = "status";
        fields["configuration"] = vpnRecordName;
        publish(owner, fields);
    }

    // ---- the personal VPN configuration's IKEv2 tunnel ---------------------

    void makeIKEv2() {
        IKEv2Options settings;
        settings.stateFolder = options.stateFolder;
        settings.charonProgram = options.charonProgram;
        settings.trustFolder = options.ikev2TrustFolder;
        settings.fwmark = options.fwmark;
        settings.table = options.table;
        // Zero means the option was not given and leaves the IKEv2 settings' own delays. A value
        // such as 30 replaces each of the delays in the array with 30 seconds.
        if (options.ikev2DeadPeerSeconds > 0) {
            for (auto& delay : settings.deadPeerDelays) delay = std::chrono::seconds(options.ikev2DeadPeerSeconds);
        }
        settings.retransmitTries = static_cast<int>(options.ikev2RetransmitTries);
        settings.retransmitTimeout = options.ikev2RetransmitTimeout;
        // The callback is stored in the IKEv2 service, which this object owns, so a strong pointer
        // here would keep both alive for ever.
        std::weak_ptr<Impl> weakSelf = weak_from_this();
        ikev2 = std::make_unique<IKEv2Service>(strand, settings, network, *store, [weakSelf](uid_t owner, const json& fields) {
            if (const auto self = weakSelf.lock()) self->publishVPNStatus(owner, fields);
        });
    }

    static bool isIKEv2Operation(const std::string& op) {
        return op == "startVPN" || op == "stopVPN" || op == "statisticsVPN" || op == "importIKEv2Identity" ||
               op == "deleteIKEv2Items" || op == "deleteIKEv2Key";
    }

    static std::string textField(const json& request, const char* name) {
        if (!request.contains(name) || !request[name].is_string()) {
            throw RequestError(NEVPNErrorCode::configurationInvalid, std::string("a text \"") + name + "\" is needed");
        }
        return request[name].get<std::string>();
    }

    asio::awaitable<void> handleIKEv2(std::shared_ptr<Client> client, uid_t uid, std::int64_t id, std::string op, json request) {
        if (op == "startVPN") {
            // One tunnel at a time: a provider's run makes way.
            while (run) {
                // The copy is needed because `run` is cleared before the wait returns. The loop
                // runs again if another start slipped in meanwhile.
                auto current = run;
                co_await stopAndWait(current, StopReason::superceded);
            }
            co_await ikev2->start(uid);
            // Reached only if the start did not throw. After a failed start, a provider tunnel's
            // block stays on record and can still be released by the user.
            blockReplaced();
            sendReply(client, id, json::object());
        } else if (op == "stopVPN") {
            co_await ikev2->stop(uid);
            sendReply(client, id, json::object());
        } else if (op == "statisticsVPN") {
            auto counters = co_await ikev2->statistics(uid);
            sendReply(client, id, {{"statistics", std::move(counters)}});
        } else if (op == "importIKEv2Identity") {
            // Translates bad key or certificate input into configurationInvalid; otherwise it
            // would end as a read or write failure in handleRequest(). A missing field throws a
            // RequestError, which this catch does not take.
            try {
                const auto reference = ikev2->identities().add(uid, textField(request, "privateKey"), textField(request, "certificate"),
                                                               textField(request, "identityLabel"),
                                                               request.value("keyLabel", std::string()));
                sendReply(client, id, {{"reference", reference}});
            } catch (const std::invalid_argument& e) {
                throw RequestError(NEVPNErrorCode::configurationInvalid, e.what());
            }
        } else if (op == "deleteIKEv2Items") {
            const int removed = ikev2->identities().deleteItems(uid, textField(request, "label"));
            sendReply(client, id, {{"removed", removed}});
        } else {
            // What is left is "deleteIKEv2Key". An operation added to isIKEv2Operation() without a
            // branch of its own would end up here and delete a key.
            const int removed = ikev2->identities().deleteKey(uid, textField(request, "label"));
            sendReply(client, id, {{"removed", removed}});
        }
    }

    void publishConfigurationChange(uid_t owner) { publish(owner, {{"event", "configuration"}}); }

    // Setting the same status again sends no event, so whoever changes other fields of the record
    // must do so before a real change or publish them separately.
    void setStatus(const std::shared_ptr<Run>& current, NEVPNStatus status) {
        auto& record = statuses[current->identifier];
        if (record.status == status) return;
        record.status = status;
        // The date is kept while the tunnel goes from connected to reasserting and back, so it
        // tells when the session began, not when it last recovered.
        if (status == NEVPNStatus::connected && !record.connectedDate) record.connectedDate = wallSeconds();
        if (status == NEVPNStatus::disconnected) record.connectedDate.reset();
        log(LogLevel::info, "tunnel " + current->identifier + " status " + std::to_string(static_cast<int>(status)));
        publishStatus(current->owner, current->identifier);
    }

    // ---- tunnel runs -----------------------------------------------------

    asio::awaitable<void> startTunnel(std::shared_ptr<Client> client, uid_t uid, std::int64_t id, json request) {
        // Copied, because the waits below give other requests the chance to change the store and
        // leave a reference dangling.
        const std::string identifier = visibleConfiguration(uid, request).identifier;
        json startOptions = json::object();
        if (request.contains("options") && !request["options"].is_null()) {
            if (!request["options"].is_object()) throw RequestError(NEVPNErrorCode::configurationInvalid, "options must be an object");
            startOptions = request["options"];
        }
        // One tunnel at a time: a running one of another configuration is
        // stopped first; one of this configuration on its way down is
        // waited for.
        if (ikev2->active()) co_await ikev2->stop(0);
        // With A requested, a running B is stopped, and an A on its way down is waited for. An A
        // that is up or connecting passes the loop; the start then succeeds without a second
        // provider, and the new start options are not used.
        while (run && (run->identifier != identifier || run->stopping)) {
            auto current = run;
            co_await stopAndWait(current, StopReason::superceded);
        }
        // Fetched after the waits, so the tunnel starts from the configuration as it is now,
        // including its enabled flag and secrets.
        const auto* stored = store->find(uid, identifier);
        if (stored == nullptr) throw RequestError(NEVPNErrorCode::configurationUnknown, "no such configuration");
        if (!run) {
            if (!flag(stored->configuration, "isEnabled")) {
                throw RequestError(NEVPNErrorCode::configurationDisabled, "the configuration is not enabled");
            }
            launch(*stored, std::move(startOptions));
        }
        // Sent once the provider has been spawned. Whether the tunnel comes up is told later by
        // status events.
        sendReply(client, id, json::object());
    }

    // Not a coroutine, so no other request can run between the checks of the caller and the moment
    // `run` is set. Until begin() is called a failure leaves no network settings behind; after it,
    // each failure path has to settle the network.
    void launch(const StoredConfiguration& stored, json startOptions) {
        const json& protocol = stored.configuration["protocolConfiguration"];
        const std::string bundle = protocol.value("providerBundleIdentifier", std::string());
        const auto program = findProvider(options.providersFolder, bundle);
        if (!program) throw RequestError(NEVPNErrorCode::configurationInvalid, "no provider program for this configuration");

        std::optional<ProviderIdentity> identity;
        if (options.providerUser != "root") {
            // Looked up before the device and the network are touched, so a missing user costs
            // nothing to undo. Without an identity the provider is run as root.
            identity = providerIdentityOf(options.providerUser);
            if (!identity) {
                throw RequestError(NEVPNErrorCode::connectionFailed,
                                   "no user \"" + options.providerUser + "\" to run the provider as (the install makes it)");
            }
        }

        auto current = std::make_shared<Run>(strand);
        current->identifier = stored.identifier;
        current->owner = stored.owner;
        current->disconnectOnSleep = flag(protocol, "disconnectOnSleep");
        try {
            current->tun = makeTunDevice();
        } catch (const std::exception& e) {
            throw RequestError(NEVPNErrorCode::connectionFailed, std::string("cannot make the tunnel device: ") + e.what());
        }
        RunNetworkParameters parameters;
        parameters.interfaceName = current->tun.name;
        parameters.fwmark = options.fwmark;
        parameters.table = options.table;
        parameters.includeAllNetworks = flag(protocol, "includeAllNetworks");
        parameters.excludeLocalNetworks = flag(protocol, "excludeLocalNetworks");
        parameters.enforceRoutes = flag(protocol, "enforceRoutes");
        // A tunnel that is to carry all traffic also blocks it when the tunnel fails. There is no
        // separate switch for this.
        parameters.failClosed = parameters.includeAllNetworks;
        parameters.stateFolder = options.stateFolder;
        parameters.configuration = current->identifier;
        parameters.owner = current->owner;
        current->network = network.make(parameters);
        try {
            current->network->begin();
        } catch (const std::exception& e) {
            // The order matters: the old block's record is cleared first, then settling may enter
            // a new one for this configuration. The other way round, the new record would be wiped
            // while its block stayed in force.
            blockReplaced();
            settleNetwork(current, false);
            // No run was set and the status has not changed, so setStatus() would send nothing,
            // yet "blockingTraffic" may be new.
            publishStatus(current->owner, current->identifier);
            throw RequestError(NEVPNErrorCode::connectionFailed, std::string("cannot prepare the network: ") + e.what());
        }
        // begin() has succeeded and this run's blocking is in force, so the earlier tunnel no
        // longer counts as the one holding traffic.
        blockReplaced();

        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            settleNetwork(current, false);
            publishStatus(current->owner, current->identifier);
            throw RequestError(NEVPNErrorCode::connectionFailed, "cannot make the control socket");
        }
        // Both ends get an owner at once, so an exception from here on closes them.
        frames::Descriptor ours(pair[0]);
        frames::Descriptor theirs(pair[1]);
        try {
            // The provider publishes its state in the owner's group folder, found
            // here from the uid and never taken from a client.
            current->temporaryFolder = makeProviderTemporaryFolder(options.stateFolder);
            current->process =
                spawnProvider(*program, theirs.get(), groupFolderOf(current->owner), current->temporaryFolder, identity);
        } catch (const std::exception& e) {
            removeTemporaryFolder(*current);
            settleNetwork(current, false);
            publishStatus(current->owner, current->identifier);
            throw RequestError(NEVPNErrorCode::connectionFailed, std::string("cannot start the provider: ") + e.what());
        }
        // Closes this process's copy of the provider's end. If it stayed open, the control channel
        // would never see end of file when the provider closes its side or dies.
        theirs = frames::Descriptor();
        current->control = std::make_shared<FrameChannel>(strand, std::move(ours));
        // A pidfd becomes readable when its process exits, which turns the exit into an ordinary
        // descriptor wait. release() hands the descriptor to Asio, which closes it.
        current->exitWatch.assign(current->process.pidfd.release());

        // Cleared before the connecting event goes out, so subscribers do not see the previous
        // run's error or date with the new attempt.
        auto& record = statuses[current->identifier];
        record.lastDisconnectError.reset();
        record.connectedDate.reset();
        record.settingsNotApplied.clear();
        // Set once the process exists. The failure paths above leave it null, so the next start is
        // not made to wait for a run that never was.
        run = current;
        log(LogLevel::info, "tunnel " + current->identifier + " starting on " + current->tun.name + " (provider pid " +
                                std::to_string(current->process.pid) + ")");
        setStatus(current, NEVPNStatus::connecting);

        // The provider learns its protocol settings and secrets from this frame, over the private
        // socket pair, and not from its arguments, which other users could read in the process
        // list.
        const json start = {{"op", "start"},
                            {"options", std::move(startOptions)},
                            {"protocolConfiguration", protocol},
                            {"secrets", stored.secrets},
                            {"interface", current->tun.name},
                            {"mark", options.fwmark},
                            {"table", options.table}};
        // Sent before either loop is spawned, so it is the first frame the provider receives. The
        // TUN descriptor travels with it as a copy; the service's own stays open until finish().
        current->control->send(dumpJSON(start), {current->tun.descriptor.get()});

        // The two loops end independently. A closed control channel does not end the run; that is
        // left to watchExit(), which alone calls finish().
        asio::co_spawn(strand, [self = shared_from_this(), current] { return self->controlLoop(current); }, asio::detached);
        asio::co_spawn(strand, [self = shared_from_this(), current] { return self->watchExit(current); }, asio::detached);
    }

    // The first stop wins: later calls neither change the reason nor extend the grace period. It
    // returns at once, and stopAndWait() is there for callers that need the end.
    void beginStop(const std::shared_ptr<Run>& current, StopReason reason) {
        if (current->exited || current->stopping) return;
        current->stopping = true;
        current->stopReason = reason;
        log(LogLevel::info, "stopping tunnel " + current->identifier + " (reason " + std::to_string(static_cast<int>(reason)) + ")");
        setStatus(current, NEVPNStatus::disconnecting);
        current->control->send(dumpJSON({{"op", "stop"}, {"reason", static_cast<int>(reason)}}));
        armKill(current);
    }

    // The provider gets the stop grace to exit, then it is killed.
    void armKill(const std::shared_ptr<Run>& current) {
        current->killTimer.expires_after(options.stopGrace);
        current->killTimer.async_wait([self = shared_from_this(), current](const boost::system::error_code& error) {
            // The timer is cancelled when the provider exits in time. A handler already queued
            // then still runs without an error, so `exited` is tested too: the pid has been reaped
            // and may belong to another process.
            if (error || current->exited) return;
            log(LogLevel::warning, "the provider of tunnel " + current->identifier + " did not stop in time; killing it");
            self->kill(current);
        });
    }

    void kill(const std::shared_ptr<Run>& current) {
        // The child is not reaped before its exit is seen, so the pid still
        // names it here.
        ::kill(current->process.pid, SIGKILL);
    }

    asio::awaitable<void> stopAndWait(std::shared_ptr<Run> current, StopReason reason) {
        beginStop(current, reason);
        // finish() does not suspend, so whoever sees `exited` here also finds its clean-up done. A
        // run that is already over is not waited for, and the error with which the cancelled timer
        // ends is expected.
        while (!current->exited) {
            boost::system::error_code ignored;
            co_await current->exitSignal.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
    }

    asio::awaitable<void> watchExit(std::shared_ptr<Run> current) {
        std::optional<int> status;
        while (!status) {
            boost::system::error_code error;
            co_await current->exitWatch.async_wait(asio::posix::stream_descriptor::wait_read,
                                                   asio::redirect_error(asio::use_awaitable, error));
            // An empty result means the child has not been reaped yet, and the loop waits again.
            // It is asked even after a failed wait, since the child may have exited all the same.
            status = reapProvider(current->process.pid);
            if (error && !status) {
                // The watch itself failed: make sure the child goes.
                kill(current);
                ::waitpid(current->process.pid, nullptr, 0);
                // Stands for an unknown status, and ends the loop. The child has been killed and
                // waited for just above, so finish() can rely on it being gone.
                status = -1;
            }
        }
        finish(current, *status);
    }

    static void removeTemporaryFolder(Run& current) {
        // A launch may fail before the folder is made. The guard, together with clearing the path
        // below, also makes a second call do nothing.
        if (current.temporaryFolder.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(current.temporaryFolder, ignored);
        current.temporaryFolder.clear();
    }

    // The provider is gone: everything applied for it goes too.
    void finish(const std::shared_ptr<Run>& current, int waitStatus) {
        // Set first, so that timer handlers and provider frames still queued on the strand ignore
        // the run from here on.
        current->exited = true;
        boost::system::error_code ignored;
        current->killTimer.cancel();
        current->exitWatch.close(ignored);
        current->control->close();
        // Only the user's own stop (or removal) lets a fail-closed tunnel's
        // traffic out; every other end keeps it blocked.
        settleNetwork(current, current->stopping && (current->stopReason == StopReason::userInitiated ||
                                                     current->stopReason == StopReason::configurationRemoved));
        removeTemporaryFolder(*current);
        // Closed after the network has been settled, since a TUN device that is not persistent
        // disappears with its last descriptor. By then a block that is to stay is already in
        // place.
        current->tun.descriptor = frames::Descriptor();
        current->stacks.clear();
        // Moved into a local first, so the loop does not walk a map that the run still exposes to
        // the callbacks.
        auto pending = std::move(current->pendingMessages);
        for (auto& [messageID, reply] : pending) {
            reply({{"error", errorObject(NEVPNErrorCode::connectionFailed, "the tunnel stopped before the provider answered")}});
        }
        log(LogLevel::info, "the provider of tunnel " + current->identifier + " " + describeExit(waitStatus));

        auto& record = statuses[current->identifier];
        record.settingsNotApplied.clear();
        // A recorded failure is reported even if a stop was under way. Without one, an exit nobody
        // asked for is an error of its own, and a requested stop leaves the error empty, as
        // launch() cleared it.
        if (current->failure) {
            record.lastDisconnectError = *current->failure;
        } else if (!current->stopping) {
            record.lastDisconnectError = errorObject(NEVPNErrorCode::connectionFailed, "the tunnel provider exited");
        }
        // Cleared before the event is sent, so the tunnel is no longer current when subscribers
        // hear that it is down.
        if (run == current) run.reset();
        if (store->find(0, current->identifier) != nullptr) {
            // The block was settled and the error recorded above, so this one event carries both
            // along with the disconnected status.
            setStatus(current, NEVPNStatus::disconnected);
        } else {
            statuses.erase(current->identifier);
        }
        // Last, because the waiters go on to launch or remove things and must find the network,
        // the folder and `run` already cleaned up.
        current->exitSignal.cancel();
    }

    // ---- the provider's control channel ----------------------------------

    asio::awaitable<void> controlLoop(std::shared_ptr<Run> current) {
        try {
            for (;;) {
                auto frame = co_await current->control->read();
                // The end of the channel merely ends the reading. A provider that closes it and
                // lives on keeps its tunnel until it exits or is stopped.
                if (!frame) break;
                handleProviderFrame(current, std::move(*frame));
                if (current->distrusted) break;
            }
        } catch (const frames::FrameError& e) {
            misbehaved(current, e.what());
        } catch (const std::exception& e) {
            log(LogLevel::debug, "the control channel of tunnel " + current->identifier + " failed: " + e.what());
        }
    }

    void misbehaved(const std::shared_ptr<Run>& current, const std::string& why) {
        if (current->exited) return;
        log(LogLevel::warning, "the provider of tunnel " + current->identifier + " sent a bad frame (" + why + "); stopping it");
        // Keeps an earlier failure, which is closer to the cause than the bad frame that followed
        // it.
        if (!current->failure) current->failure = errorObject(NEVPNErrorCode::connectionFailed, "the tunnel provider failed");
        // Nothing more it sends is read; the stop still goes out to it.
        current->distrusted = true;
        // The reason is not one of the user's, so a fail-closed tunnel keeps its traffic blocked.
        // If a stop is already under way this does nothing and its kill timer goes on.
        beginStop(current, StopReason::providerFailed);
    }

    // Handles one message on the strand without suspending. Frames that were queued when the run
    // ended are dropped by the first test.
    void handleProviderFrame(const std::shared_ptr<Run>& current, frames::Frame frame) {
        if (current->exited) return;
        if (!frame.descriptors.empty()) return misbehaved(current, "descriptors from the provider");
        const ProviderMessage message = decodeProviderMessage(frame.body);
        if (const auto* malformed = std::get_if<ProviderMalformed>(&message)) return misbehaved(current, malformed->why);
        if (const auto* started = std::get_if<ProviderStarted>(&message)) {
            if (current->started) return misbehaved(current, "started twice");
            current->started = true;
            if (started->badError) return misbehaved(current, "a start error that is not an error");
            if (started->error) {
                current->failure = *started->error;
                log(LogLevel::info, "the provider of tunnel " + current->identifier + " failed to start");
                // The start failed: the provider is not asked to stop, its
                // channel is closed and it gets the grace to exit.
                if (!current->stopping) {
                    // Set here rather than through beginStop(), which would send a stop message.
                    // The stop reason stays none, so finish() does not take this for the user's
                    // stop and holds a fail-closed tunnel's block.
                    current->stopping = true;
                    setStatus(current, NEVPNStatus::disconnecting);
                    current->control->close();
                    armKill(current);
                }
                return;
            }
            // A provider may report its start after the user has asked for the stop. The status
            // then remains disconnecting.
            if (!current->stopping) setStatus(current, NEVPNStatus::connected);
        } else if (const auto* request = std::get_if<ProviderSettings>(&message)) {
            // The reply is sent on success and failure alike, with the request's id, so the
            // provider can match it. A failure here does not stop the tunnel.
            json reply = {{"op", "settingsApplied"}, {"id", request->id}};
            try {
                std::optional<platform::NEPacketTunnelNetworkSettings> settings;
                // JSON null leaves `settings` empty, which tells the network to clear what was
                // applied earlier.
                if (!request->settings.is_null()) settings = platform::decodeNetworkSettings(dumpJSON(request->settings));
                auto notApplied = current->network->apply(settings);
                log(LogLevel::info, "network settings of tunnel " + current->identifier + " applied");
                if (!notApplied.empty()) reply["notApplied"] = notApplied;
                auto& record = statuses[current->identifier];
                // Subscribers hear of it only when the list differs from the last one. The reply
                // got its copy above, before the list is moved from here.
                if (record.settingsNotApplied != notApplied) {
                    record.settingsNotApplied = std::move(notApplied);
                    publishStatus(current->owner, current->identifier);
                }
            } catch (const platform::PlatformError& e) {
                reply["error"] = errorObject(e.code(), e.what());
                // The error may belong to another domain than the VPN one that errorObject()
                // writes, and its code means something only together with its own.
                reply["error"]["domain"] = e.domain();
            } catch (const std::exception& e) {
                log(LogLevel::warning, "network settings of tunnel " + current->identifier + " not applied: " + e.what());
                reply["error"] = errorObject(NEVPNErrorCode::configurationInvalid, e.what());
            }
            current->control->send(dumpJSON(reply));
        } else if (const auto* reasserting = std::get_if<ProviderReasserting>(&message)) {
            const bool value = reasserting->value;
            try {
                // Passed to the network even before the start is reported or during a stop,
                // because blocking has to follow the tunnel's real state. The status below is
                // shown only for a tunnel that is up.
                current->network->setReasserting(value);
            } catch (const std::exception& e) {
                log(LogLevel::warning, std::string("cannot change the blocking of the tunnel: ") + e.what());
            }
            if (current->started && !current->stopping) setStatus(current, value ? NEVPNStatus::reasserting : NEVPNStatus::connected);
        } else if (const auto* cancel = std::get_if<ProviderCancel>(&message)) {
            // Without an error the provider has ended the tunnel in good order: the run stops and
            // no disconnect error is recorded. The reason still is providerFailed, so a
            // fail-closed tunnel stays blocked.
            if (cancel->error) current->failure = *cancel->error;
            beginStop(current, StopReason::providerFailed);
        } else if (const auto* answer = std::get_if<ProviderMessageReply>(&message)) {
            const auto found = current->pendingMessages.find(answer->id);
            // An answer with an unknown or already used id is ignored and does not count as
            // misbehaviour.
            if (found == current->pendingMessages.end()) return;
            // Taken out of the map before it is called, so one request cannot be answered twice.
            auto reply = std::move(found->second);
            current->pendingMessages.erase(found);
            json result = json::object();
            if (answer->data) result["data"] = *answer->data;
            reply(result);
        } else if (const auto* stack = std::get_if<ProviderStackRequest>(&message)) {
            makeStack(current, *stack);
        } else if (const auto* note = std::get_if<ProviderNote>(&message)) {
            log(LogLevel::debug, "the provider of tunnel " + current->identifier + " sent " + note->op);
        } else if (const auto* report = std::get_if<ProviderErrorReport>(&message)) {
            log(LogLevel::warning, "the provider of tunnel " + current->identifier + " reports an error: " + report->message);
        }
    }

    // ---- private stacks for the provider's packet bridges ----------------

    void makeStack(const std::shared_ptr<Run>& current, const ProviderStackRequest& request) {
        // Stacks whose TUN the provider closed are its no longer.
        std::erase_if(current->stacks, [](const netstack::StackWatch& watch) { return !watch.inUse(); });
        // Both finished and pending stacks count: with 2 in use and 1 being built, the check is
        // given 3.
        auto refusal = stackRequestRefusal(request, current->stacks.size() + current->stacksBeingMade);
        if (!refusal && current->stopping) refusal = "the run is stopping";
        if (refusal) {
            log(LogLevel::warning, "refused a private stack to the provider of tunnel " + current->identifier + ": " + *refusal);
            // The provider gets the same general fault whatever the reason for the refusal; the
            // details go to the log.
            return answerStack(current, request.id, netstack::Fault::nic);
        }
        // Raised on the strand before the work is posted, and lowered in stackMade() when the
        // result comes back.
        ++current->stacksBeingMade;
        const auto mtu = static_cast<unsigned>(request.mtu);
        const bool loopback = request.loopback;
        // The maker's thread holds no owner of the service or the run, so
        // neither ends there.
        asio::post(stackMaker, [weakSelf = weak_from_this(), strand = strand, weakRun = std::weak_ptr<Run>(current),
                                id = request.id, mtu, loopback] {
            // Carries the result from the maker's thread back to the strand. It stays empty when
            // building throws; `fault` then tells why, with nic standing in for exceptions that
            // name no fault.
            auto built = std::make_shared<std::optional<netstack::BuiltStack>>();
            auto fault = netstack::Fault::nic;
            try {
                *built = netstack::build(mtu, loopback);
            } catch (const netstack::StackError& e) {
                fault = e.fault();
            } catch (const std::exception&) {
            }
            asio::post(strand, [weakSelf, weakRun, id, built, fault] {
                // If the service or the run has gone meanwhile, nobody is told and the finished
                // stack is released along with this handler.
                const auto self = weakSelf.lock();
                const auto run = weakRun.lock();
                if (self && run) self->stackMade(run, id, std::move(*built), fault);
            });
        });
    }

    void stackMade(const std::shared_ptr<Run>& current, std::int64_t id, std::optional<netstack::BuiltStack> built,
                   netstack::Fault fault) {
        // Lowered before any return below, or a failed build would use up part of the run's limit
        // for good.
        --current->stacksBeingMade;
        // A run on its way out gets no stack (it goes with `built`); one that
        // stops hears so, rather than wait for it.
        if (current->exited || !current->control->isOpen()) return;
        if (current->stopping) return answerStack(current, id, netstack::Fault::nic);
        if (!built) {
            log(LogLevel::warning, "cannot make a private stack for tunnel " + current->identifier + ": " +
                                       std::string(netstack::faultName(fault)));
            return answerStack(current, id, fault);
        }
        const netstack::PrivateStack& stack = built->stack;
        json answer = {{"op", "stack"}, {"id", id}, {"ipv6", stack.ipv6}, {"port4", stack.port4}};
        // The order is what the receiver relies on: the TUN, the IPv4 listener, then the IPv6
        // listener if "ipv6" is true. So two or three descriptors go out, and the answer says
        // which.
        std::vector<int> descriptors = {stack.tun.get(), stack.listener4.get()};
        if (stack.ipv6) {
            answer["port6"] = stack.port6;
            descriptors.push_back(stack.listener6.get());
        }
        // The channel passes copies; this process keeps only the watch.
        current->control->send(dumpJSON(answer), descriptors);
        // Kept after handing over, so that makeStack() can tell when the provider has closed the
        // TUN and give its place to a new request.
        current->stacks.push_back(std::move(built->watch));
        log(LogLevel::info, "a private stack for tunnel " + current->identifier + " handed to its provider");
    }

    void answerStack(const std::shared_ptr<Run>& current, std::int64_t id, netstack::Fault fault) {
        current->control->send(dumpJSON({{"op", "stack"}, {"id", id}, {"error", std::string(netstack::faultName(fault))}}));
    }

    void sendMessage(const std::shared_ptr<Client>& client, uid_t uid, std::int64_t id, const json& request) {
        const auto& stored = visibleConfiguration(uid, request);
        // Decoded merely to check it; the provider receives the Base64 text as the client sent it.
        if (!request.contains("data") || !request["data"].is_string() || !base64::decode(request["data"].get<std::string>())) {
            throw RequestError(NEVPNErrorCode::configurationInvalid, "message data must be Base64 text");
        }
        // A run that is still connecting passes, since only a stopping one or a closed channel is
        // refused.
        if (!run || run->identifier != stored.identifier || run->stopping || !run->control->isOpen()) {
            throw RequestError(NEVPNErrorCode::connectionFailed, "the tunnel is not running");
        }
        // Two clients may both use id 7. Here they become, say, 1 and 2, and the callback
        // remembers which client and id each one belongs to.
        const std::int64_t messageID = run->nextMessage++;
        // The callback lives in the run, which this object owns, so it must not own this object in
        // turn. It does hold the client, whose channel can therefore still be named if the
        // connection has closed.
        std::weak_ptr<Impl> weakSelf = shared_from_this();
        run->pendingMessages[messageID] = [weakSelf, client, id](const json& reply) {
            const auto self = weakSelf.lock();
            if (!self) return;
            if (reply.contains("error")) {
                json answer = {{"id", id}, {"ok", false}, {"error", reply["error"]}};
                client->channel->send(dumpJSON(answer));
            } else {
                self->sendReply(client, id, reply);
            }
        };
        // The callback is registered before the frame is sent, so an answer finds it waiting.
        run->control->send(dumpJSON({{"op", "message"}, {"id", messageID}, {"data", request["data"]}}));
    }

    // ---- sleep and shutdown ------------------------------------------------

    void sleepChanged(bool sleeping) {
        // A tunnel that is still connecting is left alone: it neither stops for the sleep nor
        // hears of it.
        if (!run || run->exited || run->stopping || !run->started) return;
        const auto current = run;
        if (sleeping) {
            if (current->disconnectOnSleep) {
                // Sleep is not the user's stop, so a fail-closed tunnel's traffic stays blocked
                // after it ends. Nothing here starts the tunnel again on waking.
                beginStop(current, StopReason::sleep);
                return;
            }
            current->sleeping = true;
            log(LogLevel::info, "tunnel " + current->identifier + " goes to sleep");
            current->control->send(dumpJSON({{"op", "sleep"}}));
        } else if (current->sleeping) {
            // Only a run that was told to sleep is told to wake, so one started in between, or a
            // repeated wake signal, gets no stray message.
            current->sleeping = false;
            log(LogLevel::info, "tunnel " + current->identifier + " wakes");
            current->control->send(dumpJSON({{"op", "wake"}}));
        }
    }

    asio::awaitable<void> close(std::function<void()> done) {
        // Set before the acceptor is closed, so the accept loop leaves whichever of its waits it
        // is in.
        closing = true;
        boost::system::error_code ignored;
        acceptor.close(ignored);
        retryTimer.cancel();
        if (madeSocketFile) ::unlink(options.socketPath.c_str());
        while (run) {
            auto current = run;
            // The reason none is not a user's stop, so a fail-closed block outlives the service
            // and is taken up again by startServing(). The loop repeats because clients are still
            // connected and a waiting start may launch one more run.
            co_await stopAndWait(current, StopReason::none);
        }
        if (ikev2) co_await ikev2->shutdown();
        // Works on a copy, since the client loops erase themselves from the set when their
        // channels close. Clients are closed after the tunnels, so they still receive the last
        // status events.
        auto open = clients;
        for (const auto& client : open) client->channel->close();
        log(LogLevel::info, "stopped");
        if (done) done();
    }
};

TunnelService::TunnelService(asio::io_context& io, ServiceOptions options, NetworkBackend network)
    : impl_(std::make_shared<Impl>(io, std::move(options), std::move(network))) {}

// Does not stop anything: the running coroutines hold the implementation and keep serving. The
// orderly way down is shutdown(), and its callback tells when it is complete.
TunnelService::~TunnelService() = default;

void TunnelService::start() {
    // The strand is not running yet, so this is the only code touching it.
    impl_->startServing();
}

void TunnelService::prepareForSleep(bool sleeping) {
    // Moves the call onto the strand, since the signal may arrive outside it. The captured pointer
    // keeps the implementation alive until the handler has run.
    asio::post(impl_->strand, [impl = impl_, sleeping] { impl->sleepChanged(sleeping); });
}

// Returns at once. `done` is called on the strand after the tunnels have ended and the clients are
// closed, so the I/O context must keep running until then.
void TunnelService::shutdown(std::function<void()> done) {
    asio::post(impl_->strand, [impl = impl_, done = std::move(done)]() mutable {
        asio::co_spawn(impl->strand, impl->close(std::move(done)), asio::detached);
    });
}

}  // namespace orvinta::tunneld
