/*
 * Passes the system's tunnel calls on to a TunnelRuntime and, while a CountryRoutingPipe is
 * installed, lets that pipe replace the OpenVPN layer's packet interface. Start, stop and app
 * messages put their completion handler in a shared holder and run as coroutines on tasks_, an
 * io_context served by one thread, so the calling thread does not wait for the runtime. A start is
 * also kept as a StartTask in startingTask_, which a later stop takes in order to cancel it and
 * wait for its end. State shared between threads sits behind three locks: lifecycle_ for the start
 * task, countryLock_ for the pipe, protocolLock_ for the OpenVPN state.
 */
#include "OrvintaMacTunnel/PacketTunnelProvider.hpp"

#include <pthread.h>
#include <stdlib.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <string>
#include <string_view>

#include "CorvaneAppExtension/NETunnelInterface.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Tunnel/TunnelProviderError.hpp"
#include "OrvintaMacTunnel/CountryRoutingPipe.hpp"
#include "OrvintaMacTunnel/TunnelRuntime.hpp"

namespace orvinta::tunnel {

namespace asio = boost::asio;
using platform::NEPacketTunnelNetworkSettings;
using platform::PlatformError;

namespace {

constexpr std::string_view statsMessage = "stats";
constexpr std::size_t maxCredentialsMessage = 65536;
constexpr std::string_view okReply = R"({"ok":true})";

// A start option counts only as raw data.
std::optional<TunnelRuntime::Bytes> dataOption(const std::optional<platform::NEPacketTunnelProvider::StartOptions>& options,
                                               const char* key) {
    // Missing options, a missing key and a value of another type all give nullopt, so the runtime
    // cannot tell these cases apart.
    if (!options || options->empty()) return std::nullopt;
    const auto found = options->find(key);
    if (found == options->end()) return std::nullopt;
    if (const auto* bytes = found->second.data()) return *bytes;
    return std::nullopt;
}

// Errors already in the tunnel error domain pass as they are; everything
// else is sanitized into it.
PlatformError tunnelError(const PlatformError& error) {
    // The domain alone is not enough: an error with an unknown code, or without the problem code
    // in its user info, is sanitized like a foreign one.
    if (error.domain() == TunnelProviderError::domain && TunnelProviderError::codeFromRawValue(error.code()) &&
        error.userInfo().contains(std::string(TunnelProviderError::problemCodeKey))) {
        return error;
    }
    return TunnelProviderError::sanitized(error);
}

// A nullopt reply is how a failed or refused message is answered. The system may pass an empty
// callback, hence the test.
void replyTo(const std::shared_ptr<PacketTunnelProvider::DataCompletion>& completion,
             std::optional<std::vector<std::uint8_t>> bytes) {
    if (completion->callback) completion->callback(std::move(bytes));
}

// "tunnel.runtime" has 14 characters and is used whole; a name of 20 would lose its first 5.
void runNamed(asio::io_context& context, const std::string& name) {
    // Thread names are at most 15 bytes; the label's end is the telling part.
    const std::string shortName = name.size() > 15 ? name.substr(name.size() - 15) : name;
    ::pthread_setname_np(::pthread_self(), shortName.c_str());
    // Without the guard run() would return as soon as no handler is queued, and work posted later
    // would not run. With it the loop goes on until stop() is called on the context.
    auto work = asio::make_work_guard(context);
    context.run();
}

}  // namespace

// The handle of a start task: cancelled through its signal on the task's
// executor, and awaitable until it has ended.
struct PacketTunnelProvider::StartTask {
    explicit StartTask(asio::any_io_executor executor) : executor(std::move(executor)) {}

    // A cancellation_signal is not thread-safe, so it is emitted on the executor where the task
    // runs. The posted step holds its own reference to the signal and does not need this object to
    // live on. Terminal is the cancellation type a spawned coroutine reacts to by default.
    void cancel() {
        asio::post(executor, [signal = signal] { signal->emit(asio::cancellation_type::terminal); });
    }

