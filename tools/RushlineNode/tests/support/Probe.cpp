/*
 * A QUIC and HTTP/3 client that tests drive from their own thread. Nothing runs in the background:
 * waiting methods go through runUntil, which repeats step to read packets, hand on their events,
 * serve the timer and write replies, so timers and acknowledgements stand still between calls.
 * Library callbacks record into Probe::State, and process later routes stream events. Streams
 * listed in raw carry plain bytes, while the others belong to nghttp3. connect has to succeed
 * before authenticate, because the HTTP/3 session is created once the handshake is done.
 */
#include "support/Probe.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
#include <set>
#include <stdexcept>

#include "RushlineNode/Net.hpp"

namespace rushline_node::testing {

// A header may occur more than once, so all its values are returned in order of arrival, or an
// empty list. The match is exact, and HTTP/3 field names are lower case.
std::vector<std::string> AuthReply::values(const std::string& name) const {
    std::vector<std::string> found;
    for (const auto& [key, value] : headers)
        if (key == name) found.push_back(value);
    return found;
}

namespace {

void randomBytes(std::uint8_t* data, std::size_t size) { gnutls_rnd(GNUTLS_RND_RANDOM, data, size); }

// Sending ends in two steps: finQueued is the request to end, finSent means the end has gone into
// a packet. blocked holds the stream back until the peer raises its flow control limit.
struct RawStream {
    SendQueue out;
    bool finQueued = false, finSent = false, blocked = false;
    // Everything received since the stream opened; reading does not remove bytes.
    Bytes in;
    bool ended = false;
};

// Either stream data, perhaps with the final flag, or, with close set, the end of the stream and
// its error code. The bytes are a copy, as the library's buffer lasts only for the callback.
struct Event {
    std::int64_t stream;
    Bytes bytes;
    bool fin;
    bool close = false;
    std::uint64_t code = 0;
};

}  // namespace

struct Probe::State {
    ProbeOptions options;
    int fd = -1;
    SocketAddress local, remote;
    ngtcp2_conn* quic = nullptr;
    gnutls_session_t tls = nullptr;
    gnutls_certificate_credentials_t credentials = nullptr;
    nghttp3_conn* h3 = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    bool handshake = false, isClosed = false, idle = false, reset = false;
    unsigned updates = 0;
    int lastError = 0;
    // Set when writePackets stops at its packet limit, so that the next step does not sleep while
    // output is waiting.
    bool moreToSend = false;
    std::optional<CloseInfo> close;
    // Entries are not erased and a map does not move them, so the reference that Probe::read
    // returns survives the opening of more streams.
    std::map<std::int64_t, RawStream> raw;
    std::vector<Event> events;
    std::deque<Bytes> datagramsOut, datagramsIn;
    std::int64_t authStream = -1;
    AuthReply reply;
    bool replyDone = false;

    // The credentials go after the session, which merely points to them. The null checks matter
    // because this also runs when the Probe constructor throws halfway.
    ~State() {
        if (h3) nghttp3_conn_del(h3);
        if (quic) ngtcp2_conn_del(quic);
        if (tls) gnutls_deinit(tls);
        if (credentials) gnutls_certificate_free_credentials(credentials);
        if (fd >= 0) ::close(fd);
    }

    // Both windows must grow. Extending just the stream's would stall the peer once the
    // connection's 16 MiB were used up, whatever the stream still allowed.
    void credit(std::int64_t stream, std::uint64_t n) {
        ngtcp2_conn_extend_max_stream_offset(quic, stream, n);
        ngtcp2_conn_extend_max_offset(quic, n);
    }

    // The first cause wins; later errors do not overwrite it. A draining connection normally means
    // that the peer sent a close, but a stateless reset leads there too and carries no code or
    // reason, so reset keeps close empty in that case.
    void finish(int error) {
        if (isClosed) return;
        isClosed = true;
        lastError = error;
        if (error == NGTCP2_ERR_DRAINING || error == NGTCP2_ERR_CLOSING) {
            ngtcp2_connection_close_error e;
            ngtcp2_conn_get_connection_close_error(quic, &e);
            if (!reset) {
                close = CloseInfo{e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION, e.error_code,
                                  std::string(reinterpret_cast<const char*>(e.reason), e.reasonlen)};
            }
        }
        if (error == NGTCP2_ERR_IDLE_CLOSE) idle = true;
    }

