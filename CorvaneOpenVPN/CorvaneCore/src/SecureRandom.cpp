/*
 * Supplies random bytes from the kernel as plain data, as an integer or as a self-wiping buffer.
 * All three go through fill(), which uses a replacement source when one is set and throws when the
 * source fails. Temporary copies of the integer and the buffer are wiped before they are released.
 */
#include "CorvaneCore/SecureRandom.hpp"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "CorvaneCore/CoreError.hpp"
#include "CorvaneCore/SafeAllocation.hpp"
#include "CorvaneUtils/Fatal.hpp"

namespace corvane {
namespace {

std::atomic<testhooks::SecureRandomSource> overrideSource{nullptr};

bool systemFill(std::uint8_t* block, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        // getrandom() may return fewer bytes than asked for or be interrupted by a signal, so the
        // loop continues from done until the block is full.
        const ssize_t n = getrandom(block + done, length - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void fill(std::uint8_t* block, std::size_t length) {
    const auto source = overrideSource.load();
    const bool ok = source != nullptr ? source(block, length) : systemFill(block, length);
    if (!ok) throw CorvaneCoreError::secureRandom(SecureRandomError::randomGenerator);
}

}  // namespace

namespace testhooks {
void setSecureRandomSource(SecureRandomSource source) { overrideSource.store(source); }
}  // namespace testhooks

Data SecureRandom::data(std::int64_t length) {
    CORVANE_PRECONDITION(length >= 0, "length >= 0");
    Data out(static_cast<std::size_t>(length), 0);
    fill(out.data(), out.size());
    return out;
}

std::uint32_t SecureRandom::uint32() {
    std::uint8_t bytes[4];
    fill(bytes, sizeof bytes);
    // The first byte is the lowest: 01 02 03 04 gives 0x04030201 on every platform.
    const std::uint32_t value = static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
                                (static_cast<std::uint32_t>(bytes[2]) << 16) |
                                (static_cast<std::uint32_t>(bytes[3]) << 24);
    // A plain memset() of a dying local could be optimised away; this call is not.
    OPENSSL_cleanse(bytes, sizeof bytes);
    return value;
}

std::shared_ptr<ZeroingData> SecureRandom::safeData(std::int64_t length) {
    CORVANE_PRECONDITION(length >= 0, "length >= 0");
    const auto size = static_cast<std::size_t>(length);
    std::uint8_t* block = allocate_safely(size);
    bool ok = true;
    // The exception is held back as a flag so that the block is wiped and freed before the error
    // is thrown again below.
    try {
        fill(block, size);
    } catch (const CorvaneCoreError&) {
        ok = false;
    }
    std::shared_ptr<ZeroingData> out;
    // ZeroingData copies the block, so the one here still has to be wiped and freed.
    if (ok) out = std::make_shared<ZeroingData>(block, length);
    OPENSSL_cleanse(block, size == 0 ? 1 : size);
    std::free(block);
    if (!ok) throw CorvaneCoreError::secureRandom(SecureRandomError::randomGenerator);
    return out;
}

}  // namespace corvane
