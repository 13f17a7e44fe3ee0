/*
 * Recognises WireGuard message types in received datagrams and produces the random bytes that
 * surround or accompany real messages. Each type has its own prefix length and type value, so
 * classify finds the type field only if the sender used the same parameters. fillPrefix fills the
 * space in front of a message, while junk builds whole datagrams of random bytes.
 */
#include "wireguard/Framing.hpp"

#include <algorithm>
#include <cstring>

#include "wireguard/Crypto.hpp"

namespace orvinta::backend::wireguard {
namespace {

std::uint32_t readType(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::uint32_t uniform(std::uint32_t low, std::uint32_t high) {
    if (high <= low) return low;
    const std::uint64_t span = std::uint64_t(high) - low + 1;
    // Draws at or above this multiple of span are thrown away, so the modulo favours no value. For
    // 5 to 7 the span is 3, and a draw of 10 gives 5 + 10 % 3 = 6.
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % span;
    std::uint64_t r = 0;
    do {
        crypto::randomBytes({reinterpret_cast<std::uint8_t*>(&r), sizeof r});
    } while (r >= limit);
    return static_cast<std::uint32_t>(low + r % span);
}

// Padding and junk need unpredictable bytes, not key material: a per-thread
// pool filled from the system's generator in large blocks keeps the cost per
// packet low.
void fillPadding(std::span<std::uint8_t> out) {
    thread_local std::array<std::uint8_t, 4096> pool;
    // Starts as used up, so the first call on each thread fills the pool.
    thread_local std::size_t used = pool.size();
    while (!out.empty()) {
        if (used == pool.size()) {
            crypto::randomBytes(pool);
            used = 0;
        }
        const std::size_t n = std::min(out.size(), pool.size() - used);
        std::memcpy(out.data(), pool.data() + used, n);
        used += n;
        out = out.subspan(n);
    }
}

}  // namespace

std::optional<Classified> Framing::classify(std::span<const std::uint8_t> datagram) const {
    struct Fixed {
        MessageType type;
        std::size_t size;
    };
    static constexpr Fixed fixed[] = {{MessageType::Initiation, kInitiationSize},
                                      {MessageType::Response, kResponseSize},
                                      {MessageType::CookieReply, kCookieReplySize}};
    for (const auto& f : fixed) {
        const std::size_t prefix = prefixSize(f.type);
        if (datagram.size() == prefix + f.size && readType(datagram.data() + prefix) == typeField(f.type))
            return Classified{f.type, datagram.subspan(prefix)};
    }
    // Transport is tried last and by minimum size, because its length varies with the payload. The
    // size test must come first to keep readType inside the datagram.
    const std::size_t prefix = prefixSize(MessageType::Transport);
    if (datagram.size() >= prefix + kTransportMinSize &&
        readType(datagram.data() + prefix) == typeField(MessageType::Transport))
        return Classified{MessageType::Transport, datagram.subspan(prefix)};
    return std::nullopt;
}

// The datagram must already be at least as long as the prefix, since first() requires it.
void Framing::fillPrefix(MessageType type, std::span<std::uint8_t> datagram) const {
    fillPadding(datagram.first(prefixSize(type)));
}

std::vector<std::vector<std::uint8_t>> Framing::junk() const {
    std::vector<std::vector<std::uint8_t>> out;
    out.reserve(parameters_.jc);
    for (std::uint32_t i = 0; i < parameters_.jc; ++i) {
        // Both jmin and jmax are possible lengths; if jmax is not above jmin, every datagram is
        // jmin bytes long.
        std::vector<std::uint8_t> datagram(uniform(parameters_.jmin, parameters_.jmax));
        fillPadding(datagram);
        out.push_back(std::move(datagram));
    }
    return out;
}

}  // namespace orvinta::backend::wireguard
