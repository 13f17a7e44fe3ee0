// The writer of host packets to the private stack's TUN, against a sink that
// records each write: what queues behind a running write goes out joined, in
// order and intact; a lone packet goes out at once; the queue is bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "packet/Checksum.hpp"
#include "packet/Offload.hpp"
#include "rushline/engine/packetbridge/KernelWriter.hpp"
#include "support/HostPackets.hpp"

namespace {

using namespace std::chrono_literals;
using orvinta::rushline::packetbridge::kernelWriter;
using orvinta::rushline::testing::hostPacket;
using Bytes = std::vector<std::uint8_t>;

// Records every write as one byte string; the first write may be held until
// the test lets it go.
class recordingSink {
public:
    explicit recordingSink(bool holdFirst) : holding_(holdFirst) {}

    kernelWriter::Sink sink() {
        return [this](std::span<const iovec> parts) {
            Bytes write;
            for (const iovec& part : parts) {
                const auto* data = static_cast<const std::uint8_t*>(part.iov_base);
                write.insert(write.end(), data, data + part.iov_len);
            }
            std::unique_lock lock(mu_);
            writes_.push_back(std::move(write));
            changed_.notify_all();
            changed_.wait(lock, [&] { return !holding_; });
        };
    }
    void release() {
        std::lock_guard lock(mu_);
        holding_ = false;
        changed_.notify_all();
    }
    // Waits until `count` writes arrived; false when they did not in time.
    bool waitForWrites(std::size_t count) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, 5s, [&] { return writes_.size() >= count; });
    }
    std::vector<Bytes> writes() {
        std::lock_guard lock(mu_);
        return writes_;
    }

private:
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<Bytes> writes_;
    bool holding_;
};

// The host's side of a connection: a SYN, then data segments of `size`
// bytes in sequence (IPv4 identifications one up), every checksum right.
struct hostFlow {
    bool v6 = false;
    std::uint32_t next = 1000;
    std::uint16_t id = 7;

    Bytes syn() { return stamp(hostPacket(v6, 6, src(), dst(), 40000, 443, 0x02, next - 1, 0)); }
    Bytes segment(std::size_t size, std::uint8_t flags = 0x10) {
        std::string payload(size, '\0');
        for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>((next + i) * 13 % 251);
        Bytes p = stamp(hostPacket(v6, 6, src(), dst(), 40000, 443, flags, next, 5000, payload));
        next += static_cast<std::uint32_t>(size);
        return p;
    }

private:
    std::string src() const { return v6 ? "fd77::2" : "10.77.0.2"; }
    std::string dst() const { return v6 ? "2001:db8::7" : "198.51.100.7"; }
    Bytes stamp(Bytes p) {
        if (v6) return p;
        orvinta::rushline::testing::put16(p, 4, id++);
        orvinta::rushline::testing::put16(p, 10, 0);
        orvinta::rushline::testing::put16(p, 10, orvinta::packet::checksum({p.data(), 20}));
        return p;
    }
};

// The packets the kernel takes a write for (header and all).
std::vector<Bytes> packetsOf(const Bytes& write) {
    std::vector<Bytes> out;
    out.resize(orvinta::packet::split(write, out));
    return out;
}

TEST(KernelWriter, ABurstBehindARunningWriteGoesOutJoinedInOrderAndALonePacketAtOnce) {
    for (const bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        recordingSink recorder(true);
        kernelWriter writer(true, 128, recorder.sink());
        hostFlow flow{.v6 = v6};
        std::vector<Bytes> sent{flow.syn()};
        // Nothing else follows the SYN: it is written without waiting.
        ASSERT_TRUE(writer.push(sent[0]));
        ASSERT_TRUE(recorder.waitForWrites(1));
        // While that write runs, a burst queues: one write takes it.
        for (int i = 0; i < 40; ++i) sent.push_back(flow.segment(1200, i == 39 ? 0x18 : 0x10));
        for (std::size_t i = 1; i < sent.size(); ++i) ASSERT_TRUE(writer.push(sent[i]));
        recorder.release();
        std::vector<Bytes> got;
        ASSERT_TRUE(recorder.waitForWrites(2));
        // Give a planner that writes segments one by one the time to show it.
        std::this_thread::sleep_for(50ms);
        const auto writes = recorder.writes();
        EXPECT_EQ(writes.size(), 2u) << "the SYN, then the burst in one write";
        for (const auto& write : writes)
            for (auto& p : packetsOf(write)) got.push_back(std::move(p));
        // The kernel's cut of the writes gives back the very packets, in order.
        ASSERT_EQ(got.size(), sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[i], sent[i]) << "packet " << i;
        writer.close();
    }
}