    bool setUpHttp3();
    void process();
    void writePackets();
    void step(int timeoutMs);
};

namespace {

// Both libraries get the State as their user pointer, so one cast serves all the callbacks.
Probe::State* of(void* user) { return static_cast<Probe::State*>(user); }

int recvStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream, std::uint64_t, const std::uint8_t* data,
                   std::size_t size, void* user, void*) {
    of(user)->events.push_back({stream, Bytes(data, data + size), (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0});
    return 0;
}

// The two sides count differently: SendQueue wants the end offset, so 5 bytes at offset 10 become
// acknowledge(15), while nghttp3 wants just the 5.
int acked(ngtcp2_conn*, std::int64_t stream, std::uint64_t offset, std::uint64_t size, void* user, void*) {
    auto* s = of(user);
    auto it = s->raw.find(stream);
    if (it != s->raw.end())
        it->second.out.acknowledge(offset + size);
    else if (s->h3)
        nghttp3_conn_add_ack_offset(s->h3, stream, size);
    return 0;
}

int streamClose(ngtcp2_conn*, std::uint32_t, std::int64_t stream, std::uint64_t code, void* user, void*) {
    // After the stream's data, which waits in the event list too.
    of(user)->events.push_back({stream, {}, false, true, code});
    return 0;
}

// No more bytes will come after a reset, so a read waiting for them has to stop; what arrived
// earlier stays in the stream's buffer.
int streamReset(ngtcp2_conn*, std::int64_t stream, std::uint64_t, std::uint64_t, void* user, void*) {
    auto* s = of(user);
    auto it = s->raw.find(stream);
    if (it != s->raw.end()) it->second.ended = true;
    return 0;
}

// The counterpart of the blocked case in writePackets; without it a stream that once met the limit
// would not be picked for sending again.
int extendStreamData(ngtcp2_conn*, std::int64_t stream, std::uint64_t, void* user, void*) {
    auto* s = of(user);
    auto it = s->raw.find(stream);
    if (it != s->raw.end())
        it->second.blocked = false;
    else if (s->h3)
        nghttp3_conn_unblock_stream(s->h3, stream);
    return 0;
}

// Each datagram stays a separate entry, because its boundaries are part of the message.
int recvDatagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t size, void* user) {
    of(user)->datagramsIn.emplace_back(data, data + size);
    return 0;
}

int handshakeCompleted(ngtcp2_conn*, void* user) {
    of(user)->handshake = true;
    return 0;
}

int onStatelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
    of(user)->reset = true;
    return 0;
}

// Counts the library's requests for new keys and leaves the derivation to the stock helper, so
// keyUpdates reports derivations.
int updateKey(ngtcp2_conn* quic, std::uint8_t* rxSecret, std::uint8_t* txSecret, ngtcp2_crypto_aead_ctx* rxAead,
              std::uint8_t* rxIv, ngtcp2_crypto_aead_ctx* txAead, std::uint8_t* txIv, const std::uint8_t* currentRx,
              const std::uint8_t* currentTx, std::size_t secretLength, void* user) {
    ++of(user)->updates;
    return ngtcp2_crypto_update_key_cb(quic, rxSecret, txSecret, rxAead, rxIv, txAead, txIv, currentRx, currentTx,
                                       secretLength, user);
}

void rand(std::uint8_t* data, std::size_t size, const ngtcp2_rand_ctx*) { randomBytes(data, size); }

int newConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length, void*) {
    randomBytes(cid->data, length);
    cid->datalen = length;
    randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
}

