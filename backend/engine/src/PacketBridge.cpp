/*
 * Carries IP packets between the host and an engine through two bounded queues. The host's push
 * calls fill the input queue that Read drains, and Write fills the output queue that readPacket
 * drains. Packets are checked on entry against length, local addresses and routes, and the lease
 * gate is asked again after waits, since it may shut meanwhile. Receivers spin briefly before they
 * sleep, senders may wait for room, and packet buffers are reused. Close shuts the gate and wakes
 * everyone.
 */
#include "backend/PacketBridge.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

#include "backend/Documents.hpp"
#include "backend/LeaseGate.hpp"

namespace orvinta::backend {

namespace {

// Tells the processor that this is a spin loop; on other architectures it does nothing.
void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

// The spin time doubles when a packet arrived during the spin and halves when none did, within the
// two limits. Load and store are separate steps, so a concurrent update can be lost, which affects
// only how long a later poll spins.
void SpinBudget::paid() {
    const auto now = budget_.load(std::memory_order_relaxed);
    budget_.store(std::min<std::int64_t>(ceiling.count(), now * 2), std::memory_order_relaxed);
}

void SpinBudget::wasted() {
    const auto now = budget_.load(std::memory_order_relaxed);
    budget_.store(std::max<std::int64_t>(floor.count(), now / 2), std::memory_order_relaxed);
}

// Reads the atomic mirrors without the mutex, so true is just a hint: another receiver may take
// the packet first, and callers check again under the lock.
bool PacketQueue::poll(std::chrono::nanoseconds most) {
    if (most.count() <= 0) return false;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (waiting_.load(std::memory_order_acquire) > 0 || shut_.load(std::memory_order_acquire)) return true;
        // The sender may be waiting for this core.
        for (int i = 0; i < 8; ++i) relax();
        std::this_thread::yield();
        if (std::chrono::steady_clock::now() - start >= most) return false;
    }
}

// Requires mutex_. Threads already notified but not yet awake are not counted again: with 3
// sleepers, 1 of them signalled, and 5 new packets, 2 more are woken.
int PacketQueue::toWake(std::size_t queued) {
    const int asleep = sleepers_ - signalled_;
    const int wake = asleep <= 0 ? 0 : static_cast<int>(std::min<std::size_t>(queued, static_cast<std::size_t>(asleep)));
    signalled_ += wake;
    return wake;
}

// Called after the mutex is released, so that a woken thread does not run straight into it. Waking
// all may rouse more threads than were counted; those that find nothing wait again.
void PacketQueue::published(int wake) {
    if (wake == 1)
        ready_.notify_one();
    else if (wake > 1)
        ready_.notify_all();
}

PacketQueue::Offer PacketQueue::offer(std::vector<std::uint8_t> packet) {
    int wake = 0;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return Offer::closed;
        if (packets_.size() >= capacity_) return Offer::full;
        packets_.push_back(std::move(packet));
        // The count is stored under the lock after each change to the queue, so that poll can see
        // packets without locking.
        waiting_.store(packets_.size(), std::memory_order_release);
        wake = toWake(1);
    }
    published(wake);
    return Offer::queued;
}

// The buffer may still hold an old packet's bytes, so the caller has to overwrite it. Without a
// spare, an empty vector is returned.
std::vector<std::uint8_t> PacketQueue::spare() {
    std::lock_guard lock(mutex_);
    if (spares_.empty()) return {};
    auto buffer = std::move(spares_.back());
    spares_.pop_back();
    return buffer;
}

void PacketQueue::recycle(std::vector<std::vector<std::uint8_t>>& buffers) {
    std::lock_guard lock(mutex_);
    // Spares are limited to twice the queue's capacity; what exceeds that is freed by the clear
    // below.
    for (auto& buffer : buffers)
        if (!closed_ && spares_.size() < 2 * capacity_) spares_.push_back(std::move(buffer));
    buffers.clear();
}

// Requires mutex_ and room in the queue. It leaves the waiting count and wake-ups to the caller,
// which settles them once for the whole batch.
void PacketQueue::queueCopy(std::span<const std::uint8_t> packet) {
    std::vector<std::uint8_t> copy;
    if (!spares_.empty()) {
        copy = std::move(spares_.back());
        spares_.pop_back();
    }
    // Assigning into a spare reuses its memory, so there is no allocation when it is large enough.
    copy.assign(packet.begin(), packet.end());
    packets_.push_back(std::move(copy));
}

