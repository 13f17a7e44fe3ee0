/*
 * Pins IPv4 sockets to the physical network interface in use. The path monitor delivers network
 * paths to pathUpdate, which picks one Wi-Fi, cellular or Ethernet interface and records it in
 * state_; bindIPv4 reads that record for each socket. prepare polls the same state until an
 * interface is known, and the change handler is told when the recorded interface differs. State
 * and handler have separate locks, and stopping is final: afterwards no interface is recorded and
 * no socket is bound.
 */
#include "OrvintaCore/Routing/CountryDirectSocketBinding.hpp"

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <ctime>
#include <limits>
#include <utility>

#include "OrvintaCore/Core/APIProblem.hpp"
#include "platform/SocketBinding.hpp"

namespace orvinta {
namespace {

using platform::InterfaceType;

// CLOCK_BOOTTIME as a clock for Asio timers: keeps running while asleep.
struct ContinuousClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ContinuousClock>;
    [[maybe_unused]] static constexpr bool is_steady = true;
    static time_point now() noexcept {
        timespec ts{};
        clock_gettime(CLOCK_BOOTTIME, &ts);
        return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
    }
};

// The default Sleep. A cancelled wait throws, because use_awaitable turns the timer's error code
// into a boost::system::system_error.
boost::asio::awaitable<void> sleepContinuous(std::chrono::nanoseconds duration) {
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::basic_waitable_timer<ContinuousClock> timer(executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// Together these bound the wait in prepare: 50 checks with 100 ms after each give up after about 5
// seconds.
constexpr int prepareChecks = 50;
constexpr auto prepareInterval = std::chrono::milliseconds(100);

}  // namespace

// The in-use flag is asked per interface type, so two interfaces of the same type get the same
// answer.
std::vector<PhysicalInterfaceCandidate> physicalInterfaceCandidates(const platform::NetworkPath& path) {
    std::vector<PhysicalInterfaceCandidate> candidates;
    candidates.reserve(path.availableInterfaces.size());
    for (const auto& interface : path.availableInterfaces)
        candidates.push_back({interface.index, interface.type, path.usesInterfaceType(interface.type)});
    return candidates;
}

// The first match wins, so the order of the candidates decides between Wi-Fi and Ethernet when
// both are in use. No match gives nullopt, which recordInterface stores as a lost interface.
std::optional<std::uint32_t> selectPhysicalInterface(platform::PathStatus status,
                                                     const std::vector<PhysicalInterfaceCandidate>& candidates) {
    if (status != platform::PathStatus::satisfied) return std::nullopt;
    for (const auto& candidate : candidates) {
        // Guards the cast below: an index that is not positive or does not fit in 32 bits is
        // skipped, not truncated.
        if (!candidate.inUse || candidate.index <= 0 || candidate.index > std::numeric_limits<std::uint32_t>::max())
            continue;
        if (candidate.type == InterfaceType::wifi || candidate.type == InterfaceType::cellular ||
            candidate.type == InterfaceType::wiredEthernet)
            return static_cast<std::uint32_t>(candidate.index);
    }
    return std::nullopt;
}

// Returns true just when the stored value changed, which is what makes pathUpdate call the
// handler. Starting empty, the updates 3, 3, none, 3 return true, false, true, true and raise
// changes_ by 3.
bool PhysicalSocketBindingState::recordInterface(std::optional<std::uint32_t> index) {
    std::lock_guard guard(lock_);
    if (stopped_) return false;
    // Zero names no interface, so it is stored as nothing and isReady stays false.
    if (index == 0u) index.reset();
    if (index_ == index) return false;
    index_ = index;
    ++changes_;
    return true;
}

bool PhysicalSocketBindingState::bindIPv4(int socket) {
    // Under the lock, so the interface cannot change between choice and pin.
    std::lock_guard guard(lock_);
    if (stopped_ || !index_ || socket < 0) {
        ++rejected_;
        return false;
    }
    std::uint32_t pinned = 0;
    // Sets the pin first and then reads it back; a platform call whose result tests true counts as
    // failed. The socket is accepted just when the index read back equals the recorded one.
    if (platform::bindSocketToInterface(socket, *index_) || platform::boundInterface(socket, pinned) ||
        pinned != *index_) {
        ++rejected_;
        return false;
    }
    ++bound_;
    return true;
}

// A snapshot: the interface may be lost right after the return, so bindIPv4 checks again under the
// lock.
bool PhysicalSocketBindingState::isReady() const {
    std::lock_guard guard(lock_);
    return !stopped_ && index_.has_value();
}

void PhysicalSocketBindingState::stop() {
    std::lock_guard guard(lock_);
    index_.reset();
    // Later path updates are then dropped by recordInterface, and bind requests are refused but
    // still counted.
    stopped_ = true;
}

std::map<std::string, std::string> PhysicalSocketBindingState::diagnostics() const {
    std::lock_guard guard(lock_);
    return {
        {"direct_socket_bound", std::to_string(bound_)},
        {"direct_socket_rejected", std::to_string(rejected_)},
        {"direct_interface_changes", std::to_string(changes_)},
        {"direct_physical_ready", !stopped_ && index_ ? "1" : "0"},
    };
}

std::shared_ptr<CountryDirectSocketBinding> CountryDirectSocketBinding::create(
    std::unique_ptr<platform::PathMonitor> monitor, Sleep sleep) {
    std::shared_ptr<CountryDirectSocketBinding> binding(
        new CountryDirectSocketBinding(std::move(monitor), std::move(sleep)));
    // The callback holds a weak reference because the binding owns the monitor; a strong one could
    // keep the binding alive through its own member. A path that arrives after the last owner is
    // gone is ignored.
    std::weak_ptr<CountryDirectSocketBinding> weak = binding;
    binding->monitor_->start(
        [weak](const platform::NetworkPath& path) {
            if (const auto self = weak.lock()) self->pathUpdate(path);
        },
        std::string(monitorLabel));
    return binding;
}

CountryDirectSocketBinding::CountryDirectSocketBinding(std::unique_ptr<platform::PathMonitor> monitor, Sleep sleep)
    : monitor_(std::move(monitor)), sleep_(sleep ? std::move(sleep) : Sleep(sleepContinuous)) {}

CountryDirectSocketBinding::~CountryDirectSocketBinding() { stop(); }

void CountryDirectSocketBinding::pathUpdate(const platform::NetworkPath& path) {
    const auto chosen = selectPhysicalInterface(path.status, physicalInterfaceCandidates(path));
    if (!state_.recordInterface(chosen)) return;
    ChangeHandler handler;
    {
        std::lock_guard guard(handlerLock_);
        // Copied under the lock and called without it, so the handler may call setChangeHandler
        // without a deadlock. The copy also means that a call already under way can outlast a
        // replacement or stop.
        handler = changeHandler_;
    }
    if (handler) handler();
}

boost::asio::awaitable<void> CountryDirectSocketBinding::prepare() {
    // Keeps the binding alive while this coroutine is suspended.
    const auto self = shared_from_this();
    for (int check = 0; check < prepareChecks; ++check) {
        // Cancellation is tested before readiness, so a cancelled call throws operation_aborted
        // even when an interface is known.
        const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != boost::asio::cancellation_type::none)
            throw boost::system::system_error(boost::asio::error::operation_aborted);
        if (state_.isReady()) co_return;
        co_await sleep_(prepareInterval);
    }
    throw APIProblem::local("network_unavailable");
}

void CountryDirectSocketBinding::setChangeHandler(ChangeHandler handler) {
    {
        std::lock_guard guard(handlerLock_);
        // Destroying a handler can run the destructors of whatever it captured, which must not
        // happen while handlerLock_ is held.
        std::swap(changeHandler_, handler);
    }
    // The previous handler is released here, outside the lock.
}

bool CountryDirectSocketBinding::bindIPv4(int socket) { return state_.bindIPv4(socket); }

std::map<std::string, std::string> CountryDirectSocketBinding::diagnostics() const { return state_.diagnostics(); }

void CountryDirectSocketBinding::stop() {
    // The state goes first, so a path update that arrives during the remaining steps is refused
    // before it reaches the handler.
    state_.stop();
    ChangeHandler released;
    {
        std::lock_guard guard(handlerLock_);
        std::swap(changeHandler_, released);
    }
    released = nullptr;
    monitor_->cancel();
}

}  // namespace orvinta