// The TLS helper knows only the session pointer, which is set to ref; from there the way leads
// through the State to the connection.
ngtcp2_conn* connFromRef(ngtcp2_crypto_conn_ref* ref) { return of(ref->user_data)->quic; }

int h3Header(nghttp3_conn*, std::int64_t stream, std::int32_t token, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
             std::uint8_t, void* user, void*) {
    auto* s = of(user);
    if (stream != s->authStream) return 0;
    const nghttp3_vec n = nghttp3_rcbuf_get_buf(name), v = nghttp3_rcbuf_get_buf(value);
    // Copied, because the reference-counted buffer may be released after the callback.
    const std::string text(reinterpret_cast<const char*>(v.base), v.len);
    if (token == NGHTTP3_QPACK_TOKEN__STATUS)
        s->reply.status = std::stoi(text);
    else
        s->reply.headers.emplace_back(std::string(reinterpret_cast<const char*>(n.base), n.len), text);
    return 0;
}

// The reply counts as complete when its header section ends; a body is not waited for.
int h3EndHeaders(nghttp3_conn*, std::int64_t stream, int, void* user, void*) {
    if (stream == of(user)->authStream) of(user)->replyDone = true;
    return 0;
}

int h3Consumed(nghttp3_conn*, std::int64_t stream, std::size_t n, void* user, void*) {
    of(user)->credit(stream, n);
    return 0;
}

// The count that nghttp3_conn_read_stream returns leaves out body bytes, so they are credited
// here. Of 100 bytes with 90 of body, process credits 10 and this 90.
int h3Data(nghttp3_conn* h3, std::int64_t stream, const std::uint8_t*, std::size_t n, void* user, void* s) {
    return h3Consumed(h3, stream, n, user, s);
}

}  // namespace

// HTTP/3 needs a control stream and two QPACK streams from each side. The chain of conditions
// stops at the first failure, so an id of -1 is not bound. The handshake must be over, since
// opening streams depends on the peer's limits.
bool Probe::State::setUpHttp3() {
    nghttp3_callbacks callbacks{};
    callbacks.recv_header = h3Header;
    callbacks.end_headers = h3EndHeaders;
    callbacks.deferred_consume = h3Consumed;
    callbacks.recv_data = h3Data;
    nghttp3_settings settings;
    nghttp3_settings_default(&settings);
    if (nghttp3_conn_client_new(&h3, &callbacks, &settings, nghttp3_mem_default(), this) != 0) return false;
    std::int64_t control = -1, encoder = -1, decoder = -1;
    return ngtcp2_conn_open_uni_stream(quic, &control, nullptr) == 0 &&
           ngtcp2_conn_open_uni_stream(quic, &encoder, nullptr) == 0 &&
           ngtcp2_conn_open_uni_stream(quic, &decoder, nullptr) == 0 &&
           nghttp3_conn_bind_control_stream(h3, control) == 0 && nghttp3_conn_bind_qpack_streams(h3, encoder, decoder) == 0;
}

void Probe::State::process() {
    // Done ahead of the events, so that HTTP/3 data arriving together with the end of the
    // handshake finds a session to go to.
    if (handshake && !h3 && !setUpHttp3()) isClosed = true;
    auto pending = std::move(events);
    // A moved-from vector has no promised content, so it is emptied explicitly.
    events.clear();
    for (Event& e : pending) {
        auto it = raw.find(e.stream);
        if (e.close) {
            if (it != raw.end())
                it->second.ended = true;
            else if (h3)
                nghttp3_conn_close_stream(h3, e.stream, e.code);
        } else if (it != raw.end()) {
            it->second.in.insert(it->second.in.end(), e.bytes.begin(), e.bytes.end());
            if (e.fin) it->second.ended = true;
            // Credit is given on arrival, not when a test reads, so a slow test does not hold back
            // the peer.
            credit(e.stream, e.bytes.size());
        } else if (h3) {
            const nghttp3_ssize n = nghttp3_conn_read_stream(h3, e.stream, e.bytes.data(), e.bytes.size(), e.fin);
            if (n < 0) {
                // An error on one HTTP/3 stream is reported and its bytes get no credit; the
                // remaining events are still handled.
                std::fprintf(stderr, "probe: HTTP/3 stream %lld: %s\n", static_cast<long long>(e.stream),
                             nghttp3_strerror(static_cast<int>(n)));
                continue;
            }
            credit(e.stream, static_cast<std::uint64_t>(n));
        }
    }
}

