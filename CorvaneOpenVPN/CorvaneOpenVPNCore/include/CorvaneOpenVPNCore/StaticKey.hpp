#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneCore/ZeroingData.hpp"
#include "OrvintaCoding/JSON.hpp"

namespace corvane::OpenVPN {

// An OpenVPN static key: 256 bytes in four 64-byte slices, with an optional
// direction. Copies share the one wiped buffer.
class StaticKey {
public:
    enum class Direction { server = 0, client = 1 };

    static constexpr std::int64_t length = 256;

    // The bytes must be exactly 256; any other length stops the process.
    StaticKey(ByteView data, std::optional<Direction> direction);
    // No direction: the bidirectional tls-auth key.
    static StaticKey bidirectional(ByteView data) { return StaticKey(data, std::nullopt); }

    // The static key text (version 1): optional "#" comment lines, the begin
    // line, 512 hexadecimal digits on any number of lines, the end line (which
    // may be missing). Nothing on any defect.
    static std::optional<StaticKey> fromLines(const std::vector<std::string>& lines,
                                              std::optional<Direction> direction);
    // The same for a whole text split at line feeds.
    static std::optional<StaticKey> fromFile(std::string_view text, std::optional<Direction> direction);

    const std::shared_ptr<ZeroingData>& secureData() const { return secureData_; }
    std::optional<Direction> direction() const { return direction_; }

    // The slices, each a new buffer. The cipher slices need a direction.
    std::shared_ptr<ZeroingData> cipherEncryptKey() const;
    std::shared_ptr<ZeroingData> cipherDecryptKey() const;
    std::shared_ptr<ZeroingData> hmacSendKey() const;
    std::shared_ptr<ZeroingData> hmacReceiveKey() const;

    std::string hexString() const { return secureData_->toHex(); }

    // The JSON form as bytes; nothing only when encoding fails.
    std::optional<Data> serialized() const;
    static StaticKey deserialized(ByteView json);

    // Equal bytes; the direction is not compared.
    bool operator==(const StaticKey& other) const;

    // {"data": Base64 of the bytes, "dir": 0 or 1 (left out without a direction)}.
    // Reading does not check the length.
    void encodeJSON(orvinta::JSONWriter& writer) const;
    static StaticKey decodeJSON(const orvinta::JSONReader& reader);

private:
    StaticKey(std::shared_ptr<ZeroingData> data, std::optional<Direction> direction)
        : secureData_(std::move(data)), direction_(direction) {}
    std::shared_ptr<ZeroingData> slice(int quarter) const;

    std::shared_ptr<ZeroingData> secureData_;
    std::optional<Direction> direction_;
};

}  // namespace corvane::OpenVPN
