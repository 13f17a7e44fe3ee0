/*
 * Encodes and parses the length-prefixed messages of proxied TCP streams and UDP datagrams, and
 * queues outgoing stream bytes until they are acknowledged. The stream parsers start again from
 * the front of the buffer on each call, and set `consumed` only once a whole message is there. A
 * UDP message too big for one datagram goes through fragmentUdpMessage and encode on one side,
 * then parseUdpMessage and Defragger::feed on the other.
 */
#include "RushlineNode/Wire.hpp"

#include <random>

namespace rushline_node {

// The top two bits of the first byte hold the length, which leaves 6, 14, 30 or 62 bits for the
// value; the limits are the largest numbers those hold. Values must stay below 2^62.
std::size_t varintLength(std::uint64_t value) {
    if (value <= 63) return 1;
    if (value <= 16383) return 2;
    if (value <= 1073741823) return 4;
    return 8;
}

// Writes big-endian and puts the length prefix into the first byte: 300 needs two bytes, 0x01
// 0x2c, and goes out as 0x41 0x2c.
void putVarint(Bytes& out, std::uint64_t value) {
    const std::size_t length = varintLength(value);
    const std::uint8_t prefix = length == 1 ? 0x00 : length == 2 ? 0x40 : length == 4 ? 0x80 : 0xc0;
    for (std::size_t i = 0; i < length; ++i) {
        std::uint8_t byte = static_cast<std::uint8_t>(value >> (8 * (length - 1 - i)));
        if (i == 0) byte |= prefix;
        out.push_back(byte);
    }
}

// Returns the bytes used, or 0 with `value` untouched when the number is not all there yet. A
// longer form than needed is accepted: 0x40 0x05 reads as 5.
std::size_t readVarint(const std::uint8_t* data, std::size_t size, std::uint64_t& value) {
    if (size == 0) return 0;
    // The top bits 0, 1, 2 and 3 stand for 1, 2, 4 and 8 bytes.
    const std::size_t length = std::size_t{1} << (data[0] >> 6);
    if (size < length) return 0;
    value = data[0] & 0x3f;
    for (std::size_t i = 1; i < length; ++i) value = (value << 8) | data[i];
    return length;
}

// The length falls in [min, maxExclusive), so maxExclusive must be greater than min or the modulo
// divides by zero. Each thread seeds its own generator once and needs no lock.
std::string randomPadding(std::size_t min, std::size_t maxExclusive) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937 random{std::random_device{}()};
    const std::size_t length = min + random() % (maxExclusive - min);
    std::string text(length, 'a');
    for (char& c : text) c = alphabet[random() % 62];
    return text;
}

Bytes encodeTcpRequest(std::string_view address, std::string_view padding) {
    Bytes out;
    putVarint(out, kTcpRequestType);
    putVarint(out, address.size());
    out.insert(out.end(), address.begin(), address.end());
    putVarint(out, padding.size());
    out.insert(out.end(), padding.begin(), padding.end());
    return out;
}

namespace {

// Reads a varint and the bytes it counts, refusing counts above `limit`.
Parsed readCounted(const Bytes& buffer, std::size_t& at, std::size_t limit, std::string& text) {
    std::uint64_t length = 0;
    const std::size_t n = readVarint(buffer.data() + at, buffer.size() - at, length);
    if (n == 0) return Parsed::incomplete;
    // Checked before the wait for more bytes, so an oversized count is refused at once and never
    // makes the caller buffer towards it.
    if (length > limit) return Parsed::invalid;
    if (buffer.size() - at - n < length) return Parsed::incomplete;
    text.assign(reinterpret_cast<const char*>(buffer.data() + at + n), length);
    at += n + length;
    return Parsed::done;
}

}  // namespace

// `address` may already be filled when the result is incomplete because the padding is still on
// its way; callers should use it only after done.
Parsed parseTcpRequest(const Bytes& buffer, std::string& address, std::size_t& consumed) {
    std::uint64_t type = 0;
    std::size_t at = readVarint(buffer.data(), buffer.size(), type);
    if (at == 0) return Parsed::incomplete;
    if (type != kTcpRequestType) return Parsed::invalid;
    if (Parsed p = readCounted(buffer, at, kMaxAddressLength, address); p != Parsed::done) return p;
    if (address.empty()) return Parsed::invalid;
    std::string padding;
    if (Parsed p = readCounted(buffer, at, kMaxPaddingLength, padding); p != Parsed::done) return p;
    consumed = at;
    return Parsed::done;
}

Bytes encodeTcpResponse(bool ok, std::string_view message, std::string_view padding) {
    // The status byte is the reverse of the bool: 0 means ok. The parser takes every other value
    // as a refusal.
    Bytes out{static_cast<std::uint8_t>(ok ? 0 : 1)};
    putVarint(out, message.size());
    out.insert(out.end(), message.begin(), message.end());
    putVarint(out, padding.size());
    out.insert(out.end(), padding.begin(), padding.end());
    return out;
}

Parsed parseTcpResponse(const Bytes& buffer, bool& ok, std::string& message, std::size_t& consumed) {
    if (buffer.empty()) return Parsed::incomplete;
    ok = buffer[0] == 0;
    std::size_t at = 1;
    if (Parsed p = readCounted(buffer, at, kMaxMessageLength, message); p != Parsed::done) return p;
    std::string padding;
    if (Parsed p = readCounted(buffer, at, kMaxPaddingLength, padding); p != Parsed::done) return p;
    consumed = at;
    return Parsed::done;
}

// Must match what encode() writes, because fragmentUdpMessage decides by it. A 14-byte address
// with 100 bytes of data gives 8 + 1 + 14 + 100 = 123.
std::size_t UdpMessage::size() const {
    return 8 + varintLength(address.size()) + address.size() + data.size();
}