    // The flag is set and the waiters are taken under one lock, so a concurrent wait() is either
    // in the swapped list or sees ended and resumes itself. The waiters run after the lock is
    // released, as they are foreign code that must not run under it.
    void finish() {
        std::vector<std::function<void()>> woken;
        {
            std::lock_guard guard(lock);
            ended = true;
            woken.swap(waiters);
        }
        for (auto& waiter : woken) waiter();
    }

    // The coroutine's handler can only be moved, while std::function needs a copyable target, so
    // it is shared. Resuming goes through a post to the waiting coroutine's own executor, not
    // through a direct call from finish(). The caller must hold the StartTask until this returns;
    // stopTunnel does so through its taken pointer.
    asio::awaitable<void> wait() {
        return asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [this](auto handler) {
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                auto resume = [shared] {
                    const auto target = asio::get_associated_executor(*shared);
                    asio::post(target, [shared] { (*shared)(); });
                };
                std::unique_lock guard(lock);
                if (!ended) {
                    waiters.push_back(std::move(resume));
                    return;
                }
                guard.unlock();
                resume();
            },
            asio::use_awaitable);
    }

    asio::any_io_executor executor;
    std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
    std::mutex lock;
    bool ended = false;
    std::vector<std::function<void()>> waiters;
};

// Only the task thread starts here; the OpenVPN control thread waits for the first call of
// openVPNControlQueue(). The runtime comes last because it needs the executor of tasks_.
PacketTunnelProvider::PacketTunnelProvider(const EngineFunctions& engine)
    : tasks_(std::make_shared<asio::io_context>(1)),
      openVPNControlQueue_(std::make_shared<asio::io_context>(1)) {
    // Each thread holds its context: released from inside a handler, the
    // thread ends after it, and the context must outlive the run loop.
    taskThread_ = platform::JoiningThread([context = tasks_] { runNamed(*context, "tunnel.runtime"); });
    runtime_ = TunnelRuntime::create(tasks_->get_executor(), engine);
}

// call_once lets several threads ask at the same time and still start one thread. A run that does
// not ask for the queue does not get the thread.
asio::io_context& PacketTunnelProvider::openVPNControlQueue() {
    std::call_once(controlThreadStarted_, [this] {
        controlThread_ = platform::JoiningThread(
            [context = openVPNControlQueue_] { runNamed(*context, OpenVPNInExtension::lifecycleQueueLabel()); });
    });
    return *openVPNControlQueue_;
}

// Each context is stopped before its thread is released: the work guard in runNamed keeps run()
// from returning by itself. Handlers still queued at that point are not run.
PacketTunnelProvider::~PacketTunnelProvider() {
    openVPNControlQueue_->stop();
    controlThread_.release();
    tasks_->stop();
    taskThread_.release();
}

// A mark of 0 leaves the environment untouched. The call belongs before the start coroutine is
// posted, since that coroutine is what may bring the engine into use.
void PacketTunnelProvider::exportSocketMark() {
    // The tunnel engine's sockets leave outside the tunnel by the mark the
    // service gave this run; the engine reads it once, at its first use.
    if (const std::uint32_t mark = socketMark(); mark != 0) {
        ::setenv("ORVINTA_SOCKET_MARK", std::to_string(mark).c_str(), 1);
    }
}

// Works only while a shared_ptr owns the provider, so not from the constructor or destructor. The
// coroutines below take the result as an argument, which keeps the provider alive until they end.
std::shared_ptr<PacketTunnelProvider> PacketTunnelProvider::self() {
    return std::static_pointer_cast<PacketTunnelProvider>(shared_from_this());
}

asio::any_io_executor PacketTunnelProvider::taskExecutor() const { return tasks_->get_executor(); }

