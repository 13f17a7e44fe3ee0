#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "rushline/proxycore/StreamIO.hpp"
#include "rushline/quic/Bytes.hpp"
#include "rushline/quic/Errors.hpp"

namespace orvinta::rushline::proxycore::testing {

// Serves fixed bytes in pieces of at most chunk bytes and ends with
// quic::EndOfStream; offset() shows how far a reader went.
class ScriptedReader : public Reader {
public:
    explicit ScriptedReader(std::vector<std::uint8_t> bytes, std::size_t chunk = 4096)
        : bytes_(std::move(bytes)), chunk_(chunk) {}

    std::size_t Read(std::span<std::uint8_t> buffer) override {
        if (offset_ == bytes_.size()) throw quic::EndOfStream();
        const std::size_t count = std::min({buffer.size(), chunk_, bytes_.size() - offset_});
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset_), count, buffer.begin());
        offset_ += count;
        return count;
    }

    std::size_t offset() const { return offset_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t chunk_;
    std::size_t offset_ = 0;
};

// Records every Write call.
class RecordingWriter : public Writer {
public:
    void Write(std::span<const std::uint8_t> bytes) override { writes.emplace_back(bytes.begin(), bytes.end()); }
    std::vector<std::vector<std::uint8_t>> writes;
};

inline std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

inline void append(std::vector<std::uint8_t>& out, std::initializer_list<std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

inline void append(std::vector<std::uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// A TCP response: status, message, padding of paddingLength bytes, then the
// proxied bytes that follow it on the stream.
inline std::vector<std::uint8_t> tcpResponseBytes(std::uint8_t status, std::string_view message,
                                                  std::size_t paddingLength = 0, std::string_view after = "") {
    std::vector<std::uint8_t> bytes{status};
    quic::ByteWriter out(bytes);
    out.varint(message.size());
    out.text(message);
    out.varint(paddingLength);
    out.text(std::string(paddingLength, 'p'));
    out.text(after);
    return bytes;
}

}  // namespace orvinta::rushline::proxycore::testing
