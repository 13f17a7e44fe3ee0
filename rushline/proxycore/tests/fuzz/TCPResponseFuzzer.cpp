/*
 * Feeds arbitrary bytes to ReadTCPResponse in short reads and aborts if an accepted response
 * breaks the message limit or misreports its status. The first input byte sets the piece size and
 * the rest is the stream; an exception counts as a normal rejection.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <span>

#include "rushline/proxycore/Protocol.hpp"
#include "rushline/quic/Errors.hpp"

using namespace orvinta::rushline::proxycore;

namespace {

// Hands the input out in pieces whose sizes come from the first byte.
class PieceReader : public Reader {
public:
    PieceReader(std::span<const std::uint8_t> bytes, std::size_t piece) : bytes_(bytes), piece_(piece) {}
    std::size_t Read(std::span<std::uint8_t> buffer) override {
        if (offset_ == bytes_.size()) throw orvinta::rushline::quic::EndOfStream();
        // The caller passes a piece_ of 1 to 16, so a read into a non-empty buffer makes progress.
        const std::size_t count = std::min({buffer.size(), piece_, bytes_.size() - offset_});
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset_), count, buffer.begin());
        offset_ += count;
        return count;
    }
    std::size_t offset_ = 0;

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t piece_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    PieceReader reader(std::span(data + 1, size - 1), (data[0] % 16) + 1);
    try {
        const TCPResponse response = ReadTCPResponse(reader);
        if (response.message.size() > maxMessageLength) std::abort();
        // data[1] is the first byte of the stream, the status, where 0 means ok. A one-byte input
        // has no stream bytes and ends in EndOfStream before this.
        if (response.ok != (data[1] == 0)) std::abort();
    } catch (const std::exception&) {
    }
    if (reader.offset_ > size - 1) std::abort();
    return 0;
}
