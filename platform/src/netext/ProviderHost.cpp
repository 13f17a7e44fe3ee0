// The provider process's end of the control socket: it reads the service's
// requests, runs them on the provider's queue thread and writes the
// provider's answers and requests back.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>

#include "OrvintaCoding/Base64.hpp"
#include "ProviderCoding.hpp"
#include "platform/JoiningThread.hpp"
#include "platform/netext/ControlFrames.hpp"
#include "platform/netext/NEPacketTunnelProvider.hpp"
#include "platform/netext/NEVPNError.hpp"
#include "OrvintaCoding/JSONLimits.hpp"

namespace orvinta::platform {
namespace {

using nlohmann::json;

// NEVPNErrorDomain's code for a tunnel that could not be reached or set up.
constexpr std::int64_t kConnectionFailedCode = 3;

PlatformError noTunnelError() {
    return PlatformError(NEVPNErrorDomain, kConnectionFailedCode, "the tunnel's control channel is closed");
}

PlatformError badFrameError(const std::string& why) {
    return PlatformError(NEVPNErrorDomain, static_cast<std::int64_t>(NEVPNErrorCode::configurationInvalid),
                         "bad control frame: " + why);
}

// One thread running jobs in order. The jobs and their lock belong to the
// thread as much as to the queue, so a job may drop the queue's owner.
class SerialQueue {
public:
    void start() {
        thread_ = JoiningThread([jobs = jobs_] { jobs->run(); });
    }
    // False when the queue has finished: the job did not run.
    bool post(std::function<void()> job) {
        {
            std::lock_guard guard(jobs_->lock);
            if (jobs_->stopped) return false;
            jobs_->queue.push_back(std::move(job));
        }
        jobs_->changed.notify_one();
        return true;
    }
    // Runs what was posted before, then ends the thread.
    void finish() {
        {
            std::lock_guard guard(jobs_->lock);
            // Jobs posted before this still run, because run() leaves only when the queue is
            // empty: with three jobs waiting, all three run first. Later posts return false.
            jobs_->stopped = true;
        }
        jobs_->changed.notify_one();
        thread_.release();
    }
    ~SerialQueue() { finish(); }

private:
    struct Jobs {
        void run() {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock guard(lock);
                    changed.wait(guard, [&] { return stopped || !queue.empty(); });
                    if (queue.empty()) return;
                    job = std::move(queue.front());
                    queue.pop_front();
                }
                // Runs without the lock, so a job may post further jobs. It is destroyed at the
                // end of the pass, which drops what it captured before the next wait.
                job();
            }
        }

        std::mutex lock;
        std::condition_variable changed;
        std::deque<std::function<void()>> queue;
        bool stopped = false;
    };

    std::shared_ptr<Jobs> jobs_ = std::make_shared<Jobs>();
    JoiningThread thread_;
};

// A completion that runs at most once, whoever calls it how often.
template <class... Args, class Body>
std::function<void(Args...)> once(Body body) {
    // Copies of the returned function share this flag, so a completion that was copied still runs
    // once in total. With exchange, just one of two threads calling at the same moment sees false.
    auto called = std::make_shared<std::atomic<bool>>(false);
    return [called, body = std::move(body)](Args... args) {
        if (called->exchange(true)) return;
        body(std::forward<Args>(args)...);
    };
}

// Process-wide and with a lock of its own: a start frame replaces the map, and
// secretForPersistentReference reads it without going through a host.
std::mutex secretsLock;
std::map<std::vector<std::uint8_t>, std::vector<std::uint8_t>> secretsByReference;

NEProvider::Factory& principalClass() {
    // Created on first use, so setPrincipalClass also works from a static initializer that runs
    // before this file's own.
    static NEProvider::Factory factory;
    return factory;
}

using StackAnswer = std::promise<netstack::PrivateStack>;

void failStack(StackAnswer& answer, netstack::Fault fault) {
    answer.set_exception(std::make_exception_ptr(netstack::StackError(fault)));
}

}  // namespace

namespace detail {

// State shared by the control thread, the two queues and whatever threads the provider uses.
// writeLock covers the writing side of the socket and channelClosed; lock covers the tunnel's
// state and the pending requests. Some handlers send an error while they hold lock, so the order
// is lock first, then writeLock. Taking lock while holding writeLock could deadlock.
struct ProviderHost : std::enable_shared_from_this<ProviderHost> {
    explicit ProviderHost(int socket) : control(socket) {
        wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        systemQueue.start();
        answerQueue.start();
    }
    ~ProviderHost() {
        if (wake >= 0) ::close(wake);
    }

