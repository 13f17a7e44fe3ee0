/*
 * Gives DNS tests a loopback path from a bridge to a small resolver, with helpers that build and
 * check IPv4/UDP packets. A query on a connection from FakeDNSBridge passes the session manager to
 * RelayDatagramConn, which maps its destination to a loopback port where TinyDNSServer listens.
 * The answer comes back to the relay's own thread, is cut into fragments and waits in a queue for
 * ReceiveDatagram. Server and relay each poll on a thread that their destructor stops, and each
 * object guards its shared state with its own mutex. The first label of the queried name picks the
 * kind of answer.
 */
#include "support/DNSFixtures.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "packet/Checksum.hpp"
#include "rushline/proxycore/Errors.hpp"
#include "rushline/proxycore/FragUDPMessage.hpp"
#include "rushline/proxycore/UDPMessage.hpp"
#include "rushline/quic/Errors.hpp"

namespace orvinta::rushline::testing {

namespace {

int loopbackSocket(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
    // Binding to port 0 lets the kernel pick a free port, which has to be read back before anyone
    // can be told where to send.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// The 20 ms limit lets the run loops look at stop_ regularly, so a destructor's join does not hang
// on a quiet socket.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 20) > 0;
}

std::uint16_t get16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}

}  // namespace

// --- TinyDNSServer ---------------------------------------------------------

TinyDNSServer::TinyDNSServer() {
    fd_ = loopbackSocket(port_);
    foreignFd_ = loopbackSocket(foreignPort_);
    thread_ = std::thread([this] { run(); });
}

TinyDNSServer::~TinyDNSServer() {
    // The thread must have ended before the descriptors are closed, since it polls and sends on
    // them until it sees stop_.
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::close(foreignFd_);
}

std::vector<std::uint16_t> TinyDNSServer::queryIDs() {
    std::lock_guard lock(mutex_);
    return ids_;
}

std::size_t TinyDNSServer::queries() {
    std::lock_guard lock(mutex_);
    return ids_.size();
}

void TinyDNSServer::run() {
    while (!stop_) {
        if (!readable(fd_)) continue;
        std::vector<std::uint8_t> q(65536);
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(fd_, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        // Also drops a failed read (-1); from here on the 12-byte DNS header is known to be
        // present.
        if (n < 12) continue;
        q.resize(static_cast<std::size_t>(n));
        {
            std::lock_guard lock(mutex_);
            // Recorded before the answer is chosen, so queries that get no reply, such as
            // "silent", still count.
            ids_.push_back(get16(q, 0));
        }
        // The question ends after the name's empty label and four bytes.
        std::size_t end = 12;
        while (end < q.size() && q[end] != 0) end += 1 + q[end];
        // For dns.test, end steps 12, 16, 21 and stops on the empty label; adding 5 gives 26, just
        // past type and class.
        end += 5;
        if (end > q.size()) continue;
        const std::string first(q.begin() + 13, q.begin() + 13 + q[12]);
        // The reply reuses the query's header and first question; whatever followed is cut off, so
        // the counts are rewritten to match.
        std::vector<std::uint8_t> a(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(end));
        put16(a, 2, 0x81A0);  // response, recursion desired and available, authenticated data
        put16(a, 4, 1);
        put16(a, 6, 0);
        put16(a, 8, 0);
        put16(a, 10, 0);
        if (first == "silent") continue;
        if (first == "wrongid") put16(a, 0, static_cast<std::uint16_t>(get16(a, 0) + 1));
        // Type sits at end - 4 and class at end - 2, so these cases spoil one field of the echoed
        // question and leave the rest matching.
        if (first == "wrongtype") put16(a, end - 4, static_cast<std::uint16_t>(get16(a, end - 4) + 1));
        if (first == "wrongclass") put16(a, end - 2, 3);
        // Length bytes of valid labels are at most 63, below 'a', so upper-casing the whole name
        // changes letters alone.
        if (first == "upper")
            for (std::size_t i = 12; i < end - 4; ++i) a[i] = static_cast<std::uint8_t>(std::toupper(a[i]));
        // 0xC0 0x0C is a compression pointer to offset 12, the question's name; then come the
        // queried type, class 1 and a TTL of 60.
        const std::vector<std::uint8_t> recordHead = {0xC0, 0x0C, q[end - 4], q[end - 3], 0, 1, 0, 0, 0, 60};
        if (first.rfind("len", 0) == 0) {
            // The number is the size of the whole reply. For len512.test the header and question
            // take 29 bytes and the record's fixed part 12, leaving 471 bytes of data.
            const std::size_t want = std::stoul(first.substr(3));
            const std::size_t data = want - a.size() - recordHead.size() - 2;
            put16(a, 6, 1);
            a.insert(a.end(), recordHead.begin(), recordHead.end());
            a.push_back(static_cast<std::uint8_t>(data >> 8));
            a.push_back(static_cast<std::uint8_t>(data));
            a.insert(a.end(), data, 0x61);
        } else {
            put16(a, 6, 1);
            a.insert(a.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1});
        }
        // The second socket has its own port, so this reply comes from a different source than the
        // one the query went to.
        const int out = first == "foreign" ? foreignFd_ : fd_;
        ::sendto(out, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
}

// --- RelayDatagramConn -----------------------------------------------------

RelayDatagramConn::RelayDatagramConn() {
    std::uint16_t port = 0;
    fd_ = loopbackSocket(port);
    thread_ = std::thread([this] { run(); });
}

RelayDatagramConn::~RelayDatagramConn() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

// The forward entry routes queries; the backward one lets run() label a reply with the destination
// the sender used instead of its loopback port.
void RelayDatagramConn::map(const std::string& destination, std::uint16_t loopbackPort) {
    std::lock_guard lock(mutex_);
    forward_[destination] = loopbackPort;
    backward_[loopbackPort] = destination;
}

std::vector<std::uint8_t> RelayDatagramConn::ReceiveDatagram() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || !incoming_.empty(); });
    // Datagrams queued before close() are still handed out; the error comes once the queue is
    // empty.
    if (incoming_.empty()) throw quic::ApplicationError(0x100, "", false);
    auto datagram = std::move(incoming_.front());
    incoming_.pop_front();
    return datagram;
}

