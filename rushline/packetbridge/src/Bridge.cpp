/*
 * Bridges a host's raw IP packets to a proxy client: TCP runs through a private kernel stack whose
 * accepted sockets are pumped to proxy streams, UDP goes straight to one proxy session per flow,
 * and the DNS mux is offered packets first. WritePacket inspects a packet and dispatches it;
 * answers of both kinds meet in the bounded outbound queue that ReadPacketContext drains. A TCP
 * attempt enters both flow tables before its SYN reaches the TUN, so that acceptLoop and tunLoop
 * can find it. mu_ guards tables, slots, closers and the task count, outMu_ the outbound queue.
 * Close bars new work, cuts open flows, then waits for the tasks before the stack goes.
 */
#include "rushline/engine/packetbridge/Bridge.hpp"

#include "FlowPool.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "OrvintaCoding/ConnectionLimits.hpp"
#include "packet/Checksum.hpp"
#include "packet/IPAddress.hpp"
#include "packet/Offload.hpp"
#include "rushline/engine/Errors.hpp"
#include "rushline/proxycore/Errors.hpp"

namespace orvinta::rushline::packetbridge {

// The position of a name is the index Counter() takes, so the order here and the numbers in the
// enum below must move together: "tcp_waited" stands at 17 and cTCPWaited is 17.
const std::array<std::string_view, counterCount> counterNames = {
    "tcp_started",          "tcp_open_failed",    "udp_started",        "udp_send_failed",
    "data_received",        "tcp_policy_rejected", "budget_rejected",   "tcp_checksum_invalid",
    "udp_checksum_invalid", "packet_malformed",   "udp_foreign_source", "udp_oversize_dropped",
    "tcp_budget_rejected",  "udp_flow_budget_rejected", "udp_budget_rejected", "flows_active",
    "udp_active",           "tcp_waited",         "tcp_wait_expired",   "tcp_waiting",
    "tcp_pending_dropped",  "dns_active",         "tcp_verified_bytes", "flow_capacity",
    "dns_tcp_active",       "tcp_opening",        "tcp_established",    "udp_open_failed"};

namespace {

// The gaps (15, 16, 19, 21, 23, 24) belong to values that Counter() reads from the slot budgets;
// nothing is added up for them in counters_.
enum : std::size_t {
    cTCPStarted = 0,
    cTCPOpenFailed = 1,
    cUDPStarted = 2,
    cUDPSendFailed = 3,
    cDataReceived = 4,
    cPolicyRejected = 5,
    cBudgetRejected = 6,
    cTCPChecksum = 7,
    cUDPChecksum = 8,
    cMalformed = 9,
    cForeignSource = 10,
    cOversize = 11,
    cTCPBudget = 12,
    cUDPFlowBudget = 13,
    cUDPBudget = 14,
    cTCPWaited = 17,
    cWaitExpired = 18,
    cPendingDropped = 20,
    cVerifiedBytes = 22,
    cOpening = 25,
    cEstablished = 26,
    cUDPOpenFailed = 27,
};

// Bits of the flags byte, byte 13 of the TCP header.
constexpr std::uint8_t tcpFIN = 0x01, tcpSYN = 0x02, tcpRST = 0x04, tcpACK = 0x10;
// Packets waiting for ReadPacketContext. At this size queueOutbound() drops its packet, while
// deliver() waits for room.
constexpr std::size_t outboundCapacity = 64;
// Host packets waiting for the private stack's TUN: two rounds of the most
// segments one segmented write takes.
constexpr std::size_t kernelQueueCapacity = 2 * packet::TunWriteJoiner::kMostSegments;
// Datagrams one flow holds while its task is still sending or opening its session; handleUDP drops
// what comes beyond them.
constexpr std::size_t udpQueueCapacity = 64;
// Counted anew each time udpTask starts to wait for a host datagram. Answers from the proxy do not
// prolong it.
constexpr auto udpIdle = std::chrono::seconds(10);
// An admitted attempt whose handshake never completes gives its slot back.
constexpr auto pendingLifetime = std::chrono::seconds(30);
// The kernel's side of a closed connection (FIN exchange, TIME_WAIT) still
// needs its port mapping for a while.
constexpr auto endedLifetime = std::chrono::seconds(70);
// A refused SYN is remembered while the host may still resend it (its reset
// crossing a resend, or lost), and only so many.
constexpr auto refusedLifetime = std::chrono::seconds(10);
constexpr std::size_t refusedCapacity = 256;

// These helpers read and write network byte order one byte at a time, so the pointers need no
// alignment. The bytes 0x01 0xBB read as 443.
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t get32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, static_cast<std::uint16_t>(v >> 16));
    put16(p + 2, static_cast<std::uint16_t>(v));
}

// The transport checksum over the pseudo-header and the segment; 0 when the
// segment's field holds the right value.
std::uint16_t transportChecksum(int version, const std::uint8_t* src, const std::uint8_t* dst, std::uint8_t proto,
                                std::span<const std::uint8_t> segment) {
    const std::size_t addrLen = version == 4 ? 4 : 16;
    return packet::transportChecksum({src, addrLen}, {dst, addrLen}, proto, segment);
}

// Replaces a 16-bit word that a checksum covers.
void adjustChecksum(std::uint8_t* field, std::uint16_t oldWord, std::uint16_t newWord) {
    // Works from the old sum and the two words alone, so a port can be changed without reading the
    // payload again. oldWord must be the value the present sum was made with.
    put16(field, packet::adjust(get16(field), oldWord, newWord));
}

std::string addressText(int version, const std::uint8_t* addr) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(version == 4 ? AF_INET : AF_INET6, addr, text, sizeof text);
    return std::string(text);
}

std::string destinationText(int version, const std::uint8_t* addr, std::uint16_t port) {
    if (version == 4) return addressText(4, addr) + ":" + std::to_string(port);
    return "[" + addressText(6, addr) + "]:" + std::to_string(port);
}

struct hostPort {
    int family = 0;
    std::array<std::uint8_t, 16> addr{};
    // Wider than a port so that five digits, at most 99999, fit before the range check.
    std::uint32_t port = 0;
};

// Splits at the last colon and demands brackets for IPv6 and none for IPv4: "[::1]:443" gives
// AF_INET6 and port 443, while "::1:443" fails because its host part "::1" is IPv6 without
// brackets. Addresses with a zone fail too. Port 0 passes here; the callers reject it.
std::optional<hostPort> parseHostPort(std::string_view text) {
    const auto colon = text.rfind(':');
    // One to five characters must follow the colon, which also keeps the sum in the loop below
    // from overflowing.
    if (colon == std::string_view::npos || colon + 1 >= text.size() || text.size() - colon - 1 > 5)
        return std::nullopt;
    hostPort out;
    for (const char c : text.substr(colon + 1)) {
        if (c < '0' || c > '9') return std::nullopt;
        out.port = out.port * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (out.port > 65535) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    const auto address = packet::IPAddress::parse(host);
    if (!address || address->isV6 != bracketed || !address->zone.empty()) return std::nullopt;
    out.addr = address->bytes;
    out.family = bracketed ? AF_INET6 : AF_INET;
    return out;
}

bool isLoopback(const hostPort& hp) {
    if (hp.family == AF_INET) return hp.addr[0] == 127;
    static const std::array<std::uint8_t, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return hp.addr == one;
}

// With a linger time of zero the later close() resets the connection instead of ending it with a
// FIN. The shutdown wakes threads blocked in recv or send on the socket. The descriptor stays open
// here, because those threads still use its number; tcpLocal closes it.
void abortSocket(int fd) {
    const linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    shutdown(fd, SHUT_RDWR);
}

}  // namespace

// `none` marks a packet to deliver. `skip` marks one the bridge does not carry, such as a fragment
// or another protocol; it is dropped without being counted, while the other three have their own
// counters.
enum class defect { none, skip, malformed, tcpChecksum, udpChecksum };