// Each pass adds a datagram or stream data to the packet being built, or finishes and sends it.
// Datagrams go first, then nghttp3's streams, then raw ones. The loop ends when the library has
// nothing to send or may not send now, on an error, or after 64 packets, so that reading gets its
// turn.
void Probe::State::writePackets() {
    if (isClosed) return;
    // Shared by all probes in the program, so two of them must not write from different threads at
    // the same time.
    static std::array<std::uint8_t, 65536> buffer;
    const std::size_t size = ngtcp2_conn_get_max_tx_udp_payload_size(quic);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const std::uint64_t now = monotonicNanos();
    int packets = 0;
    for (; packets < 64;) {
        ngtcp2_ssize written = 0;
        // The peer's datagram limit is known only after the handshake, so earlier datagrams stay
        // queued.
        if (!datagramsOut.empty() && handshake) {
            ngtcp2_vec v{datagramsOut.front().data(), datagramsOut.front().size()};
            int accepted = 0;
            written = ngtcp2_conn_writev_datagram(quic, &ps.path, &pi, buffer.data(), size, &accepted,
                                                  NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, now);
            // A datagram the library calls invalid, such as one too large for the peer, is
            // dropped, since it would fail the same way for ever. One that merely did not fit this
            // packet has accepted at 0 and remains at the front.
            if (accepted || written == NGTCP2_ERR_INVALID_ARGUMENT) datagramsOut.pop_front();
            if (written == NGTCP2_ERR_WRITE_MORE || written == NGTCP2_ERR_INVALID_ARGUMENT) continue;
        } else {
            // With -1 the library writes no stream data, but still sends handshake data,
            // acknowledgements and probes.
            std::int64_t stream = -1;
            int fin = 0;
            std::array<ngtcp2_vec, 16> vecs{};
            std::size_t count = 0;
            RawStream* rs = nullptr;
            if (h3) {
                // The cast relies on nghttp3_vec and ngtcp2_vec having the same layout, a pointer
                // followed by a length.
                const nghttp3_ssize n =
                    nghttp3_conn_writev_stream(h3, &stream, &fin, reinterpret_cast<nghttp3_vec*>(vecs.data()), vecs.size());
                if (n < 0) return finish(NGTCP2_ERR_INTERNAL);
                count = static_cast<std::size_t>(n);
            }
            if (stream < 0) {
                for (auto& [id, r] : raw) {
                    // Skips streams that must wait or have neither bytes nor an end left to send.
                    // The map is ordered by id, so the lowest stream with output goes first and
                    // later ones wait for it to run dry or block.
                    if (r.blocked || (r.out.allSent() && (!r.finQueued || r.finSent))) continue;
                    stream = id;
                    rs = &r;
                    std::array<std::uint8_t*, 16> bases{};
                    std::array<std::size_t, 16> lengths{};
                    count = r.out.unsent(bases.data(), lengths.data(), vecs.size());
                    std::uint64_t total = 0;
                    for (std::size_t i = 0; i < count; ++i) vecs[i] = {bases[i], lengths[i]}, total += lengths[i];
                    // The end may go along only if the vectors reach the last queued byte. With 20
                    // chunks queued, the first pass carries 16 and no fin; a later one carries the
                    // rest with it.
                    fin = r.finQueued && total == r.out.queuedEnd() - r.out.sent();
                    break;
                }
            }
            ngtcp2_ssize accepted = -1;
            // MORE keeps the packet open for further frames. The pass without a stream omits it,
            // which closes and returns whatever has been collected.
            const std::uint32_t flags = stream < 0 ? NGTCP2_WRITE_STREAM_FLAG_NONE
                                                   : NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
            written = ngtcp2_conn_writev_stream(quic, &ps.path, &pi, buffer.data(), size, &accepted, flags, stream,
                                                vecs.data(), count, now);
            if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED || written == NGTCP2_ERR_STREAM_SHUT_WR ||
                written == NGTCP2_ERR_STREAM_NOT_FOUND) {
                // Each of these outcomes must change some state before the loop goes on, or the
                // same stream would be chosen again without end. Blocked streams resume in
                // extendStreamData, while a closed sending side is marked as completely sent.
                const bool blocked = written == NGTCP2_ERR_STREAM_DATA_BLOCKED;
                if (rs && blocked) {
                    rs->blocked = true;
                } else if (rs) {  // the stream's sending side is gone: nothing more to send on it
                    rs->finSent = true;
                    rs->out.markSent(rs->out.queuedEnd() - rs->out.sent());
                } else if (h3 && blocked) {
                    nghttp3_conn_block_stream(h3, stream);
                } else if (h3) {
                    nghttp3_conn_shutdown_stream_write(h3, stream);
                }
                continue;
            }
            // -1 means no stream frame was written, while 0 is a real result: a fin without bytes.
            // So zero is recorded too.
            if (accepted >= 0) {
                if (rs) {
                    rs->out.markSent(static_cast<std::uint64_t>(accepted));
                    // If the packet took only part of the bytes, the fin did not go out, and a
                    // later pass offers it again.
                    if (fin && rs->out.allSent()) rs->finSent = true;
                } else if (h3 && stream >= 0) {
                    nghttp3_conn_add_write_offset(h3, stream, static_cast<std::size_t>(accepted));
                }
            }
            // Comes after the bookkeeping, since the accepted bytes are already in the unfinished
            // packet and would otherwise be offered twice.
            if (written == NGTCP2_ERR_WRITE_MORE) continue;
        }
        if (written < 0) return finish(static_cast<int>(written));
        if (written == 0) break;
        ::sendto(fd, buffer.data(), static_cast<std::size_t>(written), 0, remote.get(), remote.length);
        ++packets;
    }
    moreToSend = packets == 64;
    // Tells the library's pacing when this burst left.
    ngtcp2_conn_update_pkt_tx_time(quic, now);
}

