#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rushline/engine/packetbridge/DNSMux.hpp"
#include "rushline/proxycore/UDPIO.hpp"
#include "rushline/proxycore/UDPSessionManager.hpp"

namespace orvinta::rushline::testing {

// A UDP DNS answerer on loopback. The first label of the question picks the
// answer:
//   "silent"     no answer;
//   "wrongid"    the answer carries another id;
//   "wrongtype"  the answer's question has another type;
//   "wrongclass" the answer's question has another class;
//   "upper"      the answer's question name in upper case;
//   "foreign"    the answer comes from a second socket;
//   "lenN"       an answer of exactly N bytes (opaque record data);
//   anything else one A record 192.0.2.1.
// Answers carry the response, recursion and authenticated-data flags.
class TinyDNSServer {
public:
    TinyDNSServer();
    ~TinyDNSServer();
    std::uint16_t port() const { return port_; }
    std::uint16_t foreignPort() const { return foreignPort_; }
    // The message ids of the queries received so far.
    std::vector<std::uint16_t> queryIDs();
    std::size_t queries();

private:
    void run();
    int fd_ = -1;
    int foreignFd_ = -1;
    std::uint16_t port_ = 0;
    std::uint16_t foreignPort_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::uint16_t> ids_;
    std::thread thread_;
};

// The datagram side of a proxy connection whose node sends each proxied
// message to a real UDP destination: destination texts are mapped to
// loopback addresses, and answers come back named by the destination text
// they were mapped from (any other source by its own text).
class RelayDatagramConn : public proxycore::DatagramConn {
public:
    RelayDatagramConn();
    ~RelayDatagramConn() override;
    void map(const std::string& destination, std::uint16_t loopbackPort);

    std::vector<std::uint8_t> ReceiveDatagram() override;
    void SendDatagram(std::span<const std::uint8_t> datagram) override;
    void close();

private:
    void run();
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<std::uint8_t>> incoming_;
    bool closed_ = false;
    std::map<std::string, std::uint16_t> forward_;
    std::map<std::uint16_t, std::string> backward_;
    std::uint32_t session_ = 0;
    std::thread thread_;
};

// The packet bridge as the multiplexer sees it, with counters, an outbound
// queue of 64 packets, one DNS slot and a proxy client over a relay.
class FakeDNSBridge : public packetbridge::dnsBridge {
public:
    explicit FakeDNSBridge(std::string target = "198.51.100.53:53");
    ~FakeDNSBridge() override;

    bool lifetimeEnded() override { return ended.load(); }
    bool interceptsDNS(std::string_view destination) override;
    void count(std::size_t counter) override { counters.at(counter).fetch_add(1); }
    bool admitDNS() override;
    void doneDNS() override;
    std::unique_ptr<proxycore::HyUDPConn> openUDP() override;
    bool track(const std::shared_ptr<proxycore::HyUDPConn>& conn) override;
    void untrack(const std::shared_ptr<proxycore::HyUDPConn>& conn) override;
    bool queueOutbound(std::vector<std::uint8_t> packet) override;
    bool storeSessionDNSTarget(std::string target) override;

    // Closes every tracked flow, as the proxy client's end of a session does.
    void closeFlows();
    // The next packet for the host, waiting up to the time-out.
    std::optional<std::vector<std::uint8_t>> nextOutbound(std::chrono::milliseconds wait = std::chrono::seconds(5));
    std::size_t outboundQueued();
    std::uint64_t counter(std::size_t index) const { return counters.at(index).load(); }
    std::size_t tracked();

    std::array<std::atomic<std::uint64_t>, 28> counters{};
    std::atomic<bool> ended{false};
    std::atomic<bool> frozen{false};
    std::atomic<bool> openFails{false};
    std::atomic<int> dnsSlotsInUse{0};
    std::optional<std::set<std::string>> allowed;
    std::string dnsTarget;
    std::shared_ptr<RelayDatagramConn> relay;
    TinyDNSServer server;

private:
    std::unique_ptr<proxycore::udpSessionManager> manager_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<std::uint8_t>> outbound_;
    std::vector<std::shared_ptr<proxycore::HyUDPConn>> flows_;
};

// Builders and checks of host packets, apart from the bridge's code; the sums
// are the packet library's.
std::uint16_t testChecksum(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t to,
                           std::uint32_t start = 0);
std::vector<std::uint8_t> dnsQuery(std::uint16_t id, const std::string& name, std::uint16_t type = 1,
                                   std::uint16_t flags = 0x0100, std::uint16_t questions = 1);
// An IPv4/UDP packet 10.8.0.2:40000 -> destination with both checksums.
std::vector<std::uint8_t> udpPacket(const std::vector<std::uint8_t>& payload,
                                    std::array<std::uint8_t, 4> destination = {198, 51, 100, 53},
                                    std::uint16_t port = 53, std::uint16_t sourcePort = 40000);
// Recomputes both checksums after a test has changed a packet.
void refreshChecksums(std::vector<std::uint8_t>& packet);
bool ipv4ChecksumOK(const std::vector<std::uint8_t>& packet);
bool udpChecksumOK(const std::vector<std::uint8_t>& packet);

}  // namespace orvinta::rushline::testing