// What inspect() found in one packet. src and dst point into the inspected buffer, so the result
// must not outlive it.
struct Bridge::parsedPacket {
    int version = 0;
    const std::uint8_t* src = nullptr;
    const std::uint8_t* dst = nullptr;
    std::uint8_t proto = 0;
    std::size_t l4 = 0;     // offset of the transport header
    std::size_t l4len = 0;  // transport bytes (for UDP, the UDP length)
    std::uint16_t sport = 0, dport = 0;
    std::uint8_t flags = 0;
    // Starts as skip, so an early plain return in inspect() means "not carried", and only the last
    // step sets none.
    defect fault = defect::skip;

    std::size_t addrLen() const { return version == 4 ? 4 : 16; }
    // Version, host address, host port and destination address, without the destination port:
    // 1+4+2+4 = 11 bytes for IPv4, 35 for IPv6. This is the key of tcpKernel_; the callers append
    // the destination port for tcp_ and udp_. forHost() and accepted() build the same bytes by
    // hand, so the layout must change in all three places together.
    std::string key() const {
        std::string k(1, static_cast<char>(version));
        k.append(reinterpret_cast<const char*>(src), addrLen());
        k.push_back(static_cast<char>(sport >> 8));
        k.push_back(static_cast<char>(sport));
        k.append(reinterpret_cast<const char*>(dst), addrLen());
        return k;
    }
};

namespace {

// Checks from the outside in: IP header, lengths, transport header, checksum. A field is read only
// after the size that covers it has been checked, and the ports are filled in just before the
// checksum, so they are meaningful for none and for the two checksum faults.
Bridge::parsedPacket inspect(std::span<const std::uint8_t> packet) {
    Bridge::parsedPacket p;
    if (packet.empty()) {
        p.fault = defect::malformed;
        return p;
    }
    const std::uint8_t* d = packet.data();
    std::size_t end = 0;
    p.version = d[0] >> 4;
    if (p.version == 4) {
        const std::size_t ihl = std::size_t(d[0] & 0x0F) * 4;
        if (packet.size() < 20 || ihl < 20 || ihl > packet.size()) return p.fault = defect::malformed, p;
        // The IP length may be less than the buffer; what lies behind it is ignored. It may not be
        // more.
        const std::size_t total = get16(d + 2);
        if (total < ihl || total > packet.size() || !packet::ipv4HeaderValid(packet.first(ihl)))
            return p.fault = defect::malformed, p;
        // More-fragments (0x2000) or a nonzero offset (0x1FFF) makes the packet a fragment, which
        // is skipped. The don't-fragment bit, 0x4000, is in neither mask and passes.
        const std::uint16_t frag = get16(d + 6);
        if ((frag & 0x2000) != 0 || (frag & 0x1FFF) != 0) return p;
        p.proto = d[9];
        p.src = d + 12;
        p.dst = d + 16;
        p.l4 = ihl;
        end = total;
    } else if (p.version == 6) {
        if (packet.size() < 40 || 40 + std::size_t(get16(d + 4)) > packet.size()) return p.fault = defect::malformed, p;
        // The next-header byte is taken as the transport protocol, so a packet with IPv6 extension
        // headers is skipped by the protocol test below.
        p.proto = d[6];
        p.src = d + 8;
        p.dst = d + 24;
        p.l4 = 40;
        end = 40 + get16(d + 4);
    } else {
        return p;
    }
    if (p.proto != 6 && p.proto != 17) return p;
    p.l4len = end - p.l4;
    const std::uint8_t* t = d + p.l4;
    if (p.proto == 6) {
        if (p.l4len < 20) return p.fault = defect::malformed, p;
        const std::size_t offset = std::size_t(t[12] >> 4) * 4;
        if (offset < 20 || offset > p.l4len) return p.fault = defect::malformed, p;
        p.flags = t[13];
    } else {
        if (p.l4len < 8) return p.fault = defect::malformed, p;
        const std::size_t length = get16(t + 4);
        if (length < 8 || length > p.l4len) return p.fault = defect::malformed, p;
        // From here on l4len is the UDP length, which may be shorter than the IP payload. The
        // checksum and handleUDP's payload both go by it.
        p.l4len = length;
    }
    p.sport = get16(t);
    p.dport = get16(t + 2);
    // In UDP over IPv4 a zero checksum field means the sender computed none. IPv6 has no such
    // exception, so a zero there is checked like another value.
    const bool unchecked = p.proto == 17 && p.version == 4 && get16(t + 6) == 0;
    if (!unchecked && transportChecksum(p.version, p.src, p.dst, p.proto, {t, p.l4len}) != 0)
        return p.fault = p.proto == 6 ? defect::tcpChecksum : defect::udpChecksum, p;
    p.fault = defect::none;
    return p;
}

// An IPv4 or IPv6 packet from src to dst around a transport segment whose
// checksum field sits at checksumAt; the checksum is filled in.
std::vector<std::uint8_t> buildPacket(int version, const std::uint8_t* src, const std::uint8_t* dst, std::uint8_t proto,
                                      std::vector<std::uint8_t> segment, std::size_t checksumAt) {
    const std::size_t header = version == 4 ? 20 : 40;
    std::vector<std::uint8_t> out(header + segment.size());
    std::uint8_t* h = out.data();
    if (version == 4) {
        h[0] = 0x45;
        put16(h + 2, static_cast<std::uint16_t>(out.size()));
        // Only the don't-fragment bit is set; the identification and the offset stay zero from the
        // vector's initialisation.
        put16(h + 6, 0x4000);
        h[8] = 64;
        h[9] = proto;
        std::memcpy(h + 12, src, 4);
        std::memcpy(h + 16, dst, 4);
        // Summed last, when the other header fields are in place and the checksum field itself is
        // still zero.
        put16(h + 10, packet::checksum({h, 20}));
    } else {
        h[0] = 0x60;
        put16(h + 4, static_cast<std::uint16_t>(segment.size()));
        h[6] = proto;
        h[7] = 64;
        std::memcpy(h + 8, src, 16);
        std::memcpy(h + 24, dst, 16);
    }
    put16(segment.data() + checksumAt, 0);
    std::uint16_t sum = transportChecksum(version, src, dst, proto, segment);
    // A computed UDP sum of zero is sent as 0xFFFF, its equal in one's complement, because zero
    // would say that there is no checksum.
    if (proto == 17 && sum == 0) sum = 0xFFFF;
    put16(segment.data() + checksumAt, sum);
    std::memcpy(h + header, segment.data(), segment.size());
    return out;
}

}  // namespace

// One TCP connection as both sides know it, changed under mu_. It is waiting while its SYN is held
// back for want of a slot, pending once a slot is taken and the SYN goes to the kernel, live after
// accept, and ended when the flow is over but the kernel may still send for it. inFlight_ counts
// the waiting and pending ones; pending and live ones hold a slot.
struct Bridge::tcpEntry {
    enum class state { waiting, pending, live, ended };
    // The host's four values, and the kernel's view: host address, the port
    // the kernel sees (the host's unless remapped) and destination address.
    std::string key;
    // parsedPacket::key() with kernelPort in place of the host's port. It differs from the host's
    // own values only after a remap in handleTCP.
    std::string kernelKey;
    // The port the host dialled. The kernel sees the listener's port instead, so forHost() puts
    // this one back as the source of the answers.
    std::uint16_t origPort = 0;
    std::uint16_t hostPort = 0;
    std::uint16_t kernelPort = 0;
    // The destination given to the client: the host's own text, or the fixture target that stands
    // for it.
    std::string mapped;
    state st = state::waiting;
    slotKind kind = slotKind::general;
    std::uint32_t isn = 0;  // the SYN's sequence number
    // When the present state's time limit began; sweepLocked() compares it for pending and ended
    // entries.
    std::chrono::nanoseconds since{0};  // on the flow clock
};