void Probe::State::step(int timeoutMs) {
    // Sleeping keeps a caller that still waits for its condition from spinning on a dead
    // connection.
    if (isClosed) {
        ::usleep(static_cast<useconds_t>(timeoutMs) * 1000);
        return;
    }
    const std::uint64_t now = monotonicNanos();
    const std::uint64_t expiry = ngtcp2_conn_get_expiry(quic);
    int wait = timeoutMs;
    // Waits no longer than the library's next timer. With 2.5 ms to go the division gives 2 and
    // the added 1 makes 3, so poll does not wake just before the timer and loop. The subtraction
    // is unsigned, which is why a past expiry is handled first.
    if (expiry <= now || moreToSend)
        wait = 0;
    else if ((expiry - now) / 1000000 < static_cast<std::uint64_t>(wait))
        wait = static_cast<int>((expiry - now) / 1000000 + 1);
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, wait);
    std::array<std::uint8_t, 65536> buffer{};
    // The loop needs a non-blocking socket, as it reads until nothing is left. The cap gives
    // timers and acknowledgements a turn under a steady flow.
    for (int n = 0; n < 256 && !isClosed; ++n) {
        SocketAddress from;
        from.length = sizeof from.storage;
        const ssize_t got = ::recvfrom(fd, buffer.data(), buffer.size(), 0, from.get(), &from.length);
        if (got <= 0) break;
        // Both ends are the stored addresses, not the sender's, so the library sees one unchanged
        // path even after rebind.
        ngtcp2_path path{{local.get(), local.length}, {remote.get(), remote.length}, nullptr};
        ngtcp2_pkt_info pi{};
        const int rv = ngtcp2_conn_read_pkt(quic, &path, &pi, buffer.data(), static_cast<std::size_t>(got), monotonicNanos());
        if (rv != 0) return finish(rv);
        // Runs after each packet, so the HTTP/3 session exists before the next one is read.
        process();
    }
    if (isClosed) return;
    // The clock is read again because the wait and the packets took time. The idle timeout also
    // surfaces here, as an error that finish turns into idle.
    if (ngtcp2_conn_get_expiry(quic) <= monotonicNanos()) {
        const int rv = ngtcp2_conn_handle_expiry(quic, monotonicNanos());
        if (rv != 0) return finish(rv);
    }
    writePackets();
}

