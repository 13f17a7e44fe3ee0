// Loss-recovery benchmark: what sending and acknowledging one 1,200-byte
// packet costs in SentPacketHandler (with NewReno) and ReceivedPacketTracker,
// beside sealing the same packet with AES-128-GCM through OpenSSL, in one run.
// Usage: rushline-recovery-bench [packets]
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include "rushline/quic/NewReno.hpp"
#include "rushline/quic/ReceivedPacketTracker.hpp"
#include "rushline/quic/SentPacketHandler.hpp"

using namespace orvinta::rushline::quic;
using BenchClock = std::chrono::steady_clock;

namespace {

constexpr ByteCount packetSize = 1200;

// The time covers both ends, sender and receiver; `lost` counts packets the sender declared lost,
// not those the loop dropped.
struct RecoveryFigures {
    double nanosPerPacket;
    std::size_t lost;
};

// The receiver acknowledges every second packet at once; one packet in
// `dropEvery` never arrives (0: none). The sender's own ACK frames are
// acknowledged four ACKs later, so the receiver forgets old ranges.
RecoveryFigures RunRecovery(std::int64_t packets, std::int64_t dropEvery) {
    // The loop never asks the congestion controller whether it may send, so the number of packets
    // is fixed by the caller and not by the window.
    SentPacketHandler handler(std::make_unique<NewReno>());
    handler.OnHandshakeConfirmed(TimePoint{});
    ReceivedPacketTracker tracker(PacketNumberSpace::Application);
    std::deque<PacketNumber> sentAcks;
    // A simulated clock for the handler and the tracker, apart from the real clock that measures
    // the cost. Timers therefore fire at the same packets on every run, however fast the machine
    // is.
    TimePoint now = TimePoint{} + std::chrono::seconds(1);
    std::size_t lost = 0;

    const auto begin = BenchClock::now();
    for (std::int64_t i = 0; i < packets; ++i) {
        // 1,200 bytes every 10 microseconds stand for a steady 960 Mbit/s.
        now += std::chrono::microseconds(10);
        SentPacket packet;
        packet.number = handler.NextPacketNumber(PacketNumberSpace::Application);
        packet.space = PacketNumberSpace::Application;
        packet.sentTime = now;
        packet.bytes = packetSize;
        packet.ackEliciting = true;
        packet.inFlight = true;
        packet.frames = static_cast<FrameHandle>(i);
        // Recorded before the drop is decided, as a sender cannot know that a packet will not
        // arrive.
        handler.OnPacketSent(packet);
        // With dropEvery 100, numbers ending in 99 are dropped. The test for 0 comes first and
        // keeps the remainder from dividing by zero.
        if (dropEvery == 0 || packet.number % dropEvery != dropEvery - 1)
            tracker.OnPacketReceived(packet.number, now, true);
        if (tracker.AckDue(now)) {
            // Dereferenced below without a check: the loop relies on BuildAck returning a value
            // whenever AckDue is true.
            const auto ack = tracker.BuildAck(now);
            const AckOutcome outcome = handler.OnAckReceived(PacketNumberSpace::Application, *ack, now);
            lost += outcome.lost.size();
            sentAcks.push_back(ack->LargestAcked());
            // The fifth entry pushes out the first, so the queue holds at most four between
            // packets and the tracker's state is trimmed as the run goes on.
            if (sentAcks.size() > 4) {
                tracker.OnAckAcknowledged(sentAcks.front());
                sentAcks.pop_front();
            }
        }
        // Losses are found in two ways, by an arriving ACK or by this timer, and both add to the
        // same count.
        if (handler.LossDetectionTimer() <= now) lost += handler.OnLossDetectionTimeout(now).lost.size();
    }
    const auto elapsed = std::chrono::duration<double, std::nano>(BenchClock::now() - begin).count();
    return {elapsed / static_cast<double>(packets), lost};
}

// Keys the context before the clock starts and then times the seals alone, giving the nanoseconds
// per packet that main divides the recovery cost by.
double RunAEAD(std::int64_t packets) {
    // 1184 bytes of plaintext and the 16-byte tag make up the 1,200-byte packet.
    std::vector<unsigned char> key(16, 0x11), iv(12, 0x22), plain(packetSize - 16, 0x33), out(packetSize + 16);
    unsigned char tag[16];
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), nullptr) != 1) std::abort();
    const auto begin = BenchClock::now();
    for (std::int64_t i = 0; i < packets; ++i) {
        iv[11] = static_cast<unsigned char>(i);
        int length = 0;
        // The order is fixed: nonce, additional data, plaintext, final, and only then the tag,
        // which exists once the final call is done. The first failure aborts, so no time is
        // reported for work that was not done.
        if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv.data()) != 1 ||
            EVP_EncryptUpdate(ctx.get(), nullptr, &length, plain.data(), 20) != 1 ||  // header as AAD
            EVP_EncryptUpdate(ctx.get(), out.data(), &length, plain.data(), static_cast<int>(plain.size())) != 1 ||
            EVP_EncryptFinal_ex(ctx.get(), out.data() + length, &length) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) != 1)
            std::abort();
    }
    const auto elapsed = std::chrono::duration<double, std::nano>(BenchClock::now() - begin).count();
    return elapsed / static_cast<double>(packets);
}

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t packets = argc > 1 ? std::atoll(argv[1]) : 2'000'000;
    // Also catches an argument that is not a number, which atoll turns into 0; both runs divide by
    // this count.
    if (packets <= 0) {
        std::fprintf(stderr, "usage: %s [packets]\n", argv[0]);
        return 2;
    }
    const double aead = RunAEAD(packets);
    // The two runs differ only in the dropped packets, so the gap between them is the cost of
    // detecting and handling loss.
    const RecoveryFigures clean = RunRecovery(packets, 0);
    const RecoveryFigures lossy = RunRecovery(packets, 100);
    std::printf("packets: %lld of %lld bytes\n", static_cast<long long>(packets), static_cast<long long>(packetSize));
    std::printf("AES-128-GCM seal:             %8.1f ns/packet\n", aead);
    std::printf("recovery, no loss:            %8.1f ns/packet  (%.2f x the seal)\n", clean.nanosPerPacket,
                clean.nanosPerPacket / aead);
    std::printf("recovery, 1%% loss:            %8.1f ns/packet  (%.2f x the seal, %zu lost)\n",
                lossy.nanosPerPacket, lossy.nanosPerPacket / aead, lossy.lost);
    return 0;
}
