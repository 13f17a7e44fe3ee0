/*
 * Implements a byte buffer that wipes its memory before giving it back. Each object owns one
 * malloc() block, non-null even when empty, and the count of bytes in use. Methods that change the
 * length build a new block first and then pass it to replaceBlock(), which wipes and frees the old
 * one; the destructor releases the last block the same way. Slices and joined buffers are separate
 * copies. Nothing here locks, so sharing an object between threads while it changes needs outside
 * synchronisation.
 */
#include "CorvaneCore/ZeroingData.hpp"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "CorvaneCore/SafeAllocation.hpp"
#include "CorvaneUtils/Fatal.hpp"

namespace corvane {
namespace {

std::atomic<testhooks::ZeroingReleaseObserver> releaseObserver{nullptr};

// OPENSSL_cleanse() is used because a memset() just before free() may be optimised away. The
// observer runs between wiping and freeing, so it can still read the block but must not keep the
// pointer.
void wipeAndFree(std::uint8_t* block, std::int64_t count) {
    if (count > 0) OPENSSL_cleanse(block, static_cast<std::size_t>(count));
    if (auto observer = releaseObserver.load()) observer(block, count);
    std::free(block);
}

std::uint8_t* copyOf(const std::uint8_t* bytes, std::int64_t count) {
    auto* block = allocate_safely(static_cast<std::size_t>(count));
    if (count > 0) std::memcpy(block, bytes, static_cast<std::size_t>(count));
    return block;
}

// Comparing count with size - offset avoids the overflow that offset + count could cause; the
// earlier tests keep that difference from going negative. With size 10 and offset 8, a count of 2
// fits and 3 does not.
bool fits(std::int64_t offset, std::int64_t count, std::int64_t size) {
    return offset >= 0 && count >= 0 && offset <= size && count <= size - offset;
}

}  // namespace

namespace testhooks {
void setZeroingReleaseObserver(ZeroingReleaseObserver observer) { releaseObserver.store(observer); }
}  // namespace testhooks

ZeroingData::ZeroingData() : bytes_(allocate_safely(0)), count_(0) {}

// bytes_ starts as null so that the count is checked before it is cast to an unsigned size.
ZeroingData::ZeroingData(std::int64_t count) : bytes_(nullptr), count_(count) {
    CORVANE_PRECONDITION(count >= 0, "count >= 0");
    bytes_ = allocate_safely(static_cast<std::size_t>(count));
    std::memset(bytes_, 0, static_cast<std::size_t>(count));
}

ZeroingData::ZeroingData(const std::uint8_t* bytes, std::int64_t count) : bytes_(nullptr), count_(count) {
    CORVANE_PRECONDITION(count >= 0, "count >= 0");
    bytes_ = copyOf(bytes, count);
}

// Takes ownership of the caller's block instead of copying it. The block must come from malloc(),
// since it is later released with free(), and the caller must not free it.
ZeroingData::ZeroingData(NoCopy, std::uint8_t* bytes, std::int64_t count) : bytes_(bytes), count_(count) {
    CORVANE_PRECONDITION(bytes != nullptr, "bytes");
    CORVANE_PRECONDITION(count >= 0, "count >= 0");
}

ZeroingData::ZeroingData(ByteView data) : ZeroingData(data.data(), static_cast<std::int64_t>(data.size())) {}

ZeroingData::ZeroingData(ByteView data, std::int64_t offset, std::int64_t count) : bytes_(nullptr), count_(count) {
    // The range is checked before the pointer is moved by offset.
    CORVANE_PRECONDITION(fits(offset, count, static_cast<std::int64_t>(data.size())), "offset + count <= data.length");
    bytes_ = copyOf(data.data() + offset, count);
}

// The terminator counts as part of the buffer: "abc" takes 4 bytes with it and 3 without.
ZeroingData::ZeroingData(std::string_view string, bool nullTerminated)
    : bytes_(nullptr), count_(static_cast<std::int64_t>(string.size() + (nullTerminated ? 1 : 0))) {
    bytes_ = allocate_safely(static_cast<std::size_t>(count_));
    if (!string.empty()) std::memcpy(bytes_, string.data(), string.size());
    if (nullTerminated) bytes_[string.size()] = 0;
}

ZeroingData::~ZeroingData() { wipeAndFree(bytes_, count_); }

std::shared_ptr<ZeroingData> ZeroingData::withUInt8(std::uint8_t value) {
    return std::make_shared<ZeroingData>(&value, 1);
}

std::shared_ptr<ZeroingData> ZeroingData::withUInt16(std::uint16_t value) {
    // Low byte first, whatever the platform: 0x1234 is stored as 34 12.
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value & 0xff), static_cast<std::uint8_t>(value >> 8)};
    return std::make_shared<ZeroingData>(bytes, 2);
}