// Prepares the connection but sends nothing; the first packet leaves when connect enters runUntil.
// A bad node address, a failed connection setup or a bad TLS priority throws.
Probe::Probe(ProbeOptions options) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.options = std::move(options);
    auto remote = resolveAddress(s.options.node);
    if (!remote) throw std::runtime_error("bad node address");
    s.remote = *remote;
    // An IPv4 socket, so the node's address has to be IPv4 as well.
    SocketAddress any;
    any.storage.ss_family = AF_INET;
    any.length = sizeof(sockaddr_in);
    reinterpret_cast<sockaddr_in*>(&any.storage)->sin_addr.s_addr = htonl(INADDR_ANY);
    s.fd = openUdpSocket(any);
    s.local.length = sizeof s.local.storage;
    ::getsockname(s.fd, s.local.get(), &s.local.length);

    ngtcp2_callbacks callbacks{};
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    callbacks.rand = rand;
    callbacks.get_new_connection_id = newConnectionId;
    callbacks.update_key = updateKey;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.handshake_completed = handshakeCompleted;
    callbacks.recv_stream_data = recvStreamData;
    callbacks.acked_stream_data_offset = acked;
    callbacks.stream_close = streamClose;
    callbacks.stream_reset = streamReset;
    callbacks.extend_max_stream_data = extendStreamData;
    callbacks.recv_datagram = recvDatagram;
    callbacks.recv_stateless_reset = onStatelessReset;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    // Must come from the same clock as the timestamps passed later, since the library compares
    // them.
    settings.initial_ts = monotonicNanos();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // Windows of 8 MiB per stream and 16 MiB for the connection; credit refills them as data
    // arrives.
    params.initial_max_stream_data_bidi_local = 8u << 20;
    params.initial_max_stream_data_bidi_remote = 8u << 20;
    params.initial_max_stream_data_uni = 8u << 20;
    params.initial_max_data = 16u << 20;
    // Room for the node's control stream and its two QPACK streams.
    params.initial_max_streams_uni = 3;
    // The library counts in nanoseconds: 5000 ms becomes 5,000,000,000.
    params.max_idle_timeout = s.options.idleTimeoutMs * NGTCP2_MILLISECONDS;
    // A nonzero value announces datagram support; it limits the whole frame, not just the payload.
    params.max_datagram_frame_size = 1200;

    ngtcp2_cid dcid, scid;
    dcid.datalen = 18;
    // With an empty ID the packets sent to this client carry no connection ID.
    scid.datalen = s.options.zeroLengthConnectionId ? 0 : 16;
    randomBytes(dcid.data, dcid.datalen);
    randomBytes(scid.data, scid.datalen);
    ngtcp2_path path{{s.local.get(), s.local.length}, {s.remote.get(), s.remote.length}, nullptr};
    if (ngtcp2_conn_client_new(&s.quic, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings, &params, nullptr,
                               &s) != 0)
        throw std::runtime_error("ngtcp2_conn_client_new failed");

    gnutls_certificate_allocate_credentials(&s.credentials);
    // Without a CA file no root is loaded from here, yet verification below stays on, so tests
    // normally name the CA that signed the node's certificate.
    if (!s.options.caFile.empty())
        gnutls_certificate_set_x509_trust_file(s.credentials, s.options.caFile.c_str(), GNUTLS_X509_FMT_PEM);
    gnutls_init(&s.tls, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
    // QUIC requires TLS 1.3 and has no use for its compatibility mode. The caller's string comes
    // last, so it can adjust the defaults, for instance by removing ciphers.
    std::string priority = "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3";
    if (!s.options.tlsPriority.empty()) priority += ":" + s.options.tlsPriority;
    if (gnutls_priority_set_direct(s.tls, priority.c_str(), nullptr) != 0) throw std::runtime_error("bad TLS priority");
    ngtcp2_crypto_gnutls_configure_client_session(s.tls);
    gnutls_credentials_set(s.tls, GNUTLS_CRD_CERTIFICATE, s.credentials);
    gnutls_server_name_set(s.tls, GNUTLS_NAME_DNS, s.options.serverName.data(), s.options.serverName.size());
    gnutls_session_set_verify_cert(s.tls, s.options.serverName.c_str(), 0);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(s.options.alpn.data()), static_cast<unsigned>(s.options.alpn.size())};
    gnutls_alpn_set_protocols(s.tls, &alpn, 1, 0);
    // Links TLS back to QUIC. The State lives behind a unique_ptr, so these addresses hold for as
    // long as the probe does.
    s.ref.get_conn = connFromRef;
    s.ref.user_data = &s;
    gnutls_session_set_ptr(s.tls, &s.ref);
    ngtcp2_conn_set_tls_native_handle(s.quic, s.tls);
}

