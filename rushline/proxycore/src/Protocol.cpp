/*
 * Translates between the proxy's structures and their form on the wire: the headers of the
 * authentication exchange, and the frames of a TCP request and its response. A request is
 * assembled in memory and written in one call, while a response is read field by field from a
 * Reader. In both frames a text is a varint length followed by its bytes.
 */
#include "rushline/proxycore/Protocol.hpp"

#include <limits>
#include <vector>

#include "rushline/proxycore/Errors.hpp"
#include "rushline/proxycore/Padding.hpp"
#include "rushline/quic/Bytes.hpp"
#include "rushline/quic/VarInt.hpp"

namespace orvinta::rushline::proxycore {

namespace {

bool parseBool(std::string_view text) {
    return text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True";
}

// An unsigned decimal; not a number gives 0, one beyond 64 bits the maximum.
std::uint64_t parseRate(std::string_view text) {
    if (text.empty()) return 0;
    std::uint64_t value = 0;
    bool overflow = false;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so value can't wrap. The loop goes on after an overflow
        // because a later character that isn't a digit must still give 0.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
        else value = value * 10 + digit;
    }
    return overflow ? std::numeric_limits<std::uint64_t>::max() : value;
}

// Read may deliver less than asked for, so it is repeated until the buffer is full. This relies on
// Read throwing at the end of the stream, as a return of 0 would only repeat the call.
void readFull(Reader& reader, std::span<std::uint8_t> buffer) {
    while (!buffer.empty()) buffer = buffer.subspan(reader.Read(buffer));
}

std::uint64_t readVarint(Reader& reader) {
    std::uint8_t bytes[8];
    readFull(reader, std::span(bytes, 1));
    // The first byte tells how long the varint is, so no byte of the next field is consumed: 0x40
    // announces two bytes, and 0x40 0x64 reads as 100.
    const std::size_t length = quic::varint::lengthFromFirstByte(bytes[0]);
    for (std::size_t i = 1; i < length; ++i) readFull(reader, std::span(bytes + i, 1));
    return quic::varint::read(std::span<const std::uint8_t>(bytes, length))->value;
}

}  // namespace

void AuthRequestToHeader(HeaderMap& header, std::string_view auth, std::uint64_t rx) {
    header.Set(headerAuth, auth);
    header.Set(headerCCRX, std::to_string(rx));
    header.Set(headerPadding, authRequestPadding.String());
}

AuthResponse AuthResponseFromHeader(const HeaderMap& header) {
    AuthResponse response;
    response.FlowProfile = header.Get(headerFlowProfile);
    response.UDPEnabled = parseBool(header.Get(headerUDP));
    const std::string rx = header.Get(headerCCRX);
    // In the automatic case Rx keeps its default. A missing or malformed rate becomes 0 through
    // parseRate.
    if (rx == ccRXAuto) {
        response.RxAuto = true;
    } else {
        response.Rx = parseRate(rx);
    }
    return response;
}

void WriteTCPRequest(Writer& writer, std::string_view address) {
    const std::string pad = tcpRequestPadding.String();
    std::vector<std::uint8_t> buffer;
    buffer.reserve(quic::varint::length(frameTypeTCPRequest) + quic::varint::length(address.size()) + address.size() +
                   quic::varint::length(pad.size()) + pad.size());
    quic::ByteWriter out(buffer);
    out.varint(frameTypeTCPRequest);
    out.varint(address.size());
    out.text(address);
    out.varint(pad.size());
    out.text(pad);
    writer.Write(buffer);
}

TCPResponse ReadTCPResponse(Reader& reader) {
    std::uint8_t status = 0;
    readFull(reader, std::span(&status, 1));
    const std::uint64_t messageLength = readVarint(reader);
    // The length comes from the peer and has to be bounded before a string of that size is
    // allocated.
    if (messageLength > maxMessageLength) throw ProtocolError("invalid message length");
    std::string message(static_cast<std::size_t>(messageLength), '\0');
    readFull(reader, std::span(reinterpret_cast<std::uint8_t*>(message.data()), message.size()));
    std::uint64_t paddingLength = readVarint(reader);
    if (paddingLength > maxPaddingLength) throw ProtocolError("invalid padding length");
    std::uint8_t scratch[512];
    // Padding is read and dropped in pieces, 1200 bytes as 512, 512 and 176. It must be consumed
    // in full, or the next read from the stream would start inside it.
    while (paddingLength > 0) {
        const std::size_t chunk = paddingLength < sizeof scratch ? static_cast<std::size_t>(paddingLength) : sizeof scratch;
        readFull(reader, std::span(scratch, chunk));
        paddingLength -= chunk;
    }
    // Only status 0 counts as success; the message is passed on in either case.
    return TCPResponse{status == 0, std::move(message)};
}

std::size_t varintPut(std::span<std::uint8_t> out, std::uint64_t value) { return quic::varint::write(out, value); }

}  // namespace orvinta::rushline::proxycore