// A SYN written alone, and time for the writer to fall asleep after it.
void asleep(kernelWriter& writer, recordingSink& recorder, hostFlow& flow) {
    ASSERT_TRUE(writer.push(flow.syn()));
    ASSERT_TRUE(recorder.waitForWrites(1));
    std::this_thread::sleep_for(20ms);
}

// Held pushes leave the writer asleep: nothing goes out before the release,
// then the whole burst in one write.
TEST(KernelWriter, HeldPushesWaitForTheReleaseAndGoOutInOneWrite) {
    recordingSink recorder(false);
    kernelWriter writer(true, 128, recorder.sink());
    hostFlow flow;
    asleep(writer, recorder, flow);
    std::vector<Bytes> sent;
    for (int i = 0; i < 40; ++i) sent.push_back(flow.segment(1200));
    for (const auto& p : sent) ASSERT_TRUE(writer.push(p, [](std::span<std::uint8_t>) {}, true));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(recorder.writes().size(), 1u) << "a held push woke the writer";
    writer.release();
    ASSERT_TRUE(recorder.waitForWrites(2));
    std::this_thread::sleep_for(50ms);
    const auto writes = recorder.writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(packetsOf(writes[1]), sent);
}

// A burst larger than the queue wakes the writer when the queue is full
// instead of waiting for room that only the writer could make.
TEST(KernelWriter, HeldPushesBeyondTheQueueWakeTheWriter) {
    recordingSink recorder(false);
    kernelWriter writer(true, 4, recorder.sink());
    hostFlow flow;
    asleep(writer, recorder, flow);
    std::vector<Bytes> sent;
    for (int i = 0; i < 10; ++i) sent.push_back(flow.segment(1000));
    auto pushing = std::async(std::launch::async, [&] {
        for (const auto& p : sent)
            if (!writer.push(p, [](std::span<std::uint8_t>) {}, true)) return false;
        return true;
    });
    const bool pushed = pushing.wait_for(5s) == std::future_status::ready;
    if (!pushed) writer.close();  // lets the pusher go
    ASSERT_TRUE(pushed) << "the pusher waits for room for ever";
    EXPECT_TRUE(pushing.get());
    writer.release();
    std::vector<Bytes> got;
    const auto arrived = [&] {
        got.clear();
        const auto writes = recorder.writes();
        for (std::size_t w = 1; w < writes.size(); ++w)
            for (auto& p : packetsOf(writes[w])) got.push_back(std::move(p));
        return got.size() >= sent.size();
    };
    for (int i = 0; i < 100 && !arrived(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(got, sent);
}

TEST(KernelWriter, WithoutAHeaderEveryPacketIsItsOwnWrite) {
    recordingSink recorder(true);
    kernelWriter writer(false, 128, recorder.sink());
    hostFlow flow;
    std::vector<Bytes> sent{flow.syn()};
    ASSERT_TRUE(writer.push(sent[0]));
    ASSERT_TRUE(recorder.waitForWrites(1));
    for (int i = 0; i < 5; ++i) sent.push_back(flow.segment(1000));
    for (std::size_t i = 1; i < sent.size(); ++i) ASSERT_TRUE(writer.push(sent[i]));
    recorder.release();
    ASSERT_TRUE(recorder.waitForWrites(sent.size()));
    EXPECT_EQ(recorder.writes(), sent);
}

// The pusher's edit is what reaches the TUN.
TEST(KernelWriter, ThePushersEditIsWritten) {
    recordingSink recorder(false);
    kernelWriter writer(false, 4, recorder.sink());
    const Bytes packet = hostFlow{}.syn();
    ASSERT_TRUE(writer.push(packet, [](std::span<std::uint8_t> p) { p[8] = 9; }));
    ASSERT_TRUE(recorder.waitForWrites(1));
    Bytes expected = packet;
    expected[8] = 9;
    EXPECT_EQ(recorder.writes().front(), expected);
}

// At most `capacity` packets wait: the next pusher waits for room, and close
// releases it with a refusal; nothing is written after close.
TEST(KernelWriter, AFullQueueHoldsThePusherUntilRoomOrClose) {
    recordingSink recorder(true);
    kernelWriter writer(true, 2, recorder.sink());
    hostFlow flow;
    ASSERT_TRUE(writer.push(flow.syn()));
    ASSERT_TRUE(recorder.waitForWrites(1));
    ASSERT_TRUE(writer.push(flow.segment(100)));
    ASSERT_TRUE(writer.push(flow.segment(100)));
    const Bytes third = flow.segment(100);
    auto blocked = std::async(std::launch::async, [&] { return writer.push(third); });
    EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout) << "the queue took a third packet";
    auto closing = std::async(std::launch::async, [&] { writer.close(); });
    ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(blocked.get());
    recorder.release();
    ASSERT_EQ(closing.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(recorder.writes().size(), 1u) << "what waited is dropped";
    EXPECT_FALSE(writer.push(flow.segment(100)));
}

}  // namespace
