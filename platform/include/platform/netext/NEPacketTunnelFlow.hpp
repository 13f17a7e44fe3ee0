#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/JoiningThread.hpp"

namespace orvinta::platform {

// Address family numbers that travel with packets: AF_INET, and AF_INET6 as
// Apple numbers it (Linux's AF_INET6 is 10).
inline constexpr std::int32_t kPacketFamilyIPv4 = 2;
inline constexpr std::int32_t kPacketFamilyIPv6 = 30;

// The family of an IP packet by its version nibble: 30 for 6, else 2 (an empty
// packet counts as IPv4).
std::int32_t packetFamily(const std::vector<std::uint8_t>& packet);

// The packets of a tunnel, over its TUN descriptor (IFF_TUN | IFF_NO_PI: one
// IP packet per read and write, no header in front; with IFF_VNET_HDR, which
// the flow finds itself, the virtio-net header is taken off reads and put on
// writes, and a read that carries a burst of TCP or UDP segments under
// offloads, see enableTunOffloads, becomes the packets it stands for, their
// checksums complete).
//
// Reads are requests: each readPackets call is answered once, on the flow's
// own reader thread, with the next batch: every packet that is ready, up to
// `batchSize` of them, at least one. Requests made while one is pending are
// answered in turn. A completion may block; the next batch waits for it.
// Writes happen on the caller's thread; several threads may write at once
// (the kernel takes each packet whole), which raises the rate about as much
// as more TUN queues would.
class NEPacketTunnelFlow {
public:
    using Packet = std::vector<std::uint8_t>;
    using ReadCompletion = std::function<void(std::vector<Packet> packets, std::vector<std::int32_t> protocols)>;

    static constexpr std::size_t kDefaultBatchSize = 64;
    // The largest packet a TUN descriptor carries.
    static constexpr std::size_t kMaxPacketBytes = 65535;

    // Takes ownership of the descriptor (made non-blocking here).
    explicit NEPacketTunnelFlow(int tunDescriptor, std::size_t batchSize = kDefaultBatchSize);
    NEPacketTunnelFlow(const NEPacketTunnelFlow&) = delete;
    NEPacketTunnelFlow& operator=(const NEPacketTunnelFlow&) = delete;
    // Ends the reader thread (pending requests are dropped unanswered) and
    // closes the descriptor (once the reader thread is done, when the flow
    // goes from inside a read completion).
    ~NEPacketTunnelFlow();

    void readPackets(ReadCompletion completion);

    // Reading on a thread of the caller's instead, never beside readPackets:
    // every packet ready now, up to the batch size (or a little past it when
    // a burst splits), without waiting; fewer than the batch size only when
    // the descriptor had no more. Nothing once closed; `failed` is set when
    // the descriptor broke.
    std::vector<Packet> readReadyPackets(bool& failed);
    // Descriptors to wait on for readReadyPackets, duplicates the caller
    // closes: the TUN's, readable when packets are ready, and one that turns
    // readable for good once the flow is closed. {-1, -1} once closed.
    std::pair<int, int> duplicateDescriptors() const;
    bool isClosed() const;
    std::size_t batchSize() const;

    // Writes each packet whose family number matches its version nibble (2
    // with 4, 30 with 6); the rest, packets over kMaxPacketBytes, empty ones
    // and those the kernel refuses are dropped. `protocols` holds one number
    // per packet. True when every packet was written. Behind a vnet header,
    // runs of TCP segments of a flow go in as one segmented write each (see
    // packet::TunWriteJoiner).
    bool writePackets(const std::vector<Packet>& packets, const std::vector<std::int32_t>& protocols);

    // Stops answering: pending and later requests get no answer. Called by the
    // provider host when the tunnel ends; safe from any thread.
    void close();

    // Packets dropped by writePackets so far.
    std::uint64_t droppedWrites() const;
    // Reads behind a vnet header that did not parse, dropped so far.
    std::uint64_t droppedReads() const;
    // Packets written as part of joined writes so far.
    std::uint64_t joinedPackets() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    JoiningThread reader_;
};

// For a TUN descriptor made with IFF_VNET_HDR: lets the kernel hand over
// bursts of segments and packets with checksums left open (checksum + TSO +
// USO, else checksum + TSO, else none). Answers the TUNSETOFFLOAD features set.
unsigned enableTunOffloads(int tunDescriptor);

}  // namespace orvinta::platform
