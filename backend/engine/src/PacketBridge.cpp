#include "backend/PacketBridge.hpp"

#include <algorithm>
#include <cstring>

#include "backend/Documents.hpp"
#include "backend/LeaseGate.hpp"

namespace orvinta::backend {

PacketQueue::Offer PacketQueue::offer(std::vector<std::uint8_t> packet, bool wake) {
    bool wasEmpty = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return Offer::closed;
        if (packets_.size() >= capacity_) return Offer::full;
        wasEmpty = packets_.empty();
        packets_.push_back(std::move(packet));
    }
    // A receiver waits only on an empty queue.
    if (wake && wasEmpty) ready_.notify_one();
    return Offer::queued;
}

void PacketQueue::wake() { ready_.notify_one(); }

std::vector<std::uint8_t> PacketQueue::spare() {
    std::lock_guard lock(mutex_);
    if (spares_.empty()) return {};
    auto buffer = std::move(spares_.back());
    spares_.pop_back();
    return buffer;
}

void PacketQueue::recycle(std::vector<std::vector<std::uint8_t>>& buffers) {
    std::lock_guard lock(mutex_);
    for (auto& buffer : buffers)
        if (!closed_ && spares_.size() < 2 * capacity_) spares_.push_back(std::move(buffer));
    buffers.clear();
}

PacketQueue::Offer PacketQueue::offerCopies(std::span<const std::span<const std::uint8_t>> packets, std::size_t& queued) {
    queued = 0;
    bool wasEmpty = false;
    Offer result = Offer::queued;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return Offer::closed;
        wasEmpty = packets_.empty();
        for (const auto& packet : packets) {
            if (packets_.size() >= capacity_) {
                result = Offer::full;
                break;
            }
            std::vector<std::uint8_t> copy;
            if (!spares_.empty()) {
                copy = std::move(spares_.back());
                spares_.pop_back();
            }
            copy.assign(packet.begin(), packet.end());
            packets_.push_back(std::move(copy));
            ++queued;
        }
    }
    if (wasEmpty && queued > 0) ready_.notify_one();
    return result;
}

void PacketQueue::recycle(std::vector<std::uint8_t> buffer) {
    std::lock_guard lock(mutex_);
    if (!closed_ && spares_.size() < 2 * capacity_) spares_.push_back(std::move(buffer));
}

void PacketQueue::takeSome(std::vector<std::vector<std::uint8_t>>& out, std::size_t most, bool& closed) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !packets_.empty(); });
    closed = closed_;
    while (!closed_ && !packets_.empty() && out.size() < most) {
        out.push_back(std::move(packets_.front()));
        packets_.pop_front();
    }
}

std::optional<std::vector<std::uint8_t>> PacketQueue::take(std::optional<std::chrono::nanoseconds> timeout,
                                                           bool& closed) {
    std::unique_lock lock(mutex_);
    const auto ready = [&] { return closed_ || !packets_.empty(); };
    if (!timeout) {
        ready_.wait(lock, ready);
    } else if (timeout->count() > 0) {
        ready_.wait_for(lock, *timeout, ready);
    }
    closed = closed_;
    if (closed_ || packets_.empty()) return std::nullopt;
    auto packet = std::move(packets_.front());
    packets_.pop_front();
    return packet;
}

void PacketQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        packets_.clear();
        spares_.clear();
    }
    ready_.notify_all();
}

namespace {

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
    if (length < 20 || length > static_cast<std::size_t>(mtu_) || length > 65535) return false;
    std::span<const std::uint8_t> source, destination;
    bool v6 = false;
    switch (packet[0] >> 4) {
    case 4: {
        const std::size_t header = (packet[0] & 0x0f) * 4u;
        if (header < 20 || header > length) return false;
        if ((std::size_t{packet[2]} << 8 | packet[3]) != length) return false;
        source = packet.subspan(12, 4);
        destination = packet.subspan(16, 4);
        break;
    }
    case 6:
        if (length < 40 || (std::size_t{packet[4]} << 8 | packet[5]) + 40 != length) return false;
        source = packet.subspan(8, 16);
        destination = packet.subspan(24, 16);
        v6 = true;
        break;
    default: return false;
    }
    const auto& mine = direction == Direction::outbound ? source : destination;
    const auto& theirs = direction == Direction::outbound ? destination : source;
    const bool isLocal = std::any_of(local_.begin(), local_.end(), [&](const IPAddress& a) {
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
    // The packets that pass the checks, up to the first that does not.
    std::size_t passing = 0;
    int refusal = packetcode::invalid;
    for (const auto& packet : packets) {
        if (!gate_->valid()) {
            refusal = packetcode::notRunning;
            break;
        }
        if (!validPacket(packet, Direction::outbound)) break;
        ++passing;
    }
    if (passing == 0) return refusal;
    std::size_t queued = 0;
    const auto offered = input_.offerCopies(packets.first(passing), queued);
    if (queued > 0) return static_cast<int>(queued);
    return offered == PacketQueue::Offer::full ? packetcode::queueFull : packetcode::notRunning;
}

int PacketBridge::readPacket(std::span<std::uint8_t> buffer, std::chrono::nanoseconds timeout) {
    if (!gate_->valid()) return packetcode::notRunning;
    if (buffer.size() < static_cast<std::size_t>(mtu_)) return packetcode::bufferTooSmall;
    if (timeout > std::chrono::seconds(1) || timeout.count() < 0) return packetcode::invalid;
    bool closed = false;
    auto packet = output_.take(timeout, closed);
    if (!packet) return closed ? packetcode::notRunning : 0;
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
    taken.clear();
    bool closed = false;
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
        sizes[count++] = packet.size();
    }
    input_.recycle(taken);
    if (count == 0) return {0, DeviceError::shortBuffer};
    return {count, DeviceError::none};
}

PacketBridge::Result PacketBridge::Write(std::span<const std::span<const std::uint8_t>> buffers, std::ptrdiff_t offset) {
    if (!gate_->valid()) return {0, DeviceError::closed};
    std::size_t handled = 0;
    // The host's reader is woken once for the batch.
    Result result{0, DeviceError::none};
    for (const auto& buffer : buffers) {
        if (offset < 0 || static_cast<std::size_t>(offset) > buffer.size()) {
            result.error = DeviceError::invalidPacket;
            break;
        }
        const auto packet = buffer.subspan(static_cast<std::size_t>(offset));
        if (!validPacket(packet, Direction::inbound)) {
            result.error = DeviceError::invalidPacket;
            break;
        }
        // A full queue drops the packet; it still counts as handled.
        auto copy = output_.spare();
        copy.assign(packet.begin(), packet.end());
        if (output_.offer(std::move(copy), false) == PacketQueue::Offer::closed) {
            result.error = DeviceError::closed;
            break;
        }
        ++handled;
    }
    if (handled > 0) output_.wake();
    result.count = handled;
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
    std::call_once(closeOnce_, [this] {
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