// Queues packets in order until one finds no room. A full result can therefore come with queued
// above 0, and the packets from that index on were not taken.
PacketQueue::Offer PacketQueue::offerCopies(std::span<const std::span<const std::uint8_t>> packets, std::size_t& queued) {
    queued = 0;
    int wake = 0;
    Offer result = Offer::queued;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return Offer::closed;
        for (const auto& packet : packets) {
            if (packets_.size() >= capacity_) {
                result = Offer::full;
                break;
            }
            queueCopy(packet);
            ++queued;
        }
        waiting_.store(packets_.size(), std::memory_order_release);
        wake = toWake(queued);
    }
    published(wake);
    return result;
}

// Queues as much as fits, then waits for room and goes on, with queued counting across the rounds.
// Full means that time ran out with part of the packets possibly queued, so the caller continues
// from that index.
PacketQueue::Offer PacketQueue::offerCopiesWaiting(std::span<const std::span<const std::uint8_t>> packets,
                                                   std::size_t& queued, std::chrono::nanoseconds most) {
    queued = 0;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (closed_) return Offer::closed;
        const std::size_t before = queued;
        while (queued < packets.size() && packets_.size() < capacity_) queueCopy(packets[queued++]);
        if (queued > before) {
            waiting_.store(packets_.size(), std::memory_order_release);
            // The receiver is woken before this sender waits for it.
            const int wake = toWake(queued - before);
            lock.unlock();
            published(wake);
            lock.lock();
            // The mutex was released for the wake-up, so the queue may have been closed in
            // between.
            if (closed_) return Offer::closed;
        }
        // With waiting switched off, packets that found no room are left out, and queued tells how
        // many went in.
        if (queued == packets.size() || !roomWaits_) return Offer::queued;
        // Set at the first wait and kept for later rounds, so most limits the whole call and not
        // each wait.
        if (!deadline) deadline = std::chrono::steady_clock::now() + most;
        // A sender resumes once the queue is half empty, not at the first free slot: with a
        // capacity of 100, at 50 packets. This lets it queue many packets per wake-up.
        const auto room = [&] { return closed_ || !roomWaits_ || packets_.size() <= capacity_ / 2; };
        bool timedOut = false;
        ++roomWaiters_;
        while (!room() && !timedOut) {
            // Another sender may have filled the room it was woken for: this
            // one asks to be woken again.
            roomSignalled_ = false;
            timedOut = room_.wait_until(lock, *deadline) == std::cv_status::timeout;
        }
        --roomWaiters_;
        // Checked again after a timeout, because room may have appeared just as time ran out.
        if (!room()) return Offer::full;
    }
}

void PacketQueue::waitForRoom(bool on) {
    {
        std::lock_guard lock(mutex_);
        roomWaits_ = on;
    }
    // Waiting senders see the switched-off flag as room and return instead of sitting out their
    // time.
    if (!on) room_.notify_all();
}

int PacketQueue::roomWaiters() {
    std::lock_guard lock(mutex_);
    return roomWaiters_;
}

// Requires mutex_. It answers true once when the queue falls to half its capacity; further takes
// do not repeat the wake-up until a sender waits again and clears the flag.
bool PacketQueue::roomMade() {
    if (roomWaiters_ == 0 || roomSignalled_ || packets_.size() > capacity_ / 2) return false;
    roomSignalled_ = true;
    return true;
}

void PacketQueue::recycle(std::vector<std::uint8_t> buffer) {
    std::lock_guard lock(mutex_);
    if (!closed_ && spares_.size() < 2 * capacity_) spares_.push_back(std::move(buffer));
}

int PacketQueue::sleepers() {
    std::lock_guard lock(mutex_);
    return sleepers_;
}

// Runs after each wake-up, whether from a notification, a timeout or no cause at all, so that
// toWake does not count threads that have left.
void PacketQueue::leaveWait() {
    --sleepers_;
    if (signalled_ > 0) --signalled_;
}

