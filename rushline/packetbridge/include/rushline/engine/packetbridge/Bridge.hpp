#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/JoiningThread.hpp"
#include "rushline/engine/packetbridge/DNSMux.hpp"
#include "rushline/engine/packetbridge/FlowClock.hpp"
#include "rushline/engine/packetbridge/KernelStack.hpp"
#include "rushline/engine/packetbridge/KernelWriter.hpp"
#include "rushline/proxycore/Client.hpp"

namespace orvinta::rushline::packetbridge {

inline constexpr std::size_t counterCount = 28;
// Counter names by index.
extern const std::array<std::string_view, counterCount> counterNames;

// Offered by a proxy client that knows the node's flow limit for its session.
class SessionFlowLimiter {
public:
    virtual ~SessionFlowLimiter() = default;
    virtual std::uint64_t SessionFlowLimit() = 0;
};

// A fixed number of tokens, taken without blocking and given back.
struct countingPool {
    std::size_t capacity = 0;
    std::size_t used = 0;
    bool take() {
        if (used >= capacity) return false;
        ++used;
        return true;
    }
    void give() {
        if (used > 0) --used;
    }
};

// Turns the host's IP packets into proxied TCP and UDP flows: TCP ends in the
// kernel's TCP of a private namespace, UDP and DNS end in the bridge itself.
class flowPool;

class Bridge final : public dnsBridge {
public:
    static std::unique_ptr<Bridge> New(std::shared_ptr<proxycore::Client> client, std::string_view environment);
    static std::unique_ptr<Bridge> NewAndroidSession(std::shared_ptr<proxycore::Client> client,
                                                     std::string_view environment);
    static std::unique_ptr<Bridge> NewCountryDirect(std::shared_ptr<proxycore::Client> client,
                                                    std::string_view environment, unsigned mtu);
    ~Bridge() override;
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    void RestrictDestinations(const std::vector<std::string>& destinations);
    void SetLocalFixtureTargets(const std::map<std::string, std::string>& targets);
    void ConfigureSessionDNS(std::string_view target) { packetbridge::ConfigureSessionDNS(*this, target); }
    // Gives the DNS multiplexer another clock; before the first packet only
    // (a benchmark moves it past the ids' quarantine).
    void UseDNSClock(dnsMux::Clock clock);
    // Gives the flow timers another clock; before the first packet only.
    // Throws RushlineError "rushline_configuration_frozen" after it.
    void UseFlowClock(std::shared_ptr<FlowClock> clock);
    // Throws RushlineError "rushline_invalid_packet", or proxycore::ClosedError
    // after Close.
    void WritePacket(std::span<const std::uint8_t> packet);
    // Each packet as WritePacket, the segments for the private stack handed
    // to its writer together: a burst (the packets of one TUN read) costs the
    // writer one wake and goes out in the fewest segmented writes. The
    // number taken, a refused packet not counted; throws
    // proxycore::ClosedError after Close.
    std::size_t WritePackets(std::span<const std::span<const std::uint8_t>> packets);
    // The next packet for the host; nothing when the timeout passes first.
    // Throws proxycore::ClosedError once closed.
    std::optional<std::vector<std::uint8_t>> ReadPacketContext(std::chrono::nanoseconds timeout);
    std::uint64_t Counter(std::uint64_t index) const;
    void Close();

    unsigned mtu() const { return mtu_; }

    // dnsBridge
    bool lifetimeEnded() override;
    bool interceptsDNS(std::string_view destination) override;
    void count(std::size_t counter) override;
    bool admitDNS() override;
    void doneDNS() override;
    std::unique_ptr<proxycore::HyUDPConn> openUDP() override;
    bool track(const std::shared_ptr<proxycore::HyUDPConn>& conn) override;
    void untrack(const std::shared_ptr<proxycore::HyUDPConn>& conn) override;
    bool queueOutbound(std::vector<std::uint8_t> packet) override;
    bool storeSessionDNSTarget(std::string target) override;

    struct parsedPacket;
    struct tcpEntry;
    struct udpFlow;
    struct tcpLocal;
    enum class slotKind { general, dnsTCP };

private:
    struct config {
        std::size_t flows;
        std::size_t udp;
        std::chrono::nanoseconds wait;
        bool allowProd;
        unsigned mtu;
    };
    Bridge(std::shared_ptr<proxycore::Client> client, std::string environment, const config& cfg);

