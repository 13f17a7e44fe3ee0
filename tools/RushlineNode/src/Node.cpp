/*
 * Runs a single-threaded QUIC server that authenticates clients over HTTP/3 and then relays their
 * TCP streams and UDP datagrams to other hosts. The loop in runNode polls the UDP socket, stdin
 * and the relay sockets; receive finds the connection by its connection ID and passes the packet
 * to ngtcp2, whose callbacks queue stream events that processEvents handles after the library
 * returns. Replies wait in per-connection queues until writePackets drains them at the end of a
 * pass. Commands from stdin or run after authentication alter the server or act on connections,
 * and outcomes appear as lines on stdout.
 */
#include "RushlineNode/Node.hpp"

#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include "RushlineNode/Net.hpp"
#include "RushlineNode/Wire.hpp"

namespace rushline_node {

namespace {

// Short-header packets do not state how long their connection ID is. The IDs chosen here and the
// decoder in receive must therefore agree on this one length, or packets would no longer find
// their connection.
constexpr std::size_t kCidLength = 18;
// Also bounds memory when the client reads slowly: past this point the loop stops polling the TCP
// socket for input, the kernel buffer fills and the remote host has to slow down.
constexpr std::size_t kRelayBuffer = 8u << 20;  // unacknowledged bytes per stream before TCP reads pause
constexpr std::size_t kMaxUdpSessions = 256;
constexpr std::size_t kGsoSegments = 64;
// Whichever limit is met first ends a batch. With 1200-byte packets that is this one: 54 packets
// make 64800 bytes, and a 55th would make 66000. The total also has to stay below what a 16-bit
// UDP length can express.
constexpr std::size_t kGsoBytes = 65000;
// The commands to run after authentication normally start when the authentication stream closes;
// if that has not happened within one second, they start anyway.
constexpr std::uint64_t kAfterAuthFallback = 1000 * NGTCP2_MILLISECONDS;

// Set by the signal handler and read by the main loop. A volatile sig_atomic_t is a type the
// language lets a handler write.
volatile std::sig_atomic_t stopRequested = 0;
bool verbose = false;

void logLine(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fputs("node: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
}

// One machine-readable line on stdout for the tests.
void event(const std::string& text) {
    std::fprintf(stdout, "%s\n", text.c_str());
    // Without the flush, a line written to a pipe would sit in the stdio buffer and a test waiting
    // for it would hang.
    std::fflush(stdout);
}

std::string hex(std::uint64_t value) {
    // The prefix, up to 16 hex digits and the terminator need 19 characters, so no 64-bit value is
    // cut off.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

void randomBytes(std::uint8_t* data, std::size_t size) { gnutls_rnd(GNUTLS_RND_RANDOM, data, size); }

struct Server;

// One client stream: the HTTP/3 request or a proxied TCP connection.
struct Relay {
    // Stays undecided until the first variable-length integer of the stream has arrived;
    // processEvents then settles it for the life of the stream.
    enum class Kind { undecided, http3, tcp } kind = Kind::undecided;
    Bytes head;  // stream bytes before the kind or the request is known
    bool requestDone = false;
    std::string target;
    // -1 means that no socket is open. Code that closes the descriptor early must put -1 back,
    // because the destructor of Conn closes whatever is left here.
    int fd = -1;
    bool connecting = false, connected = false;
    // Client bytes on their way to the TCP socket; toTcpAt is the index of the first one not yet
    // written. Flow control credit is returned only as bytes leave this buffer, so the client's
    // window limits how far it grows.
    Bytes toTcp;
    std::size_t toTcpAt = 0;
    // clientFin records that the client has finished sending; tcpShutWr records that this was
    // passed on to the TCP side, which must wait until toTcp is empty.
    bool clientFin = false, tcpShutWr = false;
    // ngtcp2 keeps pointers to stream data instead of copying it, so bytes handed over from this
    // queue must stay in place until the client has acknowledged them.
    SendQueue out;
    // tcpEof says that nothing more will be added to out, and is also set after a refused connect.
    // blocked is temporary and is lifted by onExtendStreamData, while writeClosed is final.
    bool tcpEof = false, finSent = false, blocked = false, writeClosed = false;
};

// Filled header by header in h3RecvHeader and judged in respond. A header the client did not send
// leaves its field empty.
struct Request {
    std::string method, path, authority, auth, receiveRate, padding;
};

// There is one socket per address family, opened on first use and then kept, so a session's
// datagrams to different hosts leave from the same local port and the replies can be matched to
// the session.
struct UdpSession {
    int fd4 = -1, fd6 = -1;
    Defragger defragger;
};

// A copy of what a callback reported. The library's data pointer is valid only during the
// callback, while the work is done later in processEvents, where it is allowed to call back into
// the library and to close the connection.
struct StreamEvent {
    enum class Type { data, reset, stopSending, close, datagram } type;
    std::int64_t stream = -1;
    Bytes bytes;
    bool fin = false;
};

// Owned by Server::conns. The library handles and the map byCid hold plain pointers to it, so the
// object must stay at one address, and its destructor must take back its entries in byCid.
struct Conn {
    Server& server;
    std::uint64_t serial;
    ngtcp2_conn* quic = nullptr;
    gnutls_session_t tls = nullptr;
    nghttp3_conn* h3 = nullptr;
    // The way back from a TLS session to this connection. GnuTLS stores the address of this
    // member, which is one more reason why a Conn must not move.
    ngtcp2_crypto_conn_ref ref{};
    // The address the first packet came from, set once in accept. It serves as the reference for
    // refusing migration and as the fallback target for the closing packet.
    SocketAddress remote;
    // The keys under which byCid points to this connection. Both places must change together; an
    // ID missing here would leave a dangling pointer in the map after destruction.
    std::vector<Bytes> cids;
    enum class State { open, closing, draining } state = State::open;
    // Meaningful once the state is closing or draining: the main loop removes the connection when
    // the clock reaches it.
    std::uint64_t endAt = 0;
    Bytes closePacket;
    bool handshakeDone = false, authed = false;
    std::int64_t authStream = -1;
    std::uint64_t afterAuthAt = 0;  // 0: nothing pending
    std::map<std::int64_t, Relay> relays;
    std::map<std::int64_t, Request> requests;
    std::vector<std::int64_t> pendingResponses;
    std::map<std::uint32_t, UdpSession> udp;
    std::deque<Bytes> datagrams;
    std::vector<StreamEvent> events;
    // Stream ID of the relay that last got a turn in writePackets, which starts its next search
    // just after it so that one busy download cannot starve the others.
    std::int64_t lastServed = -1;
    unsigned keyUpdates = 0;
    bool moreToSend = false;

    Conn(Server& s, std::uint64_t id) : server(s), serial(id) {}
    ~Conn();
    // Reports bytes as consumed. Stream and connection have separate windows and both must be
    // reopened: with the stream alone extended, the connection window would run out after enough
    // traffic and stall every stream.
    void credit(std::int64_t stream, std::uint64_t n) {
        if (n == 0) return;
        ngtcp2_conn_extend_max_stream_offset(quic, stream, n);
        ngtcp2_conn_extend_max_offset(quic, n);
    }
};

struct Delayed {
    std::uint64_t at;
    SocketAddress to;
    Bytes bytes;
};

struct Server {
    NodeOptions options;
    int fd = -1;
    SocketAddress local;
    gnutls_certificate_credentials_t credentials = nullptr;
    // Drawn afresh at each start. Retry tokens and stateless reset tokens are derived from it, so
    // both can be recomputed without storing them, and tokens from an earlier run do not match.
    std::array<std::uint8_t, 32> secret{};
    // Does not own the connections. Several IDs can lead to the same one.
    std::map<Bytes, Conn*> byCid;
    std::map<std::uint64_t, std::unique_ptr<Conn>> conns;
    // Starts at 1 because the loop in runNode uses serial 0 for the descriptors that belong to no
    // connection.
    std::uint64_t nextSerial = 1;
    // While set, packets are neither read nor written and connection timers are not run, so to a
    // client the node looks dead although its state is kept.
    bool silent = false;
    std::uint64_t packetsIn = 0, packetsOut = 0, migrationDrops = 0;
    std::uint64_t dropNextIn = 0;  // incoming packets still to drop (control `drop-in`)
    std::size_t dropLargerThan = 0;  // incoming packets above this size are dropped (control `drop-larger`)
    std::uint64_t largerDropped = 0;
    std::deque<Delayed> delayed;
    FILE* keylog = nullptr;

    // A run of equal-sized packets to one address, sent as one GSO write.
    Bytes batch;
    SocketAddress batchTo;
    // The segment size is that of the first packet in the batch. Only the last packet may be
    // shorter, because the kernel cuts the buffer at multiples of this size.
    std::size_t batchSegment = 0, batchCount = 0;

    void send(const SocketAddress& to, const std::uint8_t* data, std::size_t size);
    void flushBatch();
    void flushDelayed(std::uint64_t now);
    void receive(const SocketAddress& from, const std::uint8_t* data, std::size_t size, std::uint64_t now);
    Conn* accept(const SocketAddress& from, const ngtcp2_pkt_hd& hd, const ngtcp2_cid* odcid, std::uint64_t now);
    void sendRetry(const SocketAddress& from, const ngtcp2_pkt_hd& hd, std::uint64_t now);
    void sendStatelessReset(const SocketAddress& from, const std::uint8_t* dcid, std::size_t size);
    void destroy(Conn* conn);
    void command(const std::string& line, Conn* only, std::uint64_t now);
};

// Also runs for a connection that accept gave up on halfway, hence the checks for handles that
// were not created yet.
Conn::~Conn() {
    for (auto& [id, relay] : relays)
        if (relay.fd >= 0) ::close(relay.fd);
    for (auto& [id, session] : udp) {
        if (session.fd4 >= 0) ::close(session.fd4);
        if (session.fd6 >= 0) ::close(session.fd6);
    }
    // Takes the connection out of the lookup map, so a late packet for one of its IDs is treated
    // as unknown instead of reaching freed memory.
    for (const Bytes& cid : cids) server.byCid.erase(cid);
    if (h3) nghttp3_conn_del(h3);
    if (quic) ngtcp2_conn_del(quic);
    if (tls) gnutls_deinit(tls);
}

Conn* fromUser(void* user) { return static_cast<Conn*>(user); }

// ---- QUIC connection plumbing ---------------------------------------------

void closeConn(Conn& c, const ngtcp2_connection_close_error& error, std::uint64_t now) {
    // The first close wins. Later calls change nothing, so the error code first reported stays the
    // one the client gets and a single event is printed.
    if (c.state != Conn::State::open) return;
    std::array<std::uint8_t, 1500> buffer{};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(c.quic, &ps.path, &pi, buffer.data(), buffer.size(), &error, now);
    c.state = Conn::State::closing;
    // QUIC asks an endpoint to keep a closed connection for three probe timeouts, so that packets
    // still under way are answered from the stored closing packet and not taken for an unknown
    // connection.
    c.endAt = now + 3 * ngtcp2_conn_get_pto(c.quic);
    event("closed " + std::string(error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? "application " : "transport ") +
          hex(error.error_code));
    if (n > 0) {
        c.closePacket.assign(buffer.data(), buffer.data() + n);
        SocketAddress to = c.remote;
        // The library names the path it wrote for, which may differ from the first address after a
        // migration; without one, the original address is used.
        if (ps.path.remote.addrlen > 0) {
            std::memcpy(&to.storage, ps.path.remote.addr, ps.path.remote.addrlen);
            to.length = ps.path.remote.addrlen;
        }
        c.server.send(to, c.closePacket.data(), c.closePacket.size());
    }
}

void closeWithLibraryError(Conn& c, int error, std::uint64_t now) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    // A TLS failure is reported to the client as its alert: QUIC adds the alert number to 0x100,
    // so alert 40 becomes error 0x128. Other library errors are mapped to a transport code by
    // ngtcp2.
    if (error == NGTCP2_ERR_CRYPTO)
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(c.quic), nullptr, 0);
    else
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, error, nullptr, 0);
    logLine("connection error: %s", ngtcp2_strerror(error));
    closeConn(c, ccerr, now);
}

void closeWithApplicationCode(Conn& c, std::uint64_t code, const std::string& reason, std::uint64_t now) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    closeConn(c, ccerr, now);
}

