/*
 * Takes DNS queries out of a stream of IPv4 packets, forwards them over one shared UDP session and
 * turns the replies back into IPv4 packets for the sender. tryDNS validates a packet and submit
 * sends its message under a fresh random ID, opening the session and its receiver thread when
 * there is none. The receiver matches each reply to its pending query, restores the original ID
 * and queues the packet. mu_ guards the session, the pending queries and the recently used IDs,
 * which stay blocked for a while so that a late reply cannot meet a new query.
 */
#include "rushline/engine/packetbridge/DNSMux.hpp"

#include <arpa/inet.h>
#include <openssl/rand.h>
#include <time.h>

#include <array>
#include <cstring>

#include "packet/Checksum.hpp"
#include "rushline/engine/Errors.hpp"

namespace orvinta::rushline::packetbridge {

namespace {

// Monotonic time, so setting the wall clock neither expires queries early nor keeps them alive.
std::int64_t monotonicNanos() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

bool opensslRandom(std::span<std::uint8_t> out) {
    return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

std::uint16_t read16(std::span<const std::uint8_t> p, std::size_t at) {
    return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}

void write16(std::span<std::uint8_t> p, std::size_t at, std::uint16_t value) {
    p[at] = static_cast<std::uint8_t>(value >> 8);
    p[at + 1] = static_cast<std::uint8_t>(value);
}

std::string ipv4Text(std::span<const std::uint8_t> address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, address.data(), text, sizeof text);
    return text;
}

}  // namespace

void ConfigureSessionDNS(dnsBridge& bridge, std::string_view target) {
    const auto colon = target.find(':');
    if (colon == std::string_view::npos || target.substr(colon + 1) != "53") throw RushlineError(errInvalidSessionDNS);
    const std::string host(target.substr(0, colon));
    std::array<std::uint8_t, 4> a{};
    // Converting back to text and comparing admits only the canonical spelling, the same one
    // tryDNS builds from packet bytes.
    if (inet_pton(AF_INET, host.c_str(), a.data()) != 1 || ipv4Text(a) != host) throw RushlineError(errInvalidSessionDNS);
    const bool unspecified = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
    const bool loopback = a[0] == 127;
    // Covers first bytes 224 to 239.
    const bool multicast = (a[0] & 0xF0) == 0xE0;
    const bool linkLocal = a[0] == 169 && a[1] == 254;
    if (unspecified || loopback || multicast || linkLocal) throw RushlineError(errInvalidSessionDNS);
    if (!bridge.storeSessionDNSTarget(std::string(target))) throw RushlineError(errConfigurationFrozen);
}

dnsMux::dnsMux(dnsBridge& bridge, Clock clock, Random random)
    : b_(bridge), clock_(clock ? std::move(clock) : Clock(monotonicNanos)),
      random_(random ? std::move(random) : Random(opensslRandom)) {}

dnsMux::~dnsMux() {
    std::shared_ptr<proxycore::HyUDPConn> conn;
    {
        // The lock is dropped before closing and joining because receive needs mu_ to finish;
        // joining with it held would deadlock. The join relies on Close making a blocked Receive
        // throw.
        std::lock_guard lock(mu_);
        conn = conn_;
    }
    if (conn) {
        try {
            conn->Close();
        } catch (...) {
        }
    }
    if (task_.joinable()) task_.join();
}

// False means the packet is not for this class and the caller still has to handle it. True means
// it was taken, even if it was then dropped as malformed.
bool dnsMux::tryDNS(std::span<const std::uint8_t> p) {
    // 28 bytes are a 20-byte IPv4 header plus the 8-byte UDP header. 0x45 admits only headers
    // without options, which is what lets the fixed offsets below hold.
    if (p.size() < 28 || p[0] != 0x45 || p[9] != 17) return false;
    if ((read16(p, 6) & 0x3FFF) != 0) return false;  // more-fragments flag or an offset
    const std::string destination = ipv4Text(p.subspan(16, 4)) + ":" + std::to_string(read16(p, 22));
    if (!b_.interceptsDNS(destination)) return false;

    b_.count(counterUDPStarted);
    const std::size_t total = read16(p, 2);
    // From here on the destination is ours, so bad packets are swallowed instead of being passed
    // on. The buffer may be longer than the packet's stated length, but not shorter.
    if (total < 28 || total > p.size()) return true;
    const std::size_t udpLength = read16(p, 24);
    if (udpLength < 8 + dnsHeaderLength || udpLength > total - 20) return true;
    if (p[8] == 0 || !packet::ipv4HeaderValid(p.first(20))) return true;
    const auto datagram = p.subspan(20, udpLength);
    // In UDP over IPv4 a checksum field of 0 means the sender computed none, so there is nothing
    // to verify.
    if (read16(p, 26) != 0 && packet::transportChecksum(p.subspan<12, 4>(), p.subspan<16, 4>(), 17, datagram) != 0) return true;
    const auto message = parseDNSMessage(datagram.subspan(8));
    if (!message || message->response() || message->opcode() != 0 || message->Questions.size() != 1) return true;
    // Cut at the end of the UDP datagram, so everything from byte 28 of the stored packet is DNS
    // message.
    submit(p.first(20 + udpLength), destination, message->Questions.front());
    return true;
}

// Caller holds mu_.
void dnsMux::expireLocked(std::int64_t now) {
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second.deadline <= now) {
            // The ID's quarantine starts at the deadline, not at the time of this sweep, so a late
            // sweep does not prolong it. A query sent at 0 with lifetime L expires at L, and its
            // ID stays blocked through 2L.
            recent_[it->first] = it->second.deadline;
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
}

void dnsMux::submit(std::span<const std::uint8_t> packet, const std::string& destination, const dnsQuestion& question) {
    std::jthread stale;  // joined after the lock is released
    std::lock_guard lock(mu_);
    if (b_.lifetimeEnded()) return;
    const std::int64_t now = clock_();
    expireLocked(now);
    for (auto it = recent_.begin(); it != recent_.end();) {
        it = now - it->second > dnsQueryLifetimeNanos ? recent_.erase(it) : std::next(it);
    }
    if (pending_.size() >= maxDNSPending || recent_.size() >= maxDNSRecent) {
        b_.count(counterBudgetRejected);
        return;
    }
    if (!conn_) {
        // A successful admitDNS must be balanced by one doneDNS. The failure paths below call it
        // themselves; once the thread has started, receive does so on its way out.
        if (!b_.admitDNS()) {
            b_.count(counterBudgetRejected);
            return;
        }
        std::shared_ptr<proxycore::HyUDPConn> conn;
        try {
            conn = b_.openUDP();
        } catch (...) {
        }
        if (!conn) {
            b_.doneDNS();
            b_.count(counterUDPSendFailed);
            return;
        }
        if (!b_.track(conn)) {
            b_.doneDNS();
            return;
        }
        conn_ = conn;
        // Assigning over a joinable jthread would join it here, with mu_ held. Moving the finished
        // session's thread into stale puts the join off until the lock is gone.
        stale = std::move(task_);
        task_ = std::jthread([this, conn, destination] { receive(conn, destination); });
    }

    std::uint16_t id = 0;
    bool found = false;
    // The number of draws is bounded, so a crowded ID table leads to a rejection rather than an
    // endless loop under the lock.
    for (int draw = 0; draw < dnsIDDraws && !found; ++draw) {
        std::array<std::uint8_t, 2> bytes{};
        if (!random_(bytes)) return;
        id = static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
        found = !pending_.contains(id) && !recent_.contains(id);
    }
    if (!found) {
        b_.count(counterBudgetRejected);
        return;
    }

    query q;
    q.packet.assign(packet.begin(), packet.end());
    q.originalID = read16(packet, 28);
    q.question = question;
    q.deadline = now + dnsQueryLifetimeNanos;
    // Stored before sending, so the receiver can find the entry however fast the reply comes.
    auto& entry = pending_.insert_or_assign(id, std::move(q)).first->second;
    recent_[id] = now;

    std::vector<std::uint8_t> message(entry.packet.begin() + 28, entry.packet.end());
    write16(message, 0, id);
    try {
        conn_->Send(message, destination);
    } catch (...) {
        // Only the pending entry goes; the ID stays in recent_, as part of the failed send may
        // still draw a reply.
        pending_.erase(id);
        b_.count(counterUDPSendFailed);
    }
}

void dnsMux::receive(std::shared_ptr<proxycore::HyUDPConn> conn, std::string destination) {
    for (;;) {
        proxycore::UDPDatagram datagram;
        try {
            datagram = conn->Receive();
        } catch (...) {
            break;
        }
        // Replies from another address or of an implausible size are skipped without ending the
        // session.
        if (datagram.Addr != destination || datagram.Data.size() < minDNSReply || datagram.Data.size() > maxDNSReply)
            continue;
        const auto reply = parseDNSMessage(datagram.Data);
        if (!reply || !reply->response() || reply->Questions.size() != 1) continue;

        std::vector<std::uint8_t> message;
        std::vector<std::uint8_t> queryPacket;
        std::uint16_t originalID = 0;
        {
            std::lock_guard lock(mu_);
            const std::int64_t now = clock_();
            expireLocked(now);
            const auto found = pending_.find(reply->ID);
            // A matching ID is not enough: the question must match too. On a mismatch the query
            // stays pending, so the right reply can still arrive before the deadline.
            if (found == pending_.end() || !sameQuestion(found->second.question, reply->Questions.front())) continue;
            if (datagram.Data.size() > maxWholeDNSReply) {
                message.resize(truncatedDNSReplyBuffer);
                // An oversized reply is cut to its header and question with the truncated flag
                // set, which tells a DNS client to retry over TCP. The authentic-data flag is
                // cleared, as no answer records remain for it to cover.
                const std::uint16_t flags =
                    static_cast<std::uint16_t>((reply->Flags | dnsFlagTruncated) & ~dnsFlagAuthenticData);
                const std::size_t length = packDNSQuestionOnly(message, reply->ID, flags, found->second.question);
                if (length == 0) continue;
                message.resize(length);
            } else {
                message = std::move(datagram.Data);
            }
            originalID = found->second.originalID;
            queryPacket = std::move(found->second.packet);
            pending_.erase(found);
            recent_[reply->ID] = now;
        }
        // The client knows only its own ID, so the one used on the session is replaced before
        // delivery. This and the queueing run without mu_.
        write16(message, 0, originalID);
        b_.count(counterDataReceived);
        dnsReply(queryPacket, message);
    }

    {
        std::lock_guard lock(mu_);
        // Clearing conn_ lets the next submit open a new session. Queries still waiting on this
        // one get no reply, but their IDs remain in recent_.
        if (conn_ == conn) {
            conn_.reset();
            pending_.clear();
        }
    }
    b_.untrack(conn);
    b_.doneDNS();
}

// q is the stored query packet; its addresses and ports are swapped to send the reply back. A
// 100-byte message gives a total length of 128 and a UDP length of 108.
void dnsMux::dnsReply(const std::vector<std::uint8_t>& q, std::span<const std::uint8_t> message) {
    if (b_.lifetimeEnded()) return;
    const std::size_t total = 28 + message.size();
    std::vector<std::uint8_t> p(total, 0);
    p[0] = 0x45;
    write16(p, 2, static_cast<std::uint16_t>(total));
    p[8] = dnsReplyTTL;
    p[9] = 17;
    std::memcpy(&p[12], &q[16], 4);
    std::memcpy(&p[16], &q[12], 4);
    // Computed once the other header fields are set and while the checksum field is still zero.
    // The UDP checksum below likewise needs its ports, length and payload in place first.
    write16(p, 10, packet::checksum(std::span(p).first(20)));
    std::memcpy(&p[20], &q[22], 2);
    std::memcpy(&p[22], &q[20], 2);
    write16(p, 24, static_cast<std::uint16_t>(message.size() + 8));
    std::memcpy(&p[28], message.data(), message.size());
    const std::uint16_t sum = packet::transportChecksum(std::span(p).subspan<12, 4>(), std::span(p).subspan<16, 4>(),
                                                        17, std::span(p).subspan(20));
    // A computed 0 is sent as 0xFFFF, its equal in one's-complement arithmetic, because 0 would
    // mean no checksum.
    write16(p, 26, sum == 0 ? 0xFFFF : sum);
    if (!b_.queueOutbound(std::move(p))) b_.count(counterBudgetRejected);
}

std::size_t dnsMux::pendingCount() {
    std::lock_guard lock(mu_);
    expireLocked(clock_());
    return pending_.size();
}

std::size_t dnsMux::recentCount() {
    std::lock_guard lock(mu_);
    const std::int64_t now = clock_();
    expireLocked(now);
    std::size_t live = 0;
    // Counts by the same age limit submit uses for pruning, but leaves outdated entries in place.
    for (const auto& [id, used] : recent_) live += now - used <= dnsQueryLifetimeNanos ? 1 : 0;
    return live;
}

bool dnsMux::hasSession() {
    std::lock_guard lock(mu_);
    return conn_ != nullptr;
}

}  // namespace orvinta::rushline::packetbridge