    void observePacket(std::span<const std::uint8_t> packet);
    void countDefect(const parsedPacket& p);
    void handleTCP(const parsedPacket& p, std::span<const std::uint8_t> packet);
    void handleUDP(const parsedPacket& p, std::span<const std::uint8_t> packet);
    void startAttempt(const parsedPacket& p, std::vector<std::uint8_t> syn);
    void waitForSlot(std::vector<std::uint8_t> syn, std::shared_ptr<tcpEntry> entry);
    void admitted(std::shared_ptr<tcpEntry> entry, std::vector<std::uint8_t> syn);
    void refuse(std::span<const std::uint8_t> packet);
    void toKernel(std::span<const std::uint8_t> packet, std::size_t l4, std::uint16_t port, std::uint16_t sourcePort);
    void eraseLocked(const std::shared_ptr<tcpEntry>& entry);
    void rememberRefusalLocked(const std::string& key, std::uint32_t isn);
    void sweepLocked(std::chrono::nanoseconds now);
    // The flow of the kernel's last packet, kept across the pieces of a read.
    struct kernelFlowCache {
        bool valid = false;
        std::string key;
        std::string probe;
        std::uint16_t origPort = 0;
        std::uint16_t hostPort = 0;
    };
    // Rewrites a packet of the kernel for the host; false for one that is
    // not of a known flow.
    bool forHost(packet::Packet& packet, kernelFlowCache& cache);
    // Queues the packets for the host, waiting for room; false once closed.
    bool deliver(std::vector<packet::Packet>& packets);
    void tunLoop();
    void acceptLoop();
    void accepted(int fd);
    void tcpFlow(std::shared_ptr<tcpEntry> entry, std::shared_ptr<tcpLocal> local);
    void udpTask(std::shared_ptr<udpFlow> flow);
    void giveBack(slotKind kind);
    bool permits(const std::string& destination);
    std::string destination(const std::string& text);
    bool trackCloser(const void* key, std::function<void()> closer);
    // Drops the closer without running it, and hands it back.
    std::function<void()> forgetCloser(const void* key);
    void untrackCloser(const void* key);
    void spawn(std::function<void()> task);
    // Starts a task beside the caller's (not holding mu_); ready once it ended.
    std::future<void> spawnBeside(std::function<void()> task);
    void taskDone();
    void raise(std::size_t index, std::int64_t delta);

    std::unique_ptr<kernelStack> stack_;
    // Host packets to the stack's TUN.
    std::unique_ptr<kernelWriter> kernelOut_;
    const std::shared_ptr<proxycore::Client> client_;
    const unsigned mtu_;
    const std::string environment_;

    mutable std::mutex mu_;
    std::condition_variable slotFreed_;
    bool closed_ = false;
    bool started_ = false;
    std::map<std::string, std::string> fixtureTargets_;
    std::optional<std::set<std::string>> allowed_;
    std::string dnsTarget_;
    countingPool slots_;
    countingPool udpSlots_;
    countingPool dnsSlots_{1, 0};
    countingPool dnsTCPSlots_{1, 0};
    countingPool tcpPending_;
    std::size_t inFlight_ = 0;
    bool reserveDNS_ = false;
    std::chrono::nanoseconds tcpWait_{0};
    std::map<const void*, std::function<void()>> flows_;
    // Host TCP connections by their four values and by what the kernel sees
    // of them (host address, port, destination address); UDP flows by their
    // four values.
    std::map<std::string, std::shared_ptr<tcpEntry>> tcp_;
    std::map<std::string, std::shared_ptr<tcpEntry>> tcpKernel_;
    // SYNs refused of late by their four values: a resend of one (the same
    // initial sequence number) is refused again, not taken for a new attempt.
    struct refusedSYN {
        std::uint32_t isn = 0;
        std::chrono::nanoseconds at{0};  // on the flow clock
    };
    std::map<std::string, refusedSYN> refused_;
    std::uint32_t portProbe_ = 0;
    std::map<std::string, std::shared_ptr<udpFlow>> udp_;
    std::size_t tasks_ = 0;
    std::condition_variable tasksDone_;
    std::shared_ptr<FlowClock> clock_ = steadyFlowClock();
    const std::unique_ptr<flowPool> pool_;

    std::mutex outMu_;
    std::condition_variable outReady_;
    std::condition_variable outRoom_;
    std::deque<std::vector<std::uint8_t>> out_;
    bool outClosed_ = false;

    std::array<std::atomic<std::uint64_t>, counterCount> counters_{};
    int wake_ = -1;
    platform::JoiningThread tunThread_;
    platform::JoiningThread acceptThread_;
    std::unique_ptr<dnsMux> dns_;
};

}  // namespace orvinta::rushline::packetbridge