// Waits without a time limit until there is a packet or the queue is closed; a closed queue adds
// nothing. Packets already in out count toward most.
void PacketQueue::takeSome(std::vector<std::vector<std::uint8_t>>& out, std::size_t most, bool& closed) {
    if (waiting_.load(std::memory_order_acquire) == 0 && !shut_.load(std::memory_order_acquire)) {
        if (poll(spin_.current()))
            spin_.paid();
        else
            spin_.wasted();
    }
    std::unique_lock lock(mutex_);
    // The spin result is not relied on here, because another receiver may have emptied the queue
    // before this lock was taken.
    while (!closed_ && packets_.empty()) {
        ++sleepers_;
        ready_.wait(lock);
        leaveWait();
    }
    closed = closed_;
    while (!closed_ && !packets_.empty() && out.size() < most) {
        out.push_back(std::move(packets_.front()));
        packets_.pop_front();
    }
    waiting_.store(packets_.size(), std::memory_order_release);
    const bool room = roomMade();
    lock.unlock();
    if (room) room_.notify_all();
}

std::optional<std::vector<std::uint8_t>> PacketQueue::take(std::optional<std::chrono::nanoseconds> timeout,
                                                           bool& closed) {
    // No timeout means waiting without limit, while a timeout of zero just looks and returns.
    const bool waits = !timeout || timeout->count() > 0;
    // The clock is read only when the queue looks empty.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (waits && waiting_.load(std::memory_order_acquire) == 0 && !shut_.load(std::memory_order_acquire)) {
        if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
        // Spinning stays within the caller's timeout and uses it up, since the deadline was fixed
        // before it.
        if (poll(timeout ? std::min(*timeout, spin_.current()) : spin_.current()))
            spin_.paid();
        else
            spin_.wasted();
    }
    std::unique_lock lock(mutex_);
    while (waits && !closed_ && packets_.empty()) {
        ++sleepers_;
        if (!timeout) {
            ready_.wait(lock);
        } else {
            // Still unset when the queue looked filled above but another receiver took the packet
            // first.
            if (!deadline) deadline = std::chrono::steady_clock::now() + *timeout;
            if (ready_.wait_until(lock, *deadline) == std::cv_status::timeout) {
                leaveWait();
                // A timeout falls through to the checks below, so a packet that arrived at the
                // last moment is still returned.
                break;
            }
        }
        leaveWait();
    }
    closed = closed_;
    if (closed_ || packets_.empty()) return std::nullopt;
    auto packet = std::move(packets_.front());
    packets_.pop_front();
    waiting_.store(packets_.size(), std::memory_order_release);
    const bool room = roomMade();
    lock.unlock();
    if (room) room_.notify_all();
    return packet;
}

// Drops whatever is queued. The atomic flag repeats closed_ for pollers that do not lock, and both
// conditions are notified because receivers and senders may be asleep.
void PacketQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        packets_.clear();
        spares_.clear();
        waiting_.store(0, std::memory_order_release);
        shut_.store(true, std::memory_order_release);
    }
    ready_.notify_all();
    room_.notify_all();
}

namespace {

// Keeps the address and drops the prefix length. Text that does not parse is skipped, here and in
// routePrefixes, so a bridge left with an empty list refuses all packets.
std::vector<IPAddress> hostAddresses(const std::vector<std::string>& prefixes) {
    std::vector<IPAddress> out;
    for (const auto& text : prefixes) {
        if (auto prefix = IPPrefix::parse(text)) out.push_back(prefix->address);
    }
    return out;
}

std::vector<IPPrefix> routePrefixes(const std::vector<std::string>& texts) {
    std::vector<IPPrefix> out;
    for (const auto& text : texts) {
        if (auto prefix = IPPrefix::parse(text)) out.push_back(*prefix);
    }
    return out;
}

}  // namespace

PacketBridge::PacketBridge(std::shared_ptr<LeaseGate> gate, const StartConfig& config)
    : PacketBridge(std::move(gate), static_cast<int>(config.connection.mtu),
                   hostAddresses(config.connection.tunnel_addresses), routePrefixes(config.connection.allowed_ips)) {}

PacketBridge::PacketBridge(std::shared_ptr<LeaseGate> gate, int mtu, std::vector<IPAddress> local,
                           std::vector<IPPrefix> routes)
    : gate_(std::move(gate)), mtu_(mtu), local_(std::move(local)), routes_(std::move(routes)) {}

PacketBridge::~PacketBridge() { Close(); }