Probe::~Probe() = default;

// Flushes queued output first, then tests the condition before the time, so one already met
// succeeds even with no time left. Slices of at most 50 ms bound the wait between tests. After a
// close this runs to the limit unless done looks at isClosed, as the callers that expect a close
// do.
bool Probe::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    state_->writePackets();
    while (!done()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        state_->step(static_cast<int>(std::min<long>(left.count(), 50)));
    }
    return true;
}

bool Probe::connect(std::chrono::milliseconds limit) {
    // The handshake flag is set inside a callback and the HTTP/3 session follows in process, so
    // both are awaited.
    runUntil([&] { return (state_->handshake && state_->h3) || state_->isClosed; }, limit);
    return state_->handshake && !state_->isClosed;
}

std::optional<AuthReply> Probe::authenticate(const std::string& auth, const std::string& authority, const std::string& path,
                                             std::chrono::milliseconds limit) {
    State& s = *state_;
    if (!s.h3 || ngtcp2_conn_open_bidi_stream(s.quic, &s.authStream, nullptr) != 0) return std::nullopt;
    // Cleared so that a second attempt on the same connection does not return the earlier answer.
    s.reply = {};
    s.replyDone = false;
    std::string padding = randomPadding(256, 2048);
    std::vector<std::pair<std::string, std::string>> fields{
        {":method", "POST"}, {":scheme", "https"},   {":authority", authority},    {":path", path},
        {"hysteria-auth", auth}, {"hysteria-cc-rx", "0"}, {"hysteria-padding", padding}};
    std::vector<nghttp3_nv> nva;
    // The entries point into fields, which must outlive the submit call; without the no-copy flags
    // nghttp3 takes its own copies. No body source is passed, so the request ends with its
    // headers.
    for (auto& [name, value] : fields)
        nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                       name.size(), value.size(), NGHTTP3_NV_FLAG_NONE});
    if (nghttp3_conn_submit_request(s.h3, s.authStream, nva.data(), nva.size(), nullptr, nullptr) != 0) return std::nullopt;
    // A reply that came before a close still counts. A refusal is returned like any other reply,
    // so callers must look at the status; nullopt means that none arrived.
    if (!runUntil([&] { return s.replyDone || s.isClosed; }, limit) || !s.replyDone) return std::nullopt;
    return s.reply;
}

std::int64_t Probe::openStream() {
    std::int64_t id = -1;
    if (ngtcp2_conn_open_bidi_stream(state_->quic, &id, nullptr) != 0) return -1;
    // The empty entry marks the stream as raw before data can arrive; without it the node's answer
    // would be handed to nghttp3.
    state_->raw[id];
    return id;
}

