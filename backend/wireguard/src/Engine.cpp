/*
 * Runs the WireGuard protocol for a set of peers: Noise handshakes, cookies under load, transport
 * encryption, routing by allowed addresses, timers and text configuration. Incoming datagrams are
 * classified and passed to one consume step per message type; outgoing packets are routed to a
 * peer and sealed, or staged until a handshake completes. Each step appends what it produces to an
 * Outbox while the engine's mutex is held, and the public methods hand that to the callbacks after
 * releasing it. An index table shared by handshakes and keypairs leads from a received message to
 * its peer. Nothing happens on its own with time: retransmits, keepalives and key expiry depend on
 * regular calls to tick().
 */
#include "wireguard/Engine.hpp"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <unordered_map>

#include "ConfigText.hpp"
#include "wireguard/Transport.hpp"

namespace orvinta::backend::wireguard {

// Basis for timers and key ages, as setting the system time does not make it jump.
Nanos SystemClock::monotonic() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::chrono::seconds(ts.tv_sec) + Nanos(ts.tv_nsec);
}

// Used where a date is needed: the handshake timestamp and the reported time of the last
// handshake.
Nanos SystemClock::wall() const {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + Nanos(ts.tv_nsec);
}

namespace {

using namespace timing;
using Buffer = std::vector<std::uint8_t>;

constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr char kLabelMac1[] = "mac1----";
constexpr char kLabelCookie[] = "cookie--";
constexpr unsigned kMaxHandshakeAttempts = kRekeyAttemptTime / kRekeyTimeout;

// The view leaves out the terminating zero, so an eight-character label is hashed as exactly eight
// bytes. It points into the string and copies nothing.
ByteView text(const char* s) { return {reinterpret_cast<const std::uint8_t*>(s), std::strlen(s)}; }

struct Initial {
    Bytes32 chainingKey;
    Bytes32 hash;
};

// Starting chaining key and hash, the same for each handshake. They are computed on first use, and
// the language makes that initialization happen once even with several threads.
const Initial& initial() {
    static const Initial values = [] {
        Initial v{};
        v.chainingKey = crypto::hash({text(kConstruction)});
        v.hash = crypto::hash({v.chainingKey, text(kIdentifier)});
        return v;
    }();
    return values;
}

// Little-endian, as WireGuard puts its integers on the wire: 0x01020304 becomes 04 03 02 01. The
// caller guarantees four writable bytes.
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Folds data into the running transcript hash. Both sides must mix the same bytes in the same
// order; otherwise the next open(), which authenticates h, fails.
void mixHash(Bytes32& h, ByteView data) { h = crypto::hash({h, data}); }

// Advances the chaining key without producing a cipher key. The size of the output array selects
// how many values are derived.
void mixKey1(Key& ck, ByteView input) {
    Key out[1];
    crypto::kdf(out, ck, input);
    ck = out[0];
}

// Like mixKey1, but the second output is a key for one seal or open. Each such key is used once
// here, which is why the handshake can pass nonce 0 everywhere.
void mixKey2(Key& ck, Key& key, ByteView input) {
    Key out[2];
    crypto::kdf(out, ck, input);
    ck = out[0];
    key = out[1];
}

// Timestamp of eight bytes of seconds and four of nanoseconds, both big-endian, so that memcmp
// orders two stamps by time; consumeInitiation relies on this. A wall time of 1.5 s gives seconds
// ending in 0b (0a + 1) and nanoseconds 1d cd 65 00 (500000000).
std::array<std::uint8_t, 12> tai64n(Nanos wall) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wall);
    const std::uint64_t tai = 0x400000000000000aULL + static_cast<std::uint64_t>(secs.count());
    const auto nanos = static_cast<std::uint32_t>((wall - secs).count());
    std::array<std::uint8_t, 12> out{};
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(tai >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
    return out;
}