std::size_t maxDatagramPayload(Conn& c) {
    const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(c.quic);
    if (!remote || remote->max_datagram_frame_size <= 3) return 0;
    // The client's limit counts the whole frame, so three bytes go to the frame type and a
    // two-byte length. A limit of 1200 leaves 1197 bytes of payload.
    const std::size_t frameLimit = static_cast<std::size_t>(std::min<std::uint64_t>(remote->max_datagram_frame_size, 65535)) - 3;
    // The size probed for the current path, not the largest the node may try.
    const std::size_t packet = ngtcp2_conn_get_path_max_tx_udp_payload_size(c.quic);
    // Header byte, connection ID, the longest packet number, the authentication tag and the frame
    // header. With an 8-byte ID this makes 32, so a 1200-byte packet carries 1168 bytes.
    const std::size_t overhead = 1 + ngtcp2_conn_get_dcid(c.quic)->datalen + 4 + 16 + 3;
    return std::min(frameLimit, packet > overhead ? packet - overhead : 0);
}

// Writes every packet the connection has to send now.
void writePackets(Conn& c, std::uint64_t now) {
    // A closed connection sends nothing here; its only traffic is the closing packet, which
    // closeConn and receive send themselves.
    if (c.state != Conn::State::open || c.server.silent) return;
    // Shared by all connections, which works because there is one thread and Server::send has
    // copied or sent the bytes before the next packet is written.
    static std::array<std::uint8_t, 65536> buffer;
    const std::size_t destination = ngtcp2_conn_get_max_tx_udp_payload_size(c.quic);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    int packets = 0;
    // Counts finished packets, not rounds. A round that only adds a frame to the packet under
    // construction, or finds a stream blocked, goes on without counting.
    for (; packets < 64;) {
        ngtcp2_ssize written = 0;
        // Datagrams go ahead of stream data, since a delayed one loses its value sooner. They wait
        // for the handshake because application data needs its keys.
        if (!c.datagrams.empty() && ngtcp2_conn_get_handshake_completed(c.quic)) {
            ngtcp2_vec v{c.datagrams.front().data(), c.datagrams.front().size()};
            int accepted = 0;
            written = ngtcp2_conn_writev_datagram(c.quic, &ps.path, &pi, buffer.data(), destination, &accepted,
                                                  NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, now);
            // A datagram that no packet can carry is dropped, as is any the peer cannot take.
            if (accepted || written == NGTCP2_ERR_INVALID_ARGUMENT || written == NGTCP2_ERR_INVALID_STATE ||
                (written == 0 && v.len > maxDatagramPayload(c)))
                c.datagrams.pop_front();
            // WRITE_MORE means the packet in the buffer still has room, so the next round adds
            // another datagram or stream data to it. The other two codes mean that this datagram
            // was refused and removed above, and the next can be tried.
            if (written == NGTCP2_ERR_WRITE_MORE || written == NGTCP2_ERR_INVALID_ARGUMENT ||
                written == NGTCP2_ERR_INVALID_STATE)
                continue;
        } else {
            std::int64_t stream = -1;
            int fin = 0;
            std::array<ngtcp2_vec, 16> vecs{};
            std::size_t count = 0;
            Relay* relay = nullptr;
            if (c.h3) {
                // HTTP/3 is asked first, so the authentication answer is not held up by proxied
                // traffic. The cast relies on both libraries describing a buffer by the same pair
                // of pointer and length.
                const nghttp3_ssize n = nghttp3_conn_writev_stream(c.h3, &stream, &fin,
                                                                   reinterpret_cast<nghttp3_vec*>(vecs.data()), vecs.size());
                if (n < 0) {
                    closeWithApplicationCode(c, nghttp3_err_infer_quic_app_error_code(static_cast<int>(n)), "", now);
                    return;
                }
                count = static_cast<std::size_t>(n);
            }
            if (stream < 0) {
                // Proxied streams in turn, starting after the one served last.
                auto eligible = [](const Relay& r) {
                    // A relay with nothing left to send still qualifies once when its TCP side has
                    // ended, because the FIN has to go out even if no bytes go with it.
                    return r.kind == Relay::Kind::tcp && !r.blocked && !r.writeClosed &&
                           (!r.out.allSent() || (r.tcpEof && !r.finSent));
                };
                // Starts at the next higher stream ID and wraps around. With streams 4, 8 and 12
                // and 8 served last, the order is 12, 4, 8.
                auto it = c.relays.upper_bound(c.lastServed);
                for (std::size_t tries = 0; tries < c.relays.size(); ++tries, ++it) {
                    if (it == c.relays.end()) it = c.relays.begin();
                    if (eligible(it->second)) {
                        stream = it->first;
                        relay = &it->second;
                        break;
                    }
                }
                if (relay) {
                    std::array<std::uint8_t*, 16> bases{};
                    std::array<std::size_t, 16> lengths{};
                    count = relay->out.unsent(bases.data(), lengths.data(), vecs.size());
                    std::uint64_t total = 0;
                    for (std::size_t i = 0; i < count; ++i) {
                        vecs[i] = {bases[i], lengths[i]};
                        total += lengths[i];
                    }
                    // The FIN may go only with the last byte. A call gathers at most 16 pieces, so
                    // when more are queued the total falls short of the unsent bytes and the FIN
                    // waits for a later round.
                    fin = relay->tcpEof && total == relay->out.queuedEnd() - relay->out.sent();
                    c.lastServed = stream;
                }
            }
            ngtcp2_ssize accepted = -1;
            // With no stream to send, the call still runs without the MORE flag: it finishes a
            // packet begun in an earlier round and sends acknowledgements, retransmissions and the
            // like.
            const std::uint32_t flags =
                stream < 0 ? NGTCP2_WRITE_STREAM_FLAG_NONE
                           : NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
            written = ngtcp2_conn_writev_stream(c.quic, &ps.path, &pi, buffer.data(), destination, &accepted, flags, stream,
                                                vecs.data(), count, now);
            // The stream cannot take data now. It is marked, so the next round picks another one;
            // without the mark the same stream would be chosen again and the loop would not end.
            if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED || written == NGTCP2_ERR_STREAM_SHUT_WR ||
                written == NGTCP2_ERR_STREAM_NOT_FOUND) {
                if (relay) {
                    (written == NGTCP2_ERR_STREAM_DATA_BLOCKED ? relay->blocked : relay->writeClosed) = true;
                } else if (c.h3) {
                    if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED)
                        nghttp3_conn_block_stream(c.h3, stream);
                    else
                        nghttp3_conn_shutdown_stream_write(c.h3, stream);
                }
                continue;
            }
            // Runs before the check for WRITE_MORE, because data can be accepted into a packet
            // that is still open. Missing it would send the same bytes twice.
            if (accepted >= 0) {
                if (relay) {
                    relay->out.markSent(static_cast<std::uint64_t>(accepted));
                    // The library may take only part of the data and then leaves out the FIN, so
                    // the FIN counts as sent only when nothing in the queue is left unsent.
                    if (fin && relay->out.allSent()) relay->finSent = true;
                } else if (c.h3 && stream >= 0) {
                    nghttp3_conn_add_write_offset(c.h3, stream, static_cast<std::size_t>(accepted));
                }
            }
            if (written == NGTCP2_ERR_WRITE_MORE) continue;
        }
        if (written < 0) {
            closeWithLibraryError(c, static_cast<int>(written), now);
            return;
        }
        // Nothing to send, or congestion control or pacing forbids more for now. The connection's
        // expiry time tells the main loop when to try again.
        if (written == 0) break;
        SocketAddress to;
        std::memcpy(&to.storage, ps.path.remote.addr, ps.path.remote.addrlen);
        to.length = ps.path.remote.addrlen;
        c.server.send(to, buffer.data(), static_cast<std::size_t>(written));
        ++packets;
    }
    c.moreToSend = packets == 64;  // the loop comes back at once instead of waiting for a timer
    // Lets the library space the next burst by its pacing rate; the gap then shows up in the
    // expiry time that the main loop waits for.
    ngtcp2_conn_update_pkt_tx_time(c.quic, now);
}

