#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../../src/UdpBatch.hpp"

namespace orvinta::rushline::quic::detail {
namespace {

// A UDP socket on loopback with any free port.
int LoopbackSocket(sockaddr_in& address) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fd;
    address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A receiver and a sender on loopback, closed with the pair. With
// `checksumOff` the sender sends without UDP checksums, which the kernel
// refuses to segment (no GSO); a failed option leaves the pair not open.
struct LoopbackPair {
    explicit LoopbackPair(bool checksumOff) {
        sockaddr_in from{};
        receiver = LoopbackSocket(to);
        sender = LoopbackSocket(from);
        const int on = 1;
        if (checksumOff && sender >= 0 && ::setsockopt(sender, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on) != 0) {
            ::close(sender);
            sender = -1;
        }
    }
    ~LoopbackPair() {
        if (sender >= 0) ::close(sender);
        if (receiver >= 0) ::close(receiver);
    }
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;
    bool open() const { return receiver >= 0 && sender >= 0; }

    sockaddr_in to{};
    int receiver = -1;
    int sender = -1;
};

std::vector<std::uint8_t> Datagram(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 3);
    return bytes;
}

// Every datagram queued on fd, as forEach hands them out.
std::vector<std::vector<std::uint8_t>> ReadAll(ReceiveBatch& batch, int fd, std::size_t expected,
                                               std::size_t& coalesced) {
    std::vector<std::vector<std::uint8_t>> out;
    for (int attempt = 0; attempt < 50 && out.size() < expected; ++attempt) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const std::size_t count = batch.receive(fd);
        for (std::size_t i = 0; i < count; ++i)
            batch.forEach(i, [&](std::span<std::uint8_t> datagram, bool joined) {
                out.emplace_back(datagram.begin(), datagram.end());
                if (joined) ++coalesced;
            });
    }
    return out;
}

// A train of equal datagrams and a shorter last one, sent through SendBatch
// and read through ReceiveBatch: each arrives whole and in order, whether the
// kernel segments the train (GSO) or refuses to (UDP checksums off), and
// whether the receiving socket coalesces (GRO) or not.
struct TrainCase {
    const char* name;
    bool checksumOff;  // the kernel refuses GSO on such a socket
    bool receiverGRO;
};

class UdpTrains : public ::testing::TestWithParam<TrainCase> {};