// Called only from the key log, which a build may leave out, hence the attribute.
[[maybe_unused]] std::string base64(ByteView data) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        const std::uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
    }
    // One leftover byte gives two characters and two pads: 0xff becomes v = 0xff0000, the 6-bit
    // groups 63 and 48, and so "/w==". Two leftover bytes give three characters and one pad.
    if (i + 1 == data.size()) {
        const std::uint32_t v = data[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == data.size()) {
        const std::uint32_t v = data[i] << 16 | data[i + 1] << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Where the IP addresses sit in an inner packet.
struct InnerAddresses {
    bool v6 = false;
    ByteView source;
    ByteView destination;
    std::size_t length = 0;  // from the header
};

// Returns views into the packet, valid only as long as its bytes are. The length is just what the
// header claims and may exceed the packet, so a caller that relies on it must compare. An empty
// packet, one shorter than its fixed header or another version gives nullopt.
std::optional<InnerAddresses> innerAddresses(ByteView packet) {
    if (packet.empty()) return std::nullopt;
    const int version = packet[0] >> 4;
    InnerAddresses a;
    if (version == 4 && packet.size() >= 20) {
        // The IPv4 field counts the whole packet: bytes 00 54 mean 84.
        a.length = std::size_t(packet[2]) << 8 | packet[3];
        a.source = packet.subspan(12, 4);
        a.destination = packet.subspan(16, 4);
    } else if (version == 6 && packet.size() >= 40) {
        a.v6 = true;
        // The IPv6 field counts only what follows the 40-byte header, so a payload length of 20
        // gives 60 in total.
        a.length = (std::size_t(packet[4]) << 8 | packet[5]) + 40;
        a.source = packet.subspan(8, 16);
        a.destination = packet.subspan(24, 16);
    } else {
        return std::nullopt;
    }
    return a;
}

// Keys of one finished handshake. Its local index stays registered in Impl::indices for as long as
// the keypair exists, so it must be released through dropKeypair rather than by resetting the
// pointer.
struct Keypair {
    TransportKeys keys;
    Nanos created;
    // Only the side that initiated renews a keypair because of its age or message count, which
    // keeps both sides from starting a handshake at the same moment.
    bool initiator;
    Keypair(const Bytes32& send, const Bytes32& receive, std::uint32_t local, std::uint32_t remote, Nanos now,
            bool isInitiator)
        : keys(send, receive, local, remote), created(now), initiator(isInitiator) {}
};

enum class HandshakeState { None, InitiationCreated, InitiationConsumed };

struct Handshake {
    HandshakeState state = HandshakeState::None;
    Key chainingKey;
    Key hash;
    Key ephemeralPrivate;
    Bytes32 remoteEphemeral{};
    std::uint32_t localIndex = 0;
    std::uint32_t remoteIndex = 0;

    // Wipes the fields but does not unregister localIndex. That suits the two moments when the
    // index is not yet registered or has passed to a keypair; otherwise clearHandshake must be
    // used.
    void clear() {
        state = HandshakeState::None;
        chainingKey = Key{};
        hash = Key{};
        ephemeralPrivate = Key{};
        remoteEphemeral.fill(0);
        localIndex = 0;
        remoteIndex = 0;
    }
};

struct Peer {
    Bytes32 publicKey{};
    Key presharedKey;
    Key staticShared;  // DH(our static, their static)
    // False without a private key or when the key exchange with this peer's key failed. Neither
    // side of a handshake is run with the peer then.
    bool staticSharedValid = false;
    Bytes32 mac1Key{};    // for messages we send to this peer
    Bytes32 cookieKey{};  // for cookie replies this peer sends us
    std::optional<Endpoint> endpoint;
    std::uint16_t persistentKeepalive = 0;
    std::vector<packet::IPPrefix> allowedIps;

    Handshake handshake;
    // Greatest timestamp accepted from this peer. It survives zeroKeys, so an old initiation stays
    // rejected after the session keys are gone.
    std::array<std::uint8_t, 12> latestTimestamp{};
    // Sending uses current. previous still opens packets that arrive late after a change of keys.
    // next is a keypair made as responder, which moves to current once a packet proves that the
    // initiator has it too.
    std::unique_ptr<Keypair> current, previous, next;

    // cookie state for what we send
    Mac16 cookie{};
    std::optional<Nanos> cookieReceived;
    // The mac1 of our last handshake message. A cookie reply is authenticated against it, so only
    // an answer to that very message is accepted.
    Mac16 lastMac1{};
    bool lastMac1Valid = false;

    // Packets waiting for a usable keypair, oldest first, limited by stagedPacketsPerPeer.
    std::list<Buffer> staged;

    // timers
    std::optional<Nanos> retransmitAt, passiveKeepaliveAt, newHandshakeAt, zeroKeysAt, persistentKeepaliveAt;
    std::optional<Nanos> lastInitiationSent;
    // Retransmits in the current series; the first message of the series is not counted.
    unsigned attempts = 0;

    PeerCounters counters;
};

// Transport buffers of the calling thread, kept between calls so that the
// packet path does not allocate per packet.
std::vector<Buffer>& bufferPool() {
    thread_local std::vector<Buffer> pool;
    return pool;
}

// A reused buffer still has the size and bytes of its last use, so whoever fills it must set both.
// With an empty pool the result is a new, empty vector.
Buffer pooledBuffer() {
    auto& pool = bufferPool();
    if (pool.empty()) return {};
    Buffer b = std::move(pool.back());
    pool.pop_back();
    return b;
}

// Collects the results of one engine call. It must outlive flush(), because the batch callbacks
// receive views into its buffers.
struct Outbox {
    std::vector<std::pair<Endpoint, Buffer>> datagrams;
    std::vector<Buffer> packets;
    // Hands the buffers of packet size back to the thread's pool.
    ~Outbox() {
        auto& pool = bufferPool();
        const auto keep = [&](Buffer& b) {
            // Limits what a thread holds on to: 256 buffers of at most 4096 bytes capacity each,
            // about 1 MiB. Larger or surplus buffers are simply freed.
            if (pool.size() < 256 && b.capacity() <= 4096) pool.push_back(std::move(b));
        };
        for (auto& d : datagrams) keep(d.second);
        for (auto& p : packets) keep(p);
    }
};

}  // namespace

// Engine state and protocol logic. Apart from flush(), the methods expect the caller to hold the
// mutex and do not lock it themselves; it is not recursive, so locking again inside would
// deadlock.
struct Engine::Impl {
    EngineOptions options;
    SystemClock systemClock;
    // Points either at the caller's clock, which must then outlive the engine, or at systemClock
    // in this same object. It is declared after both options and systemClock, since its
    // initializer reads options after the move.
    const Clock* clock;
    SendDatagram sendFn;
    DeliverPacket deliverFn;
    SendDatagrams sendBatchFn;
    DeliverPackets deliverBatchFn;
    mutable std::mutex mutex;

    Key staticPrivate;
    Bytes32 staticPublic{};
    bool hasPrivateKey = false;
    Bytes32 ownMac1Key{};
    Bytes32 ownCookieKey{};
    std::uint16_t listenPort = 0;
    std::uint32_t fwmark = 0;
    Framing framing;

    std::vector<std::unique_ptr<Peer>> peers;
    // Non-owning. Each entry belongs to one handshake or keypair of a peer, and has to be gone
    // before that peer is destroyed.
    std::unordered_map<std::uint32_t, Peer*> indices;

    Key cookieSecret;
    std::optional<Nanos> cookieSecretCreated;
    bool forceUnderLoad = false;
    // Under load, handshake messages with a valid cookie are still limited
    // per source address (without the port).
    struct Bucket {
        double tokens;
        Nanos last;
    };
    std::unordered_map<std::string, Bucket> sourceBuckets;
    Nanos loadWindowStart{0};
    unsigned loadWindowCount = 0;

    Impl(EngineOptions o, SendDatagram s, DeliverPacket d)
        : options(std::move(o)), clock(options.clock ? options.clock : &systemClock), sendFn(std::move(s)),
          deliverFn(std::move(d)) {}
    Impl(EngineOptions o, SendDatagrams s, DeliverPackets d)
        : options(std::move(o)), clock(options.clock ? options.clock : &systemClock), sendBatchFn(std::move(s)),
          deliverBatchFn(std::move(d)) {}

    Nanos now() const { return clock->monotonic(); }

    // ---- peers and indices ------------------------------------------------
    Peer* findPeer(const Bytes32& key) {
        for (auto& p : peers)
            if (crypto::equal(p->publicKey, key)) return p.get();
        return nullptr;
    }

    // Draws random numbers until one is free and registers it at once. Zero is refused because it
    // stands for "no index" in dropIndex and in a cleared handshake; emplace reports a number
    // already in use by returning false.
    std::uint32_t newIndex(Peer* peer) {
        for (;;) {
            std::uint32_t index = 0;
            crypto::randomBytes({reinterpret_cast<std::uint8_t*>(&index), sizeof index});
            if (index != 0 && indices.emplace(index, peer).second) return index;
        }
    }

    void dropIndex(std::uint32_t index) {
        if (index != 0) indices.erase(index);
    }

    void dropKeypair(std::unique_ptr<Keypair>& kp) {
        if (kp) {
            dropIndex(kp->keys.localIndex());
            kp.reset();
        }
    }

    // After a completed handshake the state is None and the index belongs to the keypair, so
    // nothing is unregistered then.
    void clearHandshake(Peer& peer) {
        if (peer.handshake.state != HandshakeState::None) dropIndex(peer.handshake.localIndex);
        peer.handshake.clear();
    }

    // Ends the sessions and discards staged packets, but keeps endpoint, counters, cookie, latest
    // timestamp and the persistent keepalive timer. The peer can start a new handshake straight
    // away.
    void zeroKeys(Peer& peer) {
        dropKeypair(peer.current);
        dropKeypair(peer.previous);
        dropKeypair(peer.next);
        clearHandshake(peer);
        peer.staged.clear();
        peer.zeroKeysAt.reset();
        peer.retransmitAt.reset();
        peer.newHandshakeAt.reset();
        peer.passiveKeepaliveAt.reset();
    }

    void removePeer(Peer* peer) {
        // Comes first because it takes the peer's indices out of the table; otherwise they would
        // point at freed memory.
        zeroKeys(*peer);
        peers.erase(std::remove_if(peers.begin(), peers.end(), [&](const auto& p) { return p.get() == peer; }),
                    peers.end());
    }

    // Derives what depends on the static keys. It must run again whenever our private key changes,
    // and publicKey has to be set beforehand.
    void computePeerKeys(Peer& peer) {
        peer.mac1Key = crypto::hash({text(kLabelMac1), peer.publicKey});
        peer.cookieKey = crypto::hash({text(kLabelCookie), peer.publicKey});
        peer.staticSharedValid = hasPrivateKey && crypto::x25519(peer.staticShared, staticPrivate, peer.publicKey);
    }

    void setPrivateKey(const Key& key) {
        // The same key again keeps the sessions.
        if (hasPrivateKey && crypto::equal(key, staticPrivate)) return;
        staticPrivate = key;
        // A key for which isZero() holds means "no identity": handshakes in both directions stop
        // until another key is set.
        hasPrivateKey = !key.isZero();
        if (hasPrivateKey) {
            staticPublic = crypto::publicKey(staticPrivate);
        } else {
            staticPublic.fill(0);
        }
        ownMac1Key = crypto::hash({text(kLabelMac1), staticPublic});
        ownCookieKey = crypto::hash({text(kLabelCookie), staticPublic});
        // Sessions and shared secrets were built on the old identity, so each peer loses its keys
        // before the new secrets are derived.
        for (auto& p : peers) {
            zeroKeys(*p);
            computePeerKeys(*p);
        }
    }

    // ---- output -----------------------------------------------------------
    void emit(Outbox& out, Peer& peer, Buffer datagram) {
        if (!peer.endpoint) return;
        peer.counters.txBytes += datagram.size();
        out.datagrams.emplace_back(*peer.endpoint, std::move(datagram));
    }

    static bool sameEndpoint(const Endpoint& a, const Endpoint& b) {
        return a.sockaddrLength() == b.sockaddrLength() &&
               std::memcmp(a.sockaddrPointer(), b.sockaddrPointer(), a.sockaddrLength()) == 0;
    }

    // Runs without the mutex, so other threads can use the engine during the callbacks. Only one
    // pair of callbacks is set, depending on the constructor, and sendBatchFn tells which.
    void flush(Outbox& out) {
        if (!sendBatchFn) {
            for (auto& [to, d] : out.datagrams) sendFn(to, d);
            for (auto& p : out.packets) deliverFn(p);
            return;
        }
        thread_local std::vector<ByteView> views;
        // Groups only neighbouring datagrams with the same endpoint, which keeps their order: for
        // targets A A B A there are three calls with 2, 1 and 1 datagrams.
        for (std::size_t i = 0; i < out.datagrams.size();) {
            views.clear();
            std::size_t j = i;
            for (; j < out.datagrams.size() && sameEndpoint(out.datagrams[j].first, out.datagrams[i].first); ++j)
                views.emplace_back(out.datagrams[j].second);
            sendBatchFn(out.datagrams[i].first, views);
            i = j;
        }
        if (!out.packets.empty()) {
            views.clear();
            for (auto& p : out.packets) views.emplace_back(p);
            deliverBatchFn(views);
        }
    }

    // ---- MACs and cookies ------------------------------------------------
    void addMacs(Peer& peer, std::uint8_t* message, std::size_t size) {
        const std::size_t mac1Offset = size - 32;
        const Mac16 mac1 = crypto::mac(peer.mac1Key, ByteView(message, mac1Offset));
        std::memcpy(message + mac1Offset, mac1.data(), 16);
        peer.lastMac1 = mac1;
        peer.lastMac1Valid = true;
        // An older cookie is not used, since the peer changes its secret after the same lifetime.
        // mac2 is then sent as zeros.
        if (peer.cookieReceived && now() - *peer.cookieReceived < kCookieSecretLifetime) {
            const Mac16 mac2 = crypto::mac(peer.cookie, ByteView(message, mac1Offset + 16));
            std::memcpy(message + mac1Offset + 16, mac2.data(), 16);
        } else {
            std::memset(message + mac1Offset + 16, 0, 16);
        }
    }

    // The cookie is computed from a secret and the source address, so nothing needs to be stored
    // per sender. Once the secret is replaced, cookies made with the old one no longer verify.
    Mac16 cookieFor(const Endpoint& from) {
        const Nanos t = now();
        if (!cookieSecretCreated || t - *cookieSecretCreated >= kCookieSecretLifetime) {
            crypto::randomBytes(cookieSecret);
            cookieSecretCreated = t;
        }
        const std::string source = from.addressBytes();
        return crypto::mac(cookieSecret, ByteView(reinterpret_cast<const std::uint8_t*>(source.data()), source.size()));
    }

    // Counts handshake messages in windows of at least one second; calling it counts one. With a
    // limit of 20, the 21st message of a window is the first to count as load. checkMacs calls it
    // only after mac1 has matched, so other traffic does not raise the count.
    bool underLoad() {
        const Nanos t = now();
        if (t - loadWindowStart >= std::chrono::seconds(1)) {
            loadWindowStart = t;
            loadWindowCount = 0;
        }
        ++loadWindowCount;
        return forceUnderLoad || loadWindowCount > options.handshakesPerSecondUnderLoad;
    }

    // Checks mac1 (always) and mac2 (under load); under load without a valid
    // mac2 a cookie reply goes back to the sender. True when the message may
    // be processed.
    bool checkMacs(Outbox& out, ByteView message, const Endpoint& from) {
        const std::size_t mac1Offset = message.size() - 32;
        const Mac16 mac1 = crypto::mac(ownMac1Key, message.first(mac1Offset));
        if (!crypto::equal(mac1, message.subspan(mac1Offset, 16))) return false;
        if (!underLoad()) return true;
        const Mac16 cookie = cookieFor(from);
        const Mac16 mac2 = crypto::mac(cookie, message.first(mac1Offset + 16));
        // A valid mac2 shows that the sender receives at its claimed address, which makes a limit
        // per address meaningful.
        if (crypto::equal(mac2, message.subspan(mac1Offset + 16, 16))) return allowSource(from);

        const std::size_t prefix = framing.prefixSize(MessageType::CookieReply);
        Buffer reply(prefix + kCookieReplySize);
        framing.fillPrefix(MessageType::CookieReply, reply);
        std::uint8_t* m = reply.data() + prefix;
        put32(m, framing.typeField(MessageType::CookieReply));
        std::memcpy(m + 4, message.data() + 4, 4);  // the sender index of the message
        std::array<std::uint8_t, crypto::kXNonceSize> nonce{};
        crypto::randomBytes(nonce);
        std::memcpy(m + 8, nonce.data(), nonce.size());
        // Sealed with a key derived from our public key, which the peer holds as cookieKey, and
        // bound to the mac1 just received as additional data.
        crypto::xseal(m + 32, ownCookieKey, nonce, cookie, mac1);
        out.datagrams.emplace_back(from, std::move(reply));
        return false;
    }

    static constexpr double kSourceRate = 20;  // per second
    static constexpr double kSourceBurst = 5;
    static constexpr std::size_t kMaxSources = 65536;

    // Token bucket: a new source starts with 5 tokens, each message costs one and 20 per second
    // flow back. Of six messages at once the sixth is refused, and 50 ms later one more passes.
    // When the table is full, unknown sources are refused until tick() has removed idle ones.
    bool allowSource(const Endpoint& from) {
        const Nanos t = now();
        std::string address = from.addressBytes();
        address.resize(address.size() - 2);  // the port
        auto it = sourceBuckets.find(address);
        if (it == sourceBuckets.end()) {
            if (sourceBuckets.size() >= kMaxSources) return false;
            it = sourceBuckets.emplace(std::move(address), Bucket{kSourceBurst, t}).first;
        }
        Bucket& b = it->second;
        b.tokens = std::min(kSourceBurst, b.tokens + std::chrono::duration<double>(t - b.last).count() * kSourceRate);
        b.last = t;
        if (b.tokens < 1) return false;
        b.tokens -= 1;
        return true;
    }

    void consumeCookieReply(ByteView message) {
        // The reply repeats the sender index of our message, so it is looked up among our own
        // indices.
        auto it = indices.find(get32(message.data() + 4));
        if (it == indices.end()) return;
        Peer& peer = *it->second;
        if (!peer.lastMac1Valid) return;
        std::array<std::uint8_t, crypto::kXNonceSize> nonce{};
        std::memcpy(nonce.data(), message.data() + 8, nonce.size());
        Mac16 cookie{};
        if (!crypto::xopen(cookie.data(), peer.cookieKey, nonce, message.subspan(32, 32), peer.lastMac1)) return;
        peer.cookie = cookie;
        peer.cookieReceived = now();
        // One message can yield at most one cookie, so a repeated reply is ignored. The cookie
        // itself is used from the next handshake message on.
        peer.lastMac1Valid = false;
    }

    // ---- handshake: initiator -------------------------------------------
    void keyLog(Peer& peer, const Key& ephemeral) {
#if ORVINTA_WIREGUARD_KEYLOG
        if (!options.keyLog) return;
        options.keyLog("LOCAL_STATIC_PRIVATE_KEY = " + base64(staticPrivate));
        options.keyLog("REMOTE_STATIC_PUBLIC_KEY = " + base64(peer.publicKey));
        options.keyLog("LOCAL_EPHEMERAL_PRIVATE_KEY = " + base64(ephemeral));
        if (!peer.presharedKey.isZero()) options.keyLog("PRESHARED_KEY = " + base64(peer.presharedKey));
#else
        (void)peer;
        (void)ephemeral;
#endif
    }

    // Builds a new initiation and replaces one still open. Returns false, with no timer started,
    // if the private key, shared secret or endpoint is missing or the key exchange fails. It
    // leaves attempts alone, so that tick() can count retransmits across calls.
    bool sendInitiation(Outbox& out, Peer& peer) {
        if (!hasPrivateKey || !peer.staticSharedValid || !peer.endpoint) return false;
        clearHandshake(peer);
        Handshake& hs = peer.handshake;
        hs.chainingKey = initial().chainingKey;
        hs.hash = initial().hash;
        mixHash(hs.hash, peer.publicKey);
        hs.ephemeralPrivate = crypto::generatePrivateKey();
        const Key ephemeralPublic = crypto::publicKey(hs.ephemeralPrivate);

        const std::size_t prefix = framing.prefixSize(MessageType::Initiation);
        Buffer datagram(prefix + kInitiationSize);
        std::uint8_t* m = datagram.data() + prefix;
        put32(m, framing.typeField(MessageType::Initiation));
        std::memcpy(m + 8, ephemeralPublic.data(), 32);
        mixKey1(hs.chainingKey, ephemeralPublic);
        mixHash(hs.hash, ephemeralPublic);
        Key dh, key;
        if (!crypto::x25519(dh, hs.ephemeralPrivate, peer.publicKey)) {
            // No index has been registered at this point, so a plain clear() is enough.
            hs.clear();
            return false;
        }
        mixKey2(hs.chainingKey, key, dh);
        // Our public key travels encrypted: 32 bytes plus a 16-byte tag, 48 in all. The hash
        // before this step is authenticated with it, and afterwards the ciphertext itself is mixed
        // in.
        crypto::seal(m + 40, key, 0, staticPublic, hs.hash);
        mixHash(hs.hash, ByteView(m + 40, 48));
        mixKey2(hs.chainingKey, key, peer.staticShared);
        const auto timestamp = tai64n(clock->wall());
        crypto::seal(m + 88, key, 0, timestamp, hs.hash);
        mixHash(hs.hash, ByteView(m + 88, 28));
        // Taken only after the last step that can fail, so no failure leaves an index behind.
        hs.localIndex = newIndex(&peer);
        put32(m + 4, hs.localIndex);
        hs.state = HandshakeState::InitiationCreated;
        addMacs(peer, m, kInitiationSize);
        framing.fillPrefix(MessageType::Initiation, datagram);
        keyLog(peer, hs.ephemeralPrivate);

        // Goes out ahead of the real message and bypasses emit(), so it does not appear in
        // txBytes.
        for (auto& junk : framing.junk()) out.datagrams.emplace_back(*peer.endpoint, std::move(junk));
        emit(out, peer, std::move(datagram));
        peer.lastInitiationSent = now();
        peer.retransmitAt = now() + kRekeyTimeout + jitter();
        sentAuthenticated(peer);
        return true;
    }

    // Random delay from 0 up to and including kMaxJitter. It keeps two peers that started together
    // from retransmitting in step.
    Nanos jitter() {
        std::uint32_t r = 0;
        crypto::randomBytes({reinterpret_cast<std::uint8_t*>(&r), sizeof r});
        return Nanos(r % (kMaxJitter.count() + 1));
    }

    // Starts a handshake unless one was sent less than REKEY_TIMEOUT ago.
    void initiate(Outbox& out, Peer& peer) {
        if (peer.handshake.state == HandshakeState::InitiationCreated && peer.lastInitiationSent &&
            now() - *peer.lastInitiationSent < kRekeyTimeout)
            return;
        // Begins a new series with the full number of attempts. Retransmits call sendInitiation
        // directly for that reason.
        peer.attempts = 0;
        sendInitiation(out, peer);
    }

    void consumeResponse(Outbox& out, ByteView m, const Endpoint& from) {
        if (!checkMacs(out, m, from)) return;
        auto it = indices.find(get32(m.data() + 8));
        if (it == indices.end()) return;
        Peer& peer = *it->second;
        Handshake& hs = peer.handshake;
        // The index may also lead here through one of the peer's keypairs, so both the state and
        // the number have to match the open handshake.
        if (hs.state != HandshakeState::InitiationCreated || hs.localIndex != get32(m.data() + 8)) return;
        // Works on copies. A response that fails below leaves the handshake untouched, and the
        // genuine one can still complete it.
        Key ck = hs.chainingKey;
        Key h = hs.hash;
        Bytes32 remoteEphemeral{};
        std::memcpy(remoteEphemeral.data(), m.data() + 12, 32);
        mixKey1(ck, remoteEphemeral);
        mixHash(h, remoteEphemeral);
        Key dh;
        if (!crypto::x25519(dh, hs.ephemeralPrivate, remoteEphemeral)) return;
        mixKey1(ck, dh);
        if (!crypto::x25519(dh, staticPrivate, remoteEphemeral)) return;
        mixKey1(ck, dh);
        Key kdfOut[3];
        crypto::kdf(kdfOut, ck, peer.presharedKey);
        ck = kdfOut[0];
        // The preshared key yields three values: the new chaining key, a part for the hash and the
        // key for the empty payload. Opening that payload proves that both sides agree on all
        // inputs.
        mixHash(h, kdfOut[1]);
        std::uint8_t empty[1];
        if (!crypto::open(empty, kdfOut[2], 0, m.subspan(44, 16), h)) return;

        Key transport[2];
        crypto::kdf(transport, ck, {});
        const std::uint32_t localIndex = hs.localIndex;
        hs.clear();  // the index now belongs to the keypair
        // A responder keypair in next stays: the peer may be using it.
        dropKeypair(peer.previous);
        peer.previous = std::move(peer.current);
        // The initiator sends with the first derived key and receives with the second;
        // sendResponse passes them the other way round.
        peer.current = std::make_unique<Keypair>(transport[0], transport[1], localIndex, get32(m.data() + 4), now(), true);
        peer.endpoint = from;
        handshakeComplete(peer);
        receivedAuthenticated(peer, m.size());
        // Something must be sent at once, even if only a keepalive: the responder starts using its
        // new keypair only after a first packet on it.
        if (peer.staged.empty())
            sendTransport(out, peer, {});
        else
            sendStaged(out, peer);
    }

    // ---- handshake: responder -------------------------------------------
    void consumeInitiation(Outbox& out, ByteView m, const Endpoint& from) {
        if (!hasPrivateKey || !checkMacs(out, m, from)) return;
        Key ck = initial().chainingKey;
        Key h = initial().hash;
        mixHash(h, staticPublic);
        Bytes32 remoteEphemeral{};
        std::memcpy(remoteEphemeral.data(), m.data() + 8, 32);
        mixKey1(ck, remoteEphemeral);
        mixHash(h, remoteEphemeral);
        Key dh, key;
        if (!crypto::x25519(dh, staticPrivate, remoteEphemeral)) return;
        mixKey2(ck, key, dh);
        Bytes32 remoteStatic{};
        // Reveals who is calling. Up to here the message could come from any sender that knows our
        // public key; opening the timestamp below needs the secret shared with this peer.
        if (!crypto::open(remoteStatic.data(), key, 0, m.subspan(40, 48), h)) return;
        mixHash(h, m.subspan(40, 48));
        Peer* peer = findPeer(remoteStatic);
        if (!peer || !peer->staticSharedValid) return;
        mixKey2(ck, key, peer->staticShared);
        std::array<std::uint8_t, 12> timestamp{};
        if (!crypto::open(timestamp.data(), key, 0, m.subspan(88, 28), h)) return;
        mixHash(h, m.subspan(88, 28));
        // A replayed or older initiation is dropped.
        if (std::memcmp(timestamp.data(), peer->latestTimestamp.data(), 12) <= 0) return;
        peer->latestTimestamp = timestamp;

        // Our own initiation, if one is out, stays valid.
        peer->endpoint = from;
        receivedAuthenticated(*peer, m.size());
        sendResponse(out, *peer, ck, h, remoteEphemeral, get32(m.data() + 4));
    }

    // Takes the chaining key and hash by value, as consumeInitiation left them. If a key exchange
    // fails it returns before an index is registered or a keypair is touched, and nothing is sent.
    void sendResponse(Outbox& out, Peer& peer, Key ck, Key h, const Bytes32& remoteEphemeral, std::uint32_t remoteIndex) {
        const std::size_t prefix = framing.prefixSize(MessageType::Response);
        Buffer datagram(prefix + kResponseSize);
        std::uint8_t* m = datagram.data() + prefix;
        put32(m, framing.typeField(MessageType::Response));
        const Key ephemeralPrivate = crypto::generatePrivateKey();
        const Key ephemeralPublic = crypto::publicKey(ephemeralPrivate);
        std::memcpy(m + 12, ephemeralPublic.data(), 32);
        mixKey1(ck, ephemeralPublic);
        mixHash(h, ephemeralPublic);
        Key dh;
        if (!crypto::x25519(dh, ephemeralPrivate, remoteEphemeral)) return;
        mixKey1(ck, dh);
        if (!crypto::x25519(dh, ephemeralPrivate, peer.publicKey)) return;
        mixKey1(ck, dh);
        Key kdfOut[3];
        crypto::kdf(kdfOut, ck, peer.presharedKey);
        ck = kdfOut[0];
        mixHash(h, kdfOut[1]);
        crypto::seal(m + 44, kdfOut[2], 0, {}, h);
        const std::uint32_t localIndex = newIndex(&peer);
        put32(m + 4, localIndex);
        put32(m + 8, remoteIndex);
        addMacs(peer, m, kResponseSize);
        framing.fillPrefix(MessageType::Response, datagram);

        Key transport[2];
        crypto::kdf(transport, ck, {});
        // A newer initiation replaces an unconfirmed keypair, while current goes on serving
        // traffic.
        dropKeypair(peer.next);
        peer.next = std::make_unique<Keypair>(transport[1], transport[0], localIndex, remoteIndex, now(), false);
        handshakeComplete(peer);
        emit(out, peer, std::move(datagram));
        sentAuthenticated(peer);
    }

    void handshakeComplete(Peer& peer) {
        peer.retransmitAt.reset();
        peer.attempts = 0;
        // Each completed handshake moves the wipe of all keys forward, so it happens only after
        // three reject intervals without a new one.
        peer.zeroKeysAt = now() + 3 * kRejectAfterTime;
        peer.counters.lastHandshake = clock->wall();
        ++peer.counters.handshakesCompleted;
    }

    // ---- transport --------------------------------------------------------
    static bool usable(const Keypair* kp, Nanos t) {
        return kp && t - kp->created < kRejectAfterTime && kp->keys.sendCounter() < kRejectAfterMessages;
    }

    // Sends one packet (an empty one is a keepalive) on the current keypair;
    // without one the packet waits for the next handshake.
    void sendTransport(Outbox& out, Peer& peer, ByteView packet) {
        const Nanos t = now();
        if (!usable(peer.current.get(), t) || !peer.endpoint) {
            if (!packet.empty()) stage(peer, packet);
            // A fresh responder keypair waits for the initiator's first packet.
            if (!(peer.next && t - peer.next->created < kRekeyTimeout)) initiate(out, peer);
            return;
        }
        Keypair& kp = *peer.current;
        Buffer datagram = pooledBuffer();
        if (!kp.keys.seal(framing, packet, datagram)) {
            initiate(out, peer);
            return;
        }
        emit(out, peer, std::move(datagram));
        sentAuthenticated(peer);
        // Only packets with data expect a sign of life, since keepalives are not answered. The
        // timer runs from the first unanswered packet and is not pushed back by later ones;
        // anything authenticated from the peer stops it.
        if (!packet.empty() && !peer.newHandshakeAt) peer.newHandshakeAt = t + kKeepaliveTimeout + kRekeyTimeout;
        // Renewal begins while the keypair still works, so traffic goes on during the handshake.
        if (kp.initiator && (t - kp.created >= kRekeyAfterTime || kp.keys.sendCounter() >= kRekeyAfterMessages))
            initiate(out, peer);
    }

    // Copies the packet, as the caller's bytes are valid only during the call. Beyond the limit
    // the oldest packets are dropped.
    void stage(Peer& peer, ByteView packet) {
        peer.staged.emplace_back(packet.begin(), packet.end());
        while (peer.staged.size() > options.stagedPacketsPerPeer) peer.staged.pop_front();
    }

    void sendStaged(Outbox& out, Peer& peer) {
        // Takes the list away first, because sendTransport may stage a packet again, which would
        // otherwise change the list during the loop.
        auto staged = std::move(peer.staged);
        peer.staged.clear();
        for (auto& packet : staged) sendTransport(out, peer, packet);
    }

    void consumeTransport(Outbox& out, ByteView m, const Endpoint& from) {
        auto it = indices.find(get32(m.data() + 4));
        if (it == indices.end()) return;
        Peer& peer = *it->second;
        const std::uint32_t index = get32(m.data() + 4);
        std::unique_ptr<Keypair>* slot = nullptr;
        // The index may also belong to an open handshake, which has no transport keys; no slot is
        // found then and the packet is dropped.
        for (auto* candidate : {&peer.current, &peer.previous, &peer.next})
            if (*candidate && (*candidate)->keys.localIndex() == index) slot = candidate;
        if (!slot) return;
        const Nanos t = now();
        if (t - (*slot)->created >= kRejectAfterTime) return;
        Buffer plaintext = pooledBuffer();
        if (!(*slot)->keys.open(m, plaintext)) {
            if (plaintext.capacity() <= 4096 && bufferPool().size() < 256) bufferPool().push_back(std::move(plaintext));
            return;
        }

        // The first packet that opens on next proves that the initiator holds the keys. Only now
        // does it become current, and the old current moves to previous for stragglers.
        if (slot == &peer.next) {
            dropKeypair(peer.previous);
            peer.previous = std::move(peer.current);
            peer.current = std::move(peer.next);
        }
        // Roaming: the peer is answered wherever its last authenticated packet came from.
        peer.endpoint = from;
        receivedAuthenticated(peer, m.size() + framing.prefixSize(MessageType::Transport));
        // Lets an initiator that mainly receives renew in time, since the age check in
        // sendTransport runs only when it sends. The margin leaves room for a keepalive and a
        // handshake timeout before the keypair is rejected.
        if (peer.current && peer.current->initiator && slot == &peer.current &&
            t - peer.current->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout)
            initiate(out, peer);
        if (!peer.staged.empty() && usable(peer.current.get(), t)) sendStaged(out, peer);

        if (plaintext.empty()) return;  // keepalive
        // If nothing goes out to the peer by then, a keepalive answers. Further packets do not
        // delay it, and any authenticated send cancels it.
        if (!peer.passiveKeepaliveAt) peer.passiveKeepaliveAt = t + kKeepaliveTimeout;
        const auto addresses = innerAddresses(plaintext);
        // The claimed length must cover at least the fixed header and fit in what was decrypted.
        if (!addresses || addresses->length > plaintext.size() || addresses->length < (addresses->v6 ? 40u : 20u)) return;
        // The source must route back to this same peer.
        if (routeFor(addresses->v6, addresses->source) != &peer) return;
        // Cuts off the padding: with 96 bytes decrypted and a header length of 84, the last 12 go.
        plaintext.resize(addresses->length);
        out.packets.push_back(std::move(plaintext));
    }

    Peer* routeFor(bool v6, ByteView address) {
        Peer* best = nullptr;
        int bestLength = -1;
        for (auto& p : peers)
            for (const auto& prefix : p->allowedIps)
                if (prefix.bits > bestLength && prefix.contains(address, v6)) {
                    best = p.get();
                    bestLength = prefix.bits;
                }
        return best;
    }

    // ---- timers -----------------------------------------------------------
    void sentAuthenticated(Peer& peer) {
        peer.passiveKeepaliveAt.reset();
        if (peer.persistentKeepalive) peer.persistentKeepaliveAt = now() + std::chrono::seconds(peer.persistentKeepalive);
    }

    void receivedAuthenticated(Peer& peer, std::size_t bytes) {
        peer.counters.rxBytes += bytes;
        peer.newHandshakeAt.reset();
        if (peer.persistentKeepalive) peer.persistentKeepaliveAt = now() + std::chrono::seconds(peer.persistentKeepalive);
    }

    // Switches the timer off before reporting it, so the action that follows can set it again.
    static bool due(std::optional<Nanos>& at, Nanos t) {
        if (!at || t < *at) return false;
        at.reset();
        return true;
    }

    void tick(Outbox& out) {
        const Nanos t = now();
        // Buckets that have refilled carry no state worth keeping.
        for (auto it = sourceBuckets.begin(); it != sourceBuckets.end();)
            it = t - it->second.last > std::chrono::seconds(1) ? sourceBuckets.erase(it) : std::next(it);
        for (auto& owned : peers) {
            Peer& peer = *owned;
            if (due(peer.retransmitAt, t)) {
                // attempts + 1 is the number of messages sent so far. With a limit of 3, the first
                // message and two retransmits go out, and the third expiry gives up.
                if (peer.attempts + 1 >= kMaxHandshakeAttempts) {
                    // Give up: nothing staged stays, keys expire on schedule.
                    clearHandshake(peer);
                    peer.staged.clear();
                    peer.attempts = 0;
                    // A schedule from an earlier handshake is kept; only a peer without one gets
                    // it here.
                    if (!peer.zeroKeysAt) peer.zeroKeysAt = t + 3 * kRejectAfterTime;
                } else {
                    ++peer.attempts;
                    sendInitiation(out, peer);
                }
            }
            if (due(peer.newHandshakeAt, t)) initiate(out, peer);
            if (due(peer.passiveKeepaliveAt, t)) sendTransport(out, peer, {});
            // If the passive keepalive was due as well and has just been sent, this timer has
            // already been set anew, so no second one follows.
            if (due(peer.persistentKeepaliveAt, t)) sendTransport(out, peer, {});
            if (due(peer.zeroKeysAt, t)) zeroKeys(peer);
            // Keys past their age are of no use any more.
            if (peer.previous && t - peer.previous->created >= kRejectAfterTime) dropKeypair(peer.previous);
            if (peer.next && t - peer.next->created >= kRejectAfterTime) dropKeypair(peer.next);
        }
    }

    // ---- receive ---------------------------------------------------------
    void receive(Outbox& out, ByteView datagram, const Endpoint& from) {
        const auto classified = framing.classify(datagram);
        if (!classified) return;
        switch (classified->type) {
        case MessageType::Initiation: consumeInitiation(out, classified->message, from); break;
        case MessageType::Response: consumeResponse(out, classified->message, from); break;
        case MessageType::CookieReply: consumeCookieReply(classified->message); break;
        case MessageType::Transport: consumeTransport(out, classified->message, from); break;
        }
    }

    void sendPacket(Outbox& out, ByteView packet) {
        const auto addresses = innerAddresses(packet);
        if (!addresses) return;
        Peer* peer = routeFor(addresses->v6, addresses->destination);
        if (!peer) return;
        sendTransport(out, *peer, packet);
    }

    // ---- configuration ----------------------------------------------------
    ConfigResult apply(const config::Change& change);
    std::string get() const;
};

// Applies a parsed change in a fixed order. The framing parameters are checked first on a copy, so
// an error returns before anything has changed; after that nothing fails.
ConfigResult Engine::Impl::apply(const config::Change& change) {
    if (change.hushveil.any()) {
        HushveilParameters p = framing.parameters();
        change.hushveil.applyTo(p);
        if (auto error = config::checkHushveil(p); !error.empty()) return {false, error};
        framing = Framing(p);
    }
    // Comes before the peers, so that those added below derive their secrets from the new key.
    if (change.privateKey) setPrivateKey(*change.privateKey);
    if (change.listenPort) listenPort = *change.listenPort;
    if (change.fwmark) fwmark = *change.fwmark;
    // Runs before the listed peers are added, so with replacePeers only the peers of this change
    // remain, without their former sessions.
    if (change.replacePeers) {
        while (!peers.empty()) removePeer(peers.back().get());
    }
    for (const auto& pc : change.peers) {
        Peer* peer = findPeer(pc.publicKey);
        if (pc.remove) {
            if (peer) removePeer(peer);
            continue;
        }
        // An unknown peer is created unless the entry is for updates only. An existing one keeps
        // its sessions, and only the fields given are changed.
        if (!peer) {
            if (pc.updateOnly) continue;
            auto owned = std::make_unique<Peer>();
            owned->publicKey = pc.publicKey;
            peer = owned.get();
            peers.push_back(std::move(owned));
            computePeerKeys(*peer);
        }
        if (pc.presharedKey) peer->presharedKey = *pc.presharedKey;
        if (pc.endpoint) peer->endpoint = *pc.endpoint;
        // Clearing precedes adding, so an entry can replace the whole list in one step. Prefixes
        // already present are not added twice.
        if (pc.replaceAllowedIps) peer->allowedIps.clear();
        for (const auto& prefix : pc.allowedIps)
            if (std::find(peer->allowedIps.begin(), peer->allowedIps.end(), prefix) == peer->allowedIps.end())
                peer->allowedIps.push_back(prefix);
        if (pc.persistentKeepalive) {
            peer->persistentKeepalive = *pc.persistentKeepalive;
            if (peer->persistentKeepalive)
                peer->persistentKeepaliveAt = now() + std::chrono::seconds(peer->persistentKeepalive);
            else
                peer->persistentKeepaliveAt.reset();
        }
    }
    return {};
}

// State as key=value lines, where each public_key line opens the section of one peer. Private and
// preshared keys are not included, and fwmark and endpoint appear only when set.
std::string Engine::Impl::get() const {
    std::string out;
    auto line = [&](std::string_view key, const std::string& value) {
        out.append(key).append("=").append(value).append("\n");
    };
    line("listen_port", std::to_string(listenPort));
    if (fwmark) line("fwmark", std::to_string(fwmark));
    if (options.flavor == Flavor::Hushveil) {
        const auto& p = framing.parameters();
        line("jc", std::to_string(p.jc));
        line("jmin", std::to_string(p.jmin));
        line("jmax", std::to_string(p.jmax));
        for (int i = 0; i < 4; ++i) line("s" + std::to_string(i + 1), std::to_string(p.s[i]));
        for (int i = 0; i < 4; ++i) line("h" + std::to_string(i + 1), std::to_string(p.h[i]));
    }
    for (const auto& p : peers) {
        line("public_key", config::hex(p->publicKey));
        if (p->endpoint) line("endpoint", p->endpoint->toString());
        const auto last = p->counters.lastHandshake;
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(last);
        line("last_handshake_time_sec", std::to_string(secs.count()));
        // The rest after whole seconds: 5.25 s is reported as 5 and 250000000.
        line("last_handshake_time_nsec", std::to_string((last - secs).count()));
        line("tx_bytes", std::to_string(p->counters.txBytes));
        line("rx_bytes", std::to_string(p->counters.rxBytes));
        line("persistent_keepalive_interval", std::to_string(p->persistentKeepalive));
        for (const auto& prefix : p->allowedIps) line("allowed_ip", prefix.text());
        line("protocol_version", "1");
    }
    return out;
}

Engine::Engine(EngineOptions options, SendDatagram send, DeliverPacket deliver)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(send), std::move(deliver))) {
    // hasPrivateKey is still false, so the early return is not taken and the MAC keys get their
    // initial values.
    impl_->setPrivateKey(Key{});
}

