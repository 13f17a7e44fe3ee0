/*
 * Estimates the path's bandwidth and minimum round-trip time, and turns them into a pacing rate
 * and a congestion window in the manner of BBR. OnPacketSent feeds the pacer and the bandwidth
 * sampler; OnCongestionEventEx then takes each batch of acks and losses through a fixed sequence:
 * round counting, recovery state, bandwidth and RTT filters, mode changes, and last the rate and
 * the windows. The mode methods mostly just set gains, which the calculate methods multiply into
 * the model at the end of the same event. The send checks read the stored results and change
 * nothing, while the pacer pulls its rate through a callback.
 */
#include "rushline/proxycore/congestion/BbrSender.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <utility>

#include "rushline/proxycore/congestion/DebugText.hpp"
#include "rushline/quic/RTTStats.hpp"

namespace orvinta::rushline::proxycore::congestion {

namespace {
constexpr const char* debugTag = "BBRSender";

// The engine is held by pointer, so copies of the returned callable advance one shared state and
// the lambda can stay non-mutable.
bbrSender::RandomSource defaultRandom() {
    auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
    return [engine] { return (*engine)(); };
}

// Multiplies before dividing, since the integer division would otherwise lose the ratio. A window
// of 38400 bytes going from 1200 to 1400 byte datagrams becomes 38400 * 1400 / 1200 = 44800, still
// 32 packets. An old size of zero leaves the value alone.
ByteCount scaled(ByteCount value, ByteCount newSize, ByteCount oldSize) {
    return oldSize > 0 ? value * newSize / oldSize : value;
}
}  // namespace

const char* BbrModeName(BbrMode mode) {
    switch (mode) {
    case BbrMode::STARTUP: return "STARTUP";
    case BbrMode::DRAIN: return "DRAIN";
    case BbrMode::PROBE_BW: return "PROBE_BW";
    case BbrMode::PROBE_RTT: return "PROBE_RTT";
    }
    // Reached when the value matches none of the enumerators, for instance after a cast from an
    // integer.
    return "UNKNOWN";
}

// Starts from the struct's defaults and overrides fields for the two names it knows. Matching is
// exact and case-sensitive, so any other name silently gets the defaults.
BbrProfileParameters ProfileParameters(std::string_view profile) {
    BbrProfileParameters row;
    if (profile == "aggressive") {
        row.highGain = 3.0;
        row.highCwndGain = 2.25;
        row.congestionWindowGainConstant = 2.5;
        row.numStartupRtts = 4;
        row.enableAckAggregationDuringStartup = true;
        row.expireAckAggregationInStartup = true;
    } else if (profile == "conservative") {
        row.highGain = 2.25;
        row.highCwndGain = 1.75;
        row.congestionWindowGainConstant = 1.75;
        row.numStartupRtts = 2;
        row.drainToTarget = true;
        row.detectOvershooting = true;
        row.bytesLostMultiplierWhileDetectingOvershooting = 1;
        row.overestimateAvoidance = true;
        row.reduceExtraAckedOnBandwidthIncrease = true;
    }
    // Derived after the branches so that it follows whichever high gain was chosen: 2.25 gives
    // about 0.44, and 3.0 gives about 0.33. A profile that changes highGain needs no drain gain of
    // its own.
    row.drainGain = 1 / row.highGain;
    return row;
}

// The pacer callback captures this, so the object has to stay at one address for as long as the
// pacer may call it. An empty random source is replaced by a seeded default; passing one in makes
// the choice of the PROBE_BW phase repeatable.
bbrSender::bbrSender(ByteCount maxDatagramSize, ByteCount initialCongestionWindow, ByteCount maxCongestionWindow,
                     std::string profile, RandomSource random)
    : maxDatagramSize_(maxDatagramSize),
      random_(random ? std::move(random) : defaultRandom()),
      debug_(DebugSwitchedOn("RUSHLINE_BBR_DEBUG")),
      sampler_(bandwidthWindowSize),
      congestionWindow_(initialCongestionWindow),
      initialCongestionWindow_(initialCongestionWindow),
      maxCongestionWindow_(maxCongestionWindow),
      minCongestionWindow_(minCongestionWindowPackets * maxDatagramSize),
      recoveryWindow_(maxCongestionWindow),
      cwndToCalculateMinPacingRate_(initialCongestionWindow),
      maxCongestionWindowWithNetworkParametersAdjusted_(maxCongestionWindow),
      pacer_([this] { return bandwidthForPacer(); }) {
    pacer_.SetMaxDatagramSize(maxDatagramSize_);
    applyProfile(std::move(profile));
    if (debug_) debugLine("Profile: " + profile_);
    // Has to follow applyProfile, because it copies highGain_ and highCwndGain_ into the gains in
    // use.
    enterStartupMode();
}

std::unique_ptr<bbrSender> newBbrSender(ByteCount maxDatagramSize, ByteCount initialCongestionWindow,
                                        ByteCount maxCongestionWindow, std::string profile,
                                        bbrSender::RandomSource random) {
    return std::make_unique<bbrSender>(maxDatagramSize, initialCongestionWindow, maxCongestionWindow,
                                       std::move(profile), std::move(random));
}

// Copies the profile's values into working members, while parameters_ keeps them as configured. An
// empty name is stored as "standard", which ProfileParameters resolves to the defaults like any
// name it does not know.
void bbrSender::applyProfile(std::string profile) {
    if (profile.empty()) profile = "standard";
    profile_ = std::move(profile);
    parameters_ = ProfileParameters(profile_);
    highGain_ = parameters_.highGain;
    highCwndGain_ = parameters_.highCwndGain;
    drainGain_ = parameters_.drainGain;
    congestionWindowGainConstant_ = parameters_.congestionWindowGainConstant;
    numStartupRtts_ = parameters_.numStartupRtts;
    drainToTarget_ = parameters_.drainToTarget;
    // The working copy matters here: calculatePacingRate clears this flag once it has corrected an
    // overshoot.
    detectOvershooting_ = parameters_.detectOvershooting;
    bytesLostMultiplierWhileDetectingOvershooting_ = parameters_.bytesLostMultiplierWhileDetectingOvershooting;
    enableAckAggregationDuringStartup_ = parameters_.enableAckAggregationDuringStartup;
    expireAckAggregationInStartup_ = parameters_.expireAckAggregationInStartup;
    if (parameters_.overestimateAvoidance && !sampler_.IsOverestimateAvoidanceEnabled()) {
        sampler_.EnableOverestimateAvoidance();
    }
    sampler_.AckHeightTracker().SetReduceExtraAckedOnBandwidthIncrease(parameters_.reduceExtraAckedOnBandwidthIncrease);
}

// Keeps a pointer to the caller's object, which therefore has to outlive its use by this sender.
void bbrSender::SetRTTStatsProvider(const quic::RTTStats& stats) { rttStats_ = &stats; }

// The bytes in flight play no part: the answer is the pacer's alone, and the window is checked
// separately by CanSend.
TimePoint bbrSender::TimeUntilSend(ByteCount) const { return pacer_.TimeUntilSend(); }

// Asks for budget for a full-size datagram, even if the next packet turns out smaller.
bool bbrSender::HasPacingBudget(TimePoint now) const { return pacer_.Budget(now) >= maxDatagramSize_; }

// Compares what is already out, not what the next packet would make of it. With one byte of window
// left a whole packet may still go, so bytes in flight can pass the window by nearly a packet.
bool bbrSender::CanSend(ByteCount bytesInFlight) const { return bytesInFlight < GetCongestionWindow(); }

// PROBE_RTT is tested first and so overrides recovery. The stored congestionWindow_ is not
// replaced by the minimum, which lets the sender pick up its former window when the probe ends.
ByteCount bbrSender::GetCongestionWindow() const {
    if (mode_ == BbrMode::PROBE_RTT) return minCongestionWindow_;
    if (InRecovery()) return std::min(congestionWindow_, recoveryWindow_);
    return congestionWindow_;
}

// Falls back from the sender's own filter to the connection's statistics and then to a constant,
// so rate and window formulas have a duration to work with before the first sample.
Duration bbrSender::GetMinRTT() const {
    if (minRtt_ > Duration::zero()) return minRtt_;
    if (rttStats_ != nullptr && rttStats_->MinRTT() > Duration::zero()) return rttStats_->MinRTT();
    return defaultMinRTT;
}

// A stored rate of zero means none has been calculated yet. The substitute is the initial window
// per RTT times the high gain: 48000 bytes over 100 ms is 3.84 Mbit/s, and a gain of 3.0 makes it
// 11.52 Mbit/s.
Bandwidth bbrSender::PacingRate() const {
    if (pacingRate_ == 0) return ScaleBandwidth(BandwidthFromDelta(initialCongestionWindow_, GetMinRTT()), highGain_);
    return pacingRate_;
}

// Bandwidth is held in bits per second and the pacer wants bytes, so 8000000 becomes 1000000. The
// floor is applied after the division and is therefore in bytes too; it keeps a tiny estimate from
// stalling the pacer.
std::int64_t bbrSender::bandwidthForPacer() const { return std::max(PacingRate() / 8, minPacerBandwidth); }

// Gain times the bandwidth-delay product. At 80 Mbit/s and 50 ms the product is 500000 bytes, so a
// gain of 2.5 asks for 1250000. Callers pass 1.0 to ask what the path holds without a queue.
ByteCount bbrSender::GetTargetCongestionWindow(double gain) const {
    const ByteCount bdp = BytesInTime(BandwidthEstimate(), GetMinRTT());
    auto window = static_cast<ByteCount>(gain * static_cast<double>(bdp));
    // No bandwidth sample yet.
    if (window == 0) window = static_cast<ByteCount>(gain * static_cast<double>(initialCongestionWindow_));
    return std::max(window, minCongestionWindow_);
}

// The bytes in flight are those before this packet, which is why its own size is added at the end,
// and only if it is retransmittable.
void bbrSender::OnPacketSent(TimePoint sentTime, ByteCount bytesInFlight, PacketNumber packetNumber, ByteCount bytes,
                             bool isRetransmittable) {
    pacer_.SentPacket(sentTime, bytes);
    // Later copied as the end mark of a round and of recovery, so packet numbers have to be
    // reported in rising order.
    lastSentPacket_ = packetNumber;
    // Sending from idle after an application-limited spell. The flag keeps the next congestion
    // event from entering PROBE_RTT merely because the minimum RTT grew old during the pause.
    if (bytesInFlight == 0 && sampler_.IsAppLimited()) exitingQuiescence_ = true;
    sampler_.OnPacketSent(sentTime, packetNumber, bytes, bytesInFlight, isRetransmittable);
    bytesInFlight_ = bytesInFlight + (isRetransmittable ? bytes : 0);
}

// Either way: path MTU discovery raises the size, black-hole detection
// takes it back to the base.
void bbrSender::SetMaxDatagramSize(ByteCount size) {
    if (size <= 0 || size == maxDatagramSize_) return;
    // Both comparisons have to be made before the limits below are rescaled, or a window resting
    // on a limit would no longer be recognised and would not move with it.
    const bool atMinimum = congestionWindow_ == minCongestionWindow_;
    const bool atInitial = congestionWindow_ == initialCongestionWindow_;
    initialCongestionWindow_ = scaled(initialCongestionWindow_, size, maxDatagramSize_);
    maxCongestionWindow_ = scaled(maxCongestionWindow_, size, maxDatagramSize_);
    cwndToCalculateMinPacingRate_ = scaled(cwndToCalculateMinPacingRate_, size, maxDatagramSize_);
    maxCongestionWindowWithNetworkParametersAdjusted_ =
        scaled(maxCongestionWindowWithNetworkParametersAdjusted_, size, maxDatagramSize_);
    // Rebuilt from the packet count instead of scaled, so repeated size changes cannot add up
    // rounding errors.
    minCongestionWindow_ = minCongestionWindowPackets * size;
    if (atMinimum) {
        congestionWindow_ = minCongestionWindow_;
    } else if (atInitial) {
        congestionWindow_ = initialCongestionWindow_;
    } else {
        // A window that has moved off both marks reflects measured bytes, so it keeps its size and
        // is merely held within the new limits.
        congestionWindow_ = std::clamp(congestionWindow_, minCongestionWindow_, maxCongestionWindow_);
    }
    // Assigned after the scaling above, which still needs the old size as its divisor.
    maxDatagramSize_ = size;
    pacer_.SetMaxDatagramSize(size);
    if (debug_) debugLine("Max Datagram Size: " + std::to_string(size));
}

void bbrSender::OnCongestionEventEx(ByteCount priorInFlight, TimePoint eventTime,
                                    std::span<const quic::AckedPacketInfo> ackedPackets,
                                    std::span<const quic::LostPacketInfo> lostPackets) {
    // Less in flight than the model's pipe holds: the sender is not using
    // the path fully, so samples from here on are application-limited.
    if (priorInFlight < GetTargetCongestionWindow(1.0)) sampler_.OnAppLimited();

    ByteCount ackedBytes = 0;
    // Stays invalid if nothing was acked; the round and recovery updates are then skipped.
    PacketNumber lastAckedPacket = quic::invalidPacketNumber;
    for (const quic::AckedPacketInfo& packet : ackedPackets) {
        ackedBytes += packet.bytes;
        lastAckedPacket = std::max(lastAckedPacket, packet.number);
    }
    ByteCount lostBytes = 0;
    for (const quic::LostPacketInfo& packet : lostPackets) lostBytes += packet.bytes;
    // The prior count still includes the packets reported here, so both sums come off. From 50000
    // with 3600 acked and 2400 lost, 44000 remain; the floor covers reports that exceed the prior
    // count.
    bytesInFlight_ = std::max<ByteCount>(priorInFlight - ackedBytes - lostBytes, 0);

    // The sampler keeps running totals, so these snapshots must be taken before it sees the event.
    // Their difference afterwards is what this event added.
    const ByteCount totalBytesAckedBefore = sampler_.TotalBytesAcked();
    const ByteCount totalBytesLostBefore = sampler_.TotalBytesLost();
    bool isRoundStart = false;
    bool minRttExpired = false;

    if (!ackedPackets.empty()) {
        // Comes before the sampler call so that samples are filed under the new round, and before
        // the recovery update, which needs to know whether a round began. An event with losses
        // alone starts no round and leaves the recovery state as it was.
        isRoundStart = updateRoundTripCounter(lastAckedPacket);
        updateRecoveryState(lastAckedPacket, !lostPackets.empty(), isRoundStart);
    }

    const CongestionEventSample sample = sampler_.OnCongestionEvent(
        eventTime, ackedPackets, lostPackets, maxBandwidth_.GetBest(), infiniteBandwidth, roundTripCount_);
    if (sample.lastPacketSendState.isValid) {
        // The last flag follows each valid sample, while the one below it stays set once a single
        // sample was not application-limited.
        lastSampleIsAppLimited_ = sample.lastPacketSendState.isAppLimited;
        hasNonAppLimitedSample_ = hasNonAppLimitedSample_ || !lastSampleIsAppLimited_;
    }
    // Loss-only events and acks of packets that carried nothing to sample
    // leave the bandwidth filter alone.
    if (totalBytesAckedBefore != sampler_.TotalBytesAcked()) {
        // An application-limited sample can understate the path but does not overstate it for that
        // reason, so it counts only when it raises the maximum.
        if (!sample.sampleIsAppLimited || sample.sampleMaxBandwidth > maxBandwidth_.GetBest()) {
            maxBandwidth_.Update(sample.sampleMaxBandwidth, roundTripCount_);
        }
    }
    // Duration::max() marks an event without an RTT sample. Letting it through would store it as
    // the minimum whenever none exists yet or the old one has expired.
    if (sample.sampleRTT != Duration::max()) minRttExpired = maybeUpdateMinRtt(eventTime, sample.sampleRTT);

    const ByteCount bytesLost = sampler_.TotalBytesLost() - totalBytesLostBefore;
    if (!lostPackets.empty()) {
        // Counts events, not packets: ten packets lost in one event add one here. The counters are
        // filled before the bandwidth check below, which may read them for the loss exit.
        ++numLossEventsInRound_;
        bytesLostInRound_ += bytesLost;
    }

    if (mode_ == BbrMode::PROBE_BW) updateGainCyclePhase(eventTime, priorInFlight, !lostPackets.empty());
    // Run once per round, so the count of rounds without growth does not depend on how many acks a
    // round brings.
    if (isRoundStart && !isAtFullBandwidth_) checkIfFullBandwidthReached(sample.lastPacketSendState);
    // Mode changes come before the calculations below, so that a new mode's gains already shape
    // the rate and window of this event.
    maybeExitStartupOrDrain(eventTime);
    maybeEnterOrExitProbeRtt(eventTime, isRoundStart, minRttExpired);

    const ByteCount bytesAcked = sampler_.TotalBytesAcked() - totalBytesAckedBefore;
    calculatePacingRate(bytesLost);
    calculateCongestionWindow(bytesAcked, sample.extraAcked);
    calculateRecoveryWindow(bytesAcked, bytesLost);

    largestAckedPacket_ = std::max(largestAckedPacket_, lastAckedPacket);
    if (largestAckedPacket_ > obsoletePacketDistance) {
        sampler_.RemoveObsoletePackets(largestAckedPacket_ - obsoletePacketDistance);
    }
    // Cleared last: the event that opens a round still has its losses judged together with those
    // of the round before.
    if (isRoundStart) {
        numLossEventsInRound_ = 0;
        bytesLostInRound_ = 0;
    }
}

// A round ends when a packet sent after its start is acked. If packet 20 was the last one sent
// when the round began, acks up to 20 change nothing, and an ack for 21 opens the next round,
// whose end is the last packet sent by then. The very first ack opens a round as well.
bool bbrSender::updateRoundTripCounter(PacketNumber lastAckedPacket) {
    if (currentRoundTripEnd_ == quic::invalidPacketNumber || lastAckedPacket > currentRoundTripEnd_) {
        ++roundTripCount_;
        currentRoundTripEnd_ = lastSentPacket_;
        return true;
    }
    return false;
}

bool bbrSender::maybeUpdateMinRtt(TimePoint now, Duration sampleMinRtt) {
    // Nothing expires before there was a minimum at all.
    const bool expired = minRtt_ > Duration::zero() && now > minRttTimestamp_ + minRttExpiry;
    // An expired minimum is replaced even by a larger sample: with 20 ms on record and the expiry
    // passed, a 35 ms sample becomes the minimum. A sample equal to a live minimum does not renew
    // its timestamp.
    if (expired || sampleMinRtt < minRtt_ || minRtt_ == Duration::zero()) {
        minRtt_ = sampleMinRtt;
        minRttTimestamp_ = now;
    }
    // Reports the expiry although the minimum was just replaced, because the caller uses it to
    // start PROBE_RTT.
    return expired;
}

void bbrSender::updateGainCyclePhase(TimePoint now, ByteCount priorInFlight, bool hasLosses) {
    // A phase lasts at least one minimum RTT.
    bool advance = now - lastCycleStart_ > GetMinRTT();
    // Probing up: stay until the target is in flight, unless losses say the
    // buffers cannot hold it.
    if (pacingGain_ > 1.0 && !hasLosses && priorInFlight < GetTargetCongestionWindow(pacingGain_)) advance = false;
    // Draining: done as soon as the pipe holds no more than the estimate.
    if (pacingGain_ < 1.0 && bytesInFlight_ <= GetTargetCongestionWindow(1.0)) advance = true;
    if (!advance) return;

    // Offset and start time move on even if the gain is then held back below, so a prolonged drain
    // uses up the cruising phases that follow it.
    cycleCurrentOffset_ = (cycleCurrentOffset_ + 1) % gainCycleLength;
    lastCycleStart_ = now;
    // The drain phase keeps its gain until the target window is reached.
    if (drainToTarget_ && pacingGain_ < 1.0 && pacingGainCycle[cycleCurrentOffset_] == 1.0 &&
        bytesInFlight_ > GetTargetCongestionWindow(1.0)) {
        return;
    }
    pacingGain_ = pacingGainCycle[cycleCurrentOffset_];
}

// Decides when STARTUP has found the path's limit. Growth by the target factor since the last
// recorded level resets the count; too many rounds without it, or heavy loss, ends the search.
// With the conservative profile two such rounds are enough.
void bbrSender::checkIfFullBandwidthReached(const SendTimeState& lastPacketSendState) {
    // The sender, not the path, held this sample down, so the round counts neither for growth nor
    // against it.
    if (lastSampleIsAppLimited_) return;
    const Bandwidth target = ScaleBandwidth(bandwidthAtLastRound_, startupGrowthTarget);
    if (BandwidthEstimate() >= target) {
        bandwidthAtLastRound_ = BandwidthEstimate();
        roundsWithoutBandwidthGain_ = 0;
        // Ack excess recorded at the former, lower bandwidth is dropped once the estimate has
        // clearly grown.
        if (expireAckAggregationInStartup_) sampler_.ResetMaxAckHeightTracker(0, roundTripCount_);
        return;
    }
    ++roundsWithoutBandwidthGain_;
    if (roundsWithoutBandwidthGain_ >= numStartupRtts_ || shouldExitStartupDueToLoss(lastPacketSendState)) {
        // Beyond leaving STARTUP, this lets the pacing rate fall, enables recovery, and makes
        // PROBE_RTT return to PROBE_BW.
        isAtFullBandwidth_ = true;
    }
}

// Needs both enough separate loss events in the round and enough bytes lost, measured against what
// was in flight when the sampled packet was sent. One large burst alone therefore does not qualify
// unless the event count is reached.
bool bbrSender::shouldExitStartupDueToLoss(const SendTimeState& lastPacketSendState) const {
    if (numLossEventsInRound_ < startupFullLossCount || !lastPacketSendState.isValid) return false;
    const ByteCount inflightAtSend = lastPacketSendState.bytesInFlight;
    return inflightAtSend > 0 && bytesLostInRound_ > 0 &&
           static_cast<double>(bytesLostInRound_) > static_cast<double>(inflightAtSend) * startupLossThreshold;
}

void bbrSender::maybeExitStartupOrDrain(TimePoint now) {
    if (mode_ == BbrMode::STARTUP && isAtFullBandwidth_) {
        mode_ = BbrMode::DRAIN;
        pacingGain_ = drainGain_;
        // The window gain stays high while draining; the queue empties because pacing falls below
        // the estimated bandwidth, not because the window closes.
        congestionWindowGain_ = highCwndGain_;
        printPhase("DRAIN");
    }
    // Deliberately not an else: if the bytes in flight already fit the estimate, one event passes
    // from STARTUP through DRAIN into PROBE_BW.
    if (mode_ == BbrMode::DRAIN && bytesInFlight_ <= GetTargetCongestionWindow(1.0)) enterProbeBandwidthMode(now);
}

void bbrSender::maybeEnterOrExitProbeRtt(TimePoint now, bool isRoundStart, bool minRttExpired) {
    if (minRttExpired && !exitingQuiescence_ && mode_ != BbrMode::PROBE_RTT) {
        mode_ = BbrMode::PROBE_RTT;
        pacingGain_ = 1.0;
        // The exit time is set once the window has drained to the minimum.
        exitProbeRttScheduled_ = false;
        printPhase("PROBE_RTT");
    }
    if (mode_ == BbrMode::PROBE_RTT) {
        // Repeated on each event in this mode, since samples taken under the minimum window say
        // little about the path's bandwidth.
        sampler_.OnAppLimited();
        if (!exitProbeRttScheduled_) {
            // One packet beyond the window: the connection checks the window
            // before it sends.
            if (bytesInFlight_ < minCongestionWindow_ + maxOutgoingPacketSize) {
                exitProbeRttAt_ = now + probeRttTime;
                exitProbeRttScheduled_ = true;
                // Cleared as the timer starts, so a round that began with this same event does not
                // count; a later round start is required.
                probeRttRoundPassed_ = false;
            }
        } else {
            if (isRoundStart) probeRttRoundPassed_ = true;
            // Both conditions are needed: the time alone could pass before any packet sent under
            // the small window was acked, and on a short path a round alone could be too brief.
            if (now >= exitProbeRttAt_ && probeRttRoundPassed_) {
                // Renews the age of the minimum even if no lower sample arrived; otherwise the
                // next event could find it expired again and go straight back into PROBE_RTT.
                minRttTimestamp_ = now;
                if (debug_) debugLine("MinRTT: " + FormatDuration(minRtt_));
                if (!isAtFullBandwidth_) {
                    enterStartupMode();
                } else {
                    enterProbeBandwidthMode(now);
                }
            }
        }
    }
    // Shields just one congestion event after idle; a later expiry leads to PROBE_RTT as usual.
    exitingQuiescence_ = false;
}

void bbrSender::updateRecoveryState(PacketNumber lastAckedPacket, bool hasLosses, bool isRoundStart) {
    // STARTUP runs without recovery: its losses count towards the loss exit.
    if (!isAtFullBandwidth_) return;
    // Recovery ends after a round without losses.
    if (hasLosses) endRecoveryAt_ = lastSentPacket_;
    switch (recoveryState_) {
    case RecoveryState::NOT_IN_RECOVERY:
        if (hasLosses) {
            recoveryState_ = RecoveryState::CONSERVATION;
            // Set from bytes in flight once this event is counted.
            recoveryWindow_ = 0;
            // Conservation lasts a whole round: the round restarts now.
            currentRoundTripEnd_ = lastSentPacket_;
        }
        break;
    case RecoveryState::CONSERVATION:
        if (isRoundStart) recoveryState_ = RecoveryState::GROWTH;
        // Lets one event leave recovery directly. After a loss with packet 500 last sent, a
        // loss-free ack of 501 starts a round, moves to GROWTH and, being past 500, ends recovery.
        // Had more losses moved the end to 620, GROWTH would last until a packet beyond 620 is
        // acked.
        [[fallthrough]];
    case RecoveryState::GROWTH:
        if (!hasLosses && lastAckedPacket > endRecoveryAt_) recoveryState_ = RecoveryState::NOT_IN_RECOVERY;
        break;
    }
}

void bbrSender::calculatePacingRate(ByteCount bytesLost) {
    // Without an estimate the stored rate is kept; if that is still zero, PacingRate supplies the
    // initial one.
    if (BandwidthEstimate() == 0) return;
    const Bandwidth targetRate = ScaleBandwidth(BandwidthEstimate(), pacingGain_);
    // From here on the rate follows the target in both directions, which draining depends on.
    if (isAtFullBandwidth_) {
        pacingRate_ = targetRate;
        return;
    }
    // The first RTT measurement: pace at initial window / RTT.
    const Duration measuredMinRtt = rttStats_ != nullptr ? rttStats_->MinRTT() : minRtt_;
    // Tests the measured value instead of GetMinRTT, whose constant fallback would pass for a real
    // measurement. The high gain is not applied here: 48000 bytes over 100 ms gives 3.84 Mbit/s.
    if (pacingRate_ == 0 && measuredMinRtt > Duration::zero()) {
        pacingRate_ = BandwidthFromDelta(initialCongestionWindow_, measuredMinRtt);
        return;
    }
    if (detectOvershooting_) {
        bytesLostWhileDetectingOvershooting_ += bytesLost;
        // Losses while pacing above the target: the rate overshot the path.
        if (pacingRate_ > targetRate && bytesLostWhileDetectingOvershooting_ > 0) {
            // One sample that was not application-limited makes the target credible enough.
            // Without it, the losses times the multiplier must exceed the initial window; with a
            // multiplier of 1, that is a whole initial window lost.
            if (hasNonAppLimitedSample_ ||
                bytesLostWhileDetectingOvershooting_ * bytesLostMultiplierWhileDetectingOvershooting_ >
                    initialCongestionWindow_) {
                const Duration rtt = measuredMinRtt > Duration::zero() ? measuredMinRtt : GetMinRTT();
                // Drops towards the target, but not below the rate that the minimum-rate window
                // and the RTT imply.
                pacingRate_ = std::max(targetRate, BandwidthFromDelta(cwndToCalculateMinPacingRate_, rtt));
                bytesLostWhileDetectingOvershooting_ = 0;
                // The correction happens once; afterwards the maximum below applies again on its
                // own.
                detectOvershooting_ = false;
            }
        }
    }
    // STARTUP never lowers the pacing rate.
    pacingRate_ = std::max(pacingRate_, targetRate);
}

void bbrSender::calculateCongestionWindow(ByteCount bytesAcked, ByteCount excessAcked) {
    // Leaves the stored window untouched during the probe, since GetCongestionWindow substitutes
    // the minimum meanwhile.
    if (mode_ == BbrMode::PROBE_RTT) return;
    ByteCount targetWindow = GetTargetCongestionWindow(congestionWindowGain_);
    if (isAtFullBandwidth_) {
        // Room for the largest recent ack aggregation.
        targetWindow += sampler_.MaxAckHeight();
    } else if (enableAckAggregationDuringStartup_) {
        // The window never shrinks in STARTUP, so the latest excess is enough.
        targetWindow += excessAcked;
    }
    // Grow towards the target by the bytes acked, never jump to it.
    if (isAtFullBandwidth_) {
        // Growth is gradual but shrinking is immediate. With a window of 100000 and 3000 acked, a
        // target of 250000 gives 103000, while a target of 90000 gives 90000 at once.
        congestionWindow_ = std::min(targetWindow, congestionWindow_ + bytesAcked);
    } else if (congestionWindow_ < targetWindow || sampler_.TotalBytesAcked() < initialCongestionWindow_) {
        // Also grows past the target until an initial window's worth has been acked, as early
        // estimates may be too low to steer by.
        congestionWindow_ += bytesAcked;
    }
    // std::clamp requires the lower limit not to exceed the upper, so the configured maximum has
    // to hold at least the minimum number of packets.
    congestionWindow_ = std::clamp(congestionWindow_, minCongestionWindow_, maxCongestionWindow_);
}

void bbrSender::calculateRecoveryWindow(ByteCount bytesAcked, ByteCount bytesLost) {
    if (recoveryState_ == RecoveryState::NOT_IN_RECOVERY) return;
    if (recoveryWindow_ == 0) {
        // Zero marks recovery entered in this very event. The window starts at what is still out
        // plus what was just acked, so each delivered byte may be replaced by a new one.
        recoveryWindow_ = std::max(minCongestionWindow_, bytesInFlight_ + bytesAcked);
        return;
    }
    // With a window of 60000, 2400 lost and 3600 acked, CONSERVATION yields 57600 and GROWTH
    // 61200, provided the floors below are lower. If the loss exceeds the window, one datagram
    // stands in for a negative result.
    recoveryWindow_ = recoveryWindow_ >= bytesLost ? recoveryWindow_ - bytesLost : maxDatagramSize_;
    // GROWTH releases the bytes acked on top, like slow start.
    if (recoveryState_ == RecoveryState::GROWTH) recoveryWindow_ += bytesAcked;
    // Always allow sending at least the bytes acked in response.
    recoveryWindow_ = std::max({recoveryWindow_, bytesInFlight_ + bytesAcked, minCongestionWindow_});
}

// Used at construction and after a PROBE_RTT that interrupted the search for bandwidth. It resets
// the gains but not the pacing rate or the bandwidth reached, so the search resumes where it
// stopped.
void bbrSender::enterStartupMode() {
    mode_ = BbrMode::STARTUP;
    pacingGain_ = highGain_;
    congestionWindowGain_ = highCwndGain_;
    printPhase("STARTUP");
}

void bbrSender::enterProbeBandwidthMode(TimePoint now) {
    mode_ = BbrMode::PROBE_BW;
    congestionWindowGain_ = congestionWindowGainConstant_;
    // Any phase but the 0.75 one, so that probing up and draining stay in order.
    cycleCurrentOffset_ = static_cast<std::size_t>(random_() % (gainCycleLength - 1));
    // The draw covers one value fewer than there are phases, and this step closes the gap: 0 stays
    // 0, 1 becomes 2, and the highest draw lands on the last phase. Offset 1, the draining phase,
    // is never picked.
    if (cycleCurrentOffset_ >= 1) ++cycleCurrentOffset_;
    lastCycleStart_ = now;
    pacingGain_ = pacingGainCycle[cycleCurrentOffset_];
    printPhase("PROBE_BW");
}

void bbrSender::printPhase(const char* phase) const {
    if (!debug_) return;
    char line[256];
    // Longer text is cut to fit the buffer. The temporary strings live until the call ends, so
    // their c_str pointers remain valid throughout it.
    std::snprintf(line, sizeof line, "BandwidthEstimate: %s, CongestionWindowGain: %.2f, PacingGain: %.2f, PacingRate: %s",
                  FormatBitRate(BandwidthEstimate()).c_str(), congestionWindowGain_, pacingGain_,
                  FormatBitRate(PacingRate()).c_str());
    debugLine(line);
    debugLine(std::string("Phase: ") + phase);
}

void bbrSender::debugLine(const std::string& message) const { PrintDebugLine(debugTag, message); }

}  // namespace orvinta::rushline::proxycore::congestion
