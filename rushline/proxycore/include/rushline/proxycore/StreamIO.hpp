#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace orvinta::rushline::proxycore {

// The receive side of a byte stream: Read waits for at least one byte and
// returns how many it stored (1 to the buffer's size); the end of the stream
// and every other failure are thrown.
class Reader {
public:
    virtual ~Reader() = default;
    virtual std::size_t Read(std::span<std::uint8_t> buffer) = 0;
};

// The send side: Write takes all of the bytes or throws.
class Writer {
public:
    virtual ~Writer() = default;
    virtual void Write(std::span<const std::uint8_t> bytes) = 0;
};

}  // namespace orvinta::rushline::proxycore
