#pragma once

// Writes of IP packets to a TUN with a virtio-net header (see Offload.hpp):
// runs of TCP segments of one flow become one segmented write, so that the
// kernel's stack takes each run once instead of once per segment.

#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "packet/Offload.hpp"

namespace orvinta::packet {

// Plans the writes of a batch. Segments join a run of their flow when they
// continue it exactly: the same addresses, ports, IP fields (IPv4 without
// options, the identification one up; IPv6 without extension headers),
// acknowledgement, window, urgent pointer and options; the next sequence
// number; ACK alone, PSH only on the last; payloads of the first one's size,
// the last perhaps shorter; checksums that hold (the joined write leaves the
// checksum to the kernel, which then trusts it); 64 KiB at most in all.
// split() of a joined write gives back the very segments. Anything else is
// written alone behind an all-zero header, as it came. The packets of one
// flow keep their order; different flows may pass one another.
class TunWriteJoiner {
public:
    static constexpr std::size_t kMostSegments = 64;
    // Runs that can still grow at a time (the oldest ends when another opens).
    static constexpr std::size_t kOpenRuns = 16;

    // Plans the writes for `packets`; they must stay in place while the
    // writes are used. With `checksumsVerified` the caller vouches that the
    // checksums of every packet hold (it checked them, and changed the
    // packets since only with incremental updates): they are not summed again.
    void plan(std::span<const std::span<const std::uint8_t>> packets, bool checksumsVerified = false);

    std::size_t writes() const { return writes_.size(); }
    // The parts of write i in order, the virtio-net header first.
    std::span<const iovec> write(std::size_t i) const;
    // The packets write i stands for.
    std::size_t packetsOf(std::size_t i) const { return writes_[i].count; }
    // Its length in bytes, header included.
    std::size_t bytesOf(std::size_t i) const { return writes_[i].bytes; }

private:
    // The header and the first segment's rebuilt IP and TCP headers.
    using Head = std::array<std::uint8_t, sizeof(VirtioHeader) + 60 + 60>;

    struct Write {
        std::size_t first = 0;  // packet index
        std::size_t last = 0;
        std::size_t count = 1;
        std::size_t bytes = 0;
        std::size_t parts = 0;  // into parts_
        std::size_t partCount = 0;
    };
    // A run that may still grow.
    struct Run {
        std::size_t write = 0;
        bool v6 = false;
        std::size_t ipHeader = 0;
        std::size_t tcpHeader = 0;
        std::size_t segmentSize = 0;
        std::size_t ipLength = 0;  // of the joined packet so far
        std::uint32_t nextSequence = 0;
        std::uint16_t nextId = 0;
        bool verified = false;  // the first segment's checksums
        std::size_t opened = 0;
    };

    void build(std::span<const std::span<const std::uint8_t>> packets);

    std::vector<Write> writes_;
    std::vector<std::size_t> next_;  // the next packet of the same write
    std::vector<Head> heads_;
    std::vector<iovec> parts_;
    std::array<Run, kOpenRuns> open_{};
    std::size_t openCount_ = 0;
};

}  // namespace orvinta::packet
