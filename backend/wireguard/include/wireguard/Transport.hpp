#pragma once

// One direction pair of transport keys: sealing of inner packets into
// transport messages with the send counter, and opening with the sliding
// replay window.

#include <cstdint>
#include <vector>

#include "wireguard/Crypto.hpp"
#include "wireguard/Framing.hpp"
#include "wireguard/ReplayWindow.hpp"

namespace orvinta::backend::wireguard {

inline constexpr std::uint64_t kRekeyAfterMessages = std::uint64_t{1} << 60;
inline constexpr std::uint64_t kRejectAfterMessages = UINT64_MAX - (std::uint64_t{1} << 13);

class TransportKeys {
public:
    TransportKeys(const Bytes32& sendKey, const Bytes32& receiveKey, std::uint32_t localIndex, std::uint32_t remoteIndex);

    std::uint32_t localIndex() const { return localIndex_; }
    std::uint32_t remoteIndex() const { return remoteIndex_; }
    std::uint64_t sendCounter() const { return sendCounter_; }

    // Writes the whole datagram (prefix, header, sealed packet padded to 16
    // bytes) into datagram. False once the counter is used up.
    bool seal(const Framing& framing, ByteView packet, std::vector<std::uint8_t>& datagram);
    // Opens a transport message (the framing's prefix already removed); the
    // padded plaintext goes to plaintext. False for a bad tag, a counter
    // outside the window or one seen before.
    bool open(ByteView message, std::vector<std::uint8_t>& plaintext);

private:
    crypto::AeadKey send_;
    crypto::AeadKey receive_;
    std::uint32_t localIndex_;
    std::uint32_t remoteIndex_;
    std::uint64_t sendCounter_ = 0;
    ReplayWindow replay_;
};

}  // namespace orvinta::backend::wireguard