Bytes UdpMessage::encode() const {
    Bytes out{static_cast<std::uint8_t>(sessionID >> 24), static_cast<std::uint8_t>(sessionID >> 16),
              static_cast<std::uint8_t>(sessionID >> 8),  static_cast<std::uint8_t>(sessionID),
              static_cast<std::uint8_t>(packetID >> 8),   static_cast<std::uint8_t>(packetID),
              fragID,                                      fragCount};
    putVarint(out, address.size());
    out.insert(out.end(), address.begin(), address.end());
    // The payload has no length of its own; it runs to the end of the datagram.
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::optional<UdpMessage> parseUdpMessage(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return std::nullopt;
    UdpMessage m;
    // The bytes are widened to 32 unsigned bits first, so that the shift by 24 cannot reach the
    // sign bit of an int.
    m.sessionID = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) | (std::uint32_t{data[2]} << 8) | data[3];
    m.packetID = static_cast<std::uint16_t>((data[4] << 8) | data[5]);
    m.fragID = data[6];
    m.fragCount = data[7];
    std::uint64_t length = 0;
    const std::size_t n = readVarint(data + 8, size - 8, length);
    if (n == 0 || length == 0 || length > kMaxAddressLength) return std::nullopt;
    const std::size_t at = 8 + n;
    if (size - at <= length) return std::nullopt;  // at least one payload byte
    m.address.assign(reinterpret_cast<const char*>(data + at), length);
    m.data.assign(data + at + length, data + size);
    return m;
}

// A message that fits comes back whole with its own packetID, not the one given. The result is
// empty when the address leaves no room for data or more than 255 fragments would be needed. With
// a 20-byte address and maxSize 1100 the header takes 29 bytes and a chunk 1071, so 3000 bytes
// become three fragments of 1071, 1071 and 858.
std::vector<UdpMessage> fragmentUdpMessage(const UdpMessage& message, std::size_t maxSize, std::uint16_t packetID) {
    if (message.size() <= maxSize) return {message};
    const std::size_t header = 8 + varintLength(message.address.size()) + message.address.size();
    if (maxSize <= header) return {};
    const std::size_t chunk = maxSize - header;
    const std::size_t count = (message.data.size() + chunk - 1) / chunk;
    if (count > 255) return {};
    std::vector<UdpMessage> fragments;
    for (std::size_t i = 0; i < count; ++i) {
        UdpMessage f = message;
        f.packetID = packetID;
        f.fragID = static_cast<std::uint8_t>(i);
        f.fragCount = static_cast<std::uint8_t>(count);
        const auto begin = message.data.begin() + static_cast<std::ptrdiff_t>(i * chunk);
        const auto end = i + 1 == count ? message.data.end() : begin + static_cast<std::ptrdiff_t>(chunk);
        f.data.assign(begin, end);
        fragments.push_back(std::move(f));
    }
    return fragments;
}

// Collects one packet at a time and returns the message when its last missing fragment arrives, in
// whatever order they come. Unfragmented messages pass straight through without disturbing a
// packet in progress.
std::optional<UdpMessage> Defragger::feed(UdpMessage message) {
    if (message.fragCount <= 1) return message;
    if (message.fragID >= message.fragCount) return std::nullopt;
    // A different packetID or count drops whatever was collected. It also keeps slots_ exactly
    // fragCount long, which makes the index below valid.
    if (message.packetID != packetID_ || message.fragCount != slots_.size()) {
        packetID_ = message.packetID;
        slots_.assign(message.fragCount, std::nullopt);
        filled_ = 0;
    }
    auto& slot = slots_[message.fragID];
    // The slots stay filled after the packet completes, so a late duplicate cannot produce the
    // message twice.
    if (slot) return std::nullopt;
    slot = std::move(message);
    if (++filled_ < slots_.size()) return std::nullopt;
    UdpMessage whole = *slot;
    whole.data.clear();
    for (const auto& s : slots_) whole.data.insert(whole.data.end(), s->data.begin(), s->data.end());
    whole.fragID = 0;
    whole.fragCount = 1;
    return whole;
}

// Each chunk remembers its absolute offset in the stream, which later calls compare with sent_ and
// acked_.
void SendQueue::push(Bytes bytes) {
    if (bytes.empty()) return;
    const std::uint64_t start = end_;
    end_ += bytes.size();
    chunks_.push_back({start, std::move(bytes)});
}

// Fills in pointers to the queue's own bytes and does not move sent_. They hold only until
// acknowledge() drops the chunk. With a chunk of 50 bytes at offset 100 and sent_ at 120, the
// entry skips 20 bytes and has length 30.
std::size_t SendQueue::unsent(std::uint8_t** bases, std::size_t* lengths, std::size_t max) const {
    std::size_t count = 0;
    for (const Chunk& c : chunks_) {
        if (count == max) break;
        const std::uint64_t chunkEnd = c.start + c.bytes.size();
        if (chunkEnd <= sent_) continue;
        const std::size_t skip = sent_ > c.start ? static_cast<std::size_t>(sent_ - c.start) : 0;
        bases[count] = const_cast<std::uint8_t*>(c.bytes.data()) + skip;
        lengths[count] = c.bytes.size() - skip;
        ++count;
    }
    return count;
}

// `upTo` is an absolute offset, and one lower than before changes nothing. A chunk is freed only
// when its last byte is covered, since a partly acknowledged one may have to be sent again.
void SendQueue::acknowledge(std::uint64_t upTo) {
    if (upTo > acked_) acked_ = upTo;
    while (!chunks_.empty() && chunks_.front().start + chunks_.front().bytes.size() <= acked_) chunks_.pop_front();
}

}  // namespace rushline_node