TEST_P(UdpTrains, ArriveWholeAndInOrder) {
    const LoopbackPair pair(GetParam().checksumOff);
    ASSERT_TRUE(pair.open());
    const int receiver = pair.receiver, sender = pair.sender;
    const sockaddr_in& to = pair.to;
    // Without GRO: the socket never gets the option (a batch made without a socket).
    ReceiveBatch batch(GetParam().receiverGRO ? receiver : -1);
    if (GetParam().receiverGRO && !batch.gro()) GTEST_SKIP() << "no UDP GRO in this kernel";
    EXPECT_EQ(batch.gro(), GetParam().receiverGRO);

    std::vector<std::vector<std::uint8_t>> sent;
    for (std::uint8_t i = 0; i < 7; ++i) sent.push_back(Datagram(1200, i));
    sent.push_back(Datagram(517, 99));
    SendBatch sends(true);
    for (const auto& datagram : sent)
        sends.add(sender, reinterpret_cast<const sockaddr*>(&to), sizeof to, datagram);
    sends.send(sender, reinterpret_cast<const sockaddr*>(&to), sizeof to);

    std::size_t coalesced = 0;
    const auto received = ReadAll(batch, receiver, sent.size(), coalesced);
    EXPECT_EQ(received, sent);
    const auto& counters = sends.counters();
    EXPECT_EQ(counters.bytesSent, 7u * 1200 + 517);
    if (GetParam().checksumOff) {
        EXPECT_EQ(counters.refusals, 1u);
        EXPECT_EQ(counters.segmentedSends, 0u);
        EXPECT_FALSE(sends.gso());
        EXPECT_EQ(coalesced, 0u);  // one datagram per call on the wire
    } else {
        EXPECT_EQ(counters.refusals, 0u);
        EXPECT_EQ(counters.segmentedSends, 1u);
        EXPECT_EQ(counters.segmentedDatagrams, sent.size());
        EXPECT_TRUE(sends.gso());
        // A GRO socket takes the train as one message; without GRO the kernel splits it.
        EXPECT_EQ(coalesced, GetParam().receiverGRO ? sent.size() : 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Loopback, UdpTrains,
                         ::testing::Values(TrainCase{"gso_to_gro", false, true}, TrainCase{"gso_to_plain", false, false},
                                           TrainCase{"refused_to_gro", true, true},
                                           TrainCase{"refused_to_plain", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Datagrams that cannot join the train (one after a shorter one, a larger
// one) end it and start the next; queued by copy (add) or built in place in
// the batch's buffer (commit), with an empty build between that queues
// nothing: every datagram arrives once and in order, with GSO or with the
// kernel refusing it at the first train.
struct BreakCase {
    const char* name;
    bool checksumOff;
    bool inPlace;
};

class UdpTrainBreaks : public ::testing::TestWithParam<BreakCase> {};

TEST_P(UdpTrainBreaks, EndTheTrainAndKeepTheOrder) {
    const LoopbackPair pair(GetParam().checksumOff);
    ASSERT_TRUE(pair.open());
    const int receiver = pair.receiver, sender = pair.sender;
    const sockaddr_in& to = pair.to;
    ReceiveBatch batch(-1);
    const std::vector<std::size_t> sizes{1200, 1200, 1200, 517, 1200, 1200, 1300, 1300};
    std::vector<std::vector<std::uint8_t>> sent;
    SendBatch sends(true);
    const auto* address = reinterpret_cast<const sockaddr*>(&to);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        sent.push_back(Datagram(sizes[i], static_cast<std::uint8_t>(i)));
        if (!GetParam().inPlace) {
            sends.add(sender, address, sizeof to, sent.back());
            continue;
        }
        std::vector<std::uint8_t>& buffer = sends.buffer();
        const std::size_t start = buffer.size();
        sends.commit(sender, address, sizeof to, start);  // nothing built
        buffer.insert(buffer.end(), sent.back().begin(), sent.back().end());
        sends.commit(sender, address, sizeof to, start);
    }
    sends.send(sender, address, sizeof to);
    EXPECT_TRUE(sends.buffer().empty());

    std::size_t coalesced = 0;
    EXPECT_EQ(ReadAll(batch, receiver, sent.size(), coalesced), sent);
    const auto& counters = sends.counters();
    EXPECT_EQ(counters.bytesSent, 5u * 1200 + 517 + 2u * 1300);
    if (GetParam().checksumOff) {
        EXPECT_EQ(counters.refusals, 1u);
        EXPECT_EQ(counters.segmentedSends, 0u);
    } else {
        // 1200 x 3 + 517, 1200 x 2, 1300 x 2.
        EXPECT_EQ(counters.refusals, 0u);
        EXPECT_EQ(counters.segmentedSends, 3u);
        EXPECT_EQ(counters.segmentedDatagrams, sent.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Loopback, UdpTrainBreaks,
                         ::testing::Values(BreakCase{"added", false, false}, BreakCase{"built_in_place", false, true},
                                           BreakCase{"added_refused", true, false},
                                           BreakCase{"built_in_place_refused", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UdpBatch, SocketThatRefusesGROReadsOneDatagramPerMessage) {
    // A datagram socket of another family refuses the UDP option.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    ReceiveBatch batch(pair[0]);
    EXPECT_FALSE(batch.gro());
    const std::vector<std::vector<std::uint8_t>> sent{Datagram(1350, 1), Datagram(1350, 2), Datagram(40, 3)};
    for (const auto& datagram : sent)
        ASSERT_EQ(::send(pair[1], datagram.data(), datagram.size(), 0), static_cast<ssize_t>(datagram.size()));
    std::size_t coalesced = 0;
    EXPECT_EQ(ReadAll(batch, pair[0], sent.size(), coalesced), sent);
    EXPECT_EQ(coalesced, 0u);
    ::close(pair[0]);
    ::close(pair[1]);
}

}  // namespace
}  // namespace orvinta::rushline::quic::detail