// ---- the authentication exchange ------------------------------------------

void respond(Conn& c, std::int64_t stream, std::uint64_t now) {
    const Request& r = c.requests[stream];
    const NodeOptions& o = c.server.options;
    std::string refusal;
    // Exactly one request is accepted, and the first failing check decides the reason printed in
    // the event. The client sees only the status code.
    if (r.method != "POST" || r.path != "/auth" || r.authority != "hysteria")
        refusal = "not an authentication request";
    else if (o.refuseAuth)
        refusal = "refused by switch";
    else if (r.auth.size() != o.auth.size() ||
             gnutls_memcmp(r.auth.data(), o.auth.data(), r.auth.size()) != 0)
        refusal = "wrong authentication";
    std::vector<std::pair<std::string, std::string>> fields;
    if (refusal.empty()) {
        fields = {{":status", "233"},
                  {"hysteria-udp", o.udp ? "true" : "false"},
                  {"hysteria-cc-rx", o.receiveRate},
                  {"hysteria-padding", randomPadding(256, 2048)}};
        // One header per profile, so the same name can occur several times in the response.
        for (const std::string& profile : o.flowProfiles) fields.emplace_back("orvinta-flow-profile", profile);
    } else {
        fields = {{":status", std::to_string(o.refuseStatus)}};
    }
    // These entries point into the strings of fields, which must therefore not change or go away
    // before the response is submitted. With no flags set, nghttp3 makes its own copy during that
    // call.
    std::vector<nghttp3_nv> nva;
    for (auto& [name, value] : fields)
        nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                       name.size(), value.size(), NGHTTP3_NV_FLAG_NONE});
    // The null data reader means there is no body, so the stream ends after the headers.
    if (int rv = nghttp3_conn_submit_response(c.h3, stream, nva.data(), nva.size(), nullptr); rv != 0) {
        logLine("submit response: %s", nghttp3_strerror(rv));
        return;
    }
    if (!refusal.empty()) {
        event("auth refused " + std::to_string(o.refuseStatus) + " (" + refusal + ")");
        // Returns without touching authed: a refused request does not undo an earlier accepted one
        // on the same connection.
        return;
    }
    // A client may authenticate again, but only its first success schedules the commands to run
    // afterwards.
    const bool first = !c.authed;
    c.authed = true;
    event("auth accepted rx=" + r.receiveRate + " padding=" + std::to_string(r.padding.size()));
    if (first && !o.afterAuth.empty()) {
        c.authStream = stream;
        c.afterAuthAt = now + kAfterAuthFallback;
    }
}

int h3RecvHeader(nghttp3_conn*, std::int64_t stream, std::int32_t token, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                 std::uint8_t, void* user, void*) {
    Conn& c = *fromUser(user);
    Request& r = c.requests[stream];
    const nghttp3_vec n = nghttp3_rcbuf_get_buf(name), v = nghttp3_rcbuf_get_buf(value);
    const std::string key(reinterpret_cast<const char*>(n.base), n.len);
    std::string text(reinterpret_cast<const char*>(v.base), v.len);
    // Pseudo-headers are recognised by their token, the rest by their lower-case name. Unlisted
    // headers are ignored, and a repeated one replaces the earlier value.
    if (token == NGHTTP3_QPACK_TOKEN__METHOD) r.method = std::move(text);
    else if (token == NGHTTP3_QPACK_TOKEN__PATH) r.path = std::move(text);
    else if (token == NGHTTP3_QPACK_TOKEN__AUTHORITY) r.authority = std::move(text);
    else if (key == "hysteria-auth") r.auth = std::move(text);
    else if (key == "hysteria-cc-rx") r.receiveRate = std::move(text);
    else if (key == "hysteria-padding") r.padding = std::move(text);
    return 0;
}

int h3EndHeaders(nghttp3_conn*, std::int64_t stream, int, void* user, void*) {
    // The answer is not submitted from inside the callback; feedHttp3 sends it after the read has
    // returned. The list can name another stream than the one being read, since data on the QPACK
    // encoder stream can unblock a waiting request.
    fromUser(user)->pendingResponses.push_back(stream);
    return 0;
}

// Called for bytes that nghttp3 had held back, for example while headers waited for QPACK entries,
// and could not yet count as consumed when they were read.
int h3Consumed(nghttp3_conn*, std::int64_t stream, std::size_t n, void* user, void*) {
    fromUser(user)->credit(stream, n);
    return 0;
}

int h3RecvData(nghttp3_conn* h3, std::int64_t stream, const std::uint8_t*, std::size_t n, void* user, void* s) {
    // Request bodies are discarded, but their bytes are not part of the count that
    // nghttp3_conn_read_stream returns, so the credit must be given here or the window would
    // slowly close.
    return h3Consumed(h3, stream, n, user, s);
}

int h3StreamClose(nghttp3_conn*, std::int64_t stream, std::uint64_t, void* user, void*) {
    // The fields are needed until the response is submitted and cannot be used again afterwards,
    // so they go with the stream.
    fromUser(user)->requests.erase(stream);
    return 0;
}

int h3StopSending(nghttp3_conn*, std::int64_t stream, std::uint64_t code, void* user, void*) {
    // Stopping the peer's sending means closing the reading side of the stream here, and resetting
    // a stream, below, means closing the writing side.
    ngtcp2_conn_shutdown_stream_read(fromUser(user)->quic, stream, code);
    return 0;
}

int h3ResetStream(nghttp3_conn*, std::int64_t stream, std::uint64_t code, void* user, void*) {
    ngtcp2_conn_shutdown_stream_write(fromUser(user)->quic, stream, code);
    return 0;
}

bool setUpHttp3(Conn& c) {
    nghttp3_callbacks callbacks{};
    callbacks.stream_close = h3StreamClose;
    callbacks.recv_data = h3RecvData;
    callbacks.deferred_consume = h3Consumed;
    callbacks.recv_header = h3RecvHeader;
    callbacks.end_headers = h3EndHeaders;
    callbacks.stop_sending = h3StopSending;
    callbacks.reset_stream = h3ResetStream;
    nghttp3_settings settings;
    nghttp3_settings_default(&settings);
    settings.qpack_max_dtable_capacity = 4096;
    settings.qpack_blocked_streams = 100;
    if (nghttp3_conn_server_new(&c.h3, &callbacks, &settings, nghttp3_mem_default(), &c) != 0) return false;
    nghttp3_conn_set_max_client_streams_bidi(c.h3, c.server.options.maxStreams);
    // HTTP/3 needs a control stream and two QPACK streams from each side. If the client's limits
    // allow fewer than three, setup fails and processEvents closes the connection.
    std::int64_t control = -1, encoder = -1, decoder = -1;
    if (ngtcp2_conn_open_uni_stream(c.quic, &control, nullptr) != 0 ||
        ngtcp2_conn_open_uni_stream(c.quic, &encoder, nullptr) != 0 ||
        ngtcp2_conn_open_uni_stream(c.quic, &decoder, nullptr) != 0)
        return false;
    return nghttp3_conn_bind_control_stream(c.h3, control) == 0 &&
           nghttp3_conn_bind_qpack_streams(c.h3, encoder, decoder) == 0;
}

// Hands stream bytes to HTTP/3; false when the connection was closed for it.
bool feedHttp3(Conn& c, std::int64_t stream, const Bytes& bytes, bool fin, std::uint64_t now) {
    if (!c.h3) return true;
    const nghttp3_ssize n = nghttp3_conn_read_stream(c.h3, stream, bytes.data(), bytes.size(), fin);
    if (n < 0) {
        logLine("HTTP/3: %s", nghttp3_strerror(static_cast<int>(n)));
        closeWithApplicationCode(c, nghttp3_err_infer_quic_app_error_code(static_cast<int>(n)), "", now);
        return false;
    }
    // The count covers framing and headers but not body bytes, which h3RecvData credits; each byte
    // is thus credited once.
    c.credit(stream, static_cast<std::uint64_t>(n));
    auto pending = std::move(c.pendingResponses);
    c.pendingResponses.clear();
    for (std::int64_t s : pending) respond(c, s, now);
    return true;
}

// ---- proxied TCP ------------------------------------------------------------

void answerTcp(Relay& relay, bool ok, const std::string& message) {
    // The answer enters the same queue as the TCP data that follows, so the client reads it first.
    relay.out.push(encodeTcpResponse(ok, message, randomPadding(64, 512)));
    // After a refusal the queue is treated as complete, which makes writePackets end the stream
    // with a FIN right behind the message.
    if (!ok) relay.tcpEof = true;
    event(std::string("tcp ") + relay.target + (ok ? " connected" : " refused: " + message));
}

