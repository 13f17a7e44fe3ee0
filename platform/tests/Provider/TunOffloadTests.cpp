// Reads of a TUN with a virtio-net header and offloads: bursts become the
// packets they stand for.
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "lab/NetworkLab.hpp"
#include "packet/Checksum.hpp"
#include "packet/Offload.hpp"
#include "platform/netext/NEPacketTunnelFlow.hpp"

using namespace orvinta::platform;
namespace offload = orvinta::packet;
using Packet = offload::Packet;

namespace {

// Appends what the read stands for; false, with nothing appended, when it
// does not parse.
bool split(const Packet& read, std::vector<Packet>& out) {
    const std::size_t at = out.size();
    const std::size_t made = offload::split(read, out, at);
    out.resize(at + made);
    return made > 0;
}

std::uint16_t at16(const Packet& p, std::size_t i) { return static_cast<std::uint16_t>(p[i] << 8 | p[i + 1]); }
std::uint32_t at32(const Packet& p, std::size_t i) {
    return std::uint32_t{p[i]} << 24 | std::uint32_t{p[i + 1]} << 16 | std::uint32_t{p[i + 2]} << 8 | p[i + 3];
}

// Whether the transport checksum of an IPv4 packet checks out.
bool transportChecksumHolds(const Packet& p) {
    const std::span<const std::uint8_t> bytes(p);
    return offload::transportChecksum(bytes.subspan(12, 4), bytes.subspan(16, 4), p[9], bytes.subspan((p[0] & 0x0f) * 4u)) == 0;
}

// A vnet header and an IPv4 packet with a 32-byte TCP header (or an 8-byte
// UDP one) carrying `payload` bytes 0, 1, 2, ...
Packet superPacket(offload::VirtioHeader header, bool tcp, std::size_t payload, std::uint8_t tcpFlags = 0x18) {
    const std::size_t transport = tcp ? 32 : 8;
    Packet ip(20 + transport + payload);
    ip[0] = 0x45;
    ip[2] = static_cast<std::uint8_t>(ip.size() >> 8);
    ip[3] = static_cast<std::uint8_t>(ip.size());
    ip[4] = 0x12;
    ip[5] = 0x34;
    ip[8] = 64;
    ip[9] = tcp ? 6 : 17;
    const std::array<std::uint8_t, 8> addresses{10, 0, 0, 1, 10, 0, 0, 2};
    std::copy(addresses.begin(), addresses.end(), ip.begin() + 12);
    std::uint8_t* l4 = ip.data() + 20;
    l4[0] = 0x9c;
    l4[1] = 0x40;
    l4[3] = 80;
    if (tcp) {
        l4[4] = 0xff;  // a sequence number that wraps on the way
        l4[5] = 0xff;
        l4[6] = 0xfb;
        l4[7] = 0x00;
        l4[12] = 8 << 4;
        l4[13] = tcpFlags;
    }
    for (std::size_t i = 0; i < payload; ++i) ip[20 + transport + i] = static_cast<std::uint8_t>(i);
    header.checksumStart = 20;
    header.checksumOffset = tcp ? 16 : 6;
    // Sized for both at once (GCC 12 takes an insert behind the 10-byte
    // header for a copy out of its bounds).
    Packet read(sizeof header + ip.size());
    std::memcpy(read.data(), &header, sizeof header);
    std::copy(ip.begin(), ip.end(), read.begin() + sizeof header);
    return read;
}

TEST(TunOffloadSplit, ATCPBurstBecomesItsSegments) {
    offload::VirtioHeader header;
    header.flags = offload::kNeedsChecksum;
    header.gsoType = offload::kGSOTCPv4;
    header.gsoSize = 1448;
    const Packet read = superPacket(header, true, 3500, 0x80 | 0x18 | 0x01);  // CWR, PSH, ACK, FIN
    std::vector<Packet> out;
    ASSERT_TRUE(split(read, out));
    ASSERT_EQ(out.size(), 3u);
    const std::array<std::size_t, 3> lengths{1448, 1448, 604};
    std::size_t offset = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const Packet& p = out[i];
        SCOPED_TRACE(i);
        ASSERT_EQ(p.size(), 52 + lengths[i]);
        EXPECT_EQ(at16(p, 2), p.size()) << "total length";
        EXPECT_EQ(at16(p, 4), 0x1234 + i) << "identification";
        EXPECT_EQ(offload::checksum({p.data(), 20}), 0) << "header checksum";
        EXPECT_EQ(at32(p, 24), static_cast<std::uint32_t>(0xfffffb00u + offset)) << "sequence";
        const std::uint8_t flags = p[33];
        EXPECT_EQ((flags & 0x80) != 0, i == 0) << "CWR on the first only";
        EXPECT_EQ((flags & 0x09) != 0, i == 2) << "FIN and PSH on the last only";
        EXPECT_TRUE(flags & 0x10) << "ACK on all";
        EXPECT_TRUE(transportChecksumHolds(p));
        for (std::size_t b = 0; b < lengths[i]; ++b) ASSERT_EQ(p[52 + b], static_cast<std::uint8_t>(offset + b));
        offset += lengths[i];
    }
}

