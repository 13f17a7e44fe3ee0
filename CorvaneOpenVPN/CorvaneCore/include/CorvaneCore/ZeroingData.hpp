#pragma once

// The byte buffer of all key material of the OpenVPN layer. Every block that
// ever held its bytes is wiped (OPENSSL_cleanse) before it is released: when the
// buffer goes away and whenever an operation moves the bytes to a new block.
// There is no spare capacity and no growth in place.
//
// A ZeroingData has reference semantics: it lives behind a std::shared_ptr,
// holders share the one buffer, and copies are made only by the operations
// that say so. It locks nothing; one task uses a buffer at a time.

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "CorvaneUtils/Data.hpp"

namespace corvane {

class ZeroingData {
public:
    struct NoCopy {};

    // Empty (count 0, still a valid block).
    ZeroingData();
    // `count` zero bytes.
    explicit ZeroingData(std::int64_t count);
    // A copy of `count` bytes at `bytes`.
    ZeroingData(const std::uint8_t* bytes, std::int64_t count);
    // Takes the block itself (from allocate_safely or std::malloc); it is wiped and freed with the buffer.
    ZeroingData(NoCopy, std::uint8_t* bytes, std::int64_t count);
    // A copy of all bytes, or of `count` bytes from `offset`.
    explicit ZeroingData(ByteView data);
    ZeroingData(ByteView data, std::int64_t offset, std::int64_t count);
    // The text's bytes, followed by one zero byte when `nullTerminated`.
    ZeroingData(std::string_view string, bool nullTerminated);

    ~ZeroingData();
    ZeroingData(const ZeroingData&) = delete;
    ZeroingData& operator=(const ZeroingData&) = delete;

    // One byte; two bytes, low byte first.
    static std::shared_ptr<ZeroingData> withUInt8(std::uint8_t value);
    static std::shared_ptr<ZeroingData> withUInt16(std::uint16_t value);

    const std::uint8_t* bytes() const { return bytes_; }
    std::uint8_t* mutableBytes() { return bytes_; }
    std::int64_t count() const { return count_; }
    ByteView view() const { return ByteView(bytes_, static_cast<std::size_t>(count_)); }

    // In place: this buffer's bytes followed by the other's, in a new block.
    void appendData(const ZeroingData& other);
    // A new buffer with this buffer's bytes followed by the other's.
    std::shared_ptr<ZeroingData> appendingData(const ZeroingData& other) const;
    // In place: keeps the first `size` bytes, in a new block.
    void truncateToSize(std::int64_t size);
    // In place: keeps the bytes from `offset` on, in a new block.
    void removeUntilOffset(std::int64_t offset);
    // Overwrites every byte with zero; the count stays.
    void zero();

    // A new buffer holding a copy of `count` bytes from `offset`.
    std::shared_ptr<ZeroingData> withOffset(std::int64_t offset, std::int64_t count) const;
    // The two bytes at `offset`, the first one low (UInt16) or high (network order).
    std::uint16_t UInt16ValueFromOffset(std::int64_t offset) const;
    std::uint16_t networkUInt16ValueFromOffset(std::int64_t offset) const;
    // The ASCII text from `offset` up to the next zero byte; nothing without one.
    std::optional<std::string> nullTerminatedStringFromOffset(std::int64_t offset) const;

    bool isEqualToData(ByteView data) const;
    // A plain copy, which is not wiped later.
    Data toData() const;
    std::string toHex() const;

private:
    void replaceBlock(std::uint8_t* block, std::int64_t count);

    std::uint8_t* bytes_;
    std::int64_t count_;
};

// Short constructors.
std::shared_ptr<ZeroingData> Z();
std::shared_ptr<ZeroingData> ZCount(std::int64_t count);
std::shared_ptr<ZeroingData> Z(const std::uint8_t* bytes, std::int64_t count);
std::shared_ptr<ZeroingData> Z(ByteView data);
std::shared_ptr<ZeroingData> Z(std::string_view string, bool nullTerminated);
template <std::same_as<std::uint8_t> T>
std::shared_ptr<ZeroingData> Z(T value) {
    return ZeroingData::withUInt8(value);
}
template <std::same_as<std::uint16_t> T>
std::shared_ptr<ZeroingData> Z(T value) {
    return ZeroingData::withUInt16(value);
}

namespace testhooks {
// Called with every block just before it is freed (after the wipe); nullptr
// removes the observer. For tests that check the wipe.
using ZeroingReleaseObserver = void (*)(const std::uint8_t* block, std::int64_t count);
void setZeroingReleaseObserver(ZeroingReleaseObserver observer);
}  // namespace testhooks

}  // namespace corvane