void startConnect(Relay& relay) {
    const auto address = resolveAddress(relay.target);
    if (!address) return answerTcp(relay, false, "cannot resolve " + relay.target);
    relay.fd = ::socket(address->storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (relay.fd < 0) return answerTcp(relay, false, std::strerror(errno));
    if (::connect(relay.fd, address->get(), address->length) == 0) {
        relay.connected = true;
        return answerTcp(relay, true, "");
    }
    // The usual case for a non-blocking socket. The loop now polls for writability, and
    // tcpWritable finds out how the attempt ended.
    if (errno == EINPROGRESS) {
        relay.connecting = true;
        return;
    }
    // Saved before the close, which may overwrite errno.
    const std::string reason = std::strerror(errno);
    ::close(relay.fd);
    relay.fd = -1;
    answerTcp(relay, false, reason);
}

void flushToTcp(Conn& c, std::int64_t stream, Relay& relay) {
    // Bytes that arrive while the connect is under way stay in toTcp. Their credit is withheld, so
    // the client can send at most one stream window ahead.
    if (!relay.connected) return;
    while (relay.toTcpAt < relay.toTcp.size()) {
        const ssize_t n = ::send(relay.fd, relay.toTcp.data() + relay.toTcpAt, relay.toTcp.size() - relay.toTcpAt,
                                 MSG_NOSIGNAL);
        if (n < 0) {
            // The kernel buffer is full. toTcpAt is still below the size of toTcp, so the loop
            // polls for writability and comes back here.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            // The TCP side is gone, so both directions of the stream are shut and the unsent bytes
            // dropped.
            ngtcp2_conn_shutdown_stream(c.quic, stream, 0);
            relay.toTcp.clear();
            relay.toTcpAt = 0;
            return;
        }
        relay.toTcpAt += static_cast<std::size_t>(n);
        // Credit follows what the kernel took: if 1000 of 3000 bytes go out, the client may send
        // 1000 more. A slow TCP receiver thus slows the client.
        c.credit(stream, static_cast<std::uint64_t>(n));
    }
    relay.toTcp.clear();
    relay.toTcpAt = 0;
    // A half-close, reached only with the buffer empty, so the remote host gets the client's last
    // bytes before the end of the stream. Reading from it goes on.
    if (relay.clientFin && !relay.tcpShutWr) {
        ::shutdown(relay.fd, SHUT_WR);
        relay.tcpShutWr = true;
    }
}

void tcpData(Conn& c, std::int64_t stream, Relay& relay, const Bytes& bytes, bool fin) {
    // The check comes before any parsing or connecting, so nothing is opened on behalf of a client
    // that has not authenticated.
    if (!c.authed) {
        ngtcp2_conn_shutdown_stream(c.quic, stream, NGHTTP3_H3_REQUEST_REJECTED);
        return;
    }
    if (!relay.requestDone) {
        relay.head.insert(relay.head.end(), bytes.begin(), bytes.end());
        std::size_t consumed = 0;
        const Parsed parsed = parseTcpRequest(relay.head, relay.target, consumed);
        // An incomplete request is normal while more can arrive; with a FIN it can no longer be
        // completed and counts as malformed.
        if (parsed == Parsed::invalid || (parsed == Parsed::incomplete && fin)) {
            ngtcp2_conn_shutdown_stream(c.quic, stream, NGHTTP3_H3_GENERAL_PROTOCOL_ERROR);
            return;
        }
        if (parsed == Parsed::incomplete) return;
        relay.requestDone = true;
        // Only the request itself is credited here. If it takes 40 of 100 bytes received, the
        // other 60 are payload, move to toTcp and are credited when they are written to the
        // socket.
        c.credit(stream, consumed);
        relay.toTcp.assign(relay.head.begin() + static_cast<std::ptrdiff_t>(consumed), relay.head.end());
        relay.head.clear();
        startConnect(relay);
    } else {
        relay.toTcp.insert(relay.toTcp.end(), bytes.begin(), bytes.end());
    }
    // Recorded after the payload was queued. If the connect is still pending, the flag waits with
    // the bytes and flushToTcp acts on it later.
    if (fin) relay.clientFin = true;
    flushToTcp(c, stream, relay);
}

void tcpWritable(Conn& c, std::int64_t stream, Relay& relay) {
    // A pending connect makes the socket writable on failure as well as on success, so the
    // socket's error value has to be read to tell them apart.
    if (relay.connecting) {
        relay.connecting = false;
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(relay.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            ::close(relay.fd);
            relay.fd = -1;
            return answerTcp(relay, false, std::strerror(error));
        }
        relay.connected = true;
        answerTcp(relay, true, "");
    }
    // Sends what the client had already supplied while the connect was pending, or goes on after a
    // full buffer.
    flushToTcp(c, stream, relay);
}

void tcpReadable(Relay& relay) {
    // One read of up to 64 KiB per pass gives the other sockets their turn; poll reports the rest
    // again next time.
    Bytes bytes(65536);
    const ssize_t n = ::recv(relay.fd, bytes.data(), bytes.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // End of file and read errors are treated alike: what is already queued is still delivered,
    // followed by a FIN.
    if (n <= 0) {
        relay.tcpEof = true;
        return;
    }
    bytes.resize(static_cast<std::size_t>(n));
    relay.out.push(std::move(bytes));
}

// ---- proxied UDP ------------------------------------------------------------

void queueUdpReply(Conn& c, std::uint32_t session, const SocketAddress& from, const std::uint8_t* data, std::size_t size) {
    UdpMessage m;
    m.sessionID = session;
    // The client learns the real sender of this datagram, which need not be the host it last wrote
    // to.
    m.address = formatAddress(from);
    m.data.assign(data, data + size);
    std::uint16_t packetID = 0;
    while (packetID == 0) randomBytes(reinterpret_cast<std::uint8_t*>(&packetID), sizeof packetID);
    // Computed for each reply, because path discovery can change the packet size during the
    // connection.
    const std::size_t limit = maxDatagramPayload(c);
    if (limit == 0) {
        event("udp reply dropped: the client takes no datagrams");
        return;
    }
    const auto fragments = fragmentUdpMessage(m, limit, packetID);
    // The fragments share one packet ID, by which the client puts them together. A reply within
    // the limit takes the same path without being split.
    for (const UdpMessage& fragment : fragments) c.datagrams.push_back(fragment.encode());
    if (fragments.size() > 1) event("udp reply fragmented " + std::to_string(fragments.size()));
}

void udpDatagram(Conn& c, const Bytes& bytes) {
    // Dropped without an answer, as a datagram has no stream on which an error could be reported.
    if (!c.authed || !c.server.options.udp) return;
    auto message = parseUdpMessage(bytes.data(), bytes.size());
    if (!message) return;
    auto it = c.udp.find(message->sessionID);
    if (it == c.udp.end()) {
        // At the limit only new sessions are turned away; the existing ones go on. Sessions last
        // as long as the connection.
        if (c.udp.size() >= kMaxUdpSessions) return;
        it = c.udp.emplace(message->sessionID, UdpSession{}).first;
    }
    // Gives back a message only when it is complete, so for all but the completing fragment the
    // work ends here.
    auto whole = it->second.defragger.feed(std::move(*message));
    if (!whole) return;
    const auto to = resolveAddress(whole->address);
    if (!to) return;
    // A reference into the session, so the descriptor opened below is stored there and used again
    // for the next datagram.
    int& fd = to->storage.ss_family == AF_INET ? it->second.fd4 : it->second.fd6;
    if (fd < 0) {
        SocketAddress any;
        any.storage.ss_family = to->storage.ss_family;
        any.length = to->storage.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        fd = openUdpSocket(any);
        if (fd < 0) return;
    }
    ::sendto(fd, whole->data.data(), whole->data.size(), 0, to->get(), to->length);
}

void udpReadable(Conn& c, std::uint32_t session, int fd) {
    std::array<std::uint8_t, 65536> buffer{};
    SocketAddress from;
    from.length = sizeof from.storage;
    // Reads one datagram per pass. Anything still waiting makes poll return at once the next time.
    const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, from.get(), &from.length);
    if (n > 0) queueUdpReply(c, session, from, buffer.data(), static_cast<std::size_t>(n));
}

// ---- stream events, after the QUIC library returned -------------------------

void processEvents(Conn& c, std::uint64_t now) {
    // HTTP/3 is set up before the queued events are handled, because the packet that completes the
    // handshake may be followed by stream data in the same batch, and that data needs the HTTP/3
    // state.
    if (c.handshakeDone && !c.h3 && !setUpHttp3(c)) {
        closeWithApplicationCode(c, NGHTTP3_H3_INTERNAL_ERROR, "", now);
        return;
    }
    // The list is moved out first, since calls made while handling an event can lead to callbacks
    // that append new ones.
    auto events = std::move(c.events);
    c.events.clear();
    for (StreamEvent& e : events) {
        // An event can close the connection, and the remaining ones then no longer matter.
        if (c.state != Conn::State::open) return;
        // QUIC puts the kind into the two low bits of the stream ID: bit 0x2 marks a
        // unidirectional stream and bit 0x1 one opened by the server. Stream 0 is thus
        // bidirectional from the client, and 3 unidirectional from the server.
        const bool bidi = (e.stream & 0x2) == 0;
        switch (e.type) {
        case StreamEvent::Type::datagram:
            udpDatagram(c, e.bytes);
            break;
        case StreamEvent::Type::data: {
            if (!bidi) {
                if (!feedHttp3(c, e.stream, e.bytes, e.fin, now)) return;
                break;
            }
            Relay& relay = c.relays[e.stream];
            if (relay.kind == Relay::Kind::undecided) {
                relay.head.insert(relay.head.end(), e.bytes.begin(), e.bytes.end());
                std::uint64_t type = 0;
                // The integer may be split across packets, so the bytes are kept until it is
                // whole. A FIN ends the wait, because no more can come.
                if (readVarint(relay.head.data(), relay.head.size(), type) == 0 && !e.fin) break;
                // The bytes read to decide the kind still belong to the stream, so whichever
                // parser takes over gets them from the beginning.
                Bytes head = std::move(relay.head);
                relay.head.clear();
                if (type == kTcpRequestType) {
                    relay.kind = Relay::Kind::tcp;
                    tcpData(c, e.stream, relay, head, e.fin);
                } else {
                    relay.kind = Relay::Kind::http3;
                    if (!feedHttp3(c, e.stream, head, e.fin, now)) return;
                }
            } else if (relay.kind == Relay::Kind::tcp) {
                tcpData(c, e.stream, relay, e.bytes, e.fin);
            } else if (!feedHttp3(c, e.stream, e.bytes, e.fin, now)) {
                return;
            }
            break;
        }
        case StreamEvent::Type::reset:
        case StreamEvent::Type::stopSending: {
            auto it = c.relays.find(e.stream);
            const bool raw = it != c.relays.end() && it->second.kind == Relay::Kind::tcp;
            if (raw && e.type == StreamEvent::Type::reset) {
                // A reset from the client gives up both directions. The entry stays in the map
                // until the close event, so no later event can mistake the stream for a new one.
                ngtcp2_conn_shutdown_stream(c.quic, e.stream, 0);
                if (it->second.fd >= 0) ::close(it->second.fd);
                it->second.fd = -1;
                it->second.writeClosed = true;
            } else if (raw) {
                // The client no longer wants to receive, but it may still be sending, so the TCP
                // socket stays open for that direction.
                it->second.writeClosed = true;
                ngtcp2_conn_shutdown_stream_write(c.quic, e.stream, 0);
            } else if (c.h3 && e.type == StreamEvent::Type::reset) {
                nghttp3_conn_shutdown_stream_read(c.h3, e.stream);
            } else if (c.h3) {
                nghttp3_conn_shutdown_stream_write(c.h3, e.stream);
            }
            break;
        }
        case StreamEvent::Type::close: {
            auto it = c.relays.find(e.stream);
            const bool raw = it != c.relays.end() && it->second.kind == Relay::Kind::tcp;
            if (it != c.relays.end()) {
                if (it->second.fd >= 0) ::close(it->second.fd);
                c.relays.erase(it);
            }
            // Proxied streams were never shown to nghttp3, so it is told only about its own.
            if (!raw && c.h3) nghttp3_conn_close_stream(c.h3, e.stream, 0);
            // The library hands back no stream credit itself: a finished client stream frees its place.
            if ((e.stream & 0x1) == 0) {
                if (bidi)
                    ngtcp2_conn_extend_max_streams_bidi(c.quic, 1);
                else
                    ngtcp2_conn_extend_max_streams_uni(c.quic, 1);
            }
            // The closed stream means that the answer has been delivered, so the waiting commands
            // can run in this pass without overtaking it.
            if (e.stream == c.authStream && c.afterAuthAt != 0) c.afterAuthAt = now;
            break;
        }
        }
    }
}

// ---- ngtcp2 callbacks -------------------------------------------------------

int onRecvStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream, std::uint64_t, const std::uint8_t* data,
                     std::size_t size, void* user, void*) {
    // A FIN can come with no data at all; the event is queued all the same, since the end of the
    // stream is what counts.
    fromUser(user)->events.push_back(
        {StreamEvent::Type::data, stream, Bytes(data, data + size), (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0});
    return 0;
}

int onAcked(ngtcp2_conn*, std::int64_t stream, std::uint64_t offset, std::uint64_t size, void* user, void*) {
    Conn& c = *fromUser(user);
    auto it = c.relays.find(stream);
    // The relay queue takes the absolute offset up to which data is acknowledged, nghttp3 the
    // number of new bytes. For 500 bytes at offset 3000 that is 3500 for the one and 500 for the
    // other.
    if (it != c.relays.end() && it->second.kind == Relay::Kind::tcp)
        it->second.out.acknowledge(offset + size);
    else if (c.h3)
        nghttp3_conn_add_ack_offset(c.h3, stream, size);
    return 0;
}

int onStreamClose(ngtcp2_conn*, std::uint32_t, std::int64_t stream, std::uint64_t, void* user, void*) {
    fromUser(user)->events.push_back({StreamEvent::Type::close, stream, {}, false});
    return 0;
}

int onStreamReset(ngtcp2_conn*, std::int64_t stream, std::uint64_t, std::uint64_t, void* user, void*) {
    fromUser(user)->events.push_back({StreamEvent::Type::reset, stream, {}, false});
    return 0;
}

int onStopSending(ngtcp2_conn*, std::int64_t stream, std::uint64_t, void* user, void*) {
    fromUser(user)->events.push_back({StreamEvent::Type::stopSending, stream, {}, false});
    return 0;
}

int onExtendStreamData(ngtcp2_conn*, std::int64_t stream, std::uint64_t, void* user, void*) {
    Conn& c = *fromUser(user);
    auto it = c.relays.find(stream);
    // Reverses the mark that writePackets set when the stream's window was exhausted, which puts
    // the stream back into the rotation.
    if (it != c.relays.end() && it->second.kind == Relay::Kind::tcp)
        it->second.blocked = false;
    else if (c.h3)
        nghttp3_conn_unblock_stream(c.h3, stream);
    return 0;
}

int onExtendRemoteBidi(ngtcp2_conn*, std::uint64_t maxStreams, void* user) {
    Conn& c = *fromUser(user);
    // The value is the total allowed since the connection began, not the number open at one time,
    // and nghttp3 expects it in that form.
    if (c.h3) nghttp3_conn_set_max_client_streams_bidi(c.h3, maxStreams);
    return 0;
}

int onDatagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t size, void* user) {
    fromUser(user)->events.push_back({StreamEvent::Type::datagram, -1, Bytes(data, data + size), false});
    return 0;
}