bool PacketBridge::validPacket(std::span<const std::uint8_t> packet, Direction direction) const {
    const std::size_t length = packet.size();
    // The smallest IPv4 header is 20 bytes, and the 16-bit length field ends at 65535.
    if (length < 20 || length > static_cast<std::size_t>(mtu_) || length > 65535) return false;
    std::span<const std::uint8_t> source, destination;
    bool v6 = false;
    switch (packet[0] >> 4) {
    case 4: {
        // The low half of the first byte counts 4-byte words, so 5 means a 20-byte header.
        const std::size_t header = (packet[0] & 0x0f) * 4u;
        if (header < 20 || header > length) return false;
        // The stated length must match exactly: the bytes 0x05 0xDC give 1500, and a packet with
        // trailing bytes is refused.
        if ((std::size_t{packet[2]} << 8 | packet[3]) != length) return false;
        source = packet.subspan(12, 4);
        destination = packet.subspan(16, 4);
        break;
    }
    case 6:
        // The IPv6 length field leaves out the fixed 40-byte header, so a packet of 1280 bytes has
        // to state 1240.
        if (length < 40 || (std::size_t{packet[4]} << 8 | packet[5]) + 40 != length) return false;
        source = packet.subspan(8, 16);
        destination = packet.subspan(24, 16);
        v6 = true;
        break;
    default: return false;
    }
    // Outbound packets must come from a local address and inbound ones must go to one; the other
    // end has to lie in a route.
    const auto& mine = direction == Direction::outbound ? source : destination;
    const auto& theirs = direction == Direction::outbound ? destination : source;
    const bool isLocal = std::any_of(local_.begin(), local_.end(), [&](const IPAddress& a) {
        // The version is compared first, so that an IPv4 address cannot match the leading bytes of
        // an IPv6 one.
        return a.isV6 == v6 && std::equal(mine.begin(), mine.end(), a.bytes.begin());
    });
    if (!isLocal) return false;
    return std::any_of(routes_.begin(), routes_.end(), [&](const IPPrefix& p) { return p.contains(theirs, v6); });
}

int PacketBridge::push(std::span<const std::uint8_t> packet) {
    if (!gate_->valid()) return packetcode::notRunning;
    if (!validPacket(packet, Direction::outbound)) return packetcode::invalid;
    auto copy = input_.spare();
    copy.assign(packet.begin(), packet.end());
    switch (input_.offer(std::move(copy))) {
    case PacketQueue::Offer::queued: return packetcode::queued;
    case PacketQueue::Offer::full: return packetcode::queueFull;
    case PacketQueue::Offer::closed: break;
    }
    return packetcode::notRunning;
}

int PacketBridge::pushBatch(std::span<const std::span<const std::uint8_t>> packets) {
    // The batch moves at one moment: the gate is asked once for all of it.
    if (packets.empty()) return packetcode::invalid;
    if (!gate_->valid()) return packetcode::notRunning;
    // The packets that pass the checks, up to the first that does not.
    std::size_t passing = 0;
    for (const auto& packet : packets) {
        if (!validPacket(packet, Direction::outbound)) break;
        ++passing;
    }
    if (passing == 0) return packetcode::invalid;
    std::size_t queued = 0;
    const auto offered = input_.offerCopies(packets.first(passing), queued);
    // A partly accepted batch reports its count, not an error: for good, good, bad, good the
    // result is 2 if there is room, and the caller decides about the rest.
    if (queued > 0) return static_cast<int>(queued);
    return offered == PacketQueue::Offer::full ? packetcode::queueFull : packetcode::notRunning;
}

int PacketBridge::readPacket(std::span<std::uint8_t> buffer, std::chrono::nanoseconds timeout) {
    if (!gate_->valid()) return packetcode::notRunning;
    // Asking for the full packet limit up front avoids taking a packet off the queue that would
    // not fit.
    if (buffer.size() < static_cast<std::size_t>(mtu_)) return packetcode::bufferTooSmall;
    if (timeout > std::chrono::seconds(1) || timeout.count() < 0) return packetcode::invalid;
    bool closed = false;
    auto packet = output_.take(timeout, closed);
    // An open queue that stayed empty until the timeout gives 0, which tells it apart from a
    // closed one.
    if (!packet) return closed ? packetcode::notRunning : 0;
    // The lease may have ended during the wait; a packet taken by then is dropped.
    if (!gate_->valid() || packet->size() > buffer.size()) return packetcode::notRunning;
    std::memcpy(buffer.data(), packet->data(), packet->size());
    const int length = static_cast<int>(packet->size());
    output_.recycle(std::move(*packet));
    return length;
}

