/*
 * Turns transport parameters into their wire form and back. Both directions share the identifier
 * helpers and one layout: identifier, length, value. Encoding checks the sender's role first, then
 * writes the parameters the caller ordered, then the remaining ones in rising identifier order,
 * with valueOf choosing what is sent at all. Decoding walks the input once, skips unknown
 * identifiers, range-checks each known value as it stores it, and tests for required connection
 * IDs only after the last parameter. Wrong arguments to the encoder throw std::invalid_argument,
 * while bad input from the peer throws TransportError.
 */
#include "rushline/quic/TransportParameters.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <bitset>
#include <stdexcept>

#include "rushline/quic/Bytes.hpp"
#include "rushline/quic/ErrorCodes.hpp"
#include "rushline/quic/Errors.hpp"
#include "rushline/quic/VarInt.hpp"

namespace orvinta::rushline::quic {

namespace tp = transport_parameter;

namespace {

// Also sizes the bitsets below and ends the encoder's loops, so it has to stay the largest
// identifier that isKnown accepts.
constexpr std::uint64_t lastKnownID = tp::maxDatagramFrameSize;

// The known identifiers are a run from 0 plus one further on; those in the gap count as unknown.
// Call this before indexing a bitset: an identifier from the wire can be as large as 2^62 - 1, and
// operator[] has no bounds check.
bool isKnown(std::uint64_t id) { return id <= tp::retrySourceConnectionID || id == tp::maxDatagramFrameSize; }

// Used in both directions: the encoder refuses to send these for a client, and the decoder refuses
// them from one.
bool isServerOnly(std::uint64_t id) {
    return id == tp::originalDestinationConnectionID || id == tp::statelessResetToken ||
           id == tp::preferredAddress || id == tp::retrySourceConnectionID;
}

// Never returns, so the decoder can dereference an optional right after a check that ends here.
[[noreturn]] void parameterError(const char* what) {
    throw TransportError(transport_error::transportParameterError, what, false);
}

// The value of a known parameter, or nothing when it is not sent: absent,
// or at its default unless forced.
std::optional<std::vector<std::uint8_t>> valueOf(const TransportParameters& p, std::uint64_t id, bool force) {
    // The writer appends to this vector, so each case writes through `out` and then returns
    // `value`.
    std::vector<std::uint8_t> value;
    ByteWriter out(value);
    // For numbers that have a default. With force off, a maxAckDelay of 25 gives nothing; with
    // force on, it gives the single byte 0x19.
    auto number = [&](std::uint64_t v, std::uint64_t defaultValue) -> std::optional<std::vector<std::uint8_t>> {
        if (v == defaultValue && !force) return std::nullopt;
        out.varint(v);
        return value;
    };
    // An ID that is set but has zero length still yields a value, an empty one, which is sent with
    // length 0. Only an unset ID is left out, and force doesn't change that.
    auto id_ = [&](const std::optional<ConnectionID>& cid) -> std::optional<std::vector<std::uint8_t>> {
        if (!cid) return std::nullopt;
        out.bytes(cid->view());
        return value;
    };
    switch (id) {
        case tp::originalDestinationConnectionID: return id_(p.originalDestinationConnectionID);
        case tp::maxIdleTimeout: return number(static_cast<std::uint64_t>(p.maxIdleTimeout.count()), 0);
        case tp::statelessResetToken:
            if (!p.statelessResetToken) return std::nullopt;
            out.bytes(*p.statelessResetToken);
            return value;
        // The default is the largest UDP payload: 65,535 less the 8 bytes of the UDP header.
        case tp::maxUDPPayloadSize: return number(p.maxUDPPayloadSize, 65'527);
        case tp::initialMaxData: return number(p.initialMaxData, 0);
        case tp::initialMaxStreamDataBidiLocal: return number(p.initialMaxStreamDataBidiLocal, 0);
        case tp::initialMaxStreamDataBidiRemote: return number(p.initialMaxStreamDataBidiRemote, 0);
        case tp::initialMaxStreamDataUni: return number(p.initialMaxStreamDataUni, 0);
        case tp::initialMaxStreamsBidi: return number(p.initialMaxStreamsBidi, 0);
        case tp::initialMaxStreamsUni: return number(p.initialMaxStreamsUni, 0);
        case tp::ackDelayExponent: return number(p.ackDelayExponent, 3);
        case tp::maxAckDelay: return number(static_cast<std::uint64_t>(p.maxAckDelay.count()), 25);
        // The flag is carried by presence alone: an empty value means sent with length 0, and
        // nothing means not sent. Returning nothing for true would lose the flag.
        case tp::disableActiveMigration:
            if (!p.disableActiveMigration) return std::nullopt;
            return value;
        case tp::preferredAddress: {
            if (!p.preferredAddress) return std::nullopt;
            const auto& a = *p.preferredAddress;
            // The decoder refuses a length below 1 here, so such an address is stopped before it
            // is sent.
            if (a.connectionID.empty()) throw std::invalid_argument("preferred address without a connection ID");
            out.bytes(a.ipv4Address);
            out.u16(a.ipv4Port);
            out.bytes(a.ipv6Address);
            out.u16(a.ipv6Port);
            // The length byte is what lets the reader find where the connection ID ends and the
            // 16-byte token starts; the other fields have fixed sizes.
            out.u8(static_cast<std::uint8_t>(a.connectionID.size()));
            out.bytes(a.connectionID.view());
            out.bytes(a.statelessResetToken);
            return value;
        }
        case tp::activeConnectionIDLimit: return number(p.activeConnectionIDLimit, 2);
        case tp::initialSourceConnectionID: return id_(p.initialSourceConnectionID);
        case tp::retrySourceConnectionID: return id_(p.retrySourceConnectionID);
        // Zero is not treated as a default: an optional holding 0 is sent as 0, and only an unset
        // one is left out.
        case tp::maxDatagramFrameSize:
            if (!p.maxDatagramFrameSize) return std::nullopt;
            out.varint(*p.maxDatagramFrameSize);
            return value;
        default: throw std::invalid_argument("unknown transport parameter");
    }
}

// An idle timeout of 30,000 ms goes out as its identifier, the length 0x04 and the value 0x80 0x00
// 0x75 0x30, as 30,000 needs a four-byte varint.
void writeParameter(ByteWriter& out, std::uint64_t id, std::span<const std::uint8_t> value) {
    out.varint(id);
    out.varint(value.size());
    out.bytes(value);
}

}  // namespace

GreaseTransportParameter RandomGreaseTransportParameter() {
    // Two bytes choose the identifier, one the length, and up to 16 become the value.
    std::uint8_t random[3 + 16];
    if (RAND_bytes(random, sizeof random) != 1) throw std::runtime_error("no random bytes");
    GreaseTransportParameter grease;
    // N below 2^16 keeps the identifier within four varint bytes.
    const std::uint64_t n = (std::uint64_t{random[0]} << 8) | random[1];
    // Reserved identifiers have the form 31 * N + 27. Random bytes 1 and 2 give N = 258 and the
    // identifier 8,025; the largest N, 65,535, gives 2,031,612, well under the four-byte limit of
    // 2^30.
    grease.id = 31 * n + 27;
    // The remainder runs from 0 to 16, so the value may be empty and never reads past the random
    // bytes.
    const std::size_t length = random[2] % 17;
    grease.value.assign(random + 3, random + 3 + length);
    return grease;
}

std::vector<std::uint8_t> EncodeTransportParameters(const TransportParameters& parameters, Sender sender,
                                                    const TransportParameterEncoding& encoding) {
    // An identifier outside the reserved form could belong to a real parameter, which the peer
    // would then try to interpret.
    if (encoding.grease && !IsGreaseTransportParameter(encoding.grease->id))
        throw std::invalid_argument("GREASE transport parameter with a non-reserved identifier");
    // Checked before anything is written, and whether or not the caller's order names the
    // parameter.
    if (sender == Sender::Client) {
        for (std::uint64_t id = 0; id <= lastKnownID; ++id)
            if (isKnown(id) && isServerOnly(id) && valueOf(parameters, id, false))
                throw std::invalid_argument("server-only transport parameter from a client");
    }
    std::vector<std::uint8_t> encoded;
    ByteWriter out(encoded);
    std::bitset<lastKnownID + 1> written;
    bool greaseWritten = false;
    for (const std::uint64_t id : encoding.order) {
        // Only the first mention of the GREASE identifier is taken here. A second one falls
        // through to the check below, which throws because the identifier is not a known one.
        if (encoding.grease && id == encoding.grease->id && !greaseWritten) {
            writeParameter(out, id, encoding.grease->value);
            greaseWritten = true;
            continue;
        }
        if (!isKnown(id) || written[id]) throw std::invalid_argument("bad transport parameter order");
        // Marked even when the parameter turns out to be unset, so naming it twice throws either
        // way, and the loop below doesn't look at it again.
        written[id] = true;
        // Force is on for ordered parameters: naming maxIdleTimeout sends it even at 0. An unset
        // optional is still passed over without an error.
        if (const auto value = valueOf(parameters, id, true)) writeParameter(out, id, *value);
    }
    // Whatever the order didn't name follows by identifier, with numbers at their defaults left
    // out.
    for (std::uint64_t id = 0; id <= lastKnownID; ++id) {
        if (!isKnown(id) || written[id]) continue;
        if (const auto value = valueOf(parameters, id, false)) writeParameter(out, id, *value);
    }
    if (encoding.grease && !greaseWritten) writeParameter(out, encoding.grease->id, encoding.grease->value);
    return encoded;
}

TransportParameters DecodeTransportParameters(std::span<const std::uint8_t> encoded, Sender sender) {
    TransportParameters p;
    ByteReader reader(encoded);
    std::bitset<lastKnownID + 1> seen;
    while (!reader.empty()) {
        const auto id = reader.varint();
        const auto length = reader.varint();
        // The length is compared with what remains before it is used, so the read below has its
        // bytes and the narrowing to size_t loses nothing.
        if (!id || !length || *length > reader.remaining()) parameterError("truncated transport parameter");
        const auto value = *reader.bytes(static_cast<std::size_t>(*length));
        // Unknown parameters, GREASE among them, are skipped with their value. This comes before
        // the duplicate test, so a repeated unknown one is not an error.
        if (!isKnown(*id)) continue;
        if (seen[*id]) parameterError("transport parameter sent twice");
        seen[*id] = true;
        if (sender == Sender::Client && isServerOnly(*id)) parameterError("server-only transport parameter from a client");

        ByteReader field(value);
        // The varint has to fill the value exactly. 0x40 0x19 is accepted as 25 in a longer form,
        // but 0x19 0x00 is refused because a byte is left over.
        auto number = [&]() {
            const auto v = field.varint();
            if (!v || !field.empty()) parameterError("malformed transport parameter value");
            return *v;
        };
        // A zero-length ID is accepted and stored as present, which counts for the checks after
        // the loop.
        auto connectionID = [&]() {
            if (value.size() > ConnectionID::maxLength) parameterError("connection ID longer than 20 bytes");
            return ConnectionID(value);
        };
        switch (*id) {
            case tp::originalDestinationConnectionID: p.originalDestinationConnectionID = connectionID(); break;
            case tp::maxIdleTimeout: {
                // The cap of 2^40 ms is about 1.1 * 10^18 ns, below the 9.2 * 10^18 a signed
                // 64-bit count holds.
                const std::uint64_t v = number();
                // Capped so that nanosecond timers built from it cannot overflow.
                p.maxIdleTimeout = std::chrono::milliseconds(std::min<std::uint64_t>(v, std::uint64_t{1} << 40));
                break;
            }
            case tp::statelessResetToken: {
                if (value.size() != 16) parameterError("stateless reset token not 16 bytes");
                StatelessResetToken token{};
                std::copy(value.begin(), value.end(), token.begin());
                p.statelessResetToken = token;
                break;
            }
            case tp::maxUDPPayloadSize:
                p.maxUDPPayloadSize = number();
                if (p.maxUDPPayloadSize < 1200) parameterError("max_udp_payload_size below 1200");
                break;
            case tp::initialMaxData: p.initialMaxData = number(); break;
            case tp::initialMaxStreamDataBidiLocal: p.initialMaxStreamDataBidiLocal = number(); break;
            case tp::initialMaxStreamDataBidiRemote: p.initialMaxStreamDataBidiRemote = number(); break;
            case tp::initialMaxStreamDataUni: p.initialMaxStreamDataUni = number(); break;
            case tp::initialMaxStreamsBidi:
            case tp::initialMaxStreamsUni: {
                const std::uint64_t v = number();
                // A stream ID is the stream's number times four plus two type bits, so 2^60
                // streams of one type just fill the 62-bit range. Exactly 2^60 is accepted.
                if (v > (std::uint64_t{1} << 60)) parameterError("initial stream limit beyond 2^60");
                (*id == tp::initialMaxStreamsBidi ? p.initialMaxStreamsBidi : p.initialMaxStreamsUni) = v;
                break;
            }
            case tp::ackDelayExponent:
                p.ackDelayExponent = number();
                if (p.ackDelayExponent > 20) parameterError("ack_delay_exponent above 20");
                break;
            case tp::maxAckDelay: {
                const std::uint64_t v = number();
                // The highest value accepted is 16,383 ms.
                if (v >= (std::uint64_t{1} << 14)) parameterError("max_ack_delay of 2^14 ms or more");
                p.maxAckDelay = std::chrono::milliseconds(v);
                break;
            }
            case tp::disableActiveMigration:
                if (!value.empty()) parameterError("disable_active_migration with a value");
                p.disableActiveMigration = true;
                break;
            case tp::preferredAddress: {
                PreferredAddress a;
                const auto v4 = field.bytes(4);
                const auto v4Port = field.u16();
                const auto v6 = field.bytes(16);
                const auto v6Port = field.u16();
                const auto cidLength = field.u8();
                // The fixed part takes 25 bytes, and the rest must be exactly the connection ID
                // and a 16-byte token: an 8-byte ID makes 49 bytes in all. The length is tested
                // for presence before it is dereferenced, and the exact remainder is why the two
                // reads below can be dereferenced unchecked.
                if (!v4 || !v4Port || !v6 || !v6Port || !cidLength || *cidLength < 1 ||
                    *cidLength > ConnectionID::maxLength || field.remaining() != std::size_t{*cidLength} + 16)
                    parameterError("malformed preferred_address");
                std::copy(v4->begin(), v4->end(), a.ipv4Address.begin());
                std::copy(v6->begin(), v6->end(), a.ipv6Address.begin());
                a.ipv4Port = *v4Port;
                a.ipv6Port = *v6Port;
                a.connectionID = ConnectionID(*field.bytes(*cidLength));
                const auto token = *field.bytes(16);
                std::copy(token.begin(), token.end(), a.statelessResetToken.begin());
                p.preferredAddress = a;
                break;
            }
            case tp::activeConnectionIDLimit:
                p.activeConnectionIDLimit = number();
                if (p.activeConnectionIDLimit < 2) parameterError("active_connection_id_limit below 2");
                break;
            case tp::initialSourceConnectionID: p.initialSourceConnectionID = connectionID(); break;
            case tp::retrySourceConnectionID: p.retrySourceConnectionID = connectionID(); break;
            case tp::maxDatagramFrameSize: p.maxDatagramFrameSize = number(); break;
            default: break;
        }
    }
    // These can only be judged once all parameters are read, as they may come in any order. Empty
    // input therefore fails here.
    if (!p.initialSourceConnectionID) parameterError("initial_source_connection_id missing");
    if (sender == Sender::Server && !p.originalDestinationConnectionID)
        parameterError("original_destination_connection_id missing");
    return p;
}

}  // namespace orvinta::rushline::quic