Engine::Engine(EngineOptions options, SendDatagrams send, DeliverPackets deliver)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(send), std::move(deliver))) {
    impl_->setPrivateKey(Key{});
}

Engine::~Engine() = default;

ConfigResult Engine::set(std::string_view text) {
    config::Change change;
    // Parses before locking: only options is read, which stays unchanged after construction. A
    // parse error leaves the engine as it was.
    if (auto error = config::parse(text, impl_->options.flavor == Flavor::Hushveil, change); !error.empty())
        return {false, error};
    std::lock_guard lock(impl_->mutex);
    return impl_->apply(change);
}

std::string Engine::get() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->get();
}

std::uint16_t Engine::listenPort() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->listenPort;
}

std::uint32_t Engine::fwmark() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->fwmark;
}

void Engine::receive(ByteView datagram, const Endpoint& from) {
    Outbox out;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->receive(out, datagram, from);
    }
    impl_->flush(out);
}

void Engine::send(ByteView packet) {
    Outbox out;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->sendPacket(out, packet);
    }
    impl_->flush(out);
}

// One lock and one flush for the whole batch, so datagrams produced for the same endpoint can go
// out together. If the spans differ in length, the surplus is ignored.
void Engine::receiveDatagrams(std::span<const ByteView> datagrams, std::span<const Endpoint> from) {
    Outbox out;
    {
        std::lock_guard lock(impl_->mutex);
        for (std::size_t i = 0; i < datagrams.size() && i < from.size(); ++i) impl_->receive(out, datagrams[i], from[i]);
    }
    impl_->flush(out);
}

void Engine::sendPackets(std::span<const ByteView> packets) {
    Outbox out;
    {
        std::lock_guard lock(impl_->mutex);
        for (const auto& packet : packets) impl_->sendPacket(out, packet);
    }
    impl_->flush(out);
}

void Engine::tick() {
    Outbox out;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->tick(out);
    }
    impl_->flush(out);
}

void Engine::setForceUnderLoad(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->forceUnderLoad = on;
}

std::optional<PeerCounters> Engine::counters(const Bytes32& peerPublicKey) const {
    std::lock_guard lock(impl_->mutex);
    for (const auto& p : impl_->peers)
        if (crypto::equal(p->publicKey, peerPublicKey)) {
            PeerCounters c = p->counters;
            // Filled in on the copy only: the number of keypairs held at this moment, from 0 to 3.
            c.keypairs = unsigned(bool(p->current)) + unsigned(bool(p->previous)) + unsigned(bool(p->next));
            return c;
        }
    return std::nullopt;
}

Bytes32 Engine::publicKey() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->staticPublic;
}

}  // namespace orvinta::backend::wireguard