// Hands out a reference taken under the lock, so a caller can go on using the pipe after
// clearCountryPipe() has removed it here.
std::shared_ptr<CountryRoutingPipe> PacketTunnelProvider::installedPipe() const {
    std::lock_guard guard(countryLock_);
    return countryPipe_;
}

// --- The system's calls --------------------------------------------------------

std::optional<platform::NETunnelProviderProtocol> PacketTunnelProvider::protocolConfiguration() const {
    {
        // A transient configuration wins over the saved one. The inner block ends the lock before
        // the base class is asked.
        std::lock_guard guard(protocolLock_);
        if (transientProtocol_) return transientProtocol_;
    }
    return NEPacketTunnelProvider::protocolConfiguration();
}

void PacketTunnelProvider::startTunnel(std::optional<StartOptions> options, ErrorCompletion completionHandler) {
    // The engines' own sockets carry the tunnel's mark, so that they leave
    // outside the tunnel; they read it once, at their first use.
    if (const std::uint32_t mark = socketMark(); mark != 0) {
        ::setenv("ORVINTA_SOCKET_MARK", std::to_string(mark).c_str(), 0);
    }
    auto completion = std::make_shared<Completion>(Completion{std::move(completionHandler)});
    exportSocketMark();
    auto bootstrap = dataOption(options, "bootstrap");
    auto countryRules = dataOption(options, "country_rules");
    auto rushCredentials = dataOption(options, "rushline_credentials");

    auto task = std::make_shared<StartTask>(taskExecutor());
    {
        std::lock_guard guard(lifecycle_);
        // The pointer stays after the start has ended. A stop then still finds the task, and
        // wait() resumes at once because ended is already set.
        startingTask_ = task;
    }
    // The lambda captures nothing and takes everything as parameters, because a coroutine keeps
    // its parameters in its own frame but not the captures of its lambda. The other coroutine
    // bodies in this class follow the same rule.
    auto body = [](std::shared_ptr<PacketTunnelProvider> provider, std::shared_ptr<Completion> completion,
                   std::optional<TunnelRuntime::Bytes> bootstrap, std::optional<TunnelRuntime::Bytes> countryRules,
                   std::optional<TunnelRuntime::Bytes> rushCredentials) -> asio::awaitable<void> {
        const auto runtime = provider->runtime_;
        std::exception_ptr error;
        try {
            co_await runtime->start(provider, std::move(bootstrap), std::move(countryRules), std::move(rushCredentials));
        } catch (...) {
            // The error is kept for later because co_await is not allowed inside a catch block,
            // and absorbStartFailure has to be awaited.
            error = std::current_exception();
        }
        // The report below must happen also when the task was cancelled.
        co_await asio::this_coro::throw_if_cancelled(false);
        if (!error) {
            if (completion->callback) completion->callback(std::nullopt);
            co_return;
        }
        bool absorbed = false;
        try {
            // The runtime may take the failure over and answer true; the system is then told that
            // the start succeeded. If this call throws, absorbed stays false and the first error
            // is reported, not the second.
            asio::awaitable<bool> absorbing = runtime->absorbStartFailure(error);
            const bool answer = co_await std::move(absorbing);
            absorbed = answer;
        } catch (...) {
        }
        if (!completion->callback) co_return;
        if (absorbed) {
            completion->callback(std::nullopt);
        } else {
            completion->callback(TunnelProviderError::sanitized(error));
        }
    };
    // Spawned from the task's own thread, where its signal is also emitted.
    asio::post(task->executor, [task, spawned = body(self(), std::move(completion), std::move(bootstrap),
                                                     std::move(countryRules), std::move(rushCredentials))]() mutable {
        // finish() runs once the coroutine has ended, by return or by exception. By then the
        // start's own completion has been called, so a stop waiting on this task reports after the
        // start has reported.
        asio::co_spawn(task->executor, std::move(spawned),
                       asio::bind_cancellation_slot(task->signal->slot(), [task](std::exception_ptr) { task->finish(); }));
    });
}