// The new block must be complete before this call, because callers fill it from the old one, which
// is gone afterwards.
void ZeroingData::replaceBlock(std::uint8_t* block, std::int64_t count) {
    wipeAndFree(bytes_, count_);
    bytes_ = block;
    count_ = count;
}

// Both parts are copied before the old block is released, so appending a buffer to itself works
// too.
void ZeroingData::appendData(const ZeroingData& other) {
    const std::int64_t total = count_ + other.count_;
    auto* block = allocate_safely(static_cast<std::size_t>(total));
    if (count_ > 0) std::memcpy(block, bytes_, static_cast<std::size_t>(count_));
    if (other.count_ > 0) std::memcpy(block + count_, other.bytes_, static_cast<std::size_t>(other.count_));
    replaceBlock(block, total);
}

std::shared_ptr<ZeroingData> ZeroingData::appendingData(const ZeroingData& other) const {
    auto out = std::make_shared<ZeroingData>(bytes_, count_);
    out->appendData(other);
    return out;
}

void ZeroingData::truncateToSize(std::int64_t size) {
    CORVANE_PRECONDITION(size >= 0 && size <= count_, "size <= _count");
    // Copies the kept part instead of just lowering count_, because wiping covers only count_
    // bytes and the cut-off tail would otherwise stay in memory.
    replaceBlock(copyOf(bytes_, size), size);
}

void ZeroingData::removeUntilOffset(std::int64_t offset) {
    CORVANE_PRECONDITION(offset >= 0 && offset <= count_, "until <= _count");
    // An offset equal to count_ is allowed and leaves an empty buffer.
    replaceBlock(copyOf(bytes_ + offset, count_ - offset), count_ - offset);
}

// Clears the contents but keeps the block and its length.
void ZeroingData::zero() {
    if (count_ > 0) OPENSSL_cleanse(bytes_, static_cast<std::size_t>(count_));
}

std::shared_ptr<ZeroingData> ZeroingData::withOffset(std::int64_t offset, std::int64_t count) const {
    CORVANE_PRECONDITION(fits(offset, count, count_), "offset + count <= _count");
    return std::make_shared<ZeroingData>(bytes_ + offset, count);
}

// Reads the low byte first, so it gives back what withUInt16() stored: 34 12 gives 0x1234.
std::uint16_t ZeroingData::UInt16ValueFromOffset(std::int64_t offset) const {
    CORVANE_PRECONDITION(fits(offset, 2, count_), "from + 2 <= _count");
    return static_cast<std::uint16_t>(bytes_[offset] | (bytes_[offset + 1] << 8));
}

// Reads the high byte first, as in network order: 34 12 gives 0x3412.
std::uint16_t ZeroingData::networkUInt16ValueFromOffset(std::int64_t offset) const {
    CORVANE_PRECONDITION(fits(offset, 2, count_), "from + 2 <= _count");
    return static_cast<std::uint16_t>((bytes_[offset] << 8) | bytes_[offset + 1]);
}

std::optional<std::string> ZeroingData::nullTerminatedStringFromOffset(std::int64_t offset) const {
    CORVANE_PRECONDITION(offset >= 0 && offset <= count_, "from <= _count");
    return nullTerminatedString(view(), offset);
}

bool ZeroingData::isEqualToData(ByteView data) const {
    // Lengths are compared first, so memcmp() stays within both buffers, and it is skipped when
    // empty because the view's pointer may then be null.
    return static_cast<std::int64_t>(data.size()) == count_ &&
           (count_ == 0 || std::memcmp(bytes_, data.data(), data.size()) == 0);
}

// The result is an ordinary copy that is not wiped on release.
Data ZeroingData::toData() const { return Data(bytes_, bytes_ + count_); }

std::string ZeroingData::toHex() const { return corvane::toHex(view()); }

// Shorthand constructors; those given bytes or text copy them, so the caller keeps its own
// storage.
std::shared_ptr<ZeroingData> Z() { return std::make_shared<ZeroingData>(); }
std::shared_ptr<ZeroingData> ZCount(std::int64_t count) { return std::make_shared<ZeroingData>(count); }
std::shared_ptr<ZeroingData> Z(const std::uint8_t* bytes, std::int64_t count) {
    return std::make_shared<ZeroingData>(bytes, count);
}
std::shared_ptr<ZeroingData> Z(ByteView data) { return std::make_shared<ZeroingData>(data); }
std::shared_ptr<ZeroingData> Z(std::string_view string, bool nullTerminated) {
    return std::make_shared<ZeroingData>(string, nullTerminated);
}

}  // namespace corvane