// Closing a stream or session whose connection is already gone may throw;
// the end is the same.
namespace {
template <class T>
void closeQuietly(T& closable) noexcept {
    try {
        closable.Close();
    } catch (...) {
    }
}
}  // namespace

// Owns an accepted socket. The flow's task and its closer share it, so the descriptor is closed
// only when both have let go, and a late closer cannot hit a number that has been given to another
// socket.
struct Bridge::tcpLocal {
    int fd = -1;
    ~tcpLocal() {
        if (fd >= 0) ::close(fd);
    }
};

// One UDP flow between handleUDP, which fills the queue, and udpTask, which empties it. m guards
// queue and closed; the other fields are set before the flow is shared. Where both locks are held,
// mu_ is taken before m.
struct Bridge::udpFlow {
    std::string key;
    int version = 0;
    std::array<std::uint8_t, 16> host{}, target{};
    std::uint16_t hostPort = 0, targetPort = 0;
    std::string mapped;
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::vector<std::uint8_t>> queue;
    // Does not go back to false. A datagram that finds a closed flow still in the table opens a
    // new one in its place.
    bool closed = false;

    void close() {
        std::lock_guard lock(m);
        closed = true;
        cv.notify_all();
    }
};

// Construction.

Bridge::Bridge(std::shared_ptr<proxycore::Client> client, std::string environment, const config& cfg)
    : client_(std::move(client)), mtu_(cfg.mtu), environment_(std::move(environment)),
      pool_(std::make_unique<flowPool>()) {
    // Checked before anything is created. "prod" passes only when the factory's configuration
    // allows it, which New() does not.
    if (!(environment_ == "local" || environment_ == "dev" || (environment_ == "prod" && cfg.allowProd)))
        throw RushlineError("rushline_environment_denied");
    slots_.capacity = cfg.flows;
    udpSlots_.capacity = cfg.udp;
    tcpPending_.capacity = cfg.flows;
    tcpWait_ = cfg.wait;
    dnsTarget_ = std::string(defaultResolverAddress) + ":53";
    stack_ = kernelStack::create(mtu_, environment_ == "local");
    // The writer is the TUN's only writer, and Close ends it before the TUN.
    kernelOut_ = std::make_unique<kernelWriter>(stack_->vnetHeader(), kernelQueueCapacity,
                                                [this](std::span<const iovec> parts) {
                                                    const int fd = stack_->tun();
                                                    if (fd >= 0)
                                                        (void)!::writev(fd, parts.data(), static_cast<int>(parts.size()));
                                                });
    // The loops poll this descriptor but do not read it, so the one write in Close() leaves it
    // readable for both of them.
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) throw RushlineError("rushline_stack_nic");
    dns_ = std::make_unique<dnsMux>(*this);
    // The threads start last, because they use the stack, wake_ and the tables at once.
    tunThread_ = platform::JoiningThread([this] { tunLoop(); });
    acceptThread_ = platform::JoiningThread([this] { acceptLoop(); });
}

// 16 flows, of which at most 8 are UDP. With a wait of zero, a SYN that finds no free slot is
// refused at once.
std::unique_ptr<Bridge> Bridge::New(std::shared_ptr<proxycore::Client> client, std::string_view environment) {
    return std::unique_ptr<Bridge>(
        new Bridge(std::move(client), std::string(environment), {16, 8, std::chrono::nanoseconds(0), false, 1280}));
}

// A client that reports a session limit of exactly 128 gets 128 flows with 64 for UDP; others get
// 30 and 14. The limit is read before the client is moved into the bridge. A SYN without a slot
// may wait three seconds here.
std::unique_ptr<Bridge> Bridge::NewAndroidSession(std::shared_ptr<proxycore::Client> client,
                                                  std::string_view environment) {
    if (environment != "dev" && environment != "prod") throw RushlineError("rushline_environment_denied");
    auto* limiter = dynamic_cast<SessionFlowLimiter*>(client.get());
    const bool bounded = limiter != nullptr && limiter->SessionFlowLimit() == 128;
    std::unique_ptr<Bridge> b(new Bridge(std::move(client), std::string(environment),
                                         {bounded ? 128u : 30u, bounded ? 64u : 14u, std::chrono::seconds(3), true, 1280}));
    // DNS queries and TCP flows to the resolver now draw on budgets of their own, so name
    // resolution goes on when the general slots are used up.
    b->reserveDNS_ = true;
    b->tcpPending_.capacity = bounded ? 32 : 30;
    if (bounded) b->dnsTCPSlots_.capacity = 2;
    return b;
}

// 64 flows with 32 for UDP, and a caller-chosen MTU. With an MTU below 1280 the stack has no IPv6,
// so IPv6 TCP is reset and IPv6 UDP dropped.
std::unique_ptr<Bridge> Bridge::NewCountryDirect(std::shared_ptr<proxycore::Client> client,
                                                 std::string_view environment, unsigned mtu) {
    if ((environment != "local" && environment != "dev" && environment != "prod") || !connectionlimits::mtuInRange(mtu))
        throw RushlineError("routing_mode_unsupported");
    return std::unique_ptr<Bridge>(
        new Bridge(std::move(client), std::string(environment), {64, 32, std::chrono::seconds(3), true, mtu}));
}

// Replaces the whole mux together with what it holds. It has to come before the first packet,
// since WritePacket uses dns_ without a lock.
void Bridge::UseDNSClock(dnsMux::Clock clock) { dns_ = std::make_unique<dnsMux>(*this, std::move(clock)); }

void Bridge::UseFlowClock(std::shared_ptr<FlowClock> clock) {
    std::lock_guard lock(mu_);
    // Times already stored came from the old clock and could not be compared with a new one, hence
    // the freeze at the first packet.
    if (started_ || closed_) throw RushlineError(errConfigurationFrozen);
    clock_ = std::move(clock);
}

// Close() waits for the users of the mux and of wake_, so both go after it.
Bridge::~Bridge() {
    Close();
    dns_.reset();
    if (wake_ >= 0) ::close(wake_);
}

// Configuration.

void Bridge::RestrictDestinations(const std::vector<std::string>& destinations) {
    // Takes 1 to 32 destinations. All are checked before the set is replaced, so a bad one leaves
    // the earlier rules in force.
    if (destinations.empty() || destinations.size() > 32) throw RushlineError("rushline_invalid_destinations");
    for (const auto& d : destinations) {
        const auto hp = parseHostPort(d);
        if (!hp || hp->port == 0) throw RushlineError("rushline_invalid_destination");
    }
    std::lock_guard lock(mu_);
    if (started_ || closed_) throw RushlineError(errConfigurationFrozen);
    allowed_ = std::set<std::string>(destinations.begin(), destinations.end());
}

// Maps the two fixed fixture destinations to loopback addresses and replaces any earlier
// restriction with just these two. permits() judges the host's text before destination() maps it,
// so allowed_ holds the host-side names and not the loopback ones.
void Bridge::SetLocalFixtureTargets(const std::map<std::string, std::string>& targets) {
    if (environment_ != "local" || targets.size() != 2) throw RushlineError("rushline_local_fixture_only");
    if (!targets.contains("198.18.0.100:443") || !targets.contains("198.18.0.100:42420"))
        throw RushlineError("rushline_fixture_target_missing");
    for (const auto& [key, value] : targets) {
        const auto hp = parseHostPort(value);
        if (!hp || hp->port == 0 || !isLoopback(*hp)) throw RushlineError("rushline_fixture_loopback_required");
    }
    std::lock_guard lock(mu_);
    if (started_ || closed_) throw RushlineError(errConfigurationFrozen);
    fixtureTargets_ = targets;
    allowed_ = std::set<std::string>{"198.18.0.100:443", "198.18.0.100:42420"};
}

// Answers false once packets have been taken or the bridge is closed, where the other setters
// throw.
bool Bridge::storeSessionDNSTarget(std::string target) {
    std::lock_guard lock(mu_);
    if (started_ || closed_) return false;
    dnsTarget_ = std::move(target);
    return true;
}

