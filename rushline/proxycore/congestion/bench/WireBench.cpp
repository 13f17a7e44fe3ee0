// Congestion controllers on a real link: the Rushline test node (ngtcp2) in a
// namespace of its own behind a veth pair whose two ends carry netem delay,
// random loss and a rate limit. Each controller of ours drives a timed upload
// through one proxied TCP stream into a sink behind the node: BBR with each
// profile, the fixed-rate sender and NewReno, one after the other in one run.
// A download of the same length shows the node's own controller (ngtcp2's
// CUBIC) beside them: in a download the node sends, so our controller has no
// say in it. Goodput is what the TCP endpoint behind the node counted.
// Without netem in the kernel, a token bucket limits the rate and the node's
// own switches delay and drop (every Nth packet: loss without randomness).
// Our UDP GSO sends are off: netem drops and delays whole GSO writes, which
// would turn 1 % random loss into loss of whole trains.
// Needs root (network namespaces).
// Usage: rushline-congestion-wire-bench [link Mbit/s] [seconds] [loss %] [one-way delay ms] [Brutal Mbit/s]

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "NodeHarness.hpp"
#include "lab/NetworkLab.hpp"
#include "rushline/proxycore/congestion/Choice.hpp"

using namespace orvinta::rushline;
namespace congestion = orvinta::rushline::proxycore::congestion;
using namespace orvinta::rushline::quic::interop;
using namespace orvinta::rushline::quic::bench;
namespace asio = boost::asio;
using BenchClock = std::chrono::steady_clock;