void PacketTunnelProvider::stopTunnel(platform::NEProviderStopReason, std::function<void()> completionHandler) {
    auto completion = std::make_shared<std::function<void()>>(std::move(completionHandler));
    std::shared_ptr<StartTask> taken;
    {
        std::lock_guard guard(lifecycle_);
        // The exchange gives the task to a single stop; a second stop finds null, does not wait
        // for the start and just stops the runtime.
        taken = std::exchange(startingTask_, nullptr);
    }
    if (taken) taken->cancel();
    auto body = [](std::shared_ptr<PacketTunnelProvider> provider, std::shared_ptr<StartTask> taken,
                   std::shared_ptr<std::function<void()>> completion) -> asio::awaitable<void> {
        // The runtime stops first, then the start is awaited, and only then does the system hear
        // that the stop is complete.
        co_await provider->runtime_->stop();
        if (taken) co_await taken->wait();
        if (*completion) (*completion)();
    };
    asio::co_spawn(taskExecutor(), body(self(), std::move(taken), std::move(completion)), asio::detached);
}

void PacketTunnelProvider::cancelTunnelWithError(std::optional<PlatformError> error) {
    // Without a pipe the error goes straight to the system, mapped into the tunnel domain. With
    // one, the runtime gets the raw error, or a handshake timeout if there is none, so that fail()
    // has a cause to work with.
    if (!installedPipe()) {
        NEPacketTunnelProvider::cancelTunnelWithError(error ? std::optional<PlatformError>(tunnelError(*error))
                                                            : std::nullopt);
        return;
    }
    // An OpenVPN session under smart routing: the runtime's failure path
    // decides, behind the blocking settings.
    std::exception_ptr failure = error ? std::make_exception_ptr(*error)
                                       : std::make_exception_ptr(APIProblem::local("handshake_timeout"));
    auto body = [](std::shared_ptr<PacketTunnelProvider> provider, std::exception_ptr failure) -> asio::awaitable<void> {
        const auto runtime = provider->runtime_;
        auto decide = [](std::shared_ptr<TunnelRuntime> runtime, std::exception_ptr failure) -> asio::awaitable<void> {
            // Checked on the runtime's strand, because the tunnel may have stopped or lost its
            // policy between the system's call and this step. In that case the failure is dropped.
            if (runtime->stopped || !runtime->countryPolicy().policy()) co_return;
            co_await runtime->fail(std::move(failure));
        };
        co_await asio::co_spawn(runtime->strand(), decide(runtime, std::move(failure)), asio::use_awaitable);
    };
    asio::co_spawn(taskExecutor(), body(self(), std::move(failure)), asio::detached);
}

void PacketTunnelProvider::handleAppMessage(std::vector<std::uint8_t> messageData, MessageCompletion completionHandler) {
    auto completion = std::make_shared<DataCompletion>(DataCompletion{std::move(completionHandler)});
    // The match is exact, over all bytes: "stats" asks for statistics, while "stats" with a
    // trailing newline is handled as a credentials message.
    if (std::string_view(reinterpret_cast<const char*>(messageData.data()), messageData.size()) == statsMessage) {
        auto body = [](std::shared_ptr<PacketTunnelProvider> provider,
                       std::shared_ptr<DataCompletion> completion) -> asio::awaitable<void> {
            std::optional<TunnelRuntime::Bytes> answer;
            try {
                TunnelRuntime::Bytes data = co_await provider->runtime_->statsData();
                answer = std::move(data);
            } catch (...) {
            }
            replyTo(completion, std::move(answer));
        };
        asio::co_spawn(taskExecutor(), body(self(), std::move(completion)), asio::detached);
        return;
    }
    // A message of 65536 bytes still passes; one of 65537 is refused on the calling thread, before
    // the runtime sees it.
    if (messageData.size() > maxCredentialsMessage) {
        replyTo(completion, std::nullopt);
        return;
    }
    auto body = [](std::shared_ptr<PacketTunnelProvider> provider, std::shared_ptr<DataCompletion> completion,
                   TunnelRuntime::Bytes message) -> asio::awaitable<void> {
        // The flag keeps the reply outside the try block. An exception from the callback is then
        // not taken for a failed update, and the callback is not called a second time.
        bool updated = false;
        try {
            co_await provider->runtime_->updateCredentials(std::move(message));
            updated = true;
        } catch (...) {
        }
        if (updated) {
            replyTo(completion, std::vector<std::uint8_t>(okReply.begin(), okReply.end()));
        } else {
            replyTo(completion, std::nullopt);
        }
    };
    asio::co_spawn(taskExecutor(), body(self(), std::move(completion), std::move(messageData)), asio::detached);
}