int onHandshakeCompleted(ngtcp2_conn*, void* user) {
    Conn& c = *fromUser(user);
    c.handshakeDone = true;
    gnutls_datum_t alpn{};
    std::string protocol;
    if (gnutls_alpn_get_selected_protocol(c.tls, &alpn) == 0 && alpn.data)
        protocol.assign(reinterpret_cast<const char*>(alpn.data), alpn.size);
    event(std::string("handshake cipher=") + gnutls_cipher_get_name(gnutls_cipher_get(c.tls)) + " alpn=" + protocol);
    return 0;
}

int onUpdateKey(ngtcp2_conn* quic, std::uint8_t* rxSecret, std::uint8_t* txSecret, ngtcp2_crypto_aead_ctx* rxAead,
                std::uint8_t* rxIv, ngtcp2_crypto_aead_ctx* txAead, std::uint8_t* txIv, const std::uint8_t* currentRx,
                const std::uint8_t* currentTx, std::size_t secretLength, void* user) {
    Conn& c = *fromUser(user);
    ++c.keyUpdates;
    // The library derives the next keys once at the handshake, then once per update.
    if (c.keyUpdates > 1) event("key-update " + std::to_string(c.keyUpdates - 1));
    // The wrapper only counts; the ngtcp2 helper derives the new keys.
    return ngtcp2_crypto_update_key_cb(quic, rxSecret, txSecret, rxAead, rxIv, txAead, txIv, currentRx, currentTx,
                                       secretLength, user);
}

void onRand(std::uint8_t* data, std::size_t size, const ngtcp2_rand_ctx*) { randomBytes(data, size); }

int onNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length, void* user) {
    Conn& c = *fromUser(user);
    randomBytes(cid->data, length);
    cid->datalen = length;
    // The token depends only on the secret and the ID. sendStatelessReset can therefore produce
    // the same one later, when nothing else is known about the connection.
    if (ngtcp2_crypto_generate_stateless_reset_token(token, c.server.secret.data(), c.server.secret.size(), cid) != 0)
        return NGTCP2_ERR_CALLBACK_FAILURE;
    Bytes key(cid->data, cid->data + length);
    // From here on the client may address packets to the new ID, for example after changing its
    // network path.
    c.server.byCid[key] = &c;
    c.cids.push_back(std::move(key));
    return 0;
}

int onRemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    Conn& c = *fromUser(user);
    const Bytes key(cid->data, cid->data + cid->datalen);
    c.server.byCid.erase(key);
    c.cids.erase(std::remove(c.cids.begin(), c.cids.end(), key), c.cids.end());
    return 0;
}

ngtcp2_conn* connFromRef(ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->quic; }

int writeKeylog(gnutls_session_t session, const char* label, const gnutls_datum_t* secret) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    FILE* out = ref ? static_cast<Conn*>(ref->user_data)->server.keylog : nullptr;
    if (!out) return 0;
    gnutls_datum_t clientRandom{}, serverRandom{};
    gnutls_session_get_random(session, &clientRandom, &serverRandom);
    std::fprintf(out, "%s ", label);
    // Each line holds the label, the client random and the secret in hex, the layout that
    // Wireshark reads as a key log. The client random tells which connection the secret belongs
    // to.
    for (unsigned i = 0; i < clientRandom.size; ++i) std::fprintf(out, "%02x", clientRandom.data[i]);
    std::fputc(' ', out);
    for (unsigned i = 0; i < secret->size; ++i) std::fprintf(out, "%02x", secret->data[i]);
    std::fputc('\n', out);
    std::fflush(out);
    return 0;
}