namespace {

const char* const serverAddress = "10.81.0.2";
constexpr std::uint16_t serverPort = 4433;

struct Controller {
    std::string name;
    bool upload = true;
    // Null: NewReno, the connection's default.
    std::function<std::unique_ptr<quic::CongestionController>()> make;
};

struct Result {
    double goodputBits = 0;
    double sentBits = 0;
    quic::ConnectionStats stats;
};

quic::ConnectionConfig benchConfig(const NodeFiles& files) {
    quic::ConnectionConfig config;
    config.tls.ServerName = "localhost";
    config.tls.RootCAs = {files.caDER};
    config.initialStreamReceiveWindow = 8 * 1024 * 1024;
    config.maxStreamReceiveWindow = 16 * 1024 * 1024;
    config.initialConnectionReceiveWindow = 16 * 1024 * 1024;
    config.maxConnectionReceiveWindow = 32 * 1024 * 1024;
    config.disableGSO = true;
    return config;
}

asio::awaitable<void> sleepFor(asio::any_io_executor ex, std::chrono::microseconds d) {
    asio::steady_timer timer(ex);
    timer.expires_after(d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Writes until the connection ends.
asio::awaitable<void> writeForever(quic::Stream stream) {
    static const std::vector<std::uint8_t> chunk(256 * 1024, 'w');
    try {
        for (;;) co_await stream.write(chunk);
    } catch (const std::exception&) {
    }
}

// Reads until the connection ends; counts into *bytes.
asio::awaitable<void> readForever(quic::Stream stream, std::shared_ptr<std::size_t> bytes) {
    std::vector<std::uint8_t> buffer(256 * 1024);
    try {
        for (;;) *bytes += co_await stream.read(buffer);
    } catch (const std::exception&) {
    }
}

Result run(const NodeFiles& files, const Controller& controller, TcpSink& sink, const TcpSource& source,
           std::chrono::seconds duration) {
    sink.reset();
    return RunClient([&](asio::any_io_executor ex) -> asio::awaitable<Result> {
        quic::Connection connection(ex, serverAddress, serverPort, benchConfig(files));
        co_await connection.connect();
        quic::Stream control = co_await Authenticate(connection, "bench");
        if (controller.make) co_await connection.setCongestionController(controller.make());
        const std::string target = controller.upload ? sink.address() : source.address();
        quic::Stream stream = co_await OpenTcp(connection, target);
        auto downloaded = std::make_shared<std::size_t>(0);
        const quic::ConnectionStats before = co_await connection.stats();
        if (controller.upload) asio::co_spawn(ex, writeForever(stream), asio::detached);
        else asio::co_spawn(ex, readForever(stream, downloaded), asio::detached);
        const auto start = BenchClock::now();
        co_await sleepFor(ex, duration);
        const double seconds = std::chrono::duration<double>(BenchClock::now() - start).count();
        Result result;
        result.stats = co_await connection.stats();
        const double counted = controller.upload ? static_cast<double>(sink.received()) : static_cast<double>(*downloaded);
        result.goodputBits = counted * 8 / seconds;
        const auto sent = controller.upload ? result.stats.bytesSent - before.bytesSent
                                            : result.stats.bytesReceived - before.bytesReceived;
        result.sentBits = static_cast<double>(sent) * 8 / seconds;
        co_await connection.close(0x100, "");
        co_return result;
    });
}

}  // namespace

int main(int argc, char** argv) {
    const double linkMbit = argc > 1 ? std::atof(argv[1]) : 100.0;
    const auto duration = std::chrono::seconds(argc > 2 ? std::atoi(argv[2]) : 10);
    const double lossPercent = argc > 3 ? std::atof(argv[3]) : 1.0;
    const int delayMs = argc > 4 ? std::atoi(argv[4]) : 25;
    const double brutalMbit = argc > 5 ? std::atof(argv[5]) : linkMbit * 0.8;
    if (const std::string why = orvinta::lab::unavailableReason(); !why.empty()) {
        std::fprintf(stderr, "needs the network lab: %s\n", why.c_str());
        return 1;
    }
    NodeFiles files("bench");
    orvinta::lab::Namespace client, server;
    orvinta::lab::connect({&client, "cwc0", "10.81.0.1/24", ""}, {&server, "cwn0", "10.81.0.2/24", ""});
    server.ip({"link", "set", "lo", "up"});
    const orvinta::lab::LinkImpairment impairment{std::chrono::milliseconds(delayMs), lossPercent,
                                                  static_cast<unsigned long long>(linkMbit * 1e6), std::nullopt};
    std::vector<std::string> nodeArguments{"--listen", std::string(serverAddress) + ":" + std::to_string(serverPort),
                                           "--tls-priority", "-CIPHER-ALL:+AES-128-GCM"};
    std::string linkText;
    bool netem = true;
    for (auto [ns, link] : {std::pair{&client, "cwc0"}, std::pair{&server, "cwn0"}})
        netem = netem && ns->impair(link, impairment).empty();
    char text[256];
    if (netem) {
        std::snprintf(text, sizeof text, "netem: %.0f Mbit/s, %d ms delay and %.2f %% random loss each way (RTT %d ms), "
                      "queue 1,000 packets", linkMbit, delayMs, lossPercent, 2 * delayMs);
    } else {
        // Without netem: a token bucket for the rate, and the node's own
        // switches hold each of its packets for the whole round trip and drop
        // every Nth packet in each direction.
        const orvinta::lab::LinkImpairment rateOnly{std::nullopt, std::nullopt,
                                                    static_cast<unsigned long long>(linkMbit * 1e6), std::nullopt};
        for (auto [ns, link] : {std::pair{&client, "cwc0"}, std::pair{&server, "cwn0"}}) {
            if (const std::string why = ns->impair(link, rateOnly); !why.empty()) {
                std::fprintf(stderr, "neither netem nor tbf here: %s\n", why.c_str());
                return 1;
            }
        }
        const int every = lossPercent > 0 ? static_cast<int>(100 / lossPercent + 0.5) : 0;
        nodeArguments.insert(nodeArguments.end(), {"--delay-ms", std::to_string(2 * delayMs)});
        if (every > 0) nodeArguments.insert(nodeArguments.end(), {"--drop-every", std::to_string(every)});
        std::snprintf(text, sizeof text, "no netem in this kernel: tbf %.0f Mbit/s each way (400 ms queue), the node "
                      "delays its packets %d ms (RTT %d ms) and drops every %dth packet each way (%.2f %%)",
                      linkMbit, 2 * delayMs, 2 * delayMs, every, every > 0 ? 100.0 / every : 0.0);
    }
    linkText = text;
    std::unique_ptr<TcpSink> sink;
    std::unique_ptr<TcpSource> source;
    server.run([&] {
        sink = std::make_unique<TcpSink>();
        source = std::make_unique<TcpSource>(std::size_t{64} << 30);
    });
    NodeProcess node(files, nodeArguments, {"/bin/ip", "netns", "exec", server.name()});
    if (node.port() != serverPort) {
        std::fprintf(stderr, "the test node did not start\n");
        return 1;
    }

    const congestion::ConnectionPath path{true, 0};
    const auto brutalRate = static_cast<std::int64_t>(brutalMbit * 1e6 / 8);
    char brutalName[64];
    std::snprintf(brutalName, sizeof brutalName, "Brutal %.0f Mbit/s", brutalMbit);
    std::vector<Controller> controllers;
    for (const char* profile : {"standard", "aggressive", "conservative"})
        controllers.push_back({std::string("BBR ") + profile, true,
                               [path, profile] { return congestion::NewBBRForConnection(path, profile); }});
    controllers.push_back({brutalName, true, [brutalRate] { return congestion::NewBrutalSender(brutalRate, false); }});
    controllers.push_back({std::string(brutalName) + " no comp.", true,
                           [brutalRate] { return congestion::NewBrutalSender(brutalRate, true); }});
    controllers.push_back({"NewReno", true, nullptr});
    controllers.push_back({"download (node: ngtcp2 CUBIC)", false, nullptr});

    std::printf("veth link, %s; %lld s per controller, AES-128-GCM, 1,200-byte packets\n", linkText.c_str(),
                static_cast<long long>(duration.count()));
    std::vector<Result> results;
    for (const Controller& c : controllers) {
        results.push_back(client.run([&] { return run(files, c, *sink, *source, duration); }));
        const Result& r = results.back();
        std::fprintf(stderr, "%s: %.2f Mbit/s\n", c.name.c_str(), r.goodputBits / 1e6);
    }

    std::printf("%-32s %12s %9s %10s %10s %11s %9s %9s %9s %9s\n", "controller (upload unless named)", "goodput Mb/s",
                "of link", "to BBR std", "to NewReno", "on wire Mb/s", "pkts sent", "lost", "srtt ms", "min ms");
    const double standard = results[0].goodputBits;
    const double reno = results[5].goodputBits;
    for (std::size_t i = 0; i < controllers.size(); ++i) {
        const Result& r = results[i];
        std::printf("%-32s %12.2f %8.1f%% %10.3f %10.2f %11.2f %9llu %9llu %9.1f %9.1f\n", controllers[i].name.c_str(),
                    r.goodputBits / 1e6, 100 * r.goodputBits / (linkMbit * 1e6), r.goodputBits / standard,
                    r.goodputBits / reno,
                    r.sentBits / 1e6, static_cast<unsigned long long>(r.stats.packetsSent),
                    static_cast<unsigned long long>(r.stats.packetsLost),
                    std::chrono::duration<double, std::milli>(r.stats.smoothedRTT).count(),
                    std::chrono::duration<double, std::milli>(r.stats.minRTT).count());
    }
    std::printf("Brutal goodput / its configured rate: %.3f (compensating), %.3f (not)\n",
                results[3].goodputBits / (brutalMbit * 1e6), results[4].goodputBits / (brutalMbit * 1e6));
    return 0;
}