// Caller holds mu_.
bool Bridge::permits(const std::string& destination) { return !allowed_ || allowed_->contains(destination); }

// An exact text match; without one the destination is used as it is. The result goes to the
// client, and udpTask also compares the source of the answers with it.
std::string Bridge::destination(const std::string& text) {
    const auto it = fixtureTargets_.find(text);
    return it == fixtureTargets_.end() ? text : it->second;
}

// Counters.

std::uint64_t Bridge::Counter(std::uint64_t index) const {
    if (index >= counterCount) return 0;
    switch (index) {
        // These are present values, not totals, so they come from the budgets under mu_. The rest
        // are atomics read without the lock.
        case 15:
        case 16:
        case 19:
        case 21:
        case 23:
        case 24: {
            std::lock_guard lock(mu_);
            if (index == 15) return slots_.used;
            if (index == 16) return udpSlots_.used;
            if (index == 19) return tcpPending_.used;
            if (index == 21) return dnsSlots_.used;
            if (index == 23) return slots_.capacity;
            return dnsTCPSlots_.used;
        }
        default:
            return counters_[index].load();
    }
}

void Bridge::count(std::size_t counter) {
    if (counter < counterCount) counters_[counter].fetch_add(1);
}

// A negative delta becomes a large unsigned number that wraps around: adding 2^64 - 1 takes one
// away.
void Bridge::raise(std::size_t index, std::int64_t delta) {
    counters_[index].fetch_add(static_cast<std::uint64_t>(delta));
}

// Tracking and tasks.

bool Bridge::trackCloser(const void* key, std::function<void()> closer) {
    {
        std::lock_guard lock(mu_);
        // The test and the insertion share one lock with Close(), so a closer is either in
        // Close()'s snapshot or run right here. False therefore means that the object has already
        // been closed.
        if (!closed_) {
            flows_.emplace(key, std::move(closer));
            return true;
        }
    }
    closer();
    return false;
}

// Removes the closer without running it. tcpFlow relies on this to end a connection in order, as
// running the closer would abort it. The function is handed out so that what it owns is released
// after mu_ is free.
std::function<void()> Bridge::forgetCloser(const void* key) {
    std::lock_guard lock(mu_);
    const auto it = flows_.find(key);
    if (it == flows_.end()) return {};
    auto closer = std::move(it->second);
    flows_.erase(it);
    return closer;
}

// Close() works on a copy of the table and may run the same closer as well, so a closer must bear
// being run twice.
void Bridge::untrackCloser(const void* key) {
    if (const auto closer = forgetCloser(key)) closer();
}

bool Bridge::track(const std::shared_ptr<proxycore::HyUDPConn>& conn) {
    return trackCloser(conn.get(), [conn] { closeQuietly(*conn); });
}

void Bridge::untrack(const std::shared_ptr<proxycore::HyUDPConn>& conn) { untrackCloser(conn.get()); }

// Caller holds mu_. Every flow task may start one more task (its
// downstream), and each waiting attempt one: that many workers at most.
void Bridge::spawn(std::function<void()> task) {
    // Counted before the task is posted, so Close() cannot see zero while one is on its way.
    ++tasks_;
    // With 128 slots, 2 for DNS over TCP and 32 waiting attempts this is 2 * (128 + 2) + 32 = 292.
    // A smaller limit could leave a flow waiting for a downstream task that finds no worker.
    const std::size_t limit = 2 * (slots_.capacity + dnsTCPSlots_.capacity) + tcpPending_.capacity;
    pool_->post(
        [this, task = std::move(task)]() mutable {
            task();
            // Releases the captured connections and sockets before the count drops, so they are
            // gone when Close() sees the last task end.
            task = nullptr;
            taskDone();
        },
        limit);
}

// Runs a task whose end the caller can wait for. Takes mu_ itself, so it must not be called with
// the lock held.
std::future<void> Bridge::spawnBeside(std::function<void()> task) {
    auto ended = std::make_shared<std::promise<void>>();
    auto future = ended->get_future();
    std::lock_guard lock(mu_);
    spawn([task = std::move(task), ended] {
        // The destructor fulfils the promise when task() returns and also when it throws; without
        // it the waiting side would not wake.
        struct signal {
            std::promise<void>& promise;
            ~signal() { promise.set_value(); }
        } atEnd{*ended};
        task();
    });
    return future;
}

void Bridge::taskDone() {
    std::lock_guard lock(mu_);
    if (--tasks_ == 0) tasksDone_.notify_all();
}

// Admission.

bool Bridge::lifetimeEnded() {
    std::lock_guard lock(mu_);
    return closed_;
}

bool Bridge::interceptsDNS(std::string_view destination) {
    std::lock_guard lock(mu_);
    return destination == dnsTarget_ && permits(std::string(destination));
}

// A true answer must be matched by one doneDNS(), which picks the same budget by reserveDNS_.
bool Bridge::admitDNS() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    return reserveDNS_ ? dnsSlots_.take() : slots_.take();
}

void Bridge::doneDNS() {
    std::lock_guard lock(mu_);
    if (reserveDNS_) {
        dnsSlots_.give();
    } else {
        slots_.give();
        // A general slot came free, so attempts in waitForSlot() may go on. The DNS budgets have
        // no waiters and need no notice.
        slotFreed_.notify_all();
    }
}

std::unique_ptr<proxycore::HyUDPConn> Bridge::openUDP() { return client_->UDP(); }

void Bridge::giveBack(slotKind kind) {
    std::lock_guard lock(mu_);
    if (kind == slotKind::dnsTCP) {
        dnsTCPSlots_.give();
    } else {
        slots_.give();
        slotFreed_.notify_all();
    }
}

// Outbound queue.

bool Bridge::queueOutbound(std::vector<std::uint8_t> packet) {
    // Does not wait: a full or closed queue loses the packet. This suits resets and UDP, whose
    // senders cope with loss, and keeps those tasks from blocking on a slow reader.
    std::lock_guard lock(outMu_);
    if (outClosed_ || out_.size() >= outboundCapacity) return false;
    out_.push_back(std::move(packet));
    outReady_.notify_one();
    return true;
}

std::optional<std::vector<std::uint8_t>> Bridge::ReadPacketContext(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(outMu_);
    outReady_.wait_for(lock, timeout, [&] { return outClosed_ || !out_.empty(); });
    // Tested before the queue, so packets still queued at Close() are not handed out. An empty
    // answer means that the timeout passed.
    if (outClosed_) throw proxycore::ClosedError();
    if (out_.empty()) return std::nullopt;
    auto packet = std::move(out_.front());
    out_.pop_front();
    // Lets deliver() go on if it waits for room.
    outRoom_.notify_one();
    return packet;
}

// Host packets.

void Bridge::observePacket(std::span<const std::uint8_t> packet) { countDefect(inspect(packet)); }

void Bridge::countDefect(const parsedPacket& p) {
    switch (p.fault) {
        case defect::malformed:
            count(cMalformed);
            break;
        case defect::tcpChecksum:
            count(cTCPChecksum);
            break;
        case defect::udpChecksum:
            count(cUDPChecksum);
            break;
        default:
            break;
    }
}

// Throws for a wrong size, an unknown IP version or a closed bridge. Other faulty packets are
// counted where a counter exists and dropped without an error.
void Bridge::WritePacket(std::span<const std::uint8_t> packet) {
    if (packet.size() < 20 || packet.size() > mtu_) throw RushlineError("rushline_invalid_packet");
    // One look at the packet serves the defect counters and the delivery.
    const parsedPacket p = inspect(packet);
    countDefect(p);
    const int version = packet[0] >> 4;
    if (version != 4 && !(version == 6 && packet.size() >= 40)) throw RushlineError("rushline_invalid_packet");
    {
        std::lock_guard lock(mu_);
        // From here on the destination rules and the flow clock are frozen.
        started_ = true;
        if (closed_) throw proxycore::ClosedError();
    }
    // Asked before the fault test, so the mux is also handed packets that inspect() found faulty.
    if (dns_->tryDNS(packet)) return;
    if (p.fault != defect::none) return;
    // With no fault the protocol is TCP or UDP, since inspect() skips the others.
    if (p.proto == 6) {
        handleTCP(p, packet);
    } else {
        handleUDP(p, packet);
    }
}

