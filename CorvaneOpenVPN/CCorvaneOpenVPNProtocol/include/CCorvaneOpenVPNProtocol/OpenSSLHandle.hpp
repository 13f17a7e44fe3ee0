#pragma once

// Owning handles for the OpenSSL objects of the ciphers, and a buffer for
// secrets that is cleansed before it goes.

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace corvane::openssl {

template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* object) const noexcept {
        Free(object);
    }
};

template <class T, auto Free>
using Handle = std::unique_ptr<T, Deleter<Free>>;

using CipherContext = Handle<EVP_CIPHER_CTX, &EVP_CIPHER_CTX_free>;
using MAC = Handle<EVP_MAC, &EVP_MAC_free>;
using MACContext = Handle<EVP_MAC_CTX, &EVP_MAC_CTX_free>;

// A fixed number of zeroed bytes on the heap, cleansed when they go.
class CleansingBuffer {
public:
    CleansingBuffer() = default;
    explicit CleansingBuffer(std::size_t size) : bytes_(new std::uint8_t[size]()), size_(size) {}
    CleansingBuffer(CleansingBuffer&& other) noexcept
        : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}
    CleansingBuffer& operator=(CleansingBuffer&& other) noexcept {
        if (this != &other) {
            cleanse();
            bytes_ = std::move(other.bytes_);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    ~CleansingBuffer() { cleanse(); }

    std::uint8_t* data() noexcept { return bytes_.get(); }
    const std::uint8_t* data() const noexcept { return bytes_.get(); }
    std::size_t size() const noexcept { return size_; }

private:
    void cleanse() noexcept {
        if (bytes_) OPENSSL_cleanse(bytes_.get(), size_);
    }

    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t size_ = 0;
};

}  // namespace corvane::openssl
