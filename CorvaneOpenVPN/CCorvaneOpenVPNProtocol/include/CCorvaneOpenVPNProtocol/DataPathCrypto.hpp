#pragma once

// The data-channel packet sealers and openers: the byte layouts of DATA_V1
// and DATA_V2 packets for AEAD and for CBC+HMAC ciphers.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "CCorvaneOpenVPNProtocol/Crypto.hpp"
#include "CorvaneUtils/Data.hpp"

namespace corvane {

class CryptoAEAD;
class CryptoCBC;

inline constexpr std::uint32_t DataPathNoPeerId = 0xFFFFFF;
inline constexpr std::uint8_t DataPacketV1Opcode = 6;
inline constexpr std::uint8_t DataPacketV2Opcode = 9;

// Writes the framed payload of `packet` at `dest` and gives how many bytes it
// wrote beyond the packet's own length.
using DataPathAssembleBlock =
    std::function<void(std::uint8_t* dest, std::int64_t* extraLength, const std::uint8_t* packet, std::int64_t length)>;
// Finds the packet in a framed payload that starts at `payload` inside the
// plaintext [`plaintext`, `plaintext` + `plaintextLength`): gives the header
// byte, the packet's offset from `payload` and the header length; false (with
// error 303) when the header cannot be parsed.
using DataPathParseBlock =
    std::function<bool(std::uint8_t* payload, std::int64_t payloadLength, std::uint8_t* plaintext,
                       std::int64_t plaintextLength, std::uint8_t* header, std::int64_t* payloadOffset,
                       std::int64_t* headerLength, CryptoErrorOut error)>;

class DataPathChannel {
public:
    virtual ~DataPathChannel() = default;
    std::uint32_t peerId() const { return peerId_; }
    // Keeps the low 24 bits; 0xFFFFFF is none.
    void setPeerId(std::uint32_t peerId) { peerId_ = peerId & 0xFFFFFF; }
    virtual std::int64_t encryptionCapacityWithLength(std::int64_t length) const = 0;

private:
    std::uint32_t peerId_ = DataPathNoPeerId;
};

class DataPathEncrypter : public virtual DataPathChannel {
public:
    // Writes the plaintext of one packet at `dest` and gives its length.
    virtual void assembleDataPacketWithBlock(const DataPathAssembleBlock* block, std::uint32_t packetId,
                                             const std::uint8_t* payload, std::int64_t payloadLength,
                                             std::uint8_t* dest, std::int64_t* length) = 0;
    // Seals an assembled plaintext into a new wire packet.
    virtual std::optional<Data> encryptedDataPacketWithKey(std::uint8_t key, std::uint32_t packetId,
                                                           const std::uint8_t* packetBytes, std::int64_t packetLength,
                                                           CryptoErrorOut error) = 0;
};

class DataPathDecrypter : public virtual DataPathChannel {
public:
    // How an opening failed, beyond the error it reports.
    enum class OpenFailure {
        none,
        // Too short or too long for its layout: nothing was checked.
        malformed,
        // Tag, HMAC or cipher failure: the bytes are not from the key holder.
        authentication,
        // A foreign peer id, before any authentication (AEAD).
        peerIdUnauthenticated,
        // A check that failed on authenticated bytes (CBC peer id, short plaintext).
        authenticatedContent,
    };

    // Opens one wire packet into `dest` (room for the packet's length).
    virtual bool decryptDataPacket(const std::uint8_t* packet, std::int64_t packetLength, std::uint8_t* dest,
                                   std::int64_t* length, std::uint32_t* packetId, CryptoErrorOut error,
                                   OpenFailure* failure = nullptr) = 0;
    // The tunnel packet inside an opened plaintext, with its header byte.
    virtual std::optional<Data> parsePayloadWithBlock(const DataPathParseBlock* block, std::uint8_t* header,
                                                      std::uint8_t* packetBytes, std::int64_t packetLength,
                                                      CryptoErrorOut error) = 0;
};

class DataPathCryptoAEAD final : public DataPathEncrypter, public DataPathDecrypter {
public:
    explicit DataPathCryptoAEAD(std::shared_ptr<CryptoAEAD> crypto);

    std::int64_t encryptionCapacityWithLength(std::int64_t length) const override;
    void assembleDataPacketWithBlock(const DataPathAssembleBlock* block, std::uint32_t packetId,
                                     const std::uint8_t* payload, std::int64_t payloadLength, std::uint8_t* dest,
                                     std::int64_t* length) override;
    std::optional<Data> encryptedDataPacketWithKey(std::uint8_t key, std::uint32_t packetId,
                                                   const std::uint8_t* packetBytes, std::int64_t packetLength,
                                                   CryptoErrorOut error) override;
    bool decryptDataPacket(const std::uint8_t* packet, std::int64_t packetLength, std::uint8_t* dest,
                           std::int64_t* length, std::uint32_t* packetId, CryptoErrorOut error,
                           OpenFailure* failure = nullptr) override;
    std::optional<Data> parsePayloadWithBlock(const DataPathParseBlock* block, std::uint8_t* header,
                                              std::uint8_t* packetBytes, std::int64_t packetLength,
                                              CryptoErrorOut error) override;

private:
    std::shared_ptr<CryptoAEAD> crypto_;
};

class DataPathCryptoCBC final : public DataPathEncrypter, public DataPathDecrypter {
public:
    explicit DataPathCryptoCBC(std::shared_ptr<CryptoCBC> crypto);

    std::int64_t encryptionCapacityWithLength(std::int64_t length) const override;
    void assembleDataPacketWithBlock(const DataPathAssembleBlock* block, std::uint32_t packetId,
                                     const std::uint8_t* payload, std::int64_t payloadLength, std::uint8_t* dest,
                                     std::int64_t* length) override;
    std::optional<Data> encryptedDataPacketWithKey(std::uint8_t key, std::uint32_t packetId,
                                                   const std::uint8_t* packetBytes, std::int64_t packetLength,
                                                   CryptoErrorOut error) override;
    bool decryptDataPacket(const std::uint8_t* packet, std::int64_t packetLength, std::uint8_t* dest,
                           std::int64_t* length, std::uint32_t* packetId, CryptoErrorOut error,
                           OpenFailure* failure = nullptr) override;
    std::optional<Data> parsePayloadWithBlock(const DataPathParseBlock* block, std::uint8_t* header,
                                              std::uint8_t* packetBytes, std::int64_t packetLength,
                                              CryptoErrorOut error) override;

private:
    std::shared_ptr<CryptoCBC> crypto_;
};

}  // namespace corvane