    // Writes a frame; a closed channel swallows it.
    void send(const json& message) {
        // Keeps frames from different threads from mixing on the socket. The first failed write
        // sets channelClosed, and from then on messages are dropped without an error to the
        // sender.
        std::lock_guard guard(writeLock);
        if (channelClosed) return;
        try {
            frames::writeFrame(control, message.dump());
        } catch (const std::exception& error) {
            std::fprintf(stderr, "provider: control channel write failed: %s\n", error.what());
            channelClosed = true;
        }
    }

    void finishServing() {
        {
            std::lock_guard guard(lock);
            finished = true;
        }
        // Two places may be waiting: stopAfterLoss on the condition variable, or
        // ControlSession::run in poll. Which one depends on whether the channel still works, so
        // both are woken.
        finishedChanged.notify_all();
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake, &one, sizeof one);
    }

    // The answer to one of the provider's requests, on the answer thread, or
    // here when serving has ended.
    void answer(const NEPacketTunnelProvider::ErrorCompletion& completion, std::optional<PlatformError> error) {
        if (!completion) return;
        if (!answerQueue.post([completion, error] { completion(error); })) completion(error);
    }

    std::shared_ptr<NWSocketFactory> socketFactory() {
        std::lock_guard guard(lock);
        // Made on first use with the mark known at that moment. The start stores the mark before
        // startTunnel is posted; a factory made earlier would keep mark 0.
        if (!factory) factory = std::make_shared<NWSocketFactory>(mark);
        return factory;
    }

    int control;
    int wake = -1;
    std::mutex writeLock;
    bool channelClosed = false;  // under writeLock
    SerialQueue systemQueue;
    // Apart from systemQueue, so that a startTunnel that blocks until its settings are applied can
    // still get the answer. On the same queue the answer would wait behind the job that waits for
    // it.
    SerialQueue answerQueue;

    std::mutex lock;
    std::condition_variable finishedChanged;
    bool started = false;           // a start frame came
    bool tunnelStarting = false;    // startTunnel was called and has not failed
    // Set by the first stop frame or by the loss of the channel, whichever comes first, so
    // stopTunnel is asked for at most once.
    bool stopRequested = false;
    bool finished = false;
    std::optional<NETunnelProviderProtocol> protocol;
    std::shared_ptr<NEPacketTunnelFlow> flow;
    std::string interfaceName;
    std::uint32_t mark = 0;
    std::shared_ptr<NWSocketFactory> factory;
    bool reasserting = false;
    // Starts at 1 because setTunnelNetworkSettings uses 0 for a request that was not registered.
    std::int64_t nextSettingsID = 1;
    std::map<std::int64_t, NEPacketTunnelProvider::ErrorCompletion> pendingSettings;

    // Private stacks: one request at a time, answered on the control thread.
    std::mutex stackRequest;
    std::int64_t nextStackID = 1;                                     // under lock
    // stackRequest is held for the whole of a request, so this has one entry at most.
    std::map<std::int64_t, std::shared_ptr<StackAnswer>> pendingStacks;  // under lock
    bool stacksEnded = false;                                         // under lock
    // Descriptors that came with a frame sent before theirs (the reader gives
    // them to the first frame that completes after they arrived); the
    // service passes descriptors with stack answers only, after the start.
    // Control thread only.
    std::vector<frames::Descriptor> strayDescriptors;

    // The control socket is lost or served no more: no stack comes.
    void endStacks() {
        std::map<std::int64_t, std::shared_ptr<StackAnswer>> pending;
        {
            std::lock_guard guard(lock);
            // Set in the same locked section that empties the map. A request in privateStack is
            // therefore either in pending and failed below, or it sees the flag and throws; none
            // is left waiting for an answer that cannot come.
            stacksEnded = true;
            pending.swap(pendingStacks);
        }
        for (auto& [id, answer] : pending) failStack(*answer, netstack::Fault::nic);
    }
};

}  // namespace detail

