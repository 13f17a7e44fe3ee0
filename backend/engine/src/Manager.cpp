/*
 * Runs engines behind numeric handles and ends each lease-bound one at a deadline on the
 * continuous clock. A start resolves the host, checks the lease against what its session recorded
 * earlier, brings the engine up and arms a timer; renewals move the deadline, and finishLocked
 * ends the engine while its entry keeps the final stats. Session records outlast engines, so
 * replaying a lease gains no time. The mutex guards entries and sessions, but packet calls hold it
 * just long enough to find their bridge.
 */
#include "backend/Manager.hpp"

#include <OrvintaCoding/Date.hpp>

#include <algorithm>
#include <charconv>
#include <exception>

#include "backend/Error.hpp"
#include "backend/PacketBridge.hpp"
#include "backend/Personal.hpp"
#include "backend/RoutingStart.hpp"

namespace orvinta::backend {
namespace {

// Revisions compare as numbers, so "10" is newer than "9", which a text comparison would reverse.
// Text that does not start with a number leaves the value at 0.
std::int64_t revisionNumber(const std::string& revision) {
    std::int64_t value = 0;
    std::from_chars(revision.data(), revision.data() + revision.size(), value);
    return value;
}

bool before(const Time& a, const Time& b) { return nanosecondsBetween(a, b) < 0; }

// a + b, kept inside the signed range.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    // A sum overflows only when both operands have the same sign, so the sign of b tells which end
    // of the range was passed.
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}

// Closes an engine whose errors no caller would see.
void closeQuietly(EngineControl& control) {
    try {
        control.Close();
    } catch (...) {
    }
}

// The gate goes first, so that packets are refused before the parts behind it close. Either part
// may be null, because building may have failed before it existed.
void release(const std::shared_ptr<LeaseGate>& gate, EngineAssembly::Built& built) {
    gate->disable();
    if (built.bridge) built.bridge->Close();
    if (built.control) closeQuietly(*built.control);
}

// Builds the engine, applies its configuration text and brings it up; any
// failure disables the gate and closes what was built.
EngineAssembly::Built bringUp(const std::function<EngineAssembly::Built()>& build, const std::shared_ptr<LeaseGate>& gate,
                              const std::function<std::string()>& text, const Error& configFailure,
                              const Error& startFailure) {
    // Declared outside the try block so that the handler can close the engine when a later step
    // fails.
    EngineAssembly::Built built;
    try {
        built = build();
        // The text is produced after the build, so an exception from it also releases the engine.
        const std::string configuration = text();
        try {
            built.control->IpcSet(configuration);
        } catch (const std::exception&) {
            // The caller gets this fixed error in place of the engine's own message.
            throw configFailure;
        }
        try {
            built.control->Up();
        } catch (const std::exception&) {
            throw startFailure;
        }
    } catch (...) {
        release(gate, built);
        throw;
    }
    return built;
}

}  // namespace

Manager::Manager(ContinuousClock now, std::shared_ptr<EngineAssembly> assembly, std::shared_ptr<Scheduler> scheduler,
                 std::shared_ptr<RoutingAssembly> routing)
    : now_(std::move(now)), life_(std::make_shared<Life>()), assembly_(std::move(assembly)),
      scheduler_(std::move(scheduler)), routing_(std::move(routing)) {
    // Timer callbacks share life_ rather than the manager itself, so they can outlive the manager
    // and find a null pointer.
    life_->manager = this;
}

Manager::~Manager() {
    {
        // A running callback holds this mutex, so the destructor waits for it here; later ones see
        // null and do nothing. The lock is released before mutex_ is taken, because callbacks take
        // the two in the order life, then mutex_.
        std::lock_guard lock(life_->mutex);
        life_->manager = nullptr;
    }
    std::lock_guard lock(mutex_);
    for (auto& [handle, entry] : entries_) {
        cancelTimerLocked(entry);
        if (entry.bridge) entry.bridge->Close();
        if (entry.device) closeQuietly(*entry.device);
        if (entry.gate) entry.gate->disable();
    }
}