void printLibraryLog(void*, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fputs("ngtcp2: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
}

// Reads ngtcp2's frame log for the client's NEW_CONNECTION_ID frames
// (ngtcp2 has no callback for them) and reports each as an event.
void reportNewConnectionIDs(void*, const char* format, ...) {
    char line[1024];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    const std::string text(line);
    if (text.find(" frm rx ") == std::string::npos || text.find("NEW_CONNECTION_ID") == std::string::npos) return;
    const auto seq = text.find(" seq=");
    if (seq == std::string::npos) return;
    // Cuts from after the leading space to the next one: " seq=2 cid=..." gives "seq=2".
    event("peer-new-cid " + text.substr(seq + 1, text.find(' ', seq + 1) - seq - 1));
}

// ---- the server -------------------------------------------------------------

void Server::send(const SocketAddress& to, const std::uint8_t* data, std::size_t size) {
    if (silent) return;
    ++packetsOut;
    // The counter includes dropped packets, so a setting of 10 loses the 10th, 20th and 30th
    // packet in a repeatable pattern.
    if (options.dropEvery != 0 && packetsOut % options.dropEvery == 0) return;
    if (options.delayMs != 0) {
        // Packets batched before the delay was switched on go out first, so the switch does not
        // hold them back.
        flushBatch();
        // Held from the moment it is written, not from the start of a busy pass.
        delayed.push_back({monotonicNanos() + std::uint64_t{options.delayMs} * NGTCP2_MILLISECONDS, to, Bytes(data, data + size)});
        return;
    }
    if (options.gso) {
        // Segments of one size; a shorter one ends the run.
        if (batchCount > 0 && (to.length != batchTo.length || std::memcmp(to.get(), batchTo.get(), to.length) != 0 ||
                               size > batchSegment || batchCount == kGsoSegments ||
                               batch.size() + size > kGsoBytes))
            flushBatch();
        // The first packet fixes the address and segment size that later ones are measured
        // against.
        if (batchCount == 0) batchTo = to, batchSegment = size;
        batch.insert(batch.end(), data, data + size);
        ++batchCount;
        // For packets of 1200, 1200 and 700 bytes this sends 3100 bytes in one call; a further
        // packet behind the short one would be cut at the wrong place.
        if (size < batchSegment) flushBatch();
        return;
    }
    ::sendto(fd, data, size, 0, to.get(), to.length);
}

void Server::flushBatch() {
    if (batchCount == 0) return;
    iovec v{batch.data(), batch.size()};
    msghdr m{};
    m.msg_name = const_cast<sockaddr*>(batchTo.get());
    m.msg_namelen = batchTo.length;
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
    // A single packet needs no segment size and is sent as an ordinary datagram.
    if (batchCount > 1) {
        m.msg_control = control.data();
        m.msg_controllen = control.size();
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto segment = static_cast<std::uint16_t>(batchSegment);
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    }
    // With EAGAIN the socket buffer is full and sending singly would not help, so the batch is
    // left to QUIC's loss recovery. Other errors lead to the loop below.
    if (::sendmsg(fd, &m, 0) < 0 && batchCount > 1 && errno != EAGAIN) {
        // No segmentation offload on this path: one datagram each.
        for (std::size_t at = 0; at < batch.size(); at += batchSegment)
            ::sendto(fd, batch.data() + at, std::min(batchSegment, batch.size() - at), 0, batchTo.get(), batchTo.length);
    }
    batch.clear();
    batchCount = 0;
}

void Server::flushDelayed(std::uint64_t now) {
    // Stops at the first packet that is not due. Order is therefore kept even if the delay is
    // shortened, as later packets wait behind earlier ones.
    while (!delayed.empty() && delayed.front().at <= now) {
        const Delayed& d = delayed.front();
        ::sendto(fd, d.bytes.data(), d.bytes.size(), 0, d.to.get(), d.to.length);
        delayed.pop_front();
    }
}

void Server::sendRetry(const SocketAddress& from, const ngtcp2_pkt_hd& hd, std::uint64_t now) {
    ngtcp2_cid scid;
    scid.datalen = kCidLength;
    randomBytes(scid.data, scid.datalen);
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
    // The token carries what the server would otherwise have to remember: it is bound to the
    // client's address and the new ID, and holds the original destination ID. No state is kept
    // until the client returns with it.
    const ngtcp2_ssize tokenLength = ngtcp2_crypto_generate_retry_token(
        token.data(), secret.data(), secret.size(), hd.version, from.get(), from.length, &scid, &hd.dcid, now);
    if (tokenLength < 0) return;
    std::array<std::uint8_t, 1500> buffer{};
    const ngtcp2_ssize n = ngtcp2_crypto_write_retry(buffer.data(), buffer.size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                                     token.data(), static_cast<std::size_t>(tokenLength));
    if (n <= 0) return;
    event("retry sent");
    send(from, buffer.data(), static_cast<std::size_t>(n));
}

void Server::sendStatelessReset(const SocketAddress& from, const std::uint8_t* dcid, std::size_t size) {
    // Smaller than the packet that caused it, so two nodes cannot loop.
    if (size < 22) return;
    ngtcp2_cid cid;
    ngtcp2_cid_init(&cid, dcid, kCidLength);
    std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token{};
    if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), secret.data(), secret.size(), &cid) != 0) return;
    std::array<std::uint8_t, 64> random{};
    randomBytes(random.data(), random.size());
    // One byte less than the incoming packet at most: for 40 bytes, 23 random ones and the 16-byte
    // token make 39. Large packets are answered with 64 random bytes, 80 in total.
    const std::size_t randomLength = std::min<std::size_t>(random.size(), size - 1 - token.size());
    std::array<std::uint8_t, 128> buffer{};
    const ngtcp2_ssize n =
        ngtcp2_pkt_write_stateless_reset(buffer.data(), buffer.size(), token.data(), random.data(), randomLength);
    if (n <= 0) return;
    event("stateless-reset sent");
    send(from, buffer.data(), static_cast<std::size_t>(n));
}

// The connection is built in a local owner, so each early return destroys what exists so far; it
// enters conns only at the end. A non-null odcid means that the client came back with a valid
// Retry token.
Conn* Server::accept(const SocketAddress& from, const ngtcp2_pkt_hd& hd, const ngtcp2_cid* odcid, std::uint64_t now) {
    auto owned = std::make_unique<Conn>(*this, nextSerial++);
    Conn& c = *owned;
    c.remote = from;
    ngtcp2_cid scid;
    scid.datalen = kCidLength;
    randomBytes(scid.data, scid.datalen);

    ngtcp2_callbacks callbacks{};
    callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.handshake_completed = onHandshakeCompleted;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.recv_stream_data = onRecvStreamData;
    callbacks.acked_stream_data_offset = onAcked;
    callbacks.stream_close = onStreamClose;
    callbacks.rand = onRand;
    callbacks.get_new_connection_id = onNewConnectionId;
    callbacks.remove_connection_id = onRemoveConnectionId;
    callbacks.update_key = onUpdateKey;
    callbacks.stream_reset = onStreamReset;
    callbacks.extend_max_remote_streams_bidi = onExtendRemoteBidi;
    callbacks.extend_max_stream_data = onExtendStreamData;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.recv_datagram = onDatagram;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.stream_stop_sending = onStopSending;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now;
    // The library enlarges a window while data arrives fast. The configured sizes are the starting
    // point, and this lets them grow to double.
    settings.max_window = options.connectionWindow * 2;
    settings.max_stream_window = options.streamWindow * 2;
    if (verbose) settings.log_printf = printLibraryLog;
    else if (options.reportNewConnectionIDs) settings.log_printf = reportNewConnectionIDs;
    if (odcid) settings.token = hd.token;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = options.streamWindow;
    params.initial_max_stream_data_bidi_remote = options.streamWindow;
    params.initial_max_stream_data_uni = options.streamWindow;
    params.initial_max_data = options.connectionWindow;
    params.initial_max_streams_bidi = options.maxStreams;
    // Room for the client's HTTP/3 control stream and its two QPACK streams.
    params.initial_max_streams_uni = 3;
    params.max_idle_timeout = options.idleTimeoutMs * NGTCP2_MILLISECONDS;
    params.max_datagram_frame_size = 65535;
    if (options.connectionIDLimit) params.active_connection_id_limit = options.connectionIDLimit;
    // This only tells the client not to move; receive enforces it by dropping packets from other
    // addresses.
    params.disable_active_migration = options.refuseMigration ? 1 : 0;
    params.stateless_reset_token_present = 1;
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret.data(), secret.size(), &scid) != 0)
        return nullptr;
    // The client checks these IDs against those it saw and gives up on a mismatch. After a Retry,
    // the first destination ID comes from the token, and the ID the client uses now is the one the
    // Retry gave it.
    if (odcid) {
        params.original_dcid = *odcid;
        params.retry_scid = hd.dcid;
        params.retry_scid_present = 1;
    } else {
        params.original_dcid = hd.dcid;
    }

    ngtcp2_path path{{const_cast<sockaddr*>(local.get()), local.length}, {const_cast<sockaddr*>(from.get()), from.length}, nullptr};
    // The last argument comes back as the user pointer of each callback, where fromUser turns it
    // into the connection again.
    if (ngtcp2_conn_server_new(&c.quic, &hd.scid, &scid, &path, hd.version, &callbacks, &settings, &params, nullptr, &c) != 0)
        return nullptr;

    // QUIC marks the end of early data by other means than TLS does, so that handshake message is
    // switched off.
    if (gnutls_init(&c.tls, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0) return nullptr;
    // QUIC requires TLS 1.3 and does not use its middlebox compatibility mode. The configured text
    // comes last, so it can adjust what stands before it.
    std::string priority = "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3";
    if (!options.tlsPriority.empty()) priority += ":" + options.tlsPriority;
    const char* bad = nullptr;
    if (gnutls_priority_set_direct(c.tls, priority.c_str(), &bad) != 0) {
        logLine("TLS priority refused near %s", bad ? bad : "?");
        return nullptr;
    }
    if (ngtcp2_crypto_gnutls_configure_server_session(c.tls) != 0) return nullptr;
    gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, credentials);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(options.alpn.data())),
                        static_cast<unsigned>(options.alpn.size())};
    // Mandatory means that the handshake fails if the client does not offer this protocol.
    gnutls_alpn_set_protocols(c.tls, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    c.ref.get_conn = connFromRef;
    c.ref.user_data = &c;
    gnutls_session_set_ptr(c.tls, &c.ref);
    if (keylog) gnutls_session_set_keylog_function(c.tls, writeKeylog);
    ngtcp2_conn_set_tls_native_handle(c.quic, c.tls);

    // Until the client has seen the server's first packet, it addresses its own to an ID it made
    // up. Both must lead here, or a second Initial would open another connection.
    for (const ngtcp2_cid* id : std::array<const ngtcp2_cid*, 2>{&scid, &hd.dcid}) {
        Bytes key(id->data, id->data + id->datalen);
        byCid[key] = &c;
        c.cids.push_back(std::move(key));
    }
    event("connection from " + formatAddress(from));
    Conn* raw = owned.get();
    conns.emplace(raw->serial, std::move(owned));
    return raw;
}