void Probe::write(std::int64_t stream, const Bytes& bytes, bool fin) {
    RawStream& r = state_->raw[stream];
    r.out.push(bytes);
    if (fin) r.finQueued = true;
    // Sends what the windows allow now; the rest stays queued and leaves during later waits.
    state_->writePackets();
}

const Bytes& Probe::read(std::int64_t stream, std::size_t atLeast, std::chrono::milliseconds limit) {
    RawStream& r = state_->raw[stream];
    // atLeast counts from the start of the stream: after 10 bytes, waiting for 5 more means asking
    // for 15. The result may be shorter if the stream ended, the connection closed or time ran
    // out.
    runUntil([&] { return r.in.size() >= atLeast || r.ended || state_->isClosed; }, limit);
    return r.in;
}

bool Probe::ended(std::int64_t stream) const {
    auto it = state_->raw.find(stream);
    return it != state_->raw.end() && it->second.ended;
}

void Probe::sendDatagram(const Bytes& bytes) {
    state_->datagramsOut.push_back(bytes);
    state_->writePackets();
}

std::optional<Bytes> Probe::receiveDatagram(std::chrono::milliseconds limit) {
    if (!runUntil([&] { return !state_->datagramsIn.empty(); }, limit)) return std::nullopt;
    Bytes first = std::move(state_->datagramsIn.front());
    state_->datagramsIn.pop_front();
    return first;
}

bool Probe::initiateKeyUpdate() {
    // Refused until the handshake is confirmed and while an earlier update is still
    // unacknowledged.
    if (ngtcp2_conn_initiate_key_update(state_->quic, monotonicNanos()) != 0) return false;
    state_->writePackets();
    return true;
}

bool Probe::rebind() {
    SocketAddress any;
    any.storage.ss_family = AF_INET;
    any.length = sizeof(sockaddr_in);
    reinterpret_cast<sockaddr_in*>(&any.storage)->sin_addr.s_addr = htonl(INADDR_ANY);
    // Opened while the old socket still holds its port, so the system must choose another one and
    // the node sees a new source address.
    const int fd = openUdpSocket(any);
    if (fd < 0) return false;
    ::close(state_->fd);
    state_->fd = fd;  // the library keeps the old path: the change is the network's, not ours
    return true;
}

void Probe::close(std::uint64_t code) {
    State& s = *state_;
    if (s.isClosed) return;
    std::array<std::uint8_t, 1500> buffer{};
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    ngtcp2_connection_close_error_set_application_error(&error, code, nullptr, 0);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(s.quic, &ps.path, nullptr, buffer.data(), buffer.size(), &error, monotonicNanos());
    // Sent once and not repeated if lost; the peer would then notice by its own idle timeout.
    if (n > 0) ::sendto(s.fd, buffer.data(), static_cast<std::size_t>(n), 0, s.remote.get(), s.remote.length);
    // Set directly instead of through finish, so libraryError and peerClose do not report a close
    // made on this side.
    s.isClosed = true;
}

bool Probe::handshakeDone() const { return state_->handshake; }
bool Probe::retried() const { return ngtcp2_conn_after_retry(state_->quic) != 0; }
bool Probe::closed() const { return state_->isClosed; }
bool Probe::idleClosed() const { return state_->idle; }
bool Probe::statelessReset() const { return state_->reset; }
unsigned Probe::keyUpdates() const { return state_->updates; }
std::optional<CloseInfo> Probe::peerClose() const { return state_->close; }
int Probe::libraryError() const { return state_->lastError; }

std::chrono::nanoseconds Probe::minRtt() const {
    ngtcp2_conn_stat stat{};
    ngtcp2_conn_get_conn_stat(state_->quic, &stat);
    return std::chrono::nanoseconds(stat.min_rtt);
}
// Meaningful after the handshake, when the cipher has been negotiated.
std::string Probe::cipher() const { return gnutls_cipher_get_name(gnutls_cipher_get(state_->tls)); }

}  // namespace rushline_node::testing
