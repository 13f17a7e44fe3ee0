// The frame reader over any byte stream, cut anywhere: every frame it hands
// out is within the limits and is exactly the bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/netext/ControlFrames.hpp"

namespace frames = orvinta::platform::frames;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte sets the size of the pieces the stream arrives in.
    const std::size_t piece = 1 + data[0] % 17;
    const char* stream = reinterpret_cast<const char*>(data + 1);
    const std::size_t length = size - 1;
    frames::FrameReader reader;
    std::string taken;
    try {
        for (std::size_t offset = 0; offset < length; offset += piece) {
            const std::size_t n = offset + piece > length ? length - offset : piece;
            reader.append(stream + offset, n);
            while (auto frame = reader.next()) {
                if (frame->body.empty() || frame->body.size() > frames::kMaxFrameBytes) std::abort();
                if (!frame->descriptors.empty()) std::abort();
                taken += frames::encodeFrame(frame->body);
            }
        }
    } catch (const frames::FrameError&) {
        return 0;
    }
    // What came out is the stream's beginning; what is left is one begun frame.
    if (std::string(stream, taken.size()) != taken) std::abort();
    if (reader.midFrame() != (taken.size() < length)) std::abort();
    return 0;
}
