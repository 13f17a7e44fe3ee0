// Congestion-controller benchmark: each controller runs 10 s of virtual time
// on a simulated 50 ms link with 1 % random loss and a one-BDP drop-tail
// queue, and the goodput of each is printed side by side.
// Usage: rushline-congestion-bench [link Mbit/s] [loss %] [Brutal Mbit/s]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "rushline/proxycore/congestion/BbrSender.hpp"
#include "rushline/proxycore/congestion/BrutalSender.hpp"
#include "support/LinkModel.hpp"

using namespace orvinta::rushline::proxycore::congestion;
using namespace orvinta::rushline::proxycore::congestion::linkmodel;
using namespace std::chrono_literals;

namespace {

// Both rates are bits per second of virtual time; wallMs is the real time the simulation took. The
// initializer in run() is positional, so the member order here must match it.
struct Result {
    std::string name;
    double goodputBits;
    double sentBits;
    std::uint64_t lost;
    std::uint64_t queueDrops;
    double smoothedRTTms;
    double wallMs;
};

// Runs one controller over a link of its own and reads the totals once the virtual time has
// passed. The controller is used by reference and keeps whatever state the run leaves in it, so
// each call needs a new one.
Result run(const std::string& name, orvinta::rushline::quic::CongestionControllerEx& controller,
           const LinkConfig& config, Duration duration) {
    const auto started = std::chrono::steady_clock::now();
    LinkSimulation link(config, controller);
    link.RunFor(duration);
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    // Rates divide by the simulated duration, not by wall time, so the host's speed doesn't change
    // them: 125,000,000 bytes delivered in 10 s give 100 Mbit/s.
    const double seconds = std::chrono::duration<double>(duration).count();
    return Result{name,
                  static_cast<double>(link.Stats().bytesDelivered) * 8 / seconds,
                  static_cast<double>(link.Stats().bytesSent) * 8 / seconds,
                  link.Stats().packetsDeclaredLost,
                  link.Stats().droppedByQueue,
                  std::chrono::duration<double, std::milli>(link.RTT().SmoothedRTT()).count(),
                  wall};
}

}  // namespace

int main(int argc, char** argv) {
    const double linkMbit = argc > 1 ? std::atof(argv[1]) : 100.0;
    const double lossPercent = argc > 2 ? std::atof(argv[2]) : 1.0;
    // Arguments are positional, so setting this rate means giving the link rate and loss too. Left
    // out, it follows the link at 80 %: 80 Mbit/s on the default 100.
    const double brutalMbit = argc > 3 ? std::atof(argv[3]) : linkMbit * 0.8;
    const Duration duration = 10s;

    LinkConfig config;
    // The link takes bytes per second: 100 Mbit/s becomes 12,500,000.
    config.bandwidth = static_cast<std::int64_t>(linkMbit * 1e6 / 8);
    config.rtt = 50ms;
    config.loss = RandomLoss(lossPercent / 100, 1);

    std::printf("link %.1f Mbit/s, RTT 50 ms, %.2f %% random loss, queue one BDP, 1,280-byte packets, %lld s virtual\n",
                linkMbit, lossPercent, static_cast<long long>(duration / 1s));
    std::vector<Result> results;
    for (const char* profile : {"standard", "aggressive", "conservative"}) {
        // Each run gets a loss model built from the same arguments, not one that an earlier run
        // was handed, which keeps the controllers comparable.
        config.loss = RandomLoss(lossPercent / 100, 1);
        // Sizes are in bytes, as multiples of the 1,280-byte packet: 32 packets are 40,960 bytes
        // and 20,000 are 25,600,000.
        const auto sender = newBbrSender(1'280, 32 * 1'280, 20'000 * 1'280, profile);
        results.push_back(run(std::string("BBR ") + profile, *sender, config, duration));
    }
    for (const bool compensate : {true, false}) {
        config.loss = RandomLoss(lossPercent / 100, 1);
        // The constructor's flag has the opposite sense to the loop variable: true turns
        // compensation off. The rate is in bytes per second, so 80 Mbit/s is passed as 10,000,000.
        BrutalSender sender(static_cast<std::int64_t>(brutalMbit * 1e6 / 8), !compensate);
        char name[64];
        std::snprintf(name, sizeof name, "Brutal %.0f Mbit/s%s", brutalMbit, compensate ? "" : " no comp.");
        results.push_back(run(name, sender, config, duration));
    }

    std::printf("%-28s %14s %10s %14s %8s %8s %10s %9s\n", "controller", "goodput Mb/s", "of link", "sent Mb/s",
                "lost", "q-drops", "srtt ms", "wall ms");
    for (const Result& r : results) {
        std::printf("%-28s %14.2f %9.1f%% %14.2f %8llu %8llu %10.1f %9.1f\n", r.name.c_str(), r.goodputBits / 1e6,
                    100 * r.goodputBits / (linkMbit * 1e6), r.sentBits / 1e6, static_cast<unsigned long long>(r.lost),
                    static_cast<unsigned long long>(r.queueDrops), r.smoothedRTTms, r.wallMs);
    }
    // The baseline is found by position: "standard" must stay first in the profile list, and its
    // own ratio prints as 1.000.
    const double standard = results[0].goodputBits;
    std::printf("ratios to BBR standard:");
    for (const Result& r : results) std::printf("  %s %.3f", r.name.c_str(), r.goodputBits / standard);
    std::printf("\n");
    return 0;
}