std::uint64_t Manager::start(const Protect& protect, const StartConfig& config, bool routing) {
    // Read before validation and name lookup, so that their time counts against the lease: with a
    // 60 s lease and a 5 s lookup, 55 s are left.
    const std::int64_t startedAt = now_();
    if (startedAt == clockUnavailable) throw Error("clock_unavailable", "A suspend-aware clock is unavailable");
    if (routing) {
        validateRoutingStart(config);
    } else {
        ValidateStart(config);
    }
    const std::int64_t duration = leaseDuration(config.lease).count();
    const auto digest = configDigest(config);
    // The host name is resolved before the lock is taken, so that no other call
    // waits on the network; a failure counts only after the session is recorded.
    // A routing start has no endpoint of its own.
    std::string endpoint;
    std::exception_ptr resolveFailure;
    try {
        if (!routing) endpoint = assembly_->resolveEndpoint(config);
    } catch (...) {
        resolveFailure = std::current_exception();
    }

    std::lock_guard lock(mutex_);
    if (entries_.size() >= entryLimit) throw Error("capacity_exceeded", "Engine handle capacity reached");
    std::int64_t deadline = saturatingAdd(startedAt, duration);
    const Lease& lease = config.lease;
    if (const auto found = sessions_.find(lease.session_id); found != sessions_.end()) {
        const SessionRecord& record = found->second;
        // A session has at most one engine at a time; finishLocked sets active back to 0.
        if (record.active != 0) throw Error("session_active", "Session already has an engine");
        if (record.digest != digest) {
            throw Error("session_conflict", "Session connection differs from its original configuration");
        }
        if (revisionNumber(lease.revision) < revisionNumber(record.lease.revision)) {
            throw Error("stale_revision", "Older lease revision rejected");
        }
        if (lease.revision == record.lease.revision) {
            if (!sameLease(lease, record.lease)) throw Error("lease_conflict", "Conflicting lease revision");
            // Restarting with the same lease resumes the recorded deadline, so stopping and
            // starting does not extend it.
            deadline = record.deadline;
        } else {
            if (before(lease.server_time, record.lease.server_time)) {
                throw Error("stale_clock", "Older server clock sample rejected");
            }
            const std::int64_t moved = nanosecondsBetween(leaseEnd(lease), leaseEnd(record.lease));
            // The old deadline moves by as much as the lease's end moved, capped by the full
            // duration from now. With a recorded deadline of 100 s, an end 30 s later, a start at
            // 60 s and a duration of 90 s, the result is min(150, 130) = 130 s.
            deadline = std::min(deadline, saturatingAdd(record.deadline, moved));
        }
    } else if (sessions_.size() >= sessionLimit) {
        throw Error("capacity_exceeded", "Session replay-protection capacity reached");
    }
    if (!(now_() < deadline)) throw Error("lease_expired", "Lease cannot be replayed after expiration");
    // Recorded before the engine is built, with no active handle. A failed startup therefore still
    // pins the configuration, revision and deadline that a retry has to match.
    sessions_[lease.session_id] = SessionRecord{lease, deadline, digest, 0};

    if (resolveFailure) std::rethrow_exception(resolveFailure);
    auto gate = std::make_shared<LeaseGate>(now_);
    gate->replace(nullptr, GateState{false, deadline, true});
    const auto build = [&]() -> EngineAssembly::Built {
        if (!routing) return assembly_->build(config, gate, protect);
        if (!routing_) throw Error("routing_mode_unsupported", "Android router required");
        auto device = routing_->build(config, gate, protect);
        // Taken before the return below, where device is moved away first.
        auto system = device->systemDevice();
        return {std::move(device), std::move(system)};
    };
    EngineAssembly::Built built = bringUp(
        build, gate, [&] { return routing ? std::string() : assembly_->configText(config, endpoint); },
        Error("engine_config_failed", "The protocol engine rejected its validated configuration"),
        Error("engine_start_failed", "The protocol engine could not open its protected transport"));
    // Startup may outlast the lease. The check comes before a handle is assigned, so a late engine
    // leaves no entry behind.
    if (!gate->valid()) {
        release(gate, built);
        throw Error("lease_expired", "Lease expired during engine startup");
    }

    const std::uint64_t handle = ++next_;
    Entry& entry = entries_[handle];
    entry.device = std::move(built.control);
    entry.bridge = std::move(built.bridge);
    if (auto* country = dynamic_cast<RoutingControl*>(entry.device.get())) entry.vpnBridge = country->vpnDevice();
    entry.gate = std::move(gate);
    entry.lease = lease;
    entry.state = "running";
    // From here the session names this handle, which blocks a second start until the engine
    // finishes.
    sessions_[lease.session_id] = SessionRecord{lease, deadline, digest, handle};
    armLocked(handle, entry);
    return handle;
}