void Server::destroy(Conn* conn) { conns.erase(conn->serial); }

void Server::receive(const SocketAddress& from, const std::uint8_t* data, std::size_t size, std::uint64_t now) {
    if (silent) return;
    // Counts packets that the switches below then drop, so the statistics show what reached the
    // socket.
    ++packetsIn;
    if (options.dropEvery != 0 && packetsIn % options.dropEvery == 0) return;
    if (dropNextIn > 0) {
        --dropNextIn;
        event("dropped-in " + std::to_string(size));
        return;
    }
    if (dropLargerThan != 0 && size > dropLargerThan) {
        ++largerDropped;
        return;
    }
    ngtcp2_version_cid vc{};
    const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, size, kCidLength);
    // The switch answers version 1 too, offering only a version no client speaks.
    const bool forced = options.forceVersionNegotiation && rv == 0 && vc.version == NGTCP2_PROTO_VER_V1 &&
                        byCid.find(Bytes(vc.dcid, vc.dcid + vc.dcidlen)) == byCid.end();
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION || forced) {
        std::array<std::uint8_t, 256> buffer{};
        const std::uint32_t versions[] = {forced ? 0x5a6a7a8au : NGTCP2_PROTO_VER_V1};
        std::uint8_t unused = 0;
        randomBytes(&unused, 1);
        // The client's source ID becomes the destination and the other way round, by which the
        // client recognises that the answer is meant for it.
        const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(buffer.data(), buffer.size(), unused, vc.scid, vc.scidlen,
                                                                    vc.dcid, vc.dcidlen, versions, 1);
        if (n > 0) send(from, buffer.data(), static_cast<std::size_t>(n));
        event("version-negotiation sent");
        return;
    }
    if (rv != 0) return;
    auto found = byCid.find(Bytes(vc.dcid, vc.dcid + vc.dcidlen));
    Conn* conn = found == byCid.end() ? nullptr : found->second;
    if (!conn) {
        // A short header decodes as version 0. Such a packet belongs to an established connection
        // this node does not know, and the reset tells the client that it is gone.
        if (vc.version == 0) return sendStatelessReset(from, vc.dcid, size);
        ngtcp2_pkt_hd hd{};
        const int acceptable = ngtcp2_accept(&hd, data, size);
        if (acceptable == NGTCP2_ERR_RETRY) return sendRetry(from, hd, now);
        // Early data that overtakes its Initial cannot open a connection and is dropped; the
        // client sends it again.
        if (acceptable != 0 || hd.type == NGTCP2_PKT_0RTT) return;
        ngtcp2_cid odcid;
        bool validated = false;
        if (options.retry) {
            // The first byte tells a Retry token from other kinds. Without one, the client is sent
            // away to fetch it.
            if (hd.token.len == 0 || hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) return sendRetry(from, hd, now);
            // The token is valid for ten seconds and only from the same address and with the ID
            // that the Retry gave out. On success, odcid receives the client's original
            // destination ID.
            if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, secret.data(), secret.size(), hd.version,
                                                 from.get(), from.length, &hd.dcid, 10 * NGTCP2_SECONDS, now) != 0) {
                event("retry token refused");
                return;
            }
            validated = true;
        }
        conn = accept(from, hd, validated ? &odcid : nullptr, now);
        if (!conn) return;
    }
    Conn& c = *conn;
    if (c.state == Conn::State::closing) {
        // Repeats the stored packet, since the client evidently has not seen the first one.
        if (!c.closePacket.empty()) send(from, c.closePacket.data(), c.closePacket.size());
        return;
    }
    if (c.state == Conn::State::draining) return;
    if (options.refuseMigration && !(from == c.remote)) {
        // Keeps the output short under a steady stream of packets: drops 1, 2 and 3 are printed,
        // then 100, 200 and so on.
        if (++migrationDrops <= 3 || migrationDrops % 100 == 0)
            event("migration-dropped " + formatAddress(from) + " count=" + std::to_string(migrationDrops));
        return;
    }
    ngtcp2_path path{{const_cast<sockaddr*>(local.get()), local.length}, {const_cast<sockaddr*>(from.get()), from.length}, nullptr};
    ngtcp2_pkt_info pi{};
    // The callbacks run inside this call and fill the connection's event list, which processEvents
    // works through below.
    const int read = ngtcp2_conn_read_pkt(c.quic, &path, &pi, data, size, now);
    if (read != 0) {
        if (read == NGTCP2_ERR_DRAINING) {
            ngtcp2_connection_close_error error;
            ngtcp2_conn_get_connection_close_error(c.quic, &error);
            event(std::string("peer-closed ") +
                  (error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? "application " : "transport ") +
                  hex(error.error_code) + " reason=" + std::string(reinterpret_cast<const char*>(error.reason), error.reasonlen));
            // The client has closed. Nothing may be sent any more, but the entry stays for a while
            // so that late packets are recognised and ignored.
            c.state = Conn::State::draining;
            c.endAt = now + 3 * ngtcp2_conn_get_pto(c.quic);
        } else if (read == NGTCP2_ERR_DROP_CONN || read == NGTCP2_ERR_RETRY) {
            // Frees the connection, so c must not be used after this.
            destroy(conn);
        } else {
            closeWithLibraryError(c, read, now);
        }
        return;
    }
    processEvents(c, now);
}

void Server::command(const std::string& line, Conn* only, std::uint64_t now) {
    std::istringstream in(line);
    std::string verb, argument;
    in >> verb >> argument;
    // A command that follows authentication concerns just that client; one from stdin applies to
    // each open connection. The pointers are collected first, so that "reset" can remove entries
    // without disturbing the loop.
    std::vector<Conn*> targets;
    if (only) {
        targets.push_back(only);
    } else {
        for (auto& [id, conn] : conns)
            if (conn->state == Conn::State::open) targets.push_back(conn.get());
    }
    if (verb == "key-update") {
        for (Conn* c : targets) {
            const int rv = ngtcp2_conn_initiate_key_update(c->quic, now);
            event(rv == 0 ? "key-update initiated" : std::string("key-update failed: ") + ngtcp2_strerror(rv));
        }
    } else if (verb == "close") {
        std::uint64_t code = 0x100;
        // Base 0 accepts both notations: "0x10c" and "268" mean the same code. The rest of the
        // line becomes the reason.
        if (!argument.empty()) code = std::stoull(argument, nullptr, 0);
        std::string reason;
        std::getline(in, reason);
        if (!reason.empty() && reason.front() == ' ') reason.erase(0, 1);
        for (Conn* c : targets) closeWithApplicationCode(*c, code, reason, now);
    } else if (verb == "reset") {
        // The client is not told. Its next packet carries an unknown ID and is answered with a
        // stateless reset.
        for (Conn* c : targets) destroy(c);
        event("state dropped");
    } else if (verb == "silent") {
        silent = true;
    } else if (verb == "resume") {
        silent = false;
    } else if (verb == "drop") {
        // Zero, also used when the argument is missing, switches the dropping off.
        options.dropEvery = static_cast<unsigned>(std::stoul(argument.empty() ? "0" : argument));
    } else if (verb == "drop-in") {
        dropNextIn = std::stoull(argument.empty() ? "1" : argument);
    } else if (verb == "drop-larger") {
        dropLargerThan = std::stoul(argument.empty() ? "0" : argument);
    } else if (verb == "datagram") {
        // The text goes out as it stands, without the framing that queueUdpReply adds.
        for (Conn* c : targets) c->datagrams.push_back(Bytes(argument.begin(), argument.end()));
    } else if (verb == "delay") {
        options.delayMs = static_cast<unsigned>(std::stoul(argument.empty() ? "0" : argument));
    } else if (verb == "auth") {
        // Any word other than "refuse" turns acceptance back on. Clients already authenticated are
        // not affected.
        options.refuseAuth = argument == "refuse";
    } else if (verb == "auth-text") {
        options.auth = argument;
    } else if (verb == "stats") {
        event("stats in=" + std::to_string(packetsIn) + " out=" + std::to_string(packetsOut) +
              " connections=" + std::to_string(conns.size()) + " migration-dropped=" + std::to_string(migrationDrops) +
              " larger-dropped=" + std::to_string(largerDropped));
    } else {
        event("error unknown command " + verb);
        return;
    }
    event("ok " + verb);
}

void onSignal(int) { stopRequested = 1; }

}  // namespace

