#pragma once

// The per-key data channel: numbers, frames and seals tunnel packets, and
// opens, checks and unframes wire packets.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "CCorvaneOpenVPNProtocol/DataPathCrypto.hpp"
#include "CorvaneCore/LZOFactory.hpp"
#include "CorvaneUtils/Data.hpp"
#include "platform/Clock.hpp"

namespace corvane {

// The sliding window of received packet ids: 128 bits, accepting each id
// once while it is at most 96 below the highest id seen.
class ReplayProtector {
public:
    // True when the packet must be dropped; records the id otherwise.
    bool isReplayedPacketId(std::uint32_t packetId);

private:
    std::uint32_t highestPacketId_ = 0;
    std::array<std::uint32_t, 4> bitmap_{};
};

// Clamps the MSS option of an outgoing IPv4 TCP SYN to 1250, in place.
namespace MSSFix {
inline constexpr std::uint16_t clampedMSS = 1250;
void apply(std::uint8_t* packet, std::int64_t length);
}  // namespace MSSFix

// Values of OpenVPN.CompressionFraming and OpenVPN.CompressionAlgorithm.
enum DataPathCompressionFraming : int { FramingDisabled = 0, FramingCompLZO = 1, FramingCompress = 2, FramingCompressV2 = 3 };
enum DataPathCompressionAlgorithm : int { AlgorithmDisabled = 0, AlgorithmLZO = 1, AlgorithmOther = 2 };

// Received packets that were dropped and the session went on, by reason.
struct DataPathDropCounts {
    // Too short or too long for the layout.
    std::uint64_t malformed = 0;
    // Failed tag or HMAC (forged, corrupted, or under another key).
    std::uint64_t authentication = 0;
    // DATA_V2 with another peer id, seen before authentication.
    std::uint64_t peerId = 0;
    // Replayed or older than the window.
    std::uint64_t replay = 0;

    std::uint64_t total() const { return malformed + authentication + peerId + replay; }
};

class DataPath {
public:
    // 2^32 - 1 - 10,000: the highest packet id used in either direction.
    static constexpr std::uint32_t maxPacketIdDefault = 0xFFFFD8EF;
    static constexpr std::int32_t initialBufferCapacity = 65000;

    DataPath(std::shared_ptr<DataPathEncrypter> encrypter, std::shared_ptr<DataPathDecrypter> decrypter,
             std::uint32_t peerId, int compressionFraming, int compressionAlgorithm, std::int64_t maxPackets,
             bool usesReplayProtection);
    ~DataPath();
    DataPath(const DataPath&) = delete;
    DataPath& operator=(const DataPath&) = delete;

    // Installs the framing functions; a value outside 0 to 3 installs none.
    void setCompressionFraming(int framing);

    // The wire packets in order, or nothing with the error (301, or the cipher's).
    std::optional<std::vector<Data>> encryptPackets(const std::vector<Data>& packets, std::uint8_t key,
                                                    CryptoErrorOut error);
    // The tunnel packets in arrival order. A packet that fails a check on
    // bytes nobody authenticated (short, bad tag or HMAC, foreign peer id
    // ahead of the tag, replayed) is dropped and counted and the batch goes on.
    // A failure on authenticated bytes (packet id over the limit, a framing
    // that cannot be parsed, CBC peer id or length) fails the batch with its
    // error. `keepAlive` is set when a ping payload was seen.
    std::optional<std::vector<Data>> decryptPackets(const std::vector<Data>& packets, bool* keepAlive,
                                                    CryptoErrorOut error);

    const DataPathDropCounts& dropCounts() const { return drops_; }
    // Drops other than replays are logged as one warning at most every
    // dropLogInterval seconds of this clock (the system's uptime by default).
    static constexpr double dropLogInterval = 10;
    void setDropLogClock(const orvinta::platform::Clock* clock) { clock_ = clock; }
    std::uint32_t maxPacketId() const { return maxPacketId_; }
    std::uint32_t outPacketId() const { return outPacketId_; }

    static std::uint8_t* alignedPointer(std::uint8_t* pointer);

    // For tests: the packet id limit and the last id sent.
    void setMaxPacketIdForTesting(std::uint32_t value) { maxPacketId_ = value; }
    void setOutPacketIdForTesting(std::uint32_t value) { outPacketId_ = value; }

private:
    void adjustEncBufferToPacketSize(std::int64_t size);
    void adjustDecBufferToPacketSize(std::int64_t size);
    std::uint8_t* encBufferAligned() const { return alignedPointer(encBuffer_); }
    std::uint8_t* decBufferAligned() const { return alignedPointer(decBuffer_); }

    std::uint32_t maxPacketId_ = maxPacketIdDefault;
    std::shared_ptr<DataPathEncrypter> encrypter_;
    std::shared_ptr<DataPathDecrypter> decrypter_;
    std::uint32_t outPacketId_ = 0;
    std::uint8_t* encBuffer_ = nullptr;
    std::int32_t encBufferCapacity_ = 0;
    std::uint8_t* decBuffer_ = nullptr;
    std::int32_t decBufferCapacity_ = 0;
    std::unique_ptr<ReplayProtector> inReplay_;
    DataPathAssembleBlock assemblePayloadBlock_;
    DataPathParseBlock parsePayloadBlock_;
    std::shared_ptr<CompressionProvider> lzo_;
    Data scratch_;
    void logDrops();

    DataPathDropCounts drops_;
    std::uint64_t loggedDrops_ = 0;
    std::optional<double> lastDropLog_;
    const orvinta::platform::Clock* clock_ = nullptr;
};

// The keep-alive payload of the data channel.
ByteView dataPathPingPayload();

}  // namespace corvane