// Personal engines have no lease, session record or timer. A failed name lookup can therefore
// throw at once, while start has to record the session first.
std::uint64_t Manager::StartPersonal(const Protect& protect, const PersonalConfig& config) {
    ValidatePersonal(config);
    if (config.mode == "tun_fd" && !protect) {
        throw Error("socket_protect_required", "Personal Android tunnels require socket protection");
    }
    if (now_() == clockUnavailable) throw Error("clock_unavailable", "Clock unavailable");
    const StartConfig start = config.startConfig();
    const std::string endpoint = assembly_->resolveEndpoint(start);

    std::lock_guard lock(mutex_);
    // Finished personal entries make room here, and their handles become unknown. Lease entries
    // are kept, so their last state and stats stay readable.
    std::erase_if(entries_, [](const auto& item) { return item.second.personal && item.second.state != "running"; });
    if (entries_.size() >= entryLimit) throw Error("capacity_exceeded", "Engine capacity exceeded");
    auto gate = std::make_shared<LeaseGate>(now_);
    // The deadline of 0 is not consulted, because the gate skips it for personal states.
    gate->replace(nullptr, GateState{true, 0, true});
    EngineAssembly::Built built = bringUp(
        [&] { return assembly_->build(start, gate, protect); }, gate,
        [&] { return personalizeConfiguration(assembly_->configText(start, endpoint), config); },
        Error("engine_config_failed", "Personal WireGuard configuration rejected"),
        Error("engine_start_failed", "Personal WireGuard transport failed"));
    const std::uint64_t handle = ++next_;
    Entry& entry = entries_[handle];
    entry.personal = true;
    entry.device = std::move(built.control);
    entry.bridge = std::move(built.bridge);
    entry.gate = std::move(gate);
    entry.state = "running";
    return handle;
}

// The caller holds mutex_ and must keep holding it while it uses the returned reference.
Manager::Entry& Manager::entryLocked(std::uint64_t handle) {
    const auto found = entries_.find(handle);
    if (found == entries_.end()) throw Error("invalid_handle", "Unknown engine handle");
    return found->second;
}

void Manager::cancelTimerLocked(Entry& entry) {
    // Cancelling may come too late for a callback that is already waiting for the mutex. The new
    // token makes expire ignore it.
    ++entry.timerToken;
    if (entry.timer) scheduler_->cancel(*entry.timer);
    entry.timer.reset();
}