namespace {
// Set while this thread writes a batch: its segments for the private stack
// wait for the batch's end to wake the writer.
thread_local bool holdingKernelWrites = false;
}  // namespace

std::size_t Bridge::WritePackets(std::span<const std::span<const std::uint8_t>> packets) {
    // Ends the hold on every way out of the function, also for an exception the loop does not
    // catch. Without the release the writer could sleep on segments already queued. A batch of ten
    // segments thus needs one wake instead of ten.
    struct holding {
        kernelWriter& writer;
        explicit holding(kernelWriter& w) : writer(w) { holdingKernelWrites = true; }
        ~holding() {
            holdingKernelWrites = false;
            writer.release();
        }
    } hold(*kernelOut_);
    std::size_t taken = 0;
    for (const auto packet : packets) {
        // A refused packet is left out of the count but does not stop the ones behind it.
        try {
            WritePacket(packet);
            ++taken;
        } catch (const RushlineError&) {
        }
    }
    return taken;
}

// Answers a segment with the reset TCP prescribes for a connection that does not exist. Packets
// that are faulty, not TCP or resets themselves get no answer, so resets cannot provoke each
// other.
void Bridge::refuse(std::span<const std::uint8_t> packet) {
    const parsedPacket p = inspect(packet);
    if (p.fault != defect::none || p.proto != 6 || (p.flags & tcpRST) != 0) return;
    const std::uint8_t* t = packet.data() + p.l4;
    const std::size_t offset = std::size_t(t[12] >> 4) * 4;
    std::vector<std::uint8_t> seg(20);
    put16(seg.data(), p.dport);
    put16(seg.data() + 2, p.sport);
    // An acknowledging segment tells which sequence number its sender expects, and the reset takes
    // that one. Otherwise the reset acknowledges all the segment occupied, where SYN and FIN count
    // one each: a bare SYN with number 1000 is answered with acknowledgement 1001.
    if ((p.flags & tcpACK) != 0) {
        put32(seg.data() + 4, get32(t + 8));
        seg[13] = tcpRST;
    } else {
        std::uint32_t length = static_cast<std::uint32_t>(p.l4len - offset);
        if ((p.flags & tcpSYN) != 0) ++length;
        if ((p.flags & tcpFIN) != 0) ++length;
        put32(seg.data() + 8, get32(t + 4) + length);
        seg[13] = tcpRST | tcpACK;
    }
    seg[12] = 5 << 4;
    queueOutbound(buildPacket(p.version, p.dst, p.src, 6, std::move(seg), 16));
}

// Sends a host segment to the listener by changing ports only; the destination address stays,
// because the TUN takes all addresses as local. The checksum is adjusted for each changed port and
// so stays valid. The push may wait for room, so callers let go of mu_ first.
void Bridge::toKernel(std::span<const std::uint8_t> original, std::size_t l4, std::uint16_t port,
                      std::uint16_t sourcePort) {
    // `original` passed inspect(): its TCP header lies within it.
    kernelOut_->push(original, [&](std::span<std::uint8_t> packet) {
        std::uint8_t* t = packet.data() + l4;
        const std::uint16_t old = get16(t + 2);
        put16(t + 2, port);
        adjustChecksum(t + 16, old, port);
        const std::uint16_t oldSource = get16(t);
        if (oldSource != sourcePort) {
            put16(t, sourcePort);
            adjustChecksum(t + 16, oldSource, sourcePort);
        }
    }, holdingKernelWrites);
}

// Segments of a known flow go straight to the kernel. A first SYN passes, in this order, the
// memory of refusals, the limit on unfinished attempts, the destination rules, the choice of a
// port and the slot budget. Other segments without an entry are reset.
void Bridge::handleTCP(const parsedPacket& p, std::span<const std::uint8_t> packet) {
    if (p.version == 6 && !stack_->ipv6()) {
        refuse(packet);
        return;
    }
    const std::uint16_t port = p.version == 4 ? stack_->port4() : stack_->port6();
    // SYN set, ACK and RST clear: 0x02 passes, a SYN-ACK (0x12) does not.
    const bool syn = (p.flags & (tcpSYN | tcpACK | tcpRST)) == tcpSYN;
    std::string key = p.key();
    key.push_back(static_cast<char>(p.dport >> 8));
    key.push_back(static_cast<char>(p.dport));
    std::unique_lock lock(mu_);
    const auto it = tcp_.find(key);
    std::shared_ptr<tcpEntry> entry = it == tcp_.end() ? nullptr : it->second;
    if (entry && entry->st != tcpEntry::state::ended) {
        // The held SYN goes to the kernel when a slot comes free, so a resend in the meantime is
        // dropped.
        if (entry->st == tcpEntry::state::waiting) return;
        const std::uint16_t kernelPort = entry->kernelPort;
        lock.unlock();
        toKernel(packet, p.l4, port, kernelPort);
        return;
    }
    if (!syn) {
        // A segment of no flow, or of an ended one whose kernel side may
        // still answer it.
        if (entry) {
            const std::uint16_t kernelPort = entry->kernelPort;
            lock.unlock();
            toKernel(packet, p.l4, port, kernelPort);
            return;
        }
        lock.unlock();
        refuse(packet);
        return;
    }
    // A resend of a SYN refused of late: refused again, no new attempt.
    const std::uint32_t isn = get32(packet.data() + p.l4 + 4);
    if (const auto r = refused_.find(key); r != refused_.end()) {
        // The same sequence number means the same attempt, which is refused again without being
        // counted. Another number, or one remembered for over ten seconds, is a new attempt and
        // goes through the full admission.
        if (r->second.isn == isn && clock_->now() - r->second.at <= refusedLifetime) {
            lock.unlock();
            refuse(packet);
            return;
        }
        refused_.erase(r);
    }
    // Too many attempts are waiting or pending. The SYN is dropped without a reset, so the host's
    // TCP sends it again later instead of failing.
    if (inFlight_ >= slots_.capacity) {
        count(cPendingDropped);
        return;
    }
    count(cTCPStarted);
    const std::string text = destinationText(p.version, p.dst, p.dport);
    if (!permits(text)) {
        count(cPolicyRejected);
        rememberRefusalLocked(key, isn);
        lock.unlock();
        refuse(packet);
        return;
    }
    // The kernel sees one connection per host address, port and destination
    // address: a host port already in use there towards another destination
    // port is remapped.
    std::uint16_t kernelPort = p.sport;
    std::string kernelKey = p.key();
    // An ended entry for the same four values is no obstacle, because it is erased below before
    // the new one goes in.
    const auto occupied = [&](const std::string& k) {
        const auto found = tcpKernel_.find(k);
        return found != tcpKernel_.end() && found->second != entry;
    };
    for (int tries = 0; occupied(kernelKey); ++tries) {
        // After 64 drawn ports that are all taken the attempt is refused, which bounds the time
        // spent under mu_.
        if (tries == 64) {
            rememberRefusalLocked(key, isn);
            lock.unlock();
            refuse(packet);
            return;
        }
        portProbe_ = portProbe_ * 1103515245u + 12345u;
        // The generator's low bits repeat quickly, so they are shifted out. The result lies
        // between 1024 and 1024 + 64511 = 65535.
        kernelPort = static_cast<std::uint16_t>(1024 + (portProbe_ >> 8) % 64512);
        // The port follows the version byte and the address, at bytes 5 and 6 of an IPv4 key.
        kernelKey.replace(1 + p.addrLen(), 2, {static_cast<char>(kernelPort >> 8), static_cast<char>(kernelPort)});
    }
    if (entry) eraseLocked(entry);
    auto fresh = std::make_shared<tcpEntry>();
    fresh->key = key;
    fresh->kernelKey = kernelKey;
    fresh->origPort = p.dport;
    fresh->hostPort = p.sport;
    fresh->kernelPort = kernelPort;
    fresh->mapped = destination(text);
    fresh->isn = isn;
    fresh->since = clock_->now();
    bool ok = false;
    // A flow to the resolver takes its own kind of slot and does not wait: with none free it is
    // refused.
    if (reserveDNS_ && fresh->mapped == dnsTarget_) {
        fresh->kind = slotKind::dnsTCP;
        ok = !closed_ && dnsTCPSlots_.take();
    } else if (!closed_ && slots_.take()) {
        ok = true;
    } else if (!closed_ && tcpWait_.count() > 0 && tcpPending_.take()) {
        count(cTCPWaited);
        ++inFlight_;
        tcp_[fresh->key] = fresh;
        tcpKernel_[fresh->kernelKey] = fresh;
        // Copies the SYN, because the caller's buffer is not ours after the return.
        spawn([this, syn = std::vector<std::uint8_t>(packet.begin(), packet.end()), fresh]() mutable {
            waitForSlot(std::move(syn), fresh);
        });
        return;
    }
    if (!ok) {
        count(cBudgetRejected);
        count(cTCPBudget);
        rememberRefusalLocked(key, isn);
        lock.unlock();
        refuse(packet);
        return;
    }
    // The tables are filled before the SYN is pushed. The kernel may answer at once, and forHost()
    // drops answers for which it finds no entry or a waiting one.
    fresh->st = tcpEntry::state::pending;
    ++inFlight_;
    tcp_[fresh->key] = fresh;
    tcpKernel_[fresh->kernelKey] = fresh;
    lock.unlock();
    toKernel(packet, p.l4, port, kernelPort);
}