void RelayDatagramConn::SendDatagram(std::span<const std::uint8_t> datagram) {
    const auto message = proxycore::ParseUDPMessage(datagram);
    if (message.FragCount != 1) throw std::logic_error("the relay takes whole messages only");
    std::uint16_t port = 0;
    {
        std::lock_guard lock(mutex_);
        if (closed_) throw quic::ApplicationError(0x100, "", false);
        const auto found = forward_.find(message.Addr);
        if (found == forward_.end()) return;  // the node cannot reach it
        port = found->second;
        // run() puts this ID on replies, so they belong to the session that sent last.
        session_ = message.SessionID;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::sendto(fd_, message.Data.data(), message.Data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// Wakes a blocked ReceiveDatagram and makes later sends throw. The polling thread runs on until
// the destructor.
void RelayDatagramConn::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

void RelayDatagramConn::run() {
    while (!stop_) {
        if (!readable(fd_)) continue;
        auto payload = std::make_shared<std::vector<std::uint8_t>>(65536);
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n =
            ::recvfrom(fd_, payload->data(), payload->size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) continue;
        payload->resize(static_cast<std::size_t>(n));
        proxycore::UDPMessage message;
        {
            std::lock_guard lock(mutex_);
            const auto found = backward_.find(ntohs(from.sin_port));
            // A reply from an unmapped port, such as the server's foreign one, keeps its real
            // loopback address, so the receiver can tell it apart.
            message.Addr = found != backward_.end() ? found->second : "127.0.0.1:" + std::to_string(ntohs(from.sin_port));
            message.SessionID = session_;
        }
        // Shared by all relays in the process, so consecutive messages get different IDs until the
        // 16-bit counter wraps.
        static std::atomic<std::uint16_t> packetID{1};
        message.PacketID = packetID.fetch_add(1);
        message.FragCount = 1;
        message.Data = *payload;
        // Answers larger than a datagram travel in fragments, as a node sends them.
        for (const auto& fragment : proxycore::FragUDPMessage(message, 1200)) {
            std::vector<std::uint8_t> bytes(fragment.Size());
            fragment.Serialize(bytes);
            std::lock_guard lock(mutex_);
            // Each fragment is a queue entry of its own, so one large answer takes several
            // ReceiveDatagram calls.
            incoming_.push_back(std::move(bytes));
            changed_.notify_all();
        }
    }
}

// --- FakeDNSBridge ---------------------------------------------------------

FakeDNSBridge::FakeDNSBridge(std::string target) : dnsTarget(std::move(target)) {
    relay = std::make_shared<RelayDatagramConn>();
    // The relay drops messages for unmapped destinations, so the target is mapped before any
    // session can send.
    relay->map(dnsTarget, server.port());
    manager_ = proxycore::newUDPSessionManager(std::make_shared<proxycore::udpIOImpl>(relay));
}

FakeDNSBridge::~FakeDNSBridge() {
    // Flows are closed first, while relay and manager still exist. Closing the relay next makes a
    // waiting ReceiveDatagram throw, so a reader blocked there can finish before the manager is
    // released.
    closeFlows();
    relay->close();
    manager_.reset();
}

bool FakeDNSBridge::interceptsDNS(std::string_view destination) {
    std::lock_guard lock(mutex_);
    return destination == dnsTarget && (!allowed || allowed->contains(std::string(destination)));
}

// There is a single slot: a second query is refused until doneDNS gives the first one's back. Each
// successful call needs exactly one doneDNS.
bool FakeDNSBridge::admitDNS() {
    std::lock_guard lock(mutex_);
    if (ended || dnsSlotsInUse >= 1) return false;
    ++dnsSlotsInUse;
    return true;
}

void FakeDNSBridge::doneDNS() {
    std::lock_guard lock(mutex_);
    --dnsSlotsInUse;
    changed_.notify_all();
}

std::unique_ptr<proxycore::HyUDPConn> FakeDNSBridge::openUDP() {
    if (openFails) throw proxycore::ClosedError();
    return manager_->NewUDP();
}

bool FakeDNSBridge::track(const std::shared_ptr<proxycore::HyUDPConn>& conn) {
    std::unique_lock lock(mutex_);
    if (ended) {
        // Close runs without mutex_ held, so it cannot block other callers of the bridge. On false
        // the connection is already closed and was not recorded.
        lock.unlock();
        conn->Close();
        return false;
    }
    flows_.push_back(conn);
    return true;
}

void FakeDNSBridge::untrack(const std::shared_ptr<proxycore::HyUDPConn>& conn) {
    conn->Close();
    std::lock_guard lock(mutex_);
    std::erase(flows_, conn);
    // closeFlows waits for the list to empty, and this wakes it to check again.
    changed_.notify_all();
}

bool FakeDNSBridge::queueOutbound(std::vector<std::uint8_t> packet) {
    std::lock_guard lock(mutex_);
    // A full queue refuses the packet instead of blocking, which lets tests exercise the caller's
    // failure path.
    if (outbound_.size() >= 64) return false;
    outbound_.push_back(std::move(packet));
    changed_.notify_all();
    return true;
}

bool FakeDNSBridge::storeSessionDNSTarget(std::string target) {
    std::lock_guard lock(mutex_);
    if (frozen || ended) return false;
    // The relay's map stays as it was: queries to a new target are dropped until a test maps that
    // address too.
    dnsTarget = std::move(target);
    return true;
}

void FakeDNSBridge::closeFlows() {
    std::vector<std::shared_ptr<proxycore::HyUDPConn>> snapshot;
    {
        std::lock_guard lock(mutex_);
        // Closing from a copy leaves mutex_ free, so a thread that reacts to the close can call
        // untrack, which needs it.
        snapshot = flows_;
    }
    for (const auto& flow : snapshot) flow->Close();
    std::unique_lock lock(mutex_);
    // Entries leave through untrack and doneDNS, not here. After 5 seconds it returns even if some
    // remain, so a stuck flow cannot hang the test.
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return flows_.empty() && dnsSlotsInUse == 0; });
}

std::optional<std::vector<std::uint8_t>> FakeDNSBridge::nextOutbound(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, wait, [&] { return !outbound_.empty(); })) return std::nullopt;
    auto packet = std::move(outbound_.front());
    outbound_.pop_front();
    return packet;
}

