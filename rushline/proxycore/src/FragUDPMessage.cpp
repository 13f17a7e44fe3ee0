/*
 * Splits a UDP message into fragments that fit maxSize and returns one that already fits
 * unchanged. An empty result means it can't be split: the header leaves no room for data, or the
 * count would exceed the 255 that FragCount's byte can hold.
 */
#include "rushline/proxycore/FragUDPMessage.hpp"

#include "rushline/quic/VarInt.hpp"

namespace orvinta::rushline::proxycore {

std::vector<UDPMessage> FragUDPMessage(const UDPMessage& message, std::size_t maxSize) {
    if (message.Size() <= maxSize) return {message};
    const std::size_t header = 8 + quic::varint::length(message.Addr.size()) + message.Addr.size();
    if (maxSize <= header) return {};
    const std::size_t fragmentSize = maxSize - header;
    // Rounds up: 2500 bytes at 1000 each give (2500 + 999) / 1000 = 3, the last with 500.
    const std::size_t count = (message.Data.size() + fragmentSize - 1) / fragmentSize;
    if (count > 255) return {};
    std::vector<UDPMessage> fragments;
    fragments.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        UDPMessage fragment = message;
        fragment.FragID = static_cast<std::uint8_t>(i);
        fragment.FragCount = static_cast<std::uint8_t>(count);
        const std::size_t offset = i * fragmentSize;
        const std::size_t length = i + 1 == count ? message.Data.size() - offset : fragmentSize;
        fragment.Data = message.Data.subspan(offset, length);
        fragments.push_back(std::move(fragment));
    }
    return fragments;
}

}  // namespace orvinta::rushline::proxycore