TEST(TunOffloadSplit, AUDPBurstBecomesDatagramsAndLonePacketsGetTheirChecksum) {
    offload::VirtioHeader header;
    header.flags = offload::kNeedsChecksum;
    header.gsoType = offload::kGSOUDPL4;
    header.gsoSize = 1000;
    const Packet read = superPacket(header, false, 2500);
    std::vector<Packet> out;
    ASSERT_TRUE(split(read, out));
    ASSERT_EQ(out.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t length = i < 2 ? 1000 : 500;
        EXPECT_EQ(out[i].size(), 28 + length);
        EXPECT_EQ(at16(out[i], 24), 8 + length) << "UDP length";
        EXPECT_TRUE(transportChecksumHolds(out[i])) << i;
    }

    // No burst, checksum left open: the field holds the pseudo-header's sum.
    offload::VirtioHeader lone;
    lone.flags = offload::kNeedsChecksum;
    Packet single = superPacket(lone, true, 100);
    Packet ip(single.begin() + sizeof lone, single.end());
    const std::span<const std::uint8_t> addresses(ip.data() + 12, 8);
    const auto partial = static_cast<std::uint16_t>(
        offload::pseudoHeaderSum(addresses.first(4), addresses.last(4), 6, ip.size() - 20));
    single[sizeof lone + 36] = static_cast<std::uint8_t>(partial >> 8);
    single[sizeof lone + 37] = static_cast<std::uint8_t>(partial);
    out.clear();
    ASSERT_TRUE(split(single, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(transportChecksumHolds(out[0]));

    // Nothing to do: the packet as it came.
    offload::VirtioHeader plain;
    const Packet untouched = superPacket(plain, true, 10);
    out.clear();
    ASSERT_TRUE(split(untouched, out));
    EXPECT_EQ(out[0], Packet(untouched.begin() + sizeof plain, untouched.end()));
}

TEST(TunOffloadSplit, ReadsThatDoNotParseAreRefusedWhole) {
    offload::VirtioHeader tso;
    tso.flags = offload::kNeedsChecksum;
    tso.gsoType = offload::kGSOTCPv4;
    tso.gsoSize = 500;
    const Packet good = superPacket(tso, true, 1200);
    struct Case {
        const char* what;
        std::function<void(Packet&)> damage;
    };
    // Header bytes: flags, type, header length (2), segment size (2),
    // checksum start (2), checksum offset (2), little-endian.
    const std::vector<Case> cases{
        {"no room for the header", [](Packet& p) { p.resize(6); }},
        {"header only", [](Packet& p) { p.resize(sizeof(offload::VirtioHeader)); }},
        {"IP version 5", [](Packet& p) { p[10] = 0x55; }},
        {"UDP under TCP segmentation", [](Packet& p) { p[10 + 9] = 17; }},
        {"IPv6 segmentation of IPv4", [](Packet& p) { p[1] = offload::kGSOTCPv6; }},
        {"unknown segmentation", [](Packet& p) { p[1] = 3; }},
        {"unknown segmentation of UDP", [](Packet& p) { p[1] = 3, p[10 + 9] = 17; }},
        {"an IPv4 fragment", [](Packet& p) { p[10 + 6] |= 0x20; }},
        {"an IPv4 fragment's offset", [](Packet& p) { p[10 + 7] = 1; }},
        {"segment size 0", [](Packet& p) { p[4] = 0, p[5] = 0; }},
        {"TCP data offset 4", [](Packet& p) { p[10 + 20 + 12] = 4 << 4; }},
        {"TCP header past the end", [](Packet& p) { p.resize(10 + 20 + 24); }},
        {"checksum start past the end", [](Packet& p) { p[6] = 0xff, p[7] = 0xff; }},
        {"checksum start inside the IP header", [](Packet& p) { p[6] = 4, p[7] = 0; }},
    };
    for (const auto& c : cases) {
        Packet bad = good;
        c.damage(bad);
        std::vector<Packet> out{Packet{1, 2, 3}};
        EXPECT_FALSE(split(bad, out)) << c.what;
        EXPECT_EQ(out.size(), 1u) << c.what;
    }
}

// Two namespaces, each with a TUN (vnet header, offloads on) and a flow;
// threads carry each flow's reads into the other. The kernels on both sides
// check every checksum and sequence number the splitting made, and take the
// joined writes of the segments whole.
class TunOffloadBridge : public ::testing::Test {
protected:
    void SetUp() override {
        const auto reason = orvinta::lab::unavailableReason();
        if (!reason.empty()) GTEST_SKIP() << reason;
        for (auto [space, name, address] : {std::tuple{&a_, "orvoffa", "10.79.0.1/24"}, std::tuple{&b_, "orvoffb", "10.79.0.2/24"}}) {
            *space = std::make_unique<orvinta::lab::Namespace>();
            (*space)->enter();
            auto fd = orvinta::lab::openTun(name, IFF_VNET_HDR);
            features_ = enableTunOffloads(fd.get());
            (*space)->ip({"addr", "add", address, "dev", name});
            (*space)->ip({"link", "set", name, "up"});
            (*space)->leave();
            flows_.push_back(std::make_shared<NEPacketTunnelFlow>(fd.release()));
        }
        carry(0, 1);
        carry(1, 0);
    }

    void TearDown() override {
        for (auto& flow : flows_) flow->close();
    }

    // Reads of one flow written into the other, one request after the other.
    void carry(std::size_t from, std::size_t to) {
        NEPacketTunnelFlow* source = flows_[from].get();
        NEPacketTunnelFlow* target = flows_[to].get();
        NEPacketTunnelFlow::ReadCompletion* again = &carriers_[from];
        *again = [source, target, again](std::vector<NEPacketTunnelFlow::Packet> packets, std::vector<std::int32_t> protocols) {
            target->writePackets(packets, protocols);
            source->readPackets(*again);
        };
        source->readPackets(*again);
    }

    std::unique_ptr<orvinta::lab::Namespace> a_, b_;
    // Before the flows: their reader threads end first.
    std::array<NEPacketTunnelFlow::ReadCompletion, 2> carriers_;
    std::vector<std::shared_ptr<NEPacketTunnelFlow>> flows_;
    unsigned features_ = 0;
};

TEST_F(TunOffloadBridge, TCPAndSegmentedUDPCrossWhole) {
    ASSERT_NE(features_ & offload::kOffloadTSO4, 0u) << "the kernel took no TSO";

    // TCP: 8 MiB from a to b, b answers with the sum of what it got.
    std::vector<std::uint8_t> data(8 << 20);
    std::mt19937 random(7);
    for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
    const std::uint64_t expected = std::accumulate(data.begin(), data.end(), std::uint64_t{0});
    const int listener = b_->run([] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{AF_INET, htons(7100), {htonl(0x0a4f0002)}, {}};
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 1);
        return fd;
    });
    auto received = std::async(std::launch::async, [listener] {
        const int connection = ::accept(listener, nullptr, nullptr);
        std::uint64_t sum = 0;
        std::uint8_t buffer[65536];
        for (ssize_t n; (n = ::read(connection, buffer, sizeof buffer)) > 0;)
            for (ssize_t i = 0; i < n; ++i) sum += buffer[i];
        ::write(connection, &sum, sizeof sum);
        ::close(connection);
        return sum;
    });
    const int client = a_->run([] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    sockaddr_in server{AF_INET, htons(7100), {htonl(0x0a4f0002)}, {}};
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
    for (std::size_t sent = 0; sent < data.size();) {
        const ssize_t n = ::write(client, data.data() + sent, data.size() - sent);
        ASSERT_GT(n, 0);
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(client, SHUT_WR);
    std::uint64_t answered = 0;
    ASSERT_EQ(::read(client, &answered, sizeof answered), static_cast<ssize_t>(sizeof answered));
    EXPECT_EQ(answered, expected);
    EXPECT_EQ(received.get(), expected);
    // Segments that the splitting spoiled are sent again and again (about
    // 10,000 times for wrong sequence numbers); a loaded machine's stalls
    // cost a few.
    tcp_info info{};
    socklen_t infoLength = sizeof info;
    ASSERT_EQ(::getsockopt(client, IPPROTO_TCP, TCP_INFO, &info, &infoLength), 0);
    EXPECT_LT(info.tcpi_total_retrans, 64u);
    // The segments of the bursts went in joined again, most of them.
    const std::uint64_t joined = flows_[0]->joinedPackets() + flows_[1]->joinedPackets();
    EXPECT_GT(joined, data.size() / 1448 / 2);
    ::close(client);
    ::close(listener);

    // UDP: one 20,000-byte send in 1,000-byte segments arrives as 20 datagrams.
    const int receiver = b_->run([] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{AF_INET, htons(7101), {htonl(0x0a4f0002)}, {}};
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        timeval wait{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        return fd;
    });
    const int sender = a_->run([] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    const int segment = 1000;
    ASSERT_EQ(::setsockopt(sender, SOL_UDP, UDP_SEGMENT, &segment, sizeof segment), 0);
    std::vector<std::uint8_t> burst(20'000);
    for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<std::uint8_t>(i / 1000);
    sockaddr_in to{AF_INET, htons(7101), {htonl(0x0a4f0002)}, {}};
    ASSERT_EQ(::sendto(sender, burst.data(), burst.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 20'000);
    for (int i = 0; i < 20; ++i) {
        std::uint8_t datagram[2000];
        const ssize_t n = ::recv(receiver, datagram, sizeof datagram, 0);
        ASSERT_EQ(n, 1000) << "datagram " << i;
        EXPECT_EQ(datagram[0], datagram[999]);
    }
    ::close(sender);
    ::close(receiver);
    for (const auto& flow : flows_) EXPECT_EQ(flow->droppedReads(), 0u);
}

}  // namespace