std::size_t FakeDNSBridge::outboundQueued() {
    std::lock_guard lock(mutex_);
    return outbound_.size();
}

std::size_t FakeDNSBridge::tracked() {
    std::lock_guard lock(mutex_);
    return flows_.size();
}

// --- packets ---------------------------------------------------------------

std::uint16_t testChecksum(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t to,
                           std::uint32_t start) {
    to = std::min(to, bytes.size());  // lengths that tests made wrong
    from = std::min(from, to);
    // With the checksum field zeroed the result is the value to store; with it filled in, 0 means
    // the bytes are intact.
    return orvinta::packet::finish(orvinta::packet::sum({bytes.data() + from, to - from}, start));
}

namespace {

// The UDP pseudo-header of an IPv4 packet, with the length its UDP header gives.
std::uint32_t udpPseudoHeader(const std::vector<std::uint8_t>& p, std::size_t udpLength) {
    return orvinta::packet::pseudoHeaderSum({p.data() + 12, 4}, {p.data() + 16, 4}, 17, udpLength);
}

}  // namespace

// Repeats the same question as often as the count says; a count of 0 gives a bare 12-byte header.
std::vector<std::uint8_t> dnsQuery(std::uint16_t id, const std::string& name, std::uint16_t type, std::uint16_t flags,
                                   std::uint16_t questions) {
    std::vector<std::uint8_t> m(12, 0);
    put16(m, 0, id);
    put16(m, 2, flags);
    put16(m, 4, questions);
    for (std::uint16_t q = 0; q < questions; ++q) {
        std::size_t start = 0;
        while (start <= name.size()) {
            const std::size_t dot = std::min(name.find('.', start), name.size());
            // Empty labels are skipped, so "a.b" and "a.b." both encode as 1 a 1 b 0, and an empty
            // name becomes the root's single zero byte.
            if (dot > start) {
                m.push_back(static_cast<std::uint8_t>(dot - start));
                m.insert(m.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                         name.begin() + static_cast<std::ptrdiff_t>(dot));
            }
            start = dot + 1;
        }
        m.push_back(0);
        m.insert(m.end(), {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1});
    }
    return m;
}