int runNode(const NodeOptions& options) {
    verbose = options.verbose;
    Server server;
    server.options = options;
    randomBytes(server.secret.data(), server.secret.size());
    const auto listen = resolveAddress(options.listen);
    if (!listen) {
        logLine("cannot resolve %s", options.listen.c_str());
        return 1;
    }
    server.fd = openUdpSocket(*listen);
    if (server.fd < 0) {
        logLine("cannot bind %s: %s", options.listen.c_str(), std::strerror(errno));
        return 1;
    }
    // The buffer size goes in and the real length comes out. Reading the address back matters when
    // the configured port is 0 and the system has chosen one.
    server.local.length = sizeof server.local.storage;
    ::getsockname(server.fd, server.local.get(), &server.local.length);
    if (gnutls_certificate_allocate_credentials(&server.credentials) != 0 ||
        gnutls_certificate_set_x509_key_file(server.credentials, options.certificateFile.c_str(), options.keyFile.c_str(),
                                             GNUTLS_X509_FMT_PEM) != 0) {
        logLine("cannot load the certificate and key");
        return 1;
    }
    if (!options.keylogFile.empty()) {
        // Opened for appending, so the secrets of earlier runs stay in the file.
        server.keylog = std::fopen(options.keylogFile.c_str(), "a");
        if (!server.keylog) {
            logLine("cannot open the keylog %s", options.keylogFile.c_str());
            return 1;
        }
    }
    struct sigaction action{};
    action.sa_handler = onSignal;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    ::fcntl(STDIN_FILENO, F_SETFL, ::fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
    bool stdinOpen = true;
    std::string controlBuffer;

    // Printed after the bind, so a test that waits for this line can connect at once and knows the
    // port.
    event("ready " + std::to_string(addressPort(server.local)));
    logLine("listening on %s", formatAddress(server.local).c_str());

    // Describes the descriptor at the same index in fds. It holds IDs and not pointers, because
    // handling one descriptor can destroy what another refers to.
    struct Watch {
        std::uint64_t conn;
        enum class Kind { relay, udp4, udp6 } kind;
        std::int64_t id;
    };
    while (!stopRequested) {
        // Both lists must grow in step. Serial 0 with ID -1 stands for the UDP socket and with -2
        // for stdin.
        std::vector<pollfd> fds{{server.fd, POLLIN, 0}};
        std::vector<Watch> watches{{0, Watch::Kind::relay, -1}};
        if (stdinOpen) {
            fds.push_back({STDIN_FILENO, POLLIN, 0});
            watches.push_back({0, Watch::Kind::relay, -2});
        }
        std::uint64_t now = monotonicNanos();
        // With nothing else due, the loop still turns once a second.
        std::uint64_t wake = now + 1000 * NGTCP2_MILLISECONDS;
        for (auto& [serial, conn] : server.conns) {
            Conn& c = *conn;
            if (c.state != Conn::State::open) {
                wake = std::min(wake, c.endAt);
                continue;
            }
            // The timers of a silenced server are left out: they are not handled below either, so
            // an expired one would make the loop spin.
            if (!server.silent) wake = std::min(wake, c.moreToSend ? now : ngtcp2_conn_get_expiry(c.quic));
            if (c.afterAuthAt) wake = std::min(wake, c.afterAuthAt);
            for (auto& [id, relay] : c.relays) {
                if (relay.fd < 0) continue;
                short events = 0;
                // Writability is asked for only when there is something to write; an idle socket
                // is nearly always writable and would wake the loop without pause.
                if (relay.connecting || relay.toTcpAt < relay.toTcp.size()) events |= POLLOUT;
                if (relay.connected && !relay.tcpEof && !relay.writeClosed && relay.out.unacknowledged() < kRelayBuffer)
                    events |= POLLIN;
                // Poll reports hang-ups even if no event is requested, so a paused or finished
                // socket is left out entirely.
                if (events == 0) continue;
                fds.push_back({relay.fd, events, 0});
                watches.push_back({serial, Watch::Kind::relay, id});
            }
            for (auto& [id, session] : c.udp) {
                if (session.fd4 >= 0) fds.push_back({session.fd4, POLLIN, 0}), watches.push_back({serial, Watch::Kind::udp4, id});
                if (session.fd6 >= 0) fds.push_back({session.fd6, POLLIN, 0}), watches.push_back({serial, Watch::Kind::udp6, id});
            }
        }
        if (!server.delayed.empty()) wake = std::min(wake, server.delayed.front().at);
        // Nanosecond wake-ups: pacing gaps are far below a millisecond.
        const std::uint64_t wait = wake <= now ? 0 : wake - now;
        // 1500000000 nanoseconds become one second and 500000000 nanoseconds; the second field
        // must stay below a full second.
        const timespec timeout{static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
        // An interrupted wait leaves the results at zero, so the pass handles no descriptor and
        // the loop condition then sees the stop flag.
        if (::ppoll(fds.data(), fds.size(), &timeout, nullptr) < 0 && errno != EINTR) break;
        now = monotonicNanos();

        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            const Watch& w = watches[i];
            if (w.conn == 0 && w.id == -1) {
                std::array<std::uint8_t, 65536> buffer{};
                // The limit keeps a flood of packets from shutting out the relays, the timers and
                // the sending at the end of the pass.
                for (int n = 0; n < 256; ++n) {
                    SocketAddress from;
                    from.length = sizeof from.storage;
                    const ssize_t got = ::recvfrom(server.fd, buffer.data(), buffer.size(), 0, from.get(), &from.length);
                    if (got <= 0) break;
                    // The arrival time, not the time the poll returned.
                    now = monotonicNanos();
                    server.receive(from, buffer.data(), static_cast<std::size_t>(got), now);
                }
            } else if (w.conn == 0) {
                char text[4096];
                const ssize_t got = ::read(STDIN_FILENO, text, sizeof text);
                // A closed stdin ends the control channel but not the server.
                if (got == 0 || (got < 0 && errno != EAGAIN)) stdinOpen = false;
                if (got > 0) controlBuffer.append(text, static_cast<std::size_t>(got));
                // One read can hold several commands or part of one; an unfinished line stays in
                // the buffer until the rest arrives.
                for (std::size_t end; (end = controlBuffer.find('\n')) != std::string::npos;) {
                    const std::string line = controlBuffer.substr(0, end);
                    controlBuffer.erase(0, end + 1);
                    if (!line.empty()) server.command(line, nullptr, now);
                }
            } else {
                // Looked up again because a packet or command handled earlier in this pass may
                // have closed or removed the connection.
                auto it = server.conns.find(w.conn);
                if (it == server.conns.end() || it->second->state != Conn::State::open) continue;
                Conn& c = *it->second;
                if (w.kind == Watch::Kind::relay) {
                    auto relay = c.relays.find(w.id);
                    if (relay == c.relays.end() || relay->second.fd < 0) continue;
                    // Errors and hang-ups are included, as a failed connect may show up only that
                    // way.
                    if (fds[i].revents & (POLLOUT | POLLERR | POLLHUP)) tcpWritable(c, w.id, relay->second);
                    // Checked anew, because tcpWritable closes the socket when the connect has
                    // failed.
                    if (relay->second.fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && relay->second.connected)
                        tcpReadable(relay->second);
                } else {
                    auto session = c.udp.find(static_cast<std::uint32_t>(w.id));
                    if (session == c.udp.end()) continue;
                    udpReadable(c, session->first, w.kind == Watch::Kind::udp4 ? session->second.fd4 : session->second.fd6);
                }
            }
        }

        // Collected first and handled after the loop, since erasing or running commands inside it
        // would invalidate the iterator.
        std::vector<std::uint64_t> finished, due;
        for (auto& [serial, conn] : server.conns) {
            Conn& c = *conn;
            if (c.state != Conn::State::open) {
                if (now >= c.endAt) finished.push_back(serial);
                continue;
            }
            if (server.silent) continue;
            if (ngtcp2_conn_get_expiry(c.quic) <= now) {
                // Performs what has come due, such as loss detection, delayed acknowledgements or
                // the idle timeout.
                const int rv = ngtcp2_conn_handle_expiry(c.quic, now);
                // QUIC lets an idle connection end without a word, so it is removed without a
                // closing packet.
                if (rv == NGTCP2_ERR_IDLE_CLOSE) {
                    event("idle-closed");
                    finished.push_back(serial);
                    continue;
                }
                if (rv != 0) {
                    closeWithLibraryError(c, rv, now);
                    continue;
                }
            }
            if (c.afterAuthAt && c.afterAuthAt <= now) due.push_back(serial);
        }
        for (std::uint64_t serial : finished) server.conns.erase(serial);
        for (std::uint64_t serial : due) {
            for (const std::string& line : server.options.afterAuth) {
                // Found again for each command, because the previous one may have closed or
                // dropped this very connection.
                auto it = server.conns.find(serial);
                if (it == server.conns.end() || it->second->state != Conn::State::open) break;
                // Cleared before the command runs, so the list is carried out once and not again
                // in the next pass.
                it->second->afterAuthAt = 0;
                server.command(line, it->second.get(), now);
            }
        }
        now = monotonicNanos();
        // Sending comes after the reading, commands and timers, so one packet can combine
        // acknowledgements and data that arose anywhere in the pass.
        for (auto& [serial, conn] : server.conns) writePackets(*conn, now);
        // A batch must not stay behind while the loop sleeps, and the next pass may sleep for up
        // to a second.
        server.flushBatch();
        server.flushDelayed(monotonicNanos());
    }
    // The connections go first: their TLS sessions use the credentials and the key log, and their
    // destructors still reach into the server's lookup map.
    server.conns.clear();
    if (server.keylog) std::fclose(server.keylog);
    gnutls_certificate_free_credentials(server.credentials);
    ::close(server.fd);
    logLine("stopped");
    return 0;
}

}  // namespace rushline_node
