#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "CorvaneUtils/Data.hpp"

namespace corvane {

// An LZO compressor of the data path.
class CompressionProvider {
public:
    virtual ~CompressionProvider() = default;
    // The compressed bytes, or nothing when the data does not shrink.
    virtual std::optional<Data> compressedData(ByteView data) = 0;
    // The decompressed bytes; throws on malformed input.
    virtual Data decompressedData(ByteView data) = 0;
};

// The run-time lookup of the optional compressor named "StandardLZO". This
// system ships none, so LZO compression is reported as unsupported unless an
// embedding program registers one.
namespace LZOFactory {

using Maker = std::function<std::unique_ptr<CompressionProvider>()>;

bool isSupported();
// A new compressor, or nullptr when none is registered.
std::unique_ptr<CompressionProvider> create();

// Registers (or, with an empty maker, removes) the "StandardLZO" compressor.
void registerStandardLZO(Maker maker);

}  // namespace LZOFactory

}  // namespace corvane