void refreshChecksums(std::vector<std::uint8_t>& p) {
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
    const std::size_t header = (p[0] & 0x0F) * 4u;
    // The field lies inside the summed range, so an old value would distort the new checksum.
    put16(p, 10, 0);
    put16(p, 10, testChecksum(p, 0, header));
    // Taken from the UDP header, not the vector's size, so a length that a test altered still gets
    // a checksum that agrees with it.
    const std::size_t udpLength = get16(p, header + 4);
    put16(p, header + 6, 0);
    const std::uint16_t sum = testChecksum(p, header, header + udpLength, udpPseudoHeader(p, udpLength));
    // In UDP over IPv4 a stored 0 means no checksum, so a computed 0 is sent as 0xFFFF, its equal
    // in one's complement.
    put16(p, header + 6, sum == 0 ? 0xFFFF : sum);
}

std::vector<std::uint8_t> udpPacket(const std::vector<std::uint8_t>& payload, std::array<std::uint8_t, 4> destination,
                                    std::uint16_t port, std::uint16_t sourcePort) {
    std::vector<std::uint8_t> p(28, 0);
    p[0] = 0x45;
    // The IP length counts both headers, the UDP length its own 8 bytes: a 29-byte query gives 57
    // here and 37 below.
    put16(p, 2, static_cast<std::uint16_t>(28 + payload.size()));
    p[8] = 64;
    p[9] = 17;
    p[12] = 10, p[13] = 8, p[14] = 0, p[15] = 2;
    std::copy(destination.begin(), destination.end(), p.begin() + 16);
    put16(p, 20, sourcePort);
    put16(p, 22, port);
    put16(p, 24, static_cast<std::uint16_t>(8 + payload.size()));
    p.insert(p.end(), payload.begin(), payload.end());
    // Has to come last, as the checksums cover the addresses, ports, lengths and payload set
    // above.
    refreshChecksums(p);
    return p;
}

bool ipv4ChecksumOK(const std::vector<std::uint8_t>& p) { return testChecksum(p, 0, (p[0] & 0x0F) * 4u) == 0; }

bool udpChecksumOK(const std::vector<std::uint8_t>& p) {
    const std::size_t header = (p[0] & 0x0F) * 4u;
    const std::size_t udpLength = get16(p, header + 4);
    // The stored checksum is part of the sum, so an undamaged datagram comes out as 0.
    return testChecksum(p, header, header + udpLength, udpPseudoHeader(p, udpLength)) == 0;
}

}  // namespace orvinta::rushline::testing