// Holds a SYN until a general slot is free, the wait expires or the bridge closes. The slot is
// taken under the same lock as the test, so of several woken waiters only as many go on as there
// are slots; the others wait out their time.
void Bridge::waitForSlot(std::vector<std::uint8_t> syn, std::shared_ptr<tcpEntry> entry) {
    std::unique_lock lock(mu_);
    const auto clock = clock_;
    const bool woke = clock->waitUntil(lock, slotFreed_, clock->now() + tcpWait_,
                                       [&] { return closed_ || slots_.used < slots_.capacity; });
    // The place among the waiting is given back whatever the outcome.
    tcpPending_.give();
    bool ok = false;
    if (woke && !closed_) ok = slots_.take();
    if (!woke) count(cWaitExpired);
    if (!ok) {
        --inFlight_;
        eraseLocked(entry);
        // Under the lock of the erase: a resend finds the entry or the refusal.
        if (!closed_) rememberRefusalLocked(entry->key, entry->isn);
        const bool closed = closed_;
        lock.unlock();
        // An attempt cut off by Close() is neither counted as refused nor answered.
        if (!closed) {
            count(cBudgetRejected);
            count(cTCPBudget);
            refuse(syn);
        }
        return;
    }
    // The attempt stays in inFlight_ as pending; accepted() or sweepLocked() takes it out.
    entry->st = tcpEntry::state::pending;
    entry->since = clock->now();
    lock.unlock();
    // Inspected again because the first result pointed into the caller's buffer and not into this
    // copy.
    const parsedPacket p = inspect(syn);
    toKernel(syn, p.l4, p.version == 4 ? stack_->port4() : stack_->port6(), entry->kernelPort);
}

void Bridge::handleUDP(const parsedPacket& p, std::span<const std::uint8_t> packet) {
    const std::uint8_t* payload = packet.data() + p.l4 + 8;
    std::vector<std::uint8_t> data(payload, payload + (p.l4len - 8));
    std::string key = p.key();
    key.push_back(static_cast<char>(p.dport >> 8));
    key.push_back(static_cast<char>(p.dport));
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (const auto it = udp_.find(key); it != udp_.end()) {
        auto& flow = *it->second;
        std::lock_guard flowLock(flow.m);
        // A closed flow whose task has not yet left the table falls through and is replaced by a
        // new one.
        if (!flow.closed) {
            if (flow.queue.size() < udpQueueCapacity) flow.queue.push_back(std::move(data));
            flow.cv.notify_one();
            return;
        }
    }
    count(cUDPStarted);
    const std::string text = destinationText(p.version, p.dst, p.dport);
    if (!permits(text)) return;
    // Without IPv6 in the stack (a small MTU) IPv6 flows are refused.
    if (p.version == 6 && !stack_->ipv6()) return;
    // A flow needs a UDP slot and a general one. If the second is missing, the first goes back, or
    // it would be lost for good. UDP does not wait for slots.
    if (!udpSlots_.take()) {
        count(cBudgetRejected);
        count(cUDPBudget);
        return;
    }
    if (!slots_.take()) {
        udpSlots_.give();
        count(cBudgetRejected);
        count(cUDPFlowBudget);
        return;
    }
    auto flow = std::make_shared<udpFlow>();
    flow->key = key;
    flow->version = p.version;
    std::memcpy(flow->host.data(), p.src, p.addrLen());
    std::memcpy(flow->target.data(), p.dst, p.addrLen());
    flow->hostPort = p.sport;
    flow->targetPort = p.dport;
    flow->mapped = destination(text);
    flow->queue.push_back(std::move(data));
    udp_[key] = flow;
    spawn([this, flow] { udpTask(flow); });
}

// Runs one flow: this thread sends the host's datagrams, and a task beside it carries the answers
// back. It ends when the host is silent for ten seconds, when sending or receiving fails, or when
// the bridge closes.
void Bridge::udpTask(std::shared_ptr<udpFlow> flow) {
    // Each way out passes here once. The flow is closed first so that handleUDP queues nothing
    // more on it, and the table entry is erased only if it is still this flow, since a newer one
    // may have taken the key.
    const auto finish = [&] {
        flow->close();
        std::lock_guard lock(mu_);
        const auto it = udp_.find(flow->key);
        if (it != udp_.end() && it->second == flow) udp_.erase(it);
        udpSlots_.give();
        slots_.give();
        slotFreed_.notify_all();
    };
    if (!trackCloser(flow.get(), [flow] { flow->close(); })) return finish();
    std::shared_ptr<proxycore::HyUDPConn> conn;
    try {
        conn = client_->UDP();
    } catch (...) {
        count(cUDPOpenFailed);
        untrackCloser(flow.get());
        return finish();
    }
    if (!track(conn)) {
        untrackCloser(flow.get());
        return finish();
    }
    auto down = spawnBeside([this, flow, conn] {
        for (;;) {
            proxycore::UDPDatagram dg;
            try {
                dg = conn->Receive();
            } catch (...) {
                // A dead session ends the flow; the host's next datagram opens a new one.
                flow->close();
                return;
            }
            count(cDataReceived);
            // Only datagrams from the flow's own destination reach the host, as the answer is
            // built with that address as its source.
            if (dg.Addr != flow->mapped) {
                count(cForeignSource);
                continue;
            }
            // 28 bytes for IPv4 and 48 for IPv6, so an MTU of 1280 leaves 1252 or 1232 bytes of
            // data. Larger answers are dropped, not fragmented.
            const std::size_t headers = (flow->version == 4 ? 20 : 40) + 8;
            if (dg.Data.size() + headers > mtu_) {
                count(cOversize);
                continue;
            }
            {
                std::lock_guard lock(flow->m);
                if (flow->closed) return;
            }
            std::vector<std::uint8_t> seg(8 + dg.Data.size());
            put16(seg.data(), flow->targetPort);
            put16(seg.data() + 2, flow->hostPort);
            put16(seg.data() + 4, static_cast<std::uint16_t>(seg.size()));
            std::memcpy(seg.data() + 8, dg.Data.data(), dg.Data.size());
            queueOutbound(buildPacket(flow->version, flow->target.data(), flow->host.data(), 17, std::move(seg), 6));
        }
    });
    std::shared_ptr<FlowClock> clock;
    {
        std::lock_guard lock(mu_);
        clock = clock_;
    }
    for (;;) {
        std::vector<std::uint8_t> datagram;
        {
            std::unique_lock lock(flow->m);
            if (!clock->waitUntil(lock, flow->cv, clock->now() + udpIdle,
                                  [&] { return flow->closed || !flow->queue.empty(); }))
                break;
            if (flow->closed) break;
            datagram = std::move(flow->queue.front());
            flow->queue.pop_front();
        }
        try {
            conn->Send(datagram, flow->mapped);
        } catch (...) {
            count(cUDPSendFailed);
            break;
        }
    }
    // Closing the session is what gets the other task out of Receive(). It is waited for before
    // finish() returns the slots, so a slot covers both tasks to their end.
    closeQuietly(*conn);
    flow->close();
    down.wait();
    untrack(conn);
    untrackCloser(flow.get());
    finish();
}