namespace {

using detail::ProviderHost;

// The host this process serves, for the calls that are not a provider's.
std::mutex servingLock;
// Weak, so this entry does not keep the host alive after serving; privateStack then finds nothing
// and throws.
std::weak_ptr<ProviderHost> servingHost;

// Reads frames on the control thread and posts the provider's calls to systemQueue, so a slow call
// does not hold up the frames it may be waiting for. When run() returns false, stopAfterLoss must
// follow to end the provider.
class ControlSession {
public:
    ControlSession(std::shared_ptr<NEPacketTunnelProvider> provider, std::shared_ptr<ProviderHost> host)
        : provider_(std::move(provider)), host_(std::move(host)) {}

    // The frames until the stop was answered (true) or the channel failed.
    bool run() {
        frames::FrameReader reader;
        for (;;) {
            {
                // finishServing sets this and writes to wake, so a stop that completes while no
                // frame arrives still gets the loop here.
                std::lock_guard guard(host_->lock);
                if (host_->finished) return true;
            }
            pollfd fds[2] = {{host_->control, POLLIN, 0}, {host_->wake, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            try {
                // Frames received before the peer closed are handled before the loss is reported.
                // An exception from receiving or from handling a frame counts as a lost channel.
                const auto status = frames::receiveInto(host_->control, reader);
                while (auto frame = reader.next()) handle(std::move(*frame));
                if (status == frames::ReceiveStatus::closed) return false;
            } catch (const std::exception& error) {
                std::fprintf(stderr, "provider: control channel failed: %s\n", error.what());
                return false;
            }
        }
    }

    // After a lost channel: stops the provider (once) and waits for it.
    void stopAfterLoss() {
        bool ask = false;
        {
            std::lock_guard guard(host_->lock);
            // Three cases. A started tunnel with no stop yet is asked to stop. If no tunnel was
            // started, or its start failed, finished is set here, because no stop completion would
            // set it. If a stop is already under way, its completion is all that is waited for.
            ask = host_->tunnelStarting && !host_->stopRequested;
            if (!host_->stopRequested && !ask) host_->finished = true;
            host_->stopRequested = true;
        }
        if (ask) requestStop(NEProviderStopReason::none);
        std::unique_lock guard(host_->lock);
        // There is no time limit: the provider has to call its stop completion for the process to
        // get past this point.
        host_->finishedChanged.wait(guard, [&] { return host_->finished; });
    }

private:
    void sendError(const PlatformError& error) { host_->send({{"op", "error"}, {"error", provider::encodeError(error)}}); }

    void handle(frames::Frame frame) {
        // A frame that cannot be used is answered with an error and skipped; the session goes on
        // with the next one.
        const json message = jsonlimits::parse<json>(frame.body);
        if (message.is_discarded() || !message.is_object()) return sendError(badFrameError("not a JSON object"));
        const auto op = message.find("op");
        if (op == message.end() || !op->is_string()) return sendError(badFrameError("no operation"));
        const auto name = op->get<std::string>();
        // Start and stack come first because they use the descriptors of their frame. With other
        // operations descriptors are kept for a later stack answer.
        if (name == "start") return start(message, std::move(frame.descriptors));
        if (name == "stack") return stackAnswer(message, std::move(frame.descriptors));
        keepStray(std::move(frame.descriptors));
        {
            std::lock_guard guard(host_->lock);
            if (!host_->started) return sendError(badFrameError("\"" + name + "\" before the start"));
        }
        if (name == "stop") return stop(message);
        if (name == "sleep") return sleep();
        if (name == "wake") {
            host_->systemQueue.post([provider = provider_] { provider->wake(); });
            return;
        }
        if (name == "message") return appMessage(message);
        if (name == "settingsApplied") return settingsApplied(message);
        sendError(badFrameError("unknown operation \"" + name + "\""));
    }

    void start(const json& message, std::vector<frames::Descriptor> descriptors) {
        {
            std::lock_guard guard(host_->lock);
            if (host_->started) return sendError(badFrameError("a second start"));
            // Set before the fields are checked, so a refused start cannot be repeated on this
            // socket. tunnelStarting stays false in that case, and a later loss of the channel
            // ends without a call to stopTunnel.
            host_->started = true;
        }
        // A refusal goes out as a "started" answer with an error, the same form as a failed
        // startTunnel, so the sender has one kind of answer to wait for.
        const auto refuse = [&](const std::string& why) {
            host_->send({{"op", "started"}, {"error", provider::encodeError(badFrameError(why))}});
        };
        if (descriptors.empty()) return refuse("start without the TUN descriptor");
        std::optional<NEPacketTunnelProvider::StartOptions> options;
        if (const auto found = message.find("options"); found != message.end() && !found->is_null()) {
            options = provider::decodeDictionary(*found);
            if (!options) return refuse("start options");
        }
        std::optional<NETunnelProviderProtocol> protocol;
        // Unlike the options, a null here is refused, because decodeProtocol takes objects only. A
        // missing member leaves the protocol unset.
        if (const auto found = message.find("protocolConfiguration"); found != message.end()) {
            protocol = provider::decodeProtocol(*found);
            if (!protocol) return refuse("protocol configuration");
        }
        std::map<std::vector<std::uint8_t>, std::vector<std::uint8_t>> secrets;
        if (const auto found = message.find("secrets"); found != message.end() && !found->is_null()) {
            if (!found->is_object()) return refuse("secrets");
            for (const auto& [reference, secret] : found->items()) {
                auto key = orvinta::base64::decode(reference);
                // A secret that is not a string is treated like bad Base64, and one bad entry
                // refuses the whole start.
                auto value = secret.is_string() ? orvinta::base64::decode(secret.get<std::string>()) : std::nullopt;
                if (!key || !value) return refuse("secrets");
                secrets.emplace(std::move(*key), std::move(*value));
            }
        }
        std::string interfaceName;
        if (const auto found = message.find("interface"); found != message.end()) {
            if (!found->is_string()) return refuse("interface");
            interfaceName = found->get<std::string>();
        }
        std::uint32_t mark = 0;
        if (const auto found = message.find("mark"); found != message.end()) {
            // The mark has to fit 32 bits: 4294967295 is taken, 4294967296 and -1 are refused, so
            // the cast below loses nothing.
            if (!found->is_number_integer() || found->get<std::int64_t>() < 0 || found->get<std::int64_t>() > 0xffffffffLL)
                return refuse("mark");
            mark = static_cast<std::uint32_t>(found->get<std::int64_t>());
        }
        std::shared_ptr<NEPacketTunnelFlow> flow;
        try {
            // Comes after the field checks because the flow takes over the descriptor and starts
            // its reader thread; an earlier refusal has neither to undo.
            flow = std::make_shared<NEPacketTunnelFlow>(descriptors.front().release());
        } catch (const std::exception& error) {
            return refuse(std::string("TUN descriptor: ") + error.what());
        }
        {
            // Stored, like the host fields below, before startTunnel is posted, since the provider
            // may ask for them as soon as it runs.
            std::lock_guard guard(secretsLock);
            secretsByReference = std::move(secrets);
        }
        {
            std::lock_guard guard(host_->lock);
            host_->protocol = std::move(protocol);
            host_->flow = std::move(flow);
            host_->interfaceName = std::move(interfaceName);
            host_->mark = mark;
            // From here a lost channel makes stopAfterLoss ask for a stop. That job lands behind
            // the start on the same serial queue, so stopTunnel is not called before startTunnel
            // has returned.
            host_->tunnelStarting = true;
        }
        auto host = host_;
        host_->systemQueue.post([provider = provider_, host, options = std::move(options)]() mutable {
            provider->startTunnel(std::move(options),
                                  once<std::optional<PlatformError>>([host](std::optional<PlatformError> error) {
                                      json answer = {{"op", "started"}};
                                      if (error) {
                                          // A tunnel that failed to start is not stopped.
                                          std::lock_guard guard(host->lock);
                                          // Makes stopAfterLoss finish without calling stopTunnel.
                                          // A stop frame from the service is still passed on to
                                          // the provider.
                                          host->tunnelStarting = false;
                                      }
                                      if (error) answer["error"] = provider::encodeError(*error);
                                      host->send(answer);
                                  }));
        });
    }

    void keepStray(std::vector<frames::Descriptor> descriptors) {
        for (auto& descriptor : descriptors) {
            // Caps what frames without a use for descriptors can pile up; those beyond
            // kMaxDescriptors are not kept.
            if (host_->strayDescriptors.size() >= frames::kMaxDescriptors) return;
            host_->strayDescriptors.push_back(std::move(descriptor));
        }
    }

    // {"op":"stack","id":N,"ipv6":B,"port4":P,"port6":Q} with the TUN, the
    // IPv4 listener and (with IPv6) the IPv6 listener, or
    // {"op":"stack","id":N,"error":"<fault>"}.
    void stackAnswer(const json& message, std::vector<frames::Descriptor> descriptors) {
        // Strays go first because they arrived earlier, which keeps the order TUN, IPv4 listener,
        // IPv6 listener. If the TUN came with an earlier frame and one listener with this one,
        // passed holds the TUN at 0 and the listener at 1. They are taken even if the answer is
        // then refused, so they cannot mix with the next one.
        std::vector<frames::Descriptor> passed = std::move(host_->strayDescriptors);
        host_->strayDescriptors.clear();
        for (auto& descriptor : descriptors) passed.push_back(std::move(descriptor));
        const auto id = message.find("id");
        if (id == message.end() || !id->is_number_integer()) return sendError(badFrameError("stack answer without an id"));
        std::shared_ptr<StackAnswer> answer;
        {
            std::lock_guard guard(host_->lock);
            const auto pending = host_->pendingStacks.find(id->get<std::int64_t>());
            if (pending != host_->pendingStacks.end()) {
                // Taken out under the lock, so this answer, endStacks and the timeout in
                // privateStack cannot settle the same promise twice. An answer after the timeout
                // finds no entry and is reported as belonging to no request.
                answer = std::move(pending->second);
                host_->pendingStacks.erase(pending);
            }
        }
        if (!answer) return sendError(badFrameError("stack answer for no request"));
        if (const auto error = message.find("error"); error != message.end()) {
            const auto fault = error->is_string() ? netstack::faultNamed(error->get<std::string>()) : std::nullopt;
            // An error that is not a string, or not a known fault name, still fails the request,
            // as Fault::nic.
            return failStack(*answer, fault.value_or(netstack::Fault::nic));
        }
        const auto port = [&](const char* key) -> std::uint16_t {
            const auto found = message.find(key);
            if (found == message.end() || !found->is_number_integer()) return 0;
            const auto value = found->get<std::int64_t>();
            // 0 stands for missing or out of range: 65535 passes, 65536 becomes 0, and the check
            // below then fails the stack.
            return value >= 1 && value <= 65535 ? static_cast<std::uint16_t>(value) : 0;
        };
        const auto ipv6 = message.find("ipv6");
        netstack::PrivateStack stack;
        stack.ipv6 = ipv6 != message.end() && ipv6->is_boolean() && ipv6->get<bool>();
        stack.port4 = port("port4");
        stack.port6 = stack.ipv6 ? port("port6") : 0;
        // The descriptors are told apart by position alone, so the count must match exactly: 2
        // without IPv6, 3 with it.
        if (ipv6 == message.end() || !ipv6->is_boolean() || passed.size() != (stack.ipv6 ? 3u : 2u) || stack.port4 == 0 ||
            (stack.ipv6 && stack.port6 == 0)) {
            return failStack(*answer, netstack::Fault::nic);
        }
        stack.tun = netstack::Fd(passed[0].release());
        stack.listener4 = netstack::Fd(passed[1].release());
        if (stack.ipv6) stack.listener6 = netstack::Fd(passed[2].release());
        answer->set_value(std::move(stack));
    }

    void requestStop(NEProviderStopReason reason) {
        auto host = host_;
        host_->systemQueue.post([provider = provider_, host, reason] {
            provider->stopTunnel(reason, once<>([host] {
                                     // The answer is sent before finishServing, because once
                                     // finished is set the control thread leaves its loop and
                                     // serve() goes on to close the channel.
                                     host->send({{"op", "stopped"}});
                                     host->finishServing();
                                 }));
        });
    }

    void stop(const json& message) {
        long reason = 0;
        if (const auto found = message.find("reason"); found != message.end()) {
            // Refused before stopRequested is set, so a corrected stop frame can still follow. A
            // missing reason counts as 0.
            if (!found->is_number_integer()) return sendError(badFrameError("stop reason"));
            reason = found->get<long>();
        }
        {
            std::lock_guard guard(host_->lock);
            // A repeated stop gets no answer of its own; the "stopped" of the first one serves for
            // both.
            if (host_->stopRequested) return;
            host_->stopRequested = true;
        }
        requestStop(static_cast<NEProviderStopReason>(reason));
    }

    void sleep() {
        auto host = host_;
        host_->systemQueue.post([provider = provider_, host] {
            provider->sleep(once<>([host] { host->send({{"op", "sleepDone"}}); }));
        });
    }

    void appMessage(const json& message) {
        const auto id = message.find("id");
        const auto data = message.find("data");
        if (id == message.end() || !id->is_number_integer()) return sendError(badFrameError("message without an id"));
        std::optional<std::vector<std::uint8_t>> bytes;
        if (data != message.end() && data->is_string()) bytes = orvinta::base64::decode(data->get<std::string>());
        const auto identifier = id->get<std::int64_t>();
        auto host = host_;
        if (!bytes) {
            // A reply without data goes out first, so the sender's request with this id is
            // settled, and then the error tells why. The provider is not called.
            host->send({{"op", "messageReply"}, {"id", identifier}});
            return sendError(badFrameError("message data"));
        }
        host_->systemQueue.post([provider = provider_, host, identifier, bytes = std::move(*bytes)]() mutable {
            provider->handleAppMessage(
                std::move(bytes),
                once<std::optional<std::vector<std::uint8_t>>>([host, identifier](std::optional<std::vector<std::uint8_t>> reply) {
                    json answer = {{"op", "messageReply"}, {"id", identifier}};
                    // Without a reply the member is left out, which keeps "no reply" apart from an
                    // empty one.
                    if (reply) answer["data"] = orvinta::base64::encode(*reply);
                    host->send(answer);
                }));
        });
    }

    void settingsApplied(const json& message) {
        const auto id = message.find("id");
        if (id == message.end() || !id->is_number_integer()) return sendError(badFrameError("settings answer without an id"));
        std::optional<PlatformError> error;
        if (const auto found = message.find("error"); found != message.end() && !found->is_null()) {
            error = provider::decodeError(*found);
            // An error that cannot be decoded must still reach the provider as a failure; left
            // empty it would read as success.
            if (!error) error = badFrameError("settings answer error");
        }
        NEPacketTunnelProvider::ErrorCompletion completion;
        {
            std::lock_guard guard(host_->lock);
            const auto pending = host_->pendingSettings.find(id->get<std::int64_t>());
            if (pending == host_->pendingSettings.end()) return sendError(badFrameError("settings answer for no request"));
            completion = std::move(pending->second);
            // Once removed, a second answer with the same id is refused, so the completion runs
            // once. It is called after the lock is released, since answer() may run it on this
            // very thread.
            host_->pendingSettings.erase(pending);
        }
        host_->answer(completion, std::move(error));
    }

    std::shared_ptr<NEPacketTunnelProvider> provider_;
    std::shared_ptr<ProviderHost> host_;
};

}  // namespace

// ---- NEProvider

void NEProvider::setPrincipalClass(Factory factory) { principalClass() = std::move(factory); }

// True when the descriptor is open and is a Unix stream socket. fstat fails for a closed number,
// which covers a program started by hand without it.
bool NEProvider::hasControlDescriptor() {
    struct stat status {};
    if (::fstat(kControlDescriptor, &status) != 0 || !S_ISSOCK(status.st_mode)) return false;
    int domain = 0, type = 0;
    socklen_t length = sizeof domain;
    if (::getsockopt(kControlDescriptor, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX) return false;
    // getsockopt writes the size it used back into length, so it is set again for the second call.
    length = sizeof type;
    return ::getsockopt(kControlDescriptor, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

void NEProvider::startSystemExtensionMode() {
    if (!hasControlDescriptor()) {
        std::fprintf(stderr,
                     "%s: a tunnel provider; the tunnel service starts it for each tunnel run, with the run's "
                     "control socket as descriptor 3\n",
                     program_invocation_short_name);
        std::_Exit(2);
    }
    // Stays 1 when there is no factory, when the factory returns no provider or when the channel
    // was lost; an answered stop makes it 0. A missing control socket exits with 2 above.
    int status = 1;
    if (principalClass()) {
        if (auto provider = principalClass()()) status = serve(std::move(provider), kControlDescriptor);
    } else {
        std::fprintf(stderr, "provider: no principal class set\n");
    }
    // _Exit does not flush stdio, so this must come first. It also skips static destructors, which
    // threads still running could otherwise collide with.
    std::fflush(nullptr);
    std::_Exit(status);
}

// Blocks for the whole run of the tunnel and closes controlSocket at the end. The provider gets
// its host before the first frame is read, as its other methods do nothing useful without one.
// Afterwards the order matters: pending stacks fail, the provider stops, the system queue drains,
// open settings requests are answered, the answer queue drains, and then the flow and the socket
// are closed.
int NEProvider::serve(std::shared_ptr<NEPacketTunnelProvider> provider, int controlSocket) {
    auto host = std::make_shared<ProviderHost>(controlSocket);
    provider->host_ = host;
    {
        std::lock_guard guard(servingLock);
        servingHost = host;
    }
    ControlSession session(provider, host);
    const bool stopped = session.run();
    // A stop may wait for a bridge that waits for its stack.
    host->endStacks();
    if (!stopped) {
        {
            std::lock_guard guard(host->writeLock);
            // Set before the provider is stopped, so whatever it still sends is dropped instead of
            // written to a broken socket.
            host->channelClosed = true;
        }
        session.stopAfterLoss();
    }
    host->systemQueue.finish();
    std::map<std::int64_t, NEPacketTunnelProvider::ErrorCompletion> unanswered;
    std::shared_ptr<NEPacketTunnelFlow> flow;
    std::shared_ptr<NWSocketFactory> factory;
    {
        std::lock_guard guard(host->lock);
        // finished is set by now on both paths, so setTunnelNetworkSettings registers nothing more
        // and these are the last entries.
        unanswered = std::move(host->pendingSettings);
        host->pendingSettings.clear();
        flow = host->flow;
        factory = std::move(host->factory);
    }
    // Posted before the answer queue finishes, so these completions run on its thread like the
    // others.
    for (auto& [id, completion] : unanswered) host->answer(completion, noTunnelError());
    host->answerQueue.finish();
    if (flow) flow->close();
    factory.reset();
    {
        // Under writeLock no frame is half written when the socket closes, and later sends see the
        // flag instead of writing to a number that may have been reused.
        std::lock_guard guard(host->writeLock);
        host->channelClosed = true;
        ::close(host->control);
    }
    return stopped ? 0 : 1;
}

// Blocks until the control thread has read the answer, so it must not be called on that thread.
// Failure is reported by throwing StackError.
netstack::PrivateStack NEProvider::privateStack(unsigned mtu, bool allowLoopback) {
    std::shared_ptr<ProviderHost> host;
    {
        std::lock_guard guard(servingLock);
        host = servingHost.lock();
    }
    if (!host) throw netstack::StackError(netstack::Fault::nic);
    // Held until the answer or the timeout, so a second caller waits for its turn before it sends
    // anything.
    std::lock_guard one(host->stackRequest);
    auto answer = std::make_shared<StackAnswer>();
    auto result = answer->get_future();
    std::int64_t id = 0;
    {
        std::lock_guard guard(host->lock);
        if (host->stacksEnded) throw netstack::StackError(netstack::Fault::nic);
        id = host->nextStackID++;
        // Registered before the request is sent, because the control thread may read the answer
        // before send() returns.
        host->pendingStacks.emplace(id, answer);
    }
    const auto forget = [&] {
        std::lock_guard guard(host->lock);
        host->pendingStacks.erase(id);
    };
    host->send({{"op", "stack"}, {"id", id}, {"mtu", mtu}, {"loopback", allowLoopback}});
    bool lost = false;
    {
        std::lock_guard guard(host->writeLock);
        // send() reports no failure, so the flag is read afterwards; otherwise a request that
        // never went out would cost the full kStackAnswerTime.
        lost = host->channelClosed;
    }
    if (lost || result.wait_for(kStackAnswerTime) != std::future_status::ready) {
        forget();
        throw netstack::StackError(netstack::Fault::nic);
    }
    // Returns the stack, or rethrows the StackError that failStack stored in the promise.
    return result.get();
}

std::optional<std::vector<std::uint8_t>> NEProvider::secretForPersistentReference(std::span<const std::uint8_t> reference) {
    std::lock_guard guard(secretsLock);
    // The reference has to match byte for byte. The secret is returned as a copy, so a later start
    // cannot change it under the caller.
    const auto found = secretsByReference.find(std::vector<std::uint8_t>(reference.begin(), reference.end()));
    if (found == secretsByReference.end()) return std::nullopt;
    return found->second;
}

// ---- NEPacketTunnelProvider

NEPacketTunnelProvider::NEPacketTunnelProvider() = default;
NEPacketTunnelProvider::~NEPacketTunnelProvider() = default;

std::optional<NETunnelProviderProtocol> NEPacketTunnelProvider::protocolConfiguration() const {
    // Empty before serve() has attached a host and until a start has stored a protocol. It is in
    // place when startTunnel is called. The getters below follow the same pattern and return their
    // value as a copy taken under the lock.
    if (!host_) return std::nullopt;
    std::lock_guard guard(host_->lock);
    return host_->protocol;
}

std::shared_ptr<NEPacketTunnelFlow> NEPacketTunnelProvider::packetFlow() const {
    if (!host_) return nullptr;
    std::lock_guard guard(host_->lock);
    return host_->flow;
}

std::string NEPacketTunnelProvider::tunnelInterfaceName() const {
    if (!host_) return {};
    std::lock_guard guard(host_->lock);
    return host_->interfaceName;
}

std::uint32_t NEPacketTunnelProvider::socketMark() const {
    if (!host_) return 0;
    std::lock_guard guard(host_->lock);
    return host_->mark;
}

void NEPacketTunnelProvider::setTunnelNetworkSettings(std::optional<NEPacketTunnelNetworkSettings> settings,
                                                      ErrorCompletion completionHandler) {
    if (!host_) {
        // Without a host there is no answer queue, so here the completion runs on the caller's
        // thread before this method returns.
        if (completionHandler) completionHandler(noTunnelError());
        return;
    }
    json document;
    try {
        // Absent settings go out as null. If encoding throws a PlatformError, the completion gets
        // it and nothing is sent.
        document = settings ? json::parse(encodeNetworkSettings(*settings)) : json(nullptr);
    } catch (const PlatformError& error) {
        host_->answer(completionHandler, error);
        return;
    }
    std::int64_t id = 0;
    {
        std::lock_guard guard(host_->lock);
        // Checked and registered in one locked section, so a request is either refused here or
        // found by serve() when it answers those left over. Either way the completion hears of the
        // end.
        if (!host_->finished) {
            id = host_->nextSettingsID++;
            host_->pendingSettings.emplace(id, completionHandler);
        }
    }
    if (id == 0) {
        host_->answer(completionHandler, noTunnelError());
        return;
    }
    host_->send({{"op", "settings"}, {"id", id}, {"settings", std::move(document)}});
}

// Only sends the request. No state changes here, and stopTunnel still comes through a stop frame
// or the loss of the channel.
void NEPacketTunnelProvider::cancelTunnelWithError(std::optional<PlatformError> error) {
    if (!host_) return;
    json message = {{"op", "cancel"}};
    if (error) message["error"] = provider::encodeError(*error);
    host_->send(message);
}

bool NEPacketTunnelProvider::reasserting() const {
    if (!host_) return false;
    std::lock_guard guard(host_->lock);
    return host_->reasserting;
}

void NEPacketTunnelProvider::setReasserting(bool reasserting) {
    if (!host_) return;
    {
        std::lock_guard guard(host_->lock);
        // Only a change is sent: setting true twice gives one message. Comparing and storing under
        // one lock keeps two threads from both reporting the same change.
        if (host_->reasserting == reasserting) return;
        host_->reasserting = reasserting;
    }
    host_->send({{"op", "reasserting"}, {"value", reasserting}});
}

std::shared_ptr<NWTCPConnection> NEPacketTunnelProvider::createTCPConnectionToEndpoint(const NWHostEndpoint& remoteEndpoint) {
    if (!host_) return nullptr;
    // Connections and UDP sessions come from the same factory and so share the mark given at the
    // start.
    return host_->socketFactory()->createTCPConnectionToEndpoint(remoteEndpoint);
}

std::shared_ptr<NWUDPSession> NEPacketTunnelProvider::createUDPSessionToEndpoint(
    const NWHostEndpoint& remoteEndpoint, const std::optional<NWHostEndpoint>& localEndpoint) {
    if (!host_) return nullptr;
    return host_->socketFactory()->createUDPSessionToEndpoint(remoteEndpoint, localEndpoint);
}

}  // namespace orvinta::platform
