#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "rushline/proxycore/congestion/BandwidthSampler.hpp"
#include "rushline/proxycore/congestion/Pacer.hpp"
#include "rushline/proxycore/congestion/WindowedFilter.hpp"
#include "rushline/quic/CongestionController.hpp"

namespace orvinta::rushline::quic {
class RTTStats;
}

namespace orvinta::rushline::proxycore::congestion {

enum class BbrMode { STARTUP, DRAIN, PROBE_BW, PROBE_RTT };
enum class RecoveryState { NOT_IN_RECOVERY, CONSERVATION, GROWTH };
const char* BbrModeName(BbrMode mode);

// The settings one BBR profile gives the sender.
struct BbrProfileParameters {
    double highGain = 2.885;
    double highCwndGain = 2.0;
    double drainGain = 1 / 2.885;
    double congestionWindowGainConstant = 2.0;
    RoundTripCount numStartupRtts = 3;
    bool drainToTarget = false;
    bool detectOvershooting = false;
    std::uint8_t bytesLostMultiplierWhileDetectingOvershooting = 2;
    bool enableAckAggregationDuringStartup = false;
    bool expireAckAggregationInStartup = false;
    bool overestimateAvoidance = false;
    bool reduceExtraAckedOnBandwidthIncrease = false;
};

// The row of the profile table: "aggressive" and "conservative" by exact
// name, every other name the standard row.
BbrProfileParameters ProfileParameters(std::string_view profile);

// BBR version 1 as published for QUIC: a windowed maximum of delivery-rate
// samples over 10 round trips and the minimum RTT over 10 s model the path;
// STARTUP doubles the rate per round until it stops growing (or loses too
// much), DRAIN empties the queue that left, PROBE_BW cycles its pacing gain
// around 1 and PROBE_RTT shrinks the window to refresh the minimum RTT.
class bbrSender final : public quic::CongestionControllerEx {
public:
    static constexpr std::size_t gainCycleLength = 8;
    static constexpr std::array<double, gainCycleLength> pacingGainCycle = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
    static constexpr RoundTripCount bandwidthWindowSize = 10;
    static constexpr Duration minRttExpiry = std::chrono::seconds(10);
    static constexpr Duration probeRttTime = std::chrono::milliseconds(200);
    static constexpr double startupGrowthTarget = 1.25;
    static constexpr std::uint64_t startupFullLossCount = 8;
    static constexpr double startupLossThreshold = 0.02;
    static constexpr Duration defaultMinRTT = std::chrono::milliseconds(100);
    static constexpr std::int64_t minPacerBandwidth = 65'536;
    static constexpr ByteCount maxOutgoingPacketSize = 1'452;
    static constexpr ByteCount minCongestionWindowPackets = 4;
    // Packets this far below the largest acked one have been acked or
    // declared lost (the loss threshold is 3 packets); an entry still kept
    // for one belongs to a packet the connection will never report.
    static constexpr PacketNumber obsoletePacketDistance = 1'000;

    using RandomSource = std::function<std::uint64_t()>;

    // Windows in bytes. random picks the first PROBE_BW phase (a seeded
    // generator when empty). Debug lines follow RUSHLINE_BBR_DEBUG.
    bbrSender(ByteCount maxDatagramSize, ByteCount initialCongestionWindow, ByteCount maxCongestionWindow,
              std::string profile, RandomSource random = {});
    bbrSender(const bbrSender&) = delete;
    bbrSender& operator=(const bbrSender&) = delete;

    void applyProfile(std::string profile);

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
    bool InSlowStart() const override { return mode_ == BbrMode::STARTUP; }
    bool InRecovery() const override { return recoveryState_ != RecoveryState::NOT_IN_RECOVERY; }
    ByteCount GetCongestionWindow() const override;
    void OnCongestionEventEx(ByteCount priorInFlight, TimePoint eventTime,
                             std::span<const quic::AckedPacketInfo> ackedPackets,
                             std::span<const quic::LostPacketInfo> lostPackets) override;