// The kernel's side.

void Bridge::eraseLocked(const std::shared_ptr<tcpEntry>& entry) {
    if (const auto it = tcp_.find(entry->key); it != tcp_.end() && it->second == entry) tcp_.erase(it);
    if (const auto it = tcpKernel_.find(entry->kernelKey); it != tcpKernel_.end() && it->second == entry)
        tcpKernel_.erase(it);
}

// Caller holds mu_. When the table is full a new key pushes out the oldest refusal; a known key is
// only renewed.
void Bridge::rememberRefusalLocked(const std::string& key, std::uint32_t isn) {
    if (refused_.size() >= refusedCapacity && !refused_.contains(key))
        refused_.erase(std::ranges::min_element(refused_, {}, [](const auto& r) { return r.second.at; }));
    refused_[key] = {isn, clock_->now()};
}

// Caller holds mu_. Frees what no event would: old refusals, pending attempts over 30 seconds with
// their slot, and ended entries over 70 seconds, whose slot tcpFlow has already returned. Waiting
// and live entries are left to their own tasks.
void Bridge::sweepLocked(std::chrono::nanoseconds now) {
    std::erase_if(refused_, [&](const auto& r) { return now - r.second.at > refusedLifetime; });
    for (auto it = tcp_.begin(); it != tcp_.end();) {
        auto& e = *it->second;
        const auto drop = [&] {
            if (const auto k = tcpKernel_.find(e.kernelKey); k != tcpKernel_.end() && k->second == it->second)
                tcpKernel_.erase(k);
            return tcp_.erase(it);
        };
        if (e.st == tcpEntry::state::pending && now - e.since > pendingLifetime) {
            --inFlight_;
            if (e.kind == slotKind::dnsTCP) {
                dnsTCPSlots_.give();
            } else {
                slots_.give();
                slotFreed_.notify_all();
            }
            // drop() may free the entry that e refers to, so the slot is given back before it.
            it = drop();
        } else if (e.st == tcpEntry::state::ended && now - e.since > endedLifetime) {
            it = drop();
        } else {
            ++it;
        }
    }
}

// Turns a packet of the kernel into one the host expects, and answers false for one that is not to
// be delivered. An answer to a host at port 50000 that dialled 443 leaves the kernel from the
// listener's port and reaches the host as 443 to 50000.
bool Bridge::forHost(packet::Packet& packet, kernelFlowCache& cache) {
    const parsedPacket p = inspect(packet);
    if (p.fault != defect::none || p.proto != 6) return false;
    // Nothing larger than the link reaches the host (a TUN that hands over
    // bursts without the header to cut them).
    if (p.l4 + p.l4len > mtu_) return false;
    const std::uint16_t port = p.version == 4 ? stack_->port4() : stack_->port6();
    if (p.sport != port) return false;
    // The kernel answers from the listener's port: the key is the host's
    // side, which is this packet's destination.
    std::string& key = cache.probe;
    key.assign(1, static_cast<char>(p.version));
    key.append(reinterpret_cast<const char*>(p.dst), p.addrLen());
    key.push_back(static_cast<char>(p.dport >> 8));
    key.push_back(static_cast<char>(p.dport));
    key.append(reinterpret_cast<const char*>(p.src), p.addrLen());
    // The pieces of one read are mostly of one flow: one look-up serves them.
    if (!cache.valid || key != cache.key) {
        // Cleared before the look-up, so a failed one leaves no stale ports behind.
        cache.valid = false;
        std::lock_guard lock(mu_);
        const auto it = tcpKernel_.find(key);
        if (it == tcpKernel_.end() || it->second->st == tcpEntry::state::waiting) return false;
        cache.origPort = it->second->origPort;
        cache.hostPort = it->second->hostPort;
        cache.key = key;
        cache.valid = true;
    }
    std::uint8_t* t = packet.data() + p.l4;
    put16(t, cache.origPort);
    adjustChecksum(t + 16, port, cache.origPort);
    if (cache.hostPort != p.dport) {
        put16(t + 2, cache.hostPort);
        adjustChecksum(t + 16, p.dport, cache.hostPort);
    }
    // What the host is handed ends with the IP packet.
    packet.resize(p.l4 + p.l4len);
    return true;
}

// Carries the kernel's answers to the outbound queue. It reads until the TUN has nothing more and
// polls only then, so a steady stream costs no extra poll per packet.
void Bridge::tunLoop() {
    pthread_setname_np(pthread_self(), "rb-tun");
    const bool vnet = stack_->vnetHeader();
    // A segmented read is at most a 64 KiB IP packet behind its header.
    std::vector<std::uint8_t> buf(sizeof(packet::VirtioHeader) + 65536);
    std::vector<packet::Packet> pieces;
    std::vector<packet::Packet> ready;
    kernelFlowCache cache;
    for (;;) {
        const ssize_t n = ::read(stack_->tun(), buf.data(), buf.size());
        if (n <= 0) {
            pollfd fds[2] = {{stack_->tun(), POLLIN, 0}, {wake_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if ((fds[1].revents & POLLIN) != 0) return;
            continue;
        }
        const std::span<const std::uint8_t> got(buf.data(), static_cast<std::size_t>(n));
        std::size_t count = 0;
        if (vnet) {
            count = packet::split(got, pieces);
        } else {
            if (pieces.empty()) pieces.resize(1);
            pieces[0].assign(got.begin(), got.end());
            count = 1;
        }
        // The ports are kept for one read only, because entries may be removed or replaced between
        // reads.
        cache.valid = false;
        ready.clear();
        for (std::size_t i = 0; i < count; ++i)
            if (forHost(pieces[i], cache)) ready.push_back(std::move(pieces[i]));
        if (!deliver(ready)) return;
    }
}

// Waits for room instead of dropping, which stops the reading of the TUN until the host catches
// up. With 100 packets and an empty queue, 64 go in at once and the other 36 as the reader makes
// room. False once the queue is closed.
bool Bridge::deliver(std::vector<packet::Packet>& packets) {
    std::size_t next = 0;
    while (next < packets.size()) {
        {
            std::unique_lock lock(outMu_);
            outRoom_.wait(lock, [&] { return outClosed_ || out_.size() < outboundCapacity; });
            if (outClosed_) return false;
            while (next < packets.size() && out_.size() < outboundCapacity) out_.push_back(std::move(packets[next++]));
        }
        outReady_.notify_all();
    }
    return true;
}

// Accepts the kernel's finished handshakes and, after each round, sweeps the tables.
void Bridge::acceptLoop() {
    pthread_setname_np(pthread_self(), "rb-accept");
    for (;;) {
        pollfd fds[3] = {{wake_, POLLIN, 0}, {stack_->listener4(), POLLIN, 0}, {stack_->listener6(), POLLIN, 0}};
        // The timeout of one second keeps the sweep going when no connection arrives. Without IPv6
        // the third descriptor is not polled, and its revents stay zero for the loop below.
        const int n = poll(fds, stack_->ipv6() ? 3 : 2, 1000);
        if (n < 0 && errno != EINTR) return;
        if ((fds[0].revents & POLLIN) != 0) return;
        for (int i = 1; i < 3; ++i) {
            if ((fds[i].revents & POLLIN) == 0) continue;
            for (;;) {
                // The listeners do not block, so the loop ends when no connection is left. The
                // accepted sockets do block, as tcpFlow's recv and send expect.
                const int fd = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) break;
                accepted(fd);
            }
        }
        std::lock_guard lock(mu_);
        sweepLocked(clock_->now());
    }
}

// Matches an accepted socket with the entry of its SYN. Its local address is the one the host
// dialled, and sin_port is already in network order, so the bytes equal those of
// parsedPacket::key().
void Bridge::accepted(int fd) {
    auto local = std::make_shared<tcpLocal>();
    local->fd = fd;
    sockaddr_storage peer{}, self{};
    socklen_t peerLen = sizeof peer, selfLen = sizeof self;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLen) != 0) {
        abortSocket(fd);
        return;
    }
    std::string key;
    if (peer.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(peer);
        const auto& b = reinterpret_cast<const sockaddr_in&>(self);
        key.assign(1, 4);
        key.append(reinterpret_cast<const char*>(&a.sin_addr), 4);
        key.append(reinterpret_cast<const char*>(&a.sin_port), 2);
        key.append(reinterpret_cast<const char*>(&b.sin_addr), 4);
    } else {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(peer);
        const auto& b = reinterpret_cast<const sockaddr_in6&>(self);
        key.assign(1, 6);
        key.append(reinterpret_cast<const char*>(&a.sin6_addr), 16);
        key.append(reinterpret_cast<const char*>(&a.sin6_port), 2);
        key.append(reinterpret_cast<const char*>(&b.sin6_addr), 16);
    }
    std::lock_guard lock(mu_);
    const auto it = tcpKernel_.find(key);
    // The entry may have been swept since its SYN, or the bridge closed. The socket is then reset
    // when `local` goes out of scope.
    if (closed_ || it == tcpKernel_.end() || it->second->st != tcpEntry::state::pending) {
        abortSocket(fd);
        return;
    }
    auto entry = it->second;
    entry->st = tcpEntry::state::live;
    // The handshake is complete, so the attempt no longer counts against the limit for new SYNs;
    // its slot stays taken until tcpFlow ends.
    --inFlight_;
    spawn([this, entry, local] { tcpFlow(entry, local); });
}