PacketBridge::Result PacketBridge::Read(std::span<std::span<std::uint8_t>> buffers, std::span<std::size_t> sizes,
                                        std::ptrdiff_t offset) {
    if (buffers.empty() || sizes.empty()) return {0, DeviceError::shortBuffer};
    thread_local std::vector<std::vector<std::uint8_t>> taken;
    // The vector is kept per thread to reuse its memory, and may still hold packets from a call
    // that returned early.
    taken.clear();
    bool closed = false;
    // Blocks until a packet arrives or the bridge closes. A deadline passing does not wake it by
    // itself; the manager's expiry does so by closing the bridge.
    input_.takeSome(taken, std::min(buffers.size(), sizes.size()), closed);
    if (taken.empty() || !gate_->valid()) return {0, DeviceError::closed};
    std::size_t count = 0;
    for (const auto& packet : taken) {
        auto& buffer = buffers[count];
        // A packet that does not fit is dropped.
        if (offset < 0 || static_cast<std::size_t>(offset) > buffer.size() ||
            packet.size() > buffer.size() - static_cast<std::size_t>(offset)) {
            continue;
        }
        std::memcpy(buffer.data() + offset, packet.data(), packet.size());
        // The index advances only for packets that fit, so results stay contiguous: if the second
        // of three is dropped, the third lands in slot 1.
        sizes[count++] = packet.size();
    }
    input_.recycle(taken);
    if (count == 0) return {0, DeviceError::shortBuffer};
    return {count, DeviceError::none};
}

PacketBridge::Result PacketBridge::Write(std::span<const std::span<const std::uint8_t>> buffers, std::ptrdiff_t offset) {
    if (!gate_->valid()) return {0, DeviceError::closed};
    // The packets up to the first that fails the checks go in together,
    // waking the host's reader once.
    thread_local std::vector<std::span<const std::uint8_t>> packets;
    packets.clear();
    Result result{0, DeviceError::none};
    for (const auto& buffer : buffers) {
        if (offset < 0 || static_cast<std::size_t>(offset) > buffer.size()) {
            // The packets before a bad one are still sent, so the result can carry both a count
            // and this error.
            result.error = DeviceError::invalidPacket;
            break;
        }
        const auto packet = buffer.subspan(static_cast<std::size_t>(offset));
        if (!validPacket(packet, Direction::inbound)) {
            result.error = DeviceError::invalidPacket;
            break;
        }
        packets.push_back(packet);
    }
    // Covers an empty call, which is no error, and a first packet that failed, which keeps its
    // error.
    if (packets.empty()) return result;
    std::span<const std::span<const std::uint8_t>> left(packets);
    for (;;) {
        std::size_t queued = 0;
        const auto offered = output_.offerCopiesWaiting(left, queued, writeWaitSlice);
        // Closing clears the queue, so the count is 0 even if earlier rounds had queued some
        // packets.
        if (offered == PacketQueue::Offer::closed) return {0, DeviceError::closed};
        if (offered == PacketQueue::Offer::queued) break;
        // Still full after a while: a lease that ran out meanwhile ends the wait.
        left = left.subspan(queued);
        if (!gate_->valid()) return {0, DeviceError::closed};
    }
    result.count = packets.size();
    return result;
}

std::optional<DeviceEvent> PacketBridge::nextEvent() {
    // Like a buffered channel: the one event stays readable after the close.
    std::lock_guard lock(eventMutex_);
    if (!eventPending_) return std::nullopt;
    eventPending_ = false;
    return DeviceEvent::up;
}

void PacketBridge::Close() {
    // Close may be called repeatedly and from several threads; a concurrent caller returns after
    // the first has finished.
    std::call_once(closeOnce_, [this] {
        // Shut before the queues, so that new packets are refused at the gate. This ends whatever
        // else shares the gate, also when the destructor is what closes the bridge.
        gate_->disable();
        {
            std::lock_guard lock(eventMutex_);
            closed_ = true;
        }
        input_.close();
        output_.close();
    });
}

}  // namespace orvinta::backend
