/*
 * Encrypts packets into transport datagrams and decrypts received ones, with one key and one
 * counter sequence per direction. seal writes prefix, header and padded ciphertext into one
 * buffer; open expects the message with its prefix already removed.
 */
#include "wireguard/Transport.hpp"

#include <cstring>

namespace orvinta::backend::wireguard {
namespace {

void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t get64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

TransportKeys::TransportKeys(const Bytes32& sendKey, const Bytes32& receiveKey, std::uint32_t localIndex,
                             std::uint32_t remoteIndex)
    : send_(sendKey), receive_(receiveKey), localIndex_(localIndex), remoteIndex_(remoteIndex) {}

bool TransportKeys::seal(const Framing& framing, ByteView packet, std::vector<std::uint8_t>& datagram) {
    if (sendCounter_ >= kRejectAfterMessages) return false;
    // The counter is the nonce, so it advances for every packet and is never reused under this
    // key.
    const std::uint64_t counter = sendCounter_++;
    const std::size_t prefix = framing.prefixSize(MessageType::Transport);
    // Rounds up to a multiple of 16: 0 stays 0, 1 becomes 16, 100 becomes 112.
    const std::size_t padded = (packet.size() + 15) & ~std::size_t{15};
    // packet must not point into datagram, because resizing may move or overwrite it.
    datagram.resize(prefix + kTransportHeaderSize + padded + crypto::kTagSize);
    framing.fillPrefix(MessageType::Transport, datagram);
    std::uint8_t* header = datagram.data() + prefix;
    put32(header, framing.typeField(MessageType::Transport));
    put32(header + 4, remoteIndex_);
    for (int i = 0; i < 8; ++i) header[8 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    std::uint8_t* body = header + kTransportHeaderSize;
    if (!packet.empty()) std::memcpy(body, packet.data(), packet.size());
    std::memset(body + packet.size(), 0, padded - packet.size());
    send_.seal(body, counter, ByteView(body, padded));
    return true;
}

bool TransportKeys::open(ByteView message, std::vector<std::uint8_t>& plaintext) {
    if (message.size() < kTransportMinSize) return false;
    const std::uint64_t counter = get64(message.data() + 8);
    // Only a cheap early refusal. The window moves after authentication, so a forged counter
    // cannot push it forward.
    if (counter >= kRejectAfterMessages || !replay_.check(counter)) return false;
    const ByteView sealed = message.subspan(kTransportHeaderSize);
    // The plaintext still includes the sender's zero padding.
    plaintext.resize(sealed.size() - crypto::kTagSize);
    if (!receive_.open(plaintext.data(), counter, sealed)) return false;
    return replay_.accept(counter);
}

}  // namespace orvinta::backend::wireguard