// Runs one connection: opens the proxy stream, then sends the host's bytes up while a second task
// brings the answers down. An end in either direction ends both.
void Bridge::tcpFlow(std::shared_ptr<tcpEntry> entry, std::shared_ptr<tcpLocal> local) {
    pthread_setname_np(pthread_self(), "rb-flow-up");
    const int fd = local->fd;
    const auto finish = [&] {
        // The abort is for Close(); a flow that ends by itself closes in order,
        // so what the kernel still has to send reaches the host before the FIN.
        forgetCloser(local.get());
        {
            std::lock_guard lock(mu_);
            entry->st = tcpEntry::state::ended;
            entry->since = clock_->now();
        }
        giveBack(entry->kind);
    };
    // The closer holds the socket open: Close() may run it after the flow ended.
    if (!trackCloser(local.get(), [local] { abortSocket(local->fd); })) return finish();
    raise(cOpening, 1);
    std::shared_ptr<proxycore::StreamConn> proxy;
    try {
        // The kernel has already completed the host's handshake, so a failure here reaches the
        // host as an established connection that closes and not as a refused one.
        proxy = client_->TCP(entry->mapped);
    } catch (...) {
    }
    raise(cOpening, -1);
    if (!proxy) {
        count(cTCPOpenFailed);
        shutdown(fd, SHUT_RDWR);
        return finish();
    }
    if (!trackCloser(proxy.get(), [proxy] { closeQuietly(*proxy); })) return finish();
    raise(cEstablished, 1);
    // Takes the bare descriptor. That is sound because this task keeps `local` and waits for the
    // other one before it returns.
    auto down = spawnBeside([this, fd, proxy] {
        pthread_setname_np(pthread_self(), "rb-flow-down");
        std::vector<std::uint8_t> buf(32768);
        for (;;) {
            std::size_t n = 0;
            try {
                n = proxy->Read(buf);
            } catch (...) {
                break;
            }
            if (n == 0) break;
            count(cDataReceived);
            counters_[cVerifiedBytes].fetch_add(n);
            std::size_t sent = 0;
            // send() may take less than asked for, so the rest is offered again. MSG_NOSIGNAL
            // turns a closed peer into an error instead of a SIGPIPE.
            while (sent < n) {
                const ssize_t w = ::send(fd, buf.data() + sent, n - sent, MSG_NOSIGNAL);
                if (w <= 0) break;
                sent += static_cast<std::size_t>(w);
            }
            if (sent < n) break;
        }
        // Wakes the upstream task from recv(), and closing the stream ends a Write() it may be in.
        // The upstream side does the same for this one below.
        shutdown(fd, SHUT_RDWR);
        closeQuietly(*proxy);
    });
    // One read takes what the socket holds, up to its largest receive
    // buffer (tcp_rmem of the private stack): the space comes free at once,
    // so the kernel announces it in one window update instead of one per
    // smaller read, and the host's TCP sends in fewer, larger bursts. Left
    // uninitialised: a flow that never fills it never touches all its pages.
    constexpr std::size_t readSize = 256 * 1024;
    const std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[readSize]);
    for (;;) {
        const ssize_t n = ::recv(fd, buf.get(), readSize, 0);
        if (n <= 0) break;
        try {
            proxy->Write({buf.get(), static_cast<std::size_t>(n)});
        } catch (...) {
            break;
        }
    }
    shutdown(fd, SHUT_RDWR);
    closeQuietly(*proxy);
    down.wait();
    raise(cEstablished, -1);
    untrackCloser(proxy.get());
    finish();
}

// Close.

void Bridge::Close() {
    std::map<const void*, std::function<void()>> snapshot;
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        closed_ = true;
        // A copy, since the flows go on removing their own closers while they end.
        snapshot = flows_;
        slotFreed_.notify_all();
    }
    closeQuietly(*client_);
    // Run without mu_, which the ending tasks need. Flows that arrive from now on are closed by
    // trackCloser() itself.
    for (auto& [key, closer] : snapshot) closer();
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    {
        std::lock_guard lock(outMu_);
        // Frees a tunLoop that waits in deliver(), which does not watch wake_, and makes readers
        // throw.
        outClosed_ = true;
        outReady_.notify_all();
        outRoom_.notify_all();
    }
    kernelOut_->close();
    tunThread_.release();
    acceptThread_.release();
    std::unique_lock lock(mu_);
    // The tasks use members of the bridge up to their last step, so the pool and the stack are
    // closed only after the count has reached zero.
    tasksDone_.wait(lock, [&] { return tasks_ == 0; });
    lock.unlock();
    pool_->close();
    stack_->close();
}

namespace {

class steadyClock final : public FlowClock {
public:
    // Time since the steady clock's own epoch, which waitUntil() turns back into a time point of
    // that same clock.
    std::chrono::nanoseconds now() override { return std::chrono::steady_clock::now().time_since_epoch(); }
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::nanoseconds deadline,
                   const std::function<bool()>& wake) override {
        const std::chrono::steady_clock::time_point until(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline));
        // Answers what wake() says at the end, so a condition that becomes true right at the
        // deadline still counts as met.
        return cv.wait_until(lock, until, wake);
    }
};

}  // namespace

std::shared_ptr<FlowClock> steadyFlowClock() {
    // The clock has no state, so all bridges can share one instance.
    static const auto clock = std::make_shared<steadyClock>();
    return clock;
}

}  // namespace orvinta::rushline::packetbridge