void Manager::armLocked(std::uint64_t handle, Entry& entry) {
    cancelTimerLocked(entry);
    const std::int64_t remaining = entry.gate->state()->deadline - now_();
    // The wait is at most one second, after which expire reads the gate's clock again. With 2.5 s
    // left the timer fires after 1, 1 and 0.5 s; a deadline already past gives 0.
    const auto delay = std::chrono::nanoseconds(std::clamp<std::int64_t>(remaining, 0, 1'000'000'000));
    const std::uint64_t token = entry.timerToken;
    // The callback holds life's mutex for the whole of expire, so the manager cannot disappear
    // under it. It then takes mutex_, which is held here, so the scheduler must run it later and
    // not inside this call.
    entry.timer = scheduler_->schedule(delay, [life = life_, handle, token] {
        std::lock_guard alive(life->mutex);
        if (life->manager != nullptr) life->manager->expire(handle, token);
    });
}

void Manager::expire(std::uint64_t handle, std::uint64_t token) {
    std::shared_ptr<LeaseGate> gate;
    std::shared_ptr<PacketBridge> bridge;
    {
        std::lock_guard lock(mutex_);
        const auto found = entries_.find(handle);
        // A different token means the timer was cancelled or armed again after this callback was
        // scheduled.
        if (found == entries_.end() || found->second.timerToken != token) return;
        found->second.timer.reset();
        // Copies of the pointers let the gate and bridge be used below without mutex_, even if the
        // entry changes meanwhile.
        gate = found->second.gate;
        bridge = found->second.bridge;
    }
    if (gate->expire()) {
        if (bridge) bridge->Close();
        std::lock_guard lock(mutex_);
        // The lookup succeeds after the unlocked stretch because only personal entries are erased,
        // and StartPersonal arms no timer.
        Entry& entry = entries_.at(handle);
        // A policy replacement may have given the entry a new gate in the meantime, so the entry's
        // present gate decides and not the copy.
        if (entry.state == "running" && !entry.gate->valid()) finishLocked(handle, entry, "expired");
        return;
    }
    std::lock_guard lock(mutex_);
    Entry& entry = entries_.at(handle);
    // A renewal during the unlocked stretch armed its own timer and changed the token; arming
    // again would cancel that one.
    if (entry.state == "running" && entry.timerToken == token) armLocked(handle, entry);
}

// Requires mutex_ and is the one way a running entry ends before destruction. The gate shuts
// first, then the timer and bridge, and the counters are read while the device still exists. The
// bridge pointer stays, so later packet calls answer that the engine is not running.
void Manager::finishLocked(std::uint64_t handle, Entry& entry, const std::string& state) {
    if (entry.gate) entry.gate->disable();
    cancelTimerLocked(entry);
    if (entry.bridge) entry.bridge->Close();
    if (entry.device) {
        try {
            // A failed read leaves the stats the entry already had and does not stop the shutdown.
            Stats fresh = assembly_->readStats(*entry.device);
            entry.stats.rx_bytes = fresh.rx_bytes;
            entry.stats.tx_bytes = fresh.tx_bytes;
            entry.stats.last_handshake_at = fresh.last_handshake_at;
            entry.stats.direct_diagnostics = fresh.direct_diagnostics;
            entry.stats.routing_country = fresh.routing_country;
            entry.stats.direct_tx_bytes = fresh.direct_tx_bytes;
            entry.stats.direct_rx_bytes = fresh.direct_rx_bytes;
        } catch (...) {
        }
        closeQuietly(*entry.device);
        entry.device.reset();
    }
    entry.state = state;
    // The session is freed only if it still names this handle, so another engine's claim is left
    // alone.
    if (const auto found = sessions_.find(entry.lease.session_id);
        found != sessions_.end() && found->second.active == handle) {
        found->second.active = 0;
    }
}

void Manager::Stop(std::uint64_t handle) {
    std::lock_guard lock(mutex_);
    Entry& entry = entryLocked(handle);
    // Stopping a finished engine does nothing. One whose gate has already run out is recorded as
    // expired although the caller asked for a stop.
    if (entry.state == "running") finishLocked(handle, entry, entry.gate->valid() ? "stopped" : "expired");
}

void Manager::UpdateLease(std::uint64_t handle, const Lease& lease) {
    // Read before the lock, so that waiting for another call does not lengthen the lease.
    const std::int64_t t0 = now_();
    const std::int64_t duration = leaseDuration(lease).count();
    std::lock_guard lock(mutex_);
    Entry& entry = entryLocked(handle);
    if (entry.personal) throw Error("session_conflict", "Personal engines do not accept service leases");
    if (entry.state != "running" || !entry.gate->valid()) {
        throw Error("lease_expired", "Stopped or expired engines cannot be renewed");
    }
    if (lease.session_id != entry.lease.session_id) throw Error("session_conflict", "Lease belongs to another session");
    if (revisionNumber(lease.revision) < revisionNumber(entry.lease.revision)) {
        throw Error("stale_revision", "Older lease revision rejected");
    }
    if (lease.revision == entry.lease.revision) {
        if (!sameLease(lease, entry.lease)) throw Error("lease_conflict", "Conflicting lease revision");
        // Repeating the current lease succeeds without touching the deadline or timer, so a caller
        // may retry a renewal.
        return;
    }
    if (before(lease.server_time, entry.lease.server_time)) {
        throw Error("stale_clock", "Older server clock sample rejected");
    }
    const GateState* current = entry.gate->state();
    const std::int64_t moved = nanosecondsBetween(leaseEnd(lease), leaseEnd(entry.lease));
    // The deadline can also move back: if the new lease ends 10 s earlier, a deadline of 100 s
    // becomes at most 90 s.
    const std::int64_t deadline = std::min(saturatingAdd(current->deadline, moved), saturatingAdd(t0, duration));
    if (!(now_() < deadline)) throw Error("lease_expired", "Lease expired during update");
    // The swap succeeds only against the state that was just checked. If the gate was disabled in
    // between, it fails, and an expired engine is not revived.
    if (!current->enabled || !entry.gate->validState(current) ||
        !entry.gate->replace(current, GateState{current->personal, deadline, true})) {
        throw Error("lease_expired", "Lease expired during update");
    }
    // The entry and session record change only after the gate accepted the new deadline, so a
    // refused renewal leaves them as they were.
    entry.lease = lease;
    armLocked(handle, entry);
    auto& record = sessions_[lease.session_id];
    record.lease = lease;
    record.deadline = deadline;
}

Stats Manager::GetStats(std::uint64_t handle) {
    std::lock_guard lock(mutex_);
    Entry& entry = entryLocked(handle);
    if (entry.state == "running" && !entry.gate->valid()) finishLocked(handle, entry, "expired");
    Stats stats = entry.stats;
    if (entry.device) {
        // Unlike in finishLocked, a failed read here reaches the caller.
        Stats fresh = assembly_->readStats(*entry.device);
        stats.rx_bytes = fresh.rx_bytes;
        stats.tx_bytes = fresh.tx_bytes;
        stats.last_handshake_at = fresh.last_handshake_at;
        stats.direct_diagnostics = fresh.direct_diagnostics;
        stats.routing_country = fresh.routing_country;
        stats.direct_tx_bytes = fresh.direct_tx_bytes;
        stats.direct_rx_bytes = fresh.direct_rx_bytes;
    }
    // The lease may run out while the device is being read, so validity is checked again and the
    // final stats replace the sample.
    if (entry.state == "running" && !entry.gate->valid()) {
        finishLocked(handle, entry, "expired");
        stats = entry.stats;
    }
    stats.state = entry.state;
    stats.session_id = entry.lease.session_id;
    stats.revision = entry.lease.revision;
    stats.lease_remaining_ms = 0;
    if (entry.state == "running" && !entry.personal) {
        // Nanoseconds become whole milliseconds, rounded toward zero: 1,999,999 ns left is
        // reported as 1 ms.
        const std::int64_t remaining = (entry.gate->state()->deadline - now_()) / 1'000'000;
        stats.lease_remaining_ms = std::max<std::int64_t>(remaining, 0);
    }
    return stats;
}

void Manager::Rebind(std::uint64_t handle) {
    std::lock_guard lock(mutex_);
    Entry& entry = entryLocked(handle);
    if (entry.state != "running" || !entry.gate->valid()) throw Error("lease_expired", "Engine is not active");
    try {
        entry.device->BindUpdate();
    } catch (const std::exception&) {
        // An engine whose transport did not reopen is finished, not left running; its session can
        // then be started again.
        finishLocked(handle, entry, "stopped");
        throw Error("rebind_failed", "Protected transport could not reopen");
    }
    if (!entry.gate->valid()) {
        finishLocked(handle, entry, "expired");
        throw Error("lease_expired", "Lease expired during rebind");
    }
}

// Returns shared ownership, so a read that waits in the bridge does so without mutex_, and Stop
// can close the bridge to wake it.
std::shared_ptr<PacketBridge> Manager::packetEntry(std::uint64_t handle, int& code) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(handle);
    if (found == entries_.end()) {
        code = packetcode::unknownHandle;
        return nullptr;
    }
    if (!found->second.bridge) {
        code = packetcode::noDevice;
        return nullptr;
    }
    return found->second.bridge;
}

int Manager::PushPacket(std::uint64_t handle, std::span<const std::uint8_t> packet) {
    int code = 0;
    const auto bridge = packetEntry(handle, code);
    return bridge ? bridge->push(packet) : code;
}

int Manager::PushPackets(std::uint64_t handle, std::span<const std::span<const std::uint8_t>> packets) {
    int code = 0;
    const auto bridge = packetEntry(handle, code);
    return bridge ? bridge->pushBatch(packets) : code;
}

int Manager::ReadPacket(std::uint64_t handle, std::span<std::uint8_t> buffer, std::chrono::nanoseconds timeout) {
    int code = 0;
    const auto bridge = packetEntry(handle, code);
    return bridge ? bridge->readPacket(buffer, timeout) : code;
}

}  // namespace orvinta::backend