// --- Hooks of the OpenVPN base -------------------------------------------------

std::shared_ptr<corvane::TunnelInterface> PacketTunnelProvider::packetTunnelInterface() {
    // Packets and settings must go through the same pipe, so this hook and prepareNetworkSettings
    // both ask installedPipe().
    if (auto pipe = installedPipe()) return pipe;
    return OpenVPNTunnelProvider::packetTunnelInterface();
}

NEPacketTunnelNetworkSettings PacketTunnelProvider::prepareNetworkSettings(NEPacketTunnelNetworkSettings settings) {
    if (const auto pipe = installedPipe()) return pipe->rewriteNetworkSettings(std::move(settings));
    return settings;
}

// --- What the runtime calls ----------------------------------------------------

std::shared_ptr<platform::NEPacketTunnelFlow> PacketTunnelProvider::packetFlow() const {
    // The qualified name calls the base class directly; an unqualified call would come back to
    // this method and recurse. The two forwarders below rely on the same.
    return NEPacketTunnelProvider::packetFlow();
}

bool PacketTunnelProvider::reasserting() const { return NEPacketTunnelProvider::reasserting(); }

void PacketTunnelProvider::setTunnelNetworkSettings(std::optional<NEPacketTunnelNetworkSettings> settings,
                                                    platform::NEPacketTunnelProvider::ErrorCompletion completion) {
    NEPacketTunnelProvider::setTunnelNetworkSettings(std::move(settings), std::move(completion));
}

void PacketTunnelProvider::setCountryPipe(std::shared_ptr<CountryRoutingPipe> pipe) {
    std::lock_guard guard(countryLock_);
    countryPipe_ = std::move(pipe);
}

void PacketTunnelProvider::clearCountryPipe() {
    // Declared outside the block so that it outlives the guard: if this was the last reference,
    // the pipe is destroyed after countryLock_ is released.
    std::shared_ptr<CountryRoutingPipe> released;
    {
        std::lock_guard guard(countryLock_);
        released.swap(countryPipe_);
    }
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> PacketTunnelProvider::openVPNDataCount() const {
    // Works on a copy, so protocolLock_ is not held while the count is read. The pair is received
    // first, sent second; nullopt means no OpenVPN configuration or no count yet.
    const auto configuration = vpnConfiguration();
    if (!configuration) return std::nullopt;
    const auto count = configuration->dataCount();
    if (!count) return std::nullopt;
    return std::pair{count->received, count->sent};
}

std::optional<corvane::OpenVPN::ProviderConfiguration> PacketTunnelProvider::vpnConfiguration() const {
    std::lock_guard guard(protocolLock_);
    return vpnConfiguration_;
}

std::optional<std::string> PacketTunnelProvider::personalPasswordAccount() const {
    std::lock_guard guard(protocolLock_);
    return personalPasswordAccount_;
}

bool PacketTunnelProvider::hasPendingOpenVPNStart() const {
    std::lock_guard guard(protocolLock_);
    return pendingOpenVPNStart_ != nullptr;
}

}  // namespace orvinta::tunnel
