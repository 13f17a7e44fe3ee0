// Control packets as a server could send them: plain, tls-auth, tls-crypt and
// tls-crypt-v2 (with early negotiation). The first byte picks the serializer
// and whether the rest arrives as raw wire bytes or wrapped by the server's
// keys, so that the parser behind the HMAC and tag checks is reached too.

#include <cstdint>
#include <cstring>
#include <exception>

#include "CCorvaneOpenVPNProtocol/ControlChannelSerializer.hpp"
#include "FuzzKeys.hpp"

using namespace corvane;

namespace {

// Plain bytes again after a parse: the same packet.
void checkRoundTrip(const ControlPacket& packet) {
    OpenVPN::PlainSerializer plain;
    // The packet is written without any wrapping, whichever serializer parsed it, so the same
    // comparison serves all four modes.
    const Data bytes = packet.serialized();
    const auto again = plain.deserialize(bytes, 0, std::nullopt);
    if (again->code() != packet.code() || again->key() != packet.key() || again->sessionId() != packet.sessionId() ||
        again->packetId() != packet.packetId() || again->payload() != packet.payload() ||
        again->ackIds() != packet.ackIds() || again->ackRemoteSessionId() != packet.ackRemoteSessionId()) {
        __builtin_trap();
    }
}

// tls-auth wire form of (opcode, sid, body) = `plain` under the server's keys.
Data authWrapped(CryptoBox& server, const Data& plain) {
    const auto digest = static_cast<std::size_t>(server.digestLength());
    // The first 9 bytes are the opcode byte and the 8-byte session id. Shorter input has no full
    // header to wrap and goes to the parser as it is.
    if (plain.size() < 9) return plain;
    // The HMAC covers the replay bytes first, then header and body. Their last four bytes equal
    // the 0x5f000000 given to the serializers below.
    Data subject = {0, 0, 0, 1, 0x5f, 0, 0, 0};
    subject.insert(subject.end(), plain.begin(), plain.end());
    Data out(digest + subject.size());
    std::int64_t length = 0;
    if (!server.encrypter()->encryptBytes(subject.data(), static_cast<std::int64_t>(subject.size()), out.data(), &length,
                                          nullptr, nullptr)) {
        __builtin_trap();
    }
    Data wire(plain.begin(), plain.begin() + 9);
    // On the wire the header moves to the front. With SHA1 and a 30-byte plain packet that is 9
    // header bytes, 20 of digest, 8 of replay and 21 of body, 58 in all.
    wire.insert(wire.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(digest + 8));
    wire.insert(wire.end(), plain.begin() + 9, plain.end());
    return wire;
}

Data cryptWrapped(CryptoBox& server, const Data& plain) {
    if (plain.size() < 9) return plain;
    Data wire(plain.begin(), plain.begin() + 9);
    const Data replay = {0, 0, 0, 1, 0x5f, 0, 0, 0};
    wire.insert(wire.end(), replay.begin(), replay.end());
    CryptoCallFlags flags;
    // The 9 header bytes and 8 replay bytes stay readable but are authenticated as associated
    // data. The pointer holds because wire does not grow again until the encryption is done.
    flags.ad = wire.data();
    flags.adLength = 17;
    Data out(static_cast<std::size_t>(server.encrypter()->encryptionCapacityWithLength(static_cast<std::int64_t>(plain.size()))));
    std::int64_t length = 0;
    if (!server.encrypter()->encryptBytes(plain.data() + 9, static_cast<std::int64_t>(plain.size() - 9), out.data(),
                                          &length, &flags, nullptr)) {
        __builtin_trap();
    }
    // out was sized by capacity, so only the length bytes actually produced are appended.
    wire.insert(wire.end(), out.begin(), out.begin() + length);
    return wire;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    Data input(data + 1, data + size);
    // Boxes and serializers are built once and reused for later inputs. The server boxes encrypt
    // with quarters 2 and 3, the ones the serializers take as their receiving keys.
    static auto authServer = fuzzing::box(std::nullopt, "SHA1", true);
    static auto cryptServer = fuzzing::box("AES-256-CTR", "SHA256", true);
    static OpenVPN::PlainSerializer plain;
    static OpenVPN::AuthSerializer auth("SHA1", *fuzzing::key(1), *fuzzing::key(3), 0x5f000000);
    static OpenVPN::CryptSerializer crypt(*fuzzing::key(0), *fuzzing::key(2), *fuzzing::key(1), *fuzzing::key(3),
                                          std::nullopt, 0x5f000000);
    static OpenVPN::CryptSerializer cryptV2(*fuzzing::key(0), *fuzzing::key(2), *fuzzing::key(1), *fuzzing::key(3),
                                            Data{0xde, 0xad, 0x00, 0x04}, 0x5f000000);
    // For example, mode 0x06 selects case 2 and has the 0x04 bit set, so the input is sealed
    // before tls-crypt parses it. In case 0 the bit has no effect.
    const bool wrapped = (mode & 0x04) != 0;
    OpenVPN::ControlChannelSerializer* serializer = &plain;
    switch (mode & 0x03) {
    case 1:
        serializer = &auth;
        if (wrapped) input = authWrapped(*authServer, input);
        break;
    case 2:
        serializer = &crypt;
        if (wrapped) input = cryptWrapped(*cryptServer, input);
        break;
    case 3:
        serializer = &cryptV2;
        // This object outlives the single input, so it is reset before each use.
        cryptV2.reset();
        if (wrapped) input = cryptWrapped(*cryptServer, input);
        break;
    default:
        break;
    }
    try {
        // Rejection is an expected result and arrives as an exception. A failed comparison traps
        // instead, which the catch below cannot swallow.
        const auto packet = serializer->deserialize(input, 0, std::nullopt);
        checkRoundTrip(*packet);
        (void)packet->description();
    } catch (const std::exception&) {
        // Dropped: malformed or not authentic.
    }
    return 0;
}
