/*
 * Converts UDP messages to and from their wire form: a fixed header, a varint address length, the
 * address, and the data up to the end of the datagram. The data has no length field of its own, so
 * one datagram carries exactly one message.
 */
#include "rushline/proxycore/UDPMessage.hpp"

#include <cstring>

#include "rushline/proxycore/Errors.hpp"
#include "rushline/proxycore/Protocol.hpp"
#include "rushline/quic/Bytes.hpp"
#include "rushline/quic/Errors.hpp"
#include "rushline/quic/VarInt.hpp"

namespace orvinta::rushline::proxycore {

namespace {

constexpr std::size_t fixedHeaderSize = 8;

}  // namespace

std::size_t UDPMessage::Size() const {
    // For a three-byte address and two data bytes this is 8 + 1 + 3 + 2 = 14.
    return fixedHeaderSize + quic::varint::length(Addr.size()) + Addr.size() + Data.size();
}

std::ptrdiff_t UDPMessage::Serialize(std::span<std::uint8_t> out) const {
    const std::size_t size = Size();
    // Checked before anything is written, so a result of -1 leaves the buffer untouched.
    if (out.size() < size) return -1;
    std::uint8_t* p = out.data();
    // Integers go out most significant byte first: session 0x01020304 becomes 01 02 03 04.
    p[0] = static_cast<std::uint8_t>(SessionID >> 24);
    p[1] = static_cast<std::uint8_t>(SessionID >> 16);
    p[2] = static_cast<std::uint8_t>(SessionID >> 8);
    p[3] = static_cast<std::uint8_t>(SessionID);
    p[4] = static_cast<std::uint8_t>(PacketID >> 8);
    p[5] = static_cast<std::uint8_t>(PacketID);
    p[6] = FragID;
    p[7] = FragCount;
    std::size_t offset = fixedHeaderSize + varintPut(out.subspan(fixedHeaderSize), Addr.size());
    if (!Addr.empty()) std::memcpy(p + offset, Addr.data(), Addr.size());
    offset += Addr.size();
    if (!Data.empty()) std::memcpy(p + offset, Data.data(), Data.size());
    return static_cast<std::ptrdiff_t>(size);
}

UDPMessage ParseUDPMessage(std::span<const std::uint8_t> bytes, std::shared_ptr<const void> owner) {
    // Guarantees the eight bytes that the four unchecked header reads below dereference.
    if (bytes.size() < fixedHeaderSize) throw quic::EndOfStream();
    quic::ByteReader reader(bytes);
    const std::uint32_t sessionID = *reader.u32();
    const std::uint16_t packetID = *reader.u16();
    const std::uint8_t fragID = *reader.u8();
    const std::uint8_t fragCount = *reader.u8();
    const auto addressLength = reader.varint();
    if (!addressLength) throw quic::EndOfStream();
    if (*addressLength == 0 || *addressLength > maxAddressLength) throw ProtocolError("invalid address length");
    // Equality is refused too, so at least one data byte must follow the address. With a
    // three-byte address, three remaining bytes fail and four leave one byte of data.
    if (reader.remaining() <= *addressLength) throw ProtocolError("invalid message length");
    const auto address = *reader.bytes(static_cast<std::size_t>(*addressLength));
    UDPMessage message;
    message.SessionID = sessionID;
    message.PacketID = packetID;
    message.FragID = fragID;
    message.FragCount = fragCount;
    message.Addr.assign(reinterpret_cast<const char*>(address.data()), address.size());
    message.Data = reader.rest();
    // The address is copied but Data refers to the input bytes, so the owner must live as long as
    // the message.
    message.owner = std::move(owner);
    return message;
}

}  // namespace orvinta::rushline::proxycore
