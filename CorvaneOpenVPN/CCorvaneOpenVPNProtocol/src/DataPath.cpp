/*
 * Turns batches of tunnel packets into wire packets and back, leaving the cryptography to an
 * encrypter and a decrypter. Going out, a packet gets an id, may have its TCP MSS lowered, is
 * framed into a reusable buffer and is then encrypted. Coming in, it is decrypted into a second
 * buffer, checked against the replay window, stripped of its framing, decompressed if needed, and
 * held back if it is a ping. The framing callbacks are chosen at construction and handed to the
 * encrypter and decrypter, which run them. Nothing here locks the ids, buffers or counters, so
 * calls in one direction must not overlap.
 */
#include "CCorvaneOpenVPNProtocol/DataPath.hpp"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <exception>

#include "CCorvaneOpenVPNProtocol/Errors.hpp"
#include "CorvaneCore/Log.hpp"
#include "CorvaneCore/SafeAllocation.hpp"
#include "CorvaneUtils/Fatal.hpp"
#include "CryptoSupport.hpp"
#include "packet/Checksum.hpp"

namespace corvane {

using crypto_detail::fail;

namespace {

// decryptPackets recognises a ping by an exact match of both size and content, so these bytes must
// stay the same on both ends.
constexpr std::uint8_t pingPayload[16] = {0x2a, 0x18, 0x7b, 0xf3, 0x64, 0x1e, 0xb4, 0xcb,
                                          0x07, 0xed, 0x2d, 0x0a, 0x98, 0x1f, 0xc7, 0x48};

constexpr std::uint8_t headerLZOCompressed = 0x66;
constexpr std::uint8_t headerNotCompressed = 0xFA;
constexpr std::uint8_t headerSwapped = 0xFB;
constexpr std::uint8_t headerV2Indicator = 0x50;

// Wipes the buffer before freeing it, since it has held packet plaintext. The capacity must be the
// allocated size, as that many bytes are overwritten.
void releaseBuffer(std::uint8_t* buffer, std::int32_t capacity) {
    if (buffer == nullptr) return;
    OPENSSL_cleanse(buffer, static_cast<std::size_t>(capacity));
    std::free(buffer);
}

// Whether MSSFix may change this packet: an IPv4 TCP segment with SYN set.
bool mayNeedClamp(const Data& packet) {
    // Byte 9 is the IPv4 protocol field, where 6 means TCP, hence the minimum of 10 bytes. These
    // tests match those at the top of MSSFix::apply, and a packet refused here is never passed to
    // it.
    if (packet.size() < 10 || (packet[0] >> 4) != 4 || packet[9] != 6) return false;
    // The low four bits count 32-bit words, so a first byte of 0x45 gives a 20-byte header.
    const std::size_t ipHeader = (packet[0] & 0x0F) * 4u;
    return ipHeader + 20 <= packet.size() && (packet[ipHeader + 13] & 0x02) != 0;
}

}  // namespace

// The view points to static storage and stays valid for the life of the program.
ByteView dataPathPingPayload() { return ByteView(pingPayload, sizeof(pingPayload)); }

// ReplayProtector

bool ReplayProtector::isReplayedPacketId(std::uint32_t packetId) {
    // Tests an id and records it in the same step, so a second call with the same id returns true.
    // It must therefore run only for packets that have passed decryption, or a bad packet would
    // use up the id of a good one. Id 0 is always refused.
    if (packetId == 0) return true;
    // The sum is made in 64 bits so that it cannot wrap near the top of the range. With a highest
    // id of 200, id 103 is too old (199 < 200), while 104 is still looked up in the bitmap.
    if (static_cast<std::uint64_t>(packetId) + 96 < highestPacketId_) return true;
    if (packetId > highestPacketId_) {
        // Moving forward clears the bitmap words that are being entered, as they still hold bits
        // from ids 128 lower. Going from 30 to 70 moves from word 0 to word 2, so words 1 and 2
        // are cleared. Four words are the whole bitmap, so a longer jump needs no more.
        const std::uint32_t words = std::min<std::uint32_t>(packetId / 32 - highestPacketId_ / 32, 4);
        std::uint32_t word = (highestPacketId_ / 32 + 1) % 4;
        for (std::uint32_t i = 0; i < words; ++i) {
            bitmap_[word] = 0;
            word = (word + 1) % 4;
        }
        highestPacketId_ = packetId;
    }
    // An id at most 96 behind the highest lies at most three words back, so four words of 32 bits
    // never share a slot within the window. Id 70 uses word 2, bit 6.
    std::uint32_t& word = bitmap_[(packetId / 32) % 4];
    const std::uint32_t bit = std::uint32_t{1} << (packetId % 32);
    if ((word & bit) != 0) return true;
    word |= bit;
    return false;
}

// MSSFix

void MSSFix::apply(std::uint8_t* packet, std::int64_t length) {
    // Lowers the MSS option of an IPv4 TCP SYN segment in place. Packets that don't fit this
    // pattern are left unchanged, and the length never changes.
    if (length < 10 || (packet[0] >> 4) != 4 || packet[9] != 6) return;
    const std::int64_t ipHeader = (packet[0] & 0x0F) * 4;
    if (ipHeader + 20 > length) return;
    std::uint8_t* tcp = packet + ipHeader;
    if ((tcp[13] & 0x02) == 0) return;
    // The upper four bits of byte 12 give the TCP header size in 32-bit words. A value of 8 means
    // 32 bytes, which leaves 12 for options.
    const std::int64_t options = (tcp[12] >> 4) * 4 - 20;
    if (options <= 0 || ipHeader + 20 + options > length) return;
    std::int64_t k = 0;
    while (k < options) {
        std::uint8_t* option = tcp + 20 + k;
        if (length - (option - packet) < 16) return;
        const std::uint8_t kind = option[0];
        if (kind == 0) return;
        // A no-operation option is a single byte with no length field, so it must be handled
        // before option[1] is read as a length.
        if (kind == 1) {
            k += 1;
            continue;
        }
        if (kind == 2) {
            if (k + option[1] > options) return;
            const std::uint16_t mss = static_cast<std::uint16_t>((option[2] << 8) | option[3]);
            // The value is only ever lowered; a peer that asks for a smaller segment keeps its own
            // figure.
            if (mss <= clampedMSS) return;
            // The checksum is adjusted from the old and new MSS values, so the segment need not be
            // summed again. It has to change together with the option, or the receiver would drop
            // the segment.
            const std::uint16_t checksum =
                orvinta::packet::adjust(static_cast<std::uint16_t>((tcp[16] << 8) | tcp[17]), mss, clampedMSS);
            tcp[16] = static_cast<std::uint8_t>(checksum >> 8);
            tcp[17] = static_cast<std::uint8_t>(checksum);
            option[2] = static_cast<std::uint8_t>(clampedMSS >> 8);
            option[3] = static_cast<std::uint8_t>(clampedMSS);
            return;
        }
        // A length byte below 2 cannot cover its own kind and length fields. Stepping by 1 then
        // keeps the loop moving, where a length of 0 would hold it in place.
        k += option[1] < 2 ? 1 : option[1];
    }
}

// DataPath

DataPath::DataPath(std::shared_ptr<DataPathEncrypter> encrypter, std::shared_ptr<DataPathDecrypter> decrypter,
                   std::uint32_t peerId, int compressionFraming, int compressionAlgorithm, std::int64_t maxPackets,
                   bool usesReplayProtection)
    : encrypter_(std::move(encrypter)), decrypter_(std::move(decrypter)) {
    CORVANE_PRECONDITION(encrypter_ != nullptr, "encrypter");
    CORVANE_PRECONDITION(decrypter_ != nullptr, "decrypter");
    CORVANE_PRECONDITION(maxPackets > 0, "maxPackets > 0");
    // The capacities are kept beside the raw pointers because both the growth test and the wipe on
    // release depend on them.
    encBufferCapacity_ = initialBufferCapacity;
    encBuffer_ = allocate_safely(static_cast<std::size_t>(encBufferCapacity_));
    decBufferCapacity_ = initialBufferCapacity;
    decBuffer_ = allocate_safely(static_cast<std::size_t>(decBufferCapacity_));
    if (usesReplayProtection) inReplay_ = std::make_unique<ReplayProtector>();
    encrypter_->setPeerId(peerId);
    decrypter_->setPeerId(peerId);
    setCompressionFraming(compressionFraming);
    // lzo_ can stay null even when LZO was requested, if the factory doesn't support it. The
    // framing callbacks read lzo_ when they run, so it may be set after they are created.
    if (compressionAlgorithm == AlgorithmLZO && LZOFactory::isSupported()) lzo_ = LZOFactory::create();
}

DataPath::~DataPath() {
    releaseBuffer(encBuffer_, encBufferCapacity_);
    releaseBuffer(decBuffer_, decBufferCapacity_);
}

// Rounds up to the next multiple of 16: 0x1009 becomes 0x1010, and 0x1010 stays as it is. This can
// skip up to 15 bytes, which the extra 16 in the adjust methods pays for.
std::uint8_t* DataPath::alignedPointer(std::uint8_t* pointer) {
    const auto address = reinterpret_cast<std::uintptr_t>(pointer);
    return reinterpret_cast<std::uint8_t*>((address + 15) & ~std::uintptr_t{15});
}

// Grows the buffer when needed and never shrinks it. The old content is wiped, not carried over,
// so the aligned pointer must be fetched after this call.
void DataPath::adjustEncBufferToPacketSize(std::int64_t size) {
    const std::int64_t needed = encrypter_->encryptionCapacityWithLength(size) + 16;
    if (encBufferCapacity_ >= needed) return;
    releaseBuffer(encBuffer_, encBufferCapacity_);
    encBufferCapacity_ = static_cast<std::int32_t>(needed);
    encBuffer_ = allocate_safely(static_cast<std::size_t>(needed));
}

// Same rule as for the encryption buffer, with the wire packet's size as the input length.
void DataPath::adjustDecBufferToPacketSize(std::int64_t size) {
    const std::int64_t needed = decrypter_->encryptionCapacityWithLength(size) + 16;
    if (decBufferCapacity_ >= needed) return;
    releaseBuffer(decBuffer_, decBufferCapacity_);
    decBufferCapacity_ = static_cast<std::int32_t>(needed);
    decBuffer_ = allocate_safely(static_cast<std::size_t>(needed));
}

// Installs a matching pair of callbacks: one writes the framing and reports how much the length
// changed, the other finds the framing and reports where the payload starts and how many bytes to
// take off. Some of them capture this, so they are valid only while the object stays at its
// address.
void DataPath::setCompressionFraming(int framing) {
    assemblePayloadBlock_ = nullptr;
    parsePayloadBlock_ = nullptr;
    // For an unknown framing both callbacks stay empty, and the data path classes then copy
    // payloads unchanged.
    if (framing < FramingDisabled || framing > FramingCompressV2) return;
    if (framing == FramingDisabled) {
        assemblePayloadBlock_ = [](std::uint8_t* dest, std::int64_t* extra, const std::uint8_t* packet,
                                   std::int64_t length) {
            if (length > 0) std::memcpy(dest, packet, static_cast<std::size_t>(length));
            *extra = 0;
        };
        parsePayloadBlock_ = [](std::uint8_t*, std::int64_t, std::uint8_t*, std::int64_t, std::uint8_t* header,
                                std::int64_t* offset, std::int64_t* headerLength, CryptoErrorOut) {
            *header = 0;
            *offset = 0;
            *headerLength = 0;
            return true;
        };
        return;
    }
    if (framing == FramingCompressV2) {
        assemblePayloadBlock_ = [](std::uint8_t* dest, std::int64_t* extra, const std::uint8_t* packet,
                                   std::int64_t length) {
            // Under v2 a payload goes out bare unless its first byte equals the indicator. Then
            // the two bytes 0x50 0x00 go in front, so that the receiver doesn't take the payload's
            // own first byte for a header.
            if (length > 0 && packet[0] == headerV2Indicator) {
                dest[0] = headerV2Indicator;
                dest[1] = 0x00;
                std::memcpy(dest + 2, packet, static_cast<std::size_t>(length));
                *extra = 2;
            } else {
                if (length > 0) std::memcpy(dest, packet, static_cast<std::size_t>(length));
                *extra = 0;
            }
        };
    } else {
        const bool swaps = framing == FramingCompress;
        assemblePayloadBlock_ = [this, swaps](std::uint8_t* dest, std::int64_t* extra, const std::uint8_t* packet,
                                              std::int64_t length) {
            // A compression failure is not an error here: the packet falls through to the
            // uncompressed forms below.
            if (lzo_) {
                std::optional<Data> compressed;
                try {
                    compressed = lzo_->compressedData(ByteView(packet, static_cast<std::size_t>(length)));
                } catch (const std::exception&) {
                    compressed.reset();
                }
                // Compression is used only when it shrinks the data. If 1000 bytes become 600, 601
                // are written with the header, and extra is 601 - 1000 = -399, which brings the
                // caller's length back to 601.
                if (compressed && static_cast<std::int64_t>(compressed->size()) < length) {
                    dest[0] = headerLZOCompressed;
                    std::memcpy(dest + 1, compressed->data(), compressed->size());
                    *extra = static_cast<std::int64_t>(compressed->size()) + 1 - length;
                    return;
                }
            }
            // The swapped form puts the header in place of the first byte and moves that byte to
            // the end, so 45 00 01 becomes FB 00 01 45. An empty packet has no byte to move and
            // takes the other branch.
            if (swaps && !lzo_ && length > 0) {
                dest[0] = headerSwapped;
                if (length > 1) std::memcpy(dest + 1, packet + 1, static_cast<std::size_t>(length - 1));
                dest[length] = packet[0];
            } else {
                dest[0] = headerNotCompressed;
                if (length > 0) std::memcpy(dest + 1, packet, static_cast<std::size_t>(length));
            }
            *extra = 1;
        };
    }
    const bool v2 = framing == FramingCompressV2;
    parsePayloadBlock_ = [this, v2](std::uint8_t* payload, std::int64_t payloadLength, std::uint8_t* plaintext,
                                    std::int64_t plaintextLength, std::uint8_t* header, std::int64_t* offset,
                                    std::int64_t* headerLength, CryptoErrorOut error) {
        // For CBC the payload starts after the packet id inside plaintext, while for AEAD both
        // pointers are equal; either way they end at the same byte. An empty payload has no header
        // byte to read and is an error.
        if (payload < plaintext || payloadLength <= 0) return fail(error, OpenVPNErrorCodeDataPayload);
        *header = payload[0];
        *headerLength = 1;
        switch (payload[0]) {
        case headerNotCompressed:
            *offset = 1;
            return true;
        case headerSwapped:
            // Undoes the swap: the last byte goes back over the header. With offset 0 and header
            // length 1, FB 00 01 45 yields 45 00 01, as the caller drops one byte from the end.
            payload[0] = plaintext[plaintextLength - 1];
            *offset = 0;
            return true;
        case headerLZOCompressed:
            // Under the v2 framing nothing is compressed, and 0x66 is an IPv6
            // packet's first byte (traffic class 0x60 to 0x6f): no header.
            if (v2) {
                *header = 0;
                *offset = 0;
                *headerLength = 0;
                return true;
            }
            // Refusing here also guarantees that lzo_ is set whenever decryptPackets sees this
            // header value.
            if (!lzo_) return fail(error, OpenVPNErrorCodeDataPayload);
            *offset = 1;
            return true;
        case headerV2Indicator:
            if (v2) {
                // The indicator needs its second byte, and 0x00 is the one value accepted after
                // it.
                if (payloadLength < 2 || payload[1] != 0x00) return fail(error, OpenVPNErrorCodeDataPayload);
                *offset = 2;
                *headerLength = 2;
                return true;
            }
            // Outside v2, 0x50 has no special meaning and is treated as payload.
            [[fallthrough]];
        default:
            *offset = 0;
            *headerLength = 0;
            // An unrecognised first byte is taken as the packet's own, so the whole payload is
            // kept.
            return true;
        }
    };
}

// Returns one wire packet per input, in order, or nothing at all: a single failure discards the
// results already built. Ids used up by then are not given back.
std::optional<std::vector<Data>> DataPath::encryptPackets(const std::vector<Data>& packets, std::uint8_t key,
                                                          CryptoErrorOut error) {
    if (outPacketId_ > maxPacketId_) {
        fail(error, OpenVPNErrorCodePacketIdExhausted);
        return std::nullopt;
    }
    std::vector<Data> outPackets;
    outPackets.reserve(packets.size());
    for (const Data& packet : packets) {
        // The counter is raised before use, so a counter at 0 gives 1 as its first id. That
        // matters because the replay check refuses 0.
        const std::uint32_t packetId = ++outPacketId_;
        const auto length = static_cast<std::int64_t>(packet.size());
        adjustEncBufferToPacketSize(length);
        const std::uint8_t* source = packet.data();
        // The input is const, so a packet that may be clamped is first copied to scratch_. Other
        // packets are read in place.
        if (mayNeedClamp(packet)) {
            scratch_.assign(packet.begin(), packet.end());
            MSSFix::apply(scratch_.data(), length);
            source = scratch_.data();
        }
        std::uint8_t* plaintext = encBufferAligned();
        std::int64_t plaintextLength = 0;
        encrypter_->assembleDataPacketWithBlock(&assemblePayloadBlock_, packetId, source, length, plaintext,
                                                &plaintextLength);
        std::optional<Data> wire =
            encrypter_->encryptedDataPacketWithKey(key, packetId, plaintext, plaintextLength, error);
        if (!wire) return std::nullopt;
        outPackets.push_back(std::move(*wire));
    }
    return outPackets;
}

// Packets that fail their checks are counted and skipped, while errors in the content of a
// decrypted packet end the batch and discard its results. The output can therefore be shorter than
// the input.
std::optional<std::vector<Data>> DataPath::decryptPackets(const std::vector<Data>& packets, bool* keepAlive,
                                                          CryptoErrorOut error) {
    std::vector<Data> inPackets;
    inPackets.reserve(packets.size());
    for (const Data& packet : packets) {
        const auto length = static_cast<std::int64_t>(packet.size());
        adjustDecBufferToPacketSize(length);
        std::uint8_t* plaintext = decBufferAligned();
        std::int64_t plaintextLength = 0;
        std::uint32_t packetId = 0;
        // The error is kept local so that a dropped packet doesn't leave one in the caller's
        // variable.
        std::optional<orvinta::platform::PlatformError> openError;
        DataPathDecrypter::OpenFailure failure = DataPathDecrypter::OpenFailure::none;
        if (!decrypter_->decryptDataPacket(packet.data(), length, plaintext, &plaintextLength, &packetId, &openError,
                                           &failure)) {
            switch (failure) {
            case DataPathDecrypter::OpenFailure::authenticatedContent:
                if (error != nullptr) *error = std::move(openError);
                return std::nullopt;
            case DataPathDecrypter::OpenFailure::peerIdUnauthenticated:
                ++drops_.peerId;
                break;
            case DataPathDecrypter::OpenFailure::authentication:
                ++drops_.authentication;
                break;
            case DataPathDecrypter::OpenFailure::malformed:
            // The decrypter has returned false at this point, so a failure left at none is counted
            // as malformed.
            case DataPathDecrypter::OpenFailure::none:
                ++drops_.malformed;
                break;
            }
            continue;
        }
        if (packetId > maxPacketId_) {
            fail(error, OpenVPNErrorCodePacketIdExhausted);
            return std::nullopt;
        }
        // Comes after decryption because the check also records the id. Without replay protection
        // inReplay_ is null and repeated ids pass.
        if (inReplay_ && inReplay_->isReplayedPacketId(packetId)) {
            ++drops_.replay;
            continue;
        }
        std::uint8_t header = 0;
        std::optional<Data> tunnelPacket =
            decrypter_->parsePayloadWithBlock(&parsePayloadBlock_, &header, plaintext, plaintextLength, error);
        if (!tunnelPacket) return std::nullopt;
        if (header == headerLZOCompressed) {
            try {
                tunnelPacket = lzo_->decompressedData(*tunnelPacket);
            } catch (const std::exception&) {
                fail(error, OpenVPNErrorCodeDataPayload);
                return std::nullopt;
            }
        }
        // Compared after decompression, so a compressed ping is recognised too. The flag is only
        // ever set to true, so the caller must clear it beforehand.
        if (tunnelPacket->size() == sizeof(pingPayload) &&
            std::memcmp(tunnelPacket->data(), pingPayload, sizeof(pingPayload)) == 0) {
            if (keepAlive != nullptr) *keepAlive = true;
            continue;
        }
        inPackets.push_back(std::move(*tunnelPacket));
    }
    logDrops();
    return inPackets;
}

void DataPath::logDrops() {
    // Replays are left out of this sum, so they never cause a warning.
    const std::uint64_t logged = drops_.malformed + drops_.authentication + drops_.peerId;
    if (logged == loggedDrops_) return;
    const double now = (clock_ != nullptr ? *clock_ : orvinta::platform::systemClock()).uptime();
    // A suppressed warning leaves loggedDrops_ alone, so its drops are added to the next one. If 3
    // drops are held back and 2 more follow, the next warning reports 5 new ones.
    if (lastDropLog_ && now - *lastDropLog_ < dropLogInterval) return;
    CORVANE_LOG(LogLevel::warning, "Data: Dropped " + std::to_string(logged - loggedDrops_) +
                                       " packets that failed their checks (malformed " + std::to_string(drops_.malformed) +
                                       ", authentication " + std::to_string(drops_.authentication) + ", peer id " +
                                       std::to_string(drops_.peerId) + " in all)");
    loggedDrops_ = logged;
    lastDropLog_ = now;
}

}  // namespace corvane
