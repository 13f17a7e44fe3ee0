#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "rushline/proxycore/congestion/Pacer.hpp"
#include "rushline/quic/CongestionController.hpp"

namespace orvinta::rushline::quic {
class RTTStats;
}

namespace orvinta::rushline::proxycore::congestion {

// A fixed-rate sender: paces at a configured rate whatever the network
// signals, raised by the share of packets lost over the last five seconds
// (at most by 1 / 0.8) unless that compensation is switched off.
class BrutalSender final : public quic::CongestionControllerEx {
public:
    static constexpr int slotCount = 5;
    static constexpr std::uint64_t minSampleCount = 50;
    static constexpr double minAckRate = 0.8;
    static constexpr ByteCount windowBeforeRTTSample = 10'240;

    struct pktInfo {
        std::int64_t Timestamp = 0;
        std::uint64_t AckCount = 0;
        std::uint64_t LossCount = 0;
    };

    // rate in bytes per second; debug lines follow RUSHLINE_BRUTAL_DEBUG.
    BrutalSender(std::int64_t bytesPerSecond, bool disableLossCompensation);
    BrutalSender(const BrutalSender&) = delete;
    BrutalSender& operator=(const BrutalSender&) = delete;

    void SetRTTStatsProvider(const quic::RTTStats& stats) override;
    TimePoint TimeUntilSend(ByteCount bytesInFlight) const override;
    bool HasPacingBudget(TimePoint now) const override;
    void OnPacketSent(TimePoint sentTime, ByteCount bytesInFlight, PacketNumber packetNumber, ByteCount bytes,
                      bool isRetransmittable) override;
    bool CanSend(ByteCount bytesInFlight) const override;
    void MaybeExitSlowStart() override {}
    void OnPacketAcked(PacketNumber, ByteCount, ByteCount, TimePoint) override {}
    void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
    void OnRetransmissionTimeout(bool) override {}
    void SetMaxDatagramSize(ByteCount size) override;
    bool InSlowStart() const override { return false; }
    bool InRecovery() const override { return false; }
    ByteCount GetCongestionWindow() const override;
    void OnCongestionEventEx(ByteCount priorInFlight, TimePoint eventTime,
                             std::span<const quic::AckedPacketInfo> ackedPackets,
                             std::span<const quic::LostPacketInfo> lostPackets) override;

    // The rate the pacer runs at: the target rate over the ack rate.
    std::int64_t PacingRate() const;
    double AckRate() const { return ackRate_; }
    std::int64_t TargetRate() const { return bps_; }
    ByteCount MaxDatagramSize() const { return maxDatagramSize_; }
    void SetDebug(bool on) { debug_ = on; }

private:
    void updateAckRate(std::int64_t t);
    std::int64_t smoothedRTTMillis() const;

    const quic::RTTStats* rttStats_ = nullptr;
    std::int64_t bps_;
    ByteCount maxDatagramSize_ = Pacer::initialMaxDatagramSize;
    std::unique_ptr<Pacer> pacer_;
    std::array<pktInfo, slotCount> pktInfoSlots_{};
    double ackRate_ = 1.0;
    bool disableLossCompensation_;
    bool debug_;
    std::int64_t lastAckPrintTimestamp_ = 0;
};

// NewBrutalSender of the proxy core: the controller a connection installs
// when it runs at a fixed rate.
std::unique_ptr<BrutalSender> NewBrutalSender(std::int64_t bytesPerSecond, bool disableLossCompensation);

}  // namespace orvinta::rushline::proxycore::congestion