    // The model and the state, for the owner's statistics and for tests.
    const std::string& Profile() const { return profile_; }
    const BbrProfileParameters& Parameters() const { return parameters_; }
    BbrMode Mode() const { return mode_; }
    RecoveryState Recovery() const { return recoveryState_; }
    Bandwidth BandwidthEstimate() const { return maxBandwidth_.GetBest(); }
    // Bits per second.
    Bandwidth PacingRate() const;
    // Bytes per second, as the pacer runs.
    std::int64_t bandwidthForPacer() const;
    double PacingGain() const { return pacingGain_; }
    double CongestionWindowGain() const { return congestionWindowGain_; }
    Duration GetMinRTT() const;
    TimePoint MinRTTTimestamp() const { return minRttTimestamp_; }
    RoundTripCount RoundTrips() const { return roundTripCount_; }
    bool IsAtFullBandwidth() const { return isAtFullBandwidth_; }
    RoundTripCount RoundsWithoutBandwidthGain() const { return roundsWithoutBandwidthGain_; }
    std::size_t GainCycleOffset() const { return cycleCurrentOffset_; }
    ByteCount BytesInFlight() const { return bytesInFlight_; }
    ByteCount MaxDatagramSize() const { return maxDatagramSize_; }
    ByteCount InitialCongestionWindow() const { return initialCongestionWindow_; }
    ByteCount MaxCongestionWindow() const { return maxCongestionWindow_; }
    ByteCount MinCongestionWindow() const { return minCongestionWindow_; }
    ByteCount RecoveryWindow() const { return recoveryWindow_; }
    ByteCount CongestionWindowBeforeLimits() const { return congestionWindow_; }
    ByteCount CwndToCalculateMinPacingRate() const { return cwndToCalculateMinPacingRate_; }
    ByteCount MaxCongestionWindowWithNetworkParametersAdjusted() const {
        return maxCongestionWindowWithNetworkParametersAdjusted_;
    }
    bool DetectingOvershooting() const { return detectOvershooting_; }
    const bandwidthSampler& Sampler() const { return sampler_; }
    // The target window at a gain: gain x the estimated bandwidth-delay product.
    ByteCount GetTargetCongestionWindow(double gain) const;
    void SetDebug(bool on) { debug_ = on; }

private:
    bool updateRoundTripCounter(PacketNumber lastAckedPacket);
    bool maybeUpdateMinRtt(TimePoint now, Duration sampleMinRtt);
    void updateGainCyclePhase(TimePoint now, ByteCount priorInFlight, bool hasLosses);
    void checkIfFullBandwidthReached(const SendTimeState& lastPacketSendState);
    bool shouldExitStartupDueToLoss(const SendTimeState& lastPacketSendState) const;
    void maybeExitStartupOrDrain(TimePoint now);
    void maybeEnterOrExitProbeRtt(TimePoint now, bool isRoundStart, bool minRttExpired);
    void updateRecoveryState(PacketNumber lastAckedPacket, bool hasLosses, bool isRoundStart);
    void calculatePacingRate(ByteCount bytesLost);
    void calculateCongestionWindow(ByteCount bytesAcked, ByteCount excessAcked);
    void calculateRecoveryWindow(ByteCount bytesAcked, ByteCount bytesLost);
    void enterStartupMode();
    void enterProbeBandwidthMode(TimePoint now);
    void printPhase(const char* phase) const;
    void debugLine(const std::string& message) const;

    std::string profile_ = "standard";
    BbrProfileParameters parameters_;
    ByteCount maxDatagramSize_;
    const quic::RTTStats* rttStats_ = nullptr;
    RandomSource random_;
    bool debug_;

    BbrMode mode_ = BbrMode::STARTUP;
    bandwidthSampler sampler_;
    RoundTripCount roundTripCount_ = 0;
    PacketNumber lastSentPacket_ = quic::invalidPacketNumber;
    PacketNumber largestAckedPacket_ = quic::invalidPacketNumber;
    PacketNumber currentRoundTripEnd_ = quic::invalidPacketNumber;
    std::uint64_t numLossEventsInRound_ = 0;
    ByteCount bytesLostInRound_ = 0;
    WindowedFilter<Bandwidth, IdentityKey> maxBandwidth_{bandwidthWindowSize};
    Duration minRtt_{0};
    TimePoint minRttTimestamp_{};

    ByteCount congestionWindow_;
    ByteCount initialCongestionWindow_;
    ByteCount maxCongestionWindow_;
    ByteCount minCongestionWindow_;
    double highGain_ = 2.885;
    double highCwndGain_ = 2.0;
    double drainGain_ = 1 / 2.885;
    Bandwidth pacingRate_ = 0;
    double pacingGain_ = 1.0;
    double congestionWindowGain_ = 1.0;
    double congestionWindowGainConstant_ = 2.0;
    RoundTripCount numStartupRtts_ = 3;
    std::size_t cycleCurrentOffset_ = 0;
    TimePoint lastCycleStart_{};
    bool isAtFullBandwidth_ = false;
    RoundTripCount roundsWithoutBandwidthGain_ = 0;
    Bandwidth bandwidthAtLastRound_ = 0;
    bool exitingQuiescence_ = false;
    TimePoint exitProbeRttAt_{};
    bool exitProbeRttScheduled_ = false;
    bool probeRttRoundPassed_ = false;
    bool lastSampleIsAppLimited_ = false;
    bool hasNonAppLimitedSample_ = false;
    RecoveryState recoveryState_ = RecoveryState::NOT_IN_RECOVERY;
    PacketNumber endRecoveryAt_ = quic::invalidPacketNumber;
    ByteCount recoveryWindow_;
    bool drainToTarget_ = false;
    bool detectOvershooting_ = false;
    ByteCount bytesLostWhileDetectingOvershooting_ = 0;
    std::uint8_t bytesLostMultiplierWhileDetectingOvershooting_ = 2;
    bool enableAckAggregationDuringStartup_ = false;
    bool expireAckAggregationInStartup_ = false;
    ByteCount cwndToCalculateMinPacingRate_;
    ByteCount maxCongestionWindowWithNetworkParametersAdjusted_;
    ByteCount bytesInFlight_ = 0;
    Pacer pacer_;
};

// newBbrSender of the proxy core: a sender in STARTUP.
std::unique_ptr<bbrSender> newBbrSender(ByteCount maxDatagramSize, ByteCount initialCongestionWindow,
                                        ByteCount maxCongestionWindow, std::string profile,
                                        bbrSender::RandomSource random = {});

}  // namespace orvinta::rushline::proxycore::congestion
