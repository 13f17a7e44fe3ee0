#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvinta::rushline::quic {

// Key material: traffic secrets, keys, IVs and header-protection keys. The
// bytes are wiped when the value is destroyed or assigned over, copies are
// explicit, and nothing prints them.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::span<const std::uint8_t> bytes);
    explicit SecretBytes(std::size_t size);
    ~SecretBytes();

    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    [[nodiscard]] SecretBytes copy() const { return SecretBytes(view()); }

    [[nodiscard]] std::span<const std::uint8_t> view() const { return bytes_; }
    [[nodiscard]] std::span<std::uint8_t> mutableView() { return bytes_; }
    [[nodiscard]] const std::uint8_t* data() const { return bytes_.data(); }
    [[nodiscard]] std::uint8_t* data() { return bytes_.data(); }
    [[nodiscard]] std::size_t size() const { return bytes_.size(); }
    [[nodiscard]] bool empty() const { return bytes_.empty(); }

    // Constant-time comparison of equal-length values.
    friend bool operator==(const SecretBytes& a, const SecretBytes& b);

    void clear();

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace orvinta::rushline::quic
