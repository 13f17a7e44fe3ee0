/*
 * Puts a VPN device together from a packet bridge, a guarded socket bind and the wireguard engine,
 * and translates between the engine's text protocol and the backend's types. The endpoint is
 * resolved to a numeric address first, then written with the keys and routes into configuration
 * text, while build creates the device that this text is meant for. Packets cross between bridge
 * and engine through BridgeTun, and outgoing datagrams pass through ProtectedBind, which refuses
 * them until its sockets are protected and whenever the lease gate is not valid. readStats goes
 * the other way and parses the engine's text back into figures.
 */
#include "backend/DeviceAssembly.hpp"

#include <OrvintaCoding/Base64.hpp>
#include <netdb.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "backend/Error.hpp"
#include "backend/LeaseGate.hpp"
#include "backend/PacketBridge.hpp"
#include "backend/vpnmodel/Checks.hpp"

namespace orvinta::backend {
namespace {

namespace wg = wireguard;

wg::Failure closedFailure() { return {wg::kClosed, "connection closed"}; }

// An empty result means success. The return after the switch catches values outside the listed
// enumerators, so an unexpected one is reported as a failure and not taken for success.
std::optional<wg::Failure> deviceFailure(DeviceError error) {
    switch (error) {
        case DeviceError::none: return std::nullopt;
        case DeviceError::closed: return closedFailure();
        case DeviceError::shortBuffer: return wg::Failure{"short_buffer", "packet larger than the buffer"};
        case DeviceError::invalidPacket: return wg::Failure{"invalid_packet", "Invalid decrypted IP packet"};
    }
    return wg::Failure{"device", "device failure"};
}

// The high half of each byte comes first, so 0x1f is written as "1f". The text is appended in
// place, which leaves no temporary string holding key digits.
void appendHex(std::string& out, std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    for (const auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
}

// The first descriptor of a family, or -1 when the bind has none open.
int peekFD(const std::function<std::optional<int>()>& reveal) {
    try {
        const auto fd = reveal();
        return fd ? *fd : -2;
    } catch (...) {
        return -2;
    }
}

// Addresses with a zone are left out because they have meaning only on one local interface.
bool usable(const IPAddress& address) {
    return !address.isUnspecified() && !address.isMulticast() && address.zone.empty();
}

// IPv6 text contains colons itself, so it is put in brackets to keep the port separable: "::1"
// with port 443 becomes "[::1]:443".
std::string endpointText(const IPAddress& address, std::int64_t port) {
    const std::string text = address.text();
    if (text.find(':') != std::string::npos) return "[" + text + "]:" + std::to_string(port);
    return text + ":" + std::to_string(port);
}

// Holds decoded key bytes and wipes them when it goes out of scope. It cannot be copied, so no
// second buffer escapes the wipe. Text that fails to decode leaves the bytes empty, and the length
// check in configuration then rejects it.
class DecodedKey {
public:
    explicit DecodedKey(std::string_view text) {
        auto decoded = base64::decode(text);
        if (decoded) bytes_ = std::move(*decoded);
    }
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about
    // to be freed.
    ~DecodedKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
    DecodedKey(const DecodedKey&) = delete;
    DecodedKey& operator=(const DecodedKey&) = delete;
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

template <class T>
std::optional<T> decimal(std::string_view text) {
    // The whole text must be a number that fits T. "12x", an empty text and a value too large all
    // give nothing, and so does "-1" for an unsigned type.
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

// --- Packet device ------------------------------------------------------------

wg::IOResult BridgeTun::read(std::span<const std::span<std::uint8_t>> buffers, std::span<std::size_t> sizes,
                             std::size_t offset) {
    if (buffers.empty()) return {0, wg::Failure{"short_buffer", "no buffer"}};
    // Kept per thread so that its capacity is reused and a read does not need a fresh allocation
    // each time. assign replaces the spans of the previous call before the bridge sees them.
    thread_local std::vector<std::span<std::uint8_t>> spans;
    spans.assign(buffers.begin(), buffers.end());
    const auto result = bridge_->Read(spans, sizes, static_cast<std::ptrdiff_t>(offset));
    return {result.count, deviceFailure(result.error)};
}

wg::IOResult BridgeTun::write(std::span<const std::span<const std::uint8_t>> buffers, std::size_t offset) {
    const auto result = bridge_->Write(buffers, static_cast<std::ptrdiff_t>(offset));
    return {result.count, deviceFailure(result.error)};
}

int BridgeTun::mtu() const { return bridge_->MTU(); }

std::size_t BridgeTun::batchSize() const { return PacketBridge::BatchSize(); }

std::optional<wg::TunEvent> BridgeTun::takeEvent() {
    if (bridge_->nextEvent()) return wg::TunEvent::Up;
    return std::nullopt;
}

void BridgeTun::close() { bridge_->Close(); }

void BridgeTun::waitForRoom(bool on) { bridge_->waitForRoom(on); }

// --- Protected bind -----------------------------------------------------------

void protectSockets(wg::Bind& bind, std::size_t receivers, const Protect& protect) {
    // Without a callback there is nothing to enforce, and the sockets are used as the bind opened
    // them.
    if (!protect) return;
    auto* sockets = dynamic_cast<wg::SocketFDs*>(&bind);
    if (sockets == nullptr) throw Error("protect_unavailable", "Bind cannot expose sockets for protection");
    // Counts the protected sockets to compare them with the receivers the bind reported. Two
    // receivers with only one descriptor revealed gives 1 against 2 and fails, so a socket that
    // could not be seen is not silently left unprotected. Zero protected sockets fails too.
    std::size_t protectedCount = 0;
    const std::function<std::optional<int>()> reveals[] = {[&] { return sockets->ipv4Socket(); },
                                                           [&] { return sockets->ipv6Socket(); }};
    for (const auto& reveal : reveals) {
        const int fd = peekFD(reveal);
        if (fd == -2) continue;  // that family is not open
        if (fd < 0 || !protect(fd)) throw Error("protect_failed", "VPN socket protection failed");
        ++protectedCount;
    }
    if (protectedCount == 0 || protectedCount != receivers) {
        throw Error("protect_failed", "Not every VPN socket was protected");
    }
}

ProtectedBind::ProtectedBind(std::shared_ptr<wg::Bind> wrapped, std::shared_ptr<LeaseGate> gate, Protect protect,
                             std::uint32_t mark)
    : wrapped_(std::move(wrapped)), gate_(std::move(gate)), protect_(std::move(protect)), mark_(mark) {}

wg::OpenResult ProtectedBind::open(std::uint16_t port) {
    // Cleared first, so that send refuses datagrams while the sockets are being replaced and are
    // not yet protected. It is set again only as the last step, and each failure on the way
    // returns with it still false.
    ready_.store(false, std::memory_order_release);
    if (mark_ != 0) (void)wrapped_->setMark(mark_);
    wg::OpenResult opened = wrapped_->open(port);
    if (opened.failure) return opened;
    try {
        protectSockets(*wrapped_, opened.receivers.size(), protect_);
    } catch (const Error& error) {
        (void)wrapped_->close();
        return {{}, 0, wg::Failure{error.code(), error.message()}};
    }
    // Opening and protecting take time, in which the gate may have lapsed. In that case the new
    // sockets are closed again and the result reads as a closed connection.
    if (!gate_->valid()) {
        (void)wrapped_->close();
        return {{}, 0, closedFailure()};
    }
    // The release store pairs with the acquire load in send: a sender that sees true also sees
    // everything done before it.
    ready_.store(true, std::memory_order_release);
    return opened;
}

std::optional<wg::Failure> ProtectedBind::close() {
    ready_.store(false, std::memory_order_release);
    return wrapped_->close();
}

std::optional<wg::Failure> ProtectedBind::send(std::span<const wg::ByteView> datagrams, const wg::Endpoint& to) {
    // The gate is asked on every call, so sending stops once it is no longer valid, even if nobody
    // has closed the bind.
    if (!ready_.load(std::memory_order_acquire) || !gate_->valid()) return closedFailure();
    return wrapped_->send(datagrams, to);
}

std::optional<wg::Endpoint> ProtectedBind::parseEndpoint(std::string_view text) const {
    return wrapped_->parseEndpoint(text);
}

std::optional<wg::Failure> ProtectedBind::setMark(std::uint32_t mark) { return wrapped_->setMark(mark); }

std::size_t ProtectedBind::batchSize() const { return wrapped_->batchSize(); }

// --- Endpoint -------------------------------------------------------------------

std::vector<IPAddress> systemLookup(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once for each type it knows.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) throw std::runtime_error("lookup failed");
    std::vector<IPAddress> out;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            out.push_back(IPAddress::v4(std::span<const std::uint8_t, 4>(
                reinterpret_cast<const std::uint8_t*>(&in->sin_addr), 4)));
        } else if (a->ai_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
            auto address = IPAddress::v6(std::span<const std::uint8_t, 16>(in6->sin6_addr.s6_addr, 16));
            // A scope id is kept as a numeric zone, which makes resolveEndpoint pass over that
            // address.
            if (in6->sin6_scope_id != 0) address.zone = std::to_string(in6->sin6_scope_id);
            out.push_back(address);
        }
    }
    ::freeaddrinfo(found);
    return out;
}

std::string resolveEndpoint(const std::string& host, std::int64_t port, const NameLookup& lookup,
                            std::chrono::milliseconds limit) {
    // A literal address needs no lookup and is used as given, without the filter applied to DNS
    // answers below.
    if (const auto literal = IPAddress::parse(host)) return endpointText(*literal, port);
    // The lookup runs on a thread of its own that may outlive a late answer.
    struct Pending {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        bool failed = false;
        std::vector<IPAddress> addresses;
    };
    // getaddrinfo cannot be cancelled, so the caller may give up while the thread is still
    // running. The thread therefore owns copies of the lookup and the host and shares this state,
    // and touches nothing on the caller's stack.
    auto pending = std::make_shared<Pending>();
    std::thread([pending, lookup, host] {
        std::vector<IPAddress> addresses;
        bool failed = false;
        // An exception that left the thread function would terminate the process, so it is turned
        // into a flag.
        try {
            addresses = lookup(host);
        } catch (...) {
            failed = true;
        }
        std::lock_guard lock(pending->mutex);
        pending->addresses = std::move(addresses);
        pending->failed = failed;
        pending->finished = true;
        pending->done.notify_all();
    }).detach();
    std::unique_lock lock(pending->mutex);
    // The predicate covers both a wakeup without cause and a lookup that finished before the wait
    // began. A timeout and a failed lookup give the same error.
    if (!pending->done.wait_for(lock, limit, [&] { return pending->finished; }) || pending->failed) {
        throw Error("endpoint_unavailable", "Endpoint DNS resolution failed");
    }
    // The order of the answer is kept, so the first usable address wins.
    for (const auto& address : pending->addresses) {
        if (usable(address)) return endpointText(address, port);
    }
    throw Error("endpoint_unavailable", "Endpoint DNS returned no usable addresses");
}

// --- Configuration text -----------------------------------------------------------

std::string configuration(const std::string& endpoint, const StartConfig& config) {
    const auto& c = config.connection;
    std::string text;
    {
        // This inner block limits how long the decoded key stays in memory: it is wiped at the
        // closing brace, before the rest of the text is built.
        const DecodedKey key(config.private_key);
        // Encoding the bytes again and comparing them with the input refuses other base64
        // spellings of the same key, besides anything that is not 32 bytes long.
        if (key.bytes().size() != 32 || base64::encode(key.bytes()) != config.private_key) {
            throw Error("invalid_key", "Invalid private key");
        }
        text = "private_key=";
        appendHex(text, key.bytes());
        text += "\n";
    }
    // Port 0 leaves the choice of the local port to the system. replace_peers clears earlier
    // peers, so applying the text again does not add to them.
    text += "listen_port=0\nreplace_peers=true\n";
    if (config.protocol == "orvinta_hush") {
        const auto* engine = c.engine_config ? &*c.engine_config : nullptr;
        const auto check = engine ? vpnmodel::ValidateHushParameters(engine->parameters_text, engine->parameters_sha256)
                                  : vpnmodel::HushCheck{{}, std::string("missing")};
        if (check.error) {
            // The text already holds the private key in hex, so it is wiped before the exception
            // discards it.
            OPENSSL_cleanse(text.data(), text.size());
            throw Error("config_unsupported", "Invalid Hush parameter set");
        }
        text += check.canonical;
    }
    const auto server = base64::decode(c.server_public_key);
    // In the WireGuard configuration protocol public_key opens a peer section, and the lines after
    // it apply to that peer. Device settings must therefore all be written above this line, and
    // the endpoint, keepalive and routes below it.
    text += "public_key=";
    if (server) appendHex(text, *server);
    text += "\nreplace_allowed_ips=true\nendpoint=" + endpoint + "\npersistent_keepalive_interval=25\n";
    for (const auto& route : c.allowed_ips) text += "allowed_ip=" + route + "\n";
    return text;
}

// --- Statistics --------------------------------------------------------------------

std::string formatHandshakeTime(std::int64_t seconds, std::int64_t nanoseconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    // Converts to UTC, which the closing "Z" promises, and fills a local structure, so concurrent
    // calls do not share a buffer.
    gmtime_r(&t, &parts);
    char base[64];
    std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &parts);
    std::string out = base;
    // 500,000,000 is first printed as ".500000000" and then trimmed to ".5". Since the value is
    // not zero, the trimming always stops at a digit; a zero leaves the fraction out altogether.
    if (nanoseconds != 0) {
        char fraction[16];
        std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanoseconds));
        std::string f = fraction;
        while (f.back() == '0') f.pop_back();
        out += f;
    }
    return out + "Z";
}

Stats statsFromGetText(std::string_view text) {
    Stats stats;
    std::optional<std::int64_t> seconds;
    std::optional<std::int64_t> nanoseconds;
    // Takes one line at a time and skips lines without "=" as well as unknown keys. A repeated key
    // replaces the earlier value, which fits the single peer that configuration writes.
    while (!text.empty()) {
        const auto newline = text.find('\n');
        const std::string_view line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const auto key = line.substr(0, equals);
        const auto value = line.substr(equals + 1);
        if (key == "rx_bytes" || key == "tx_bytes") {
            if (const auto n = decimal<std::uint64_t>(value)) (key == "rx_bytes" ? stats.rx_bytes : stats.tx_bytes) = std::to_string(*n);
        } else if (key == "last_handshake_time_sec") {
            seconds = decimal<std::int64_t>(value);
        } else if (key == "last_handshake_time_nsec") {
            nanoseconds = decimal<std::int64_t>(value);
        }
    }
    // Both parts are needed, and zero seconds means that no handshake has taken place, so the
    // field keeps its default. The upper limit keeps the fraction within the nine digits that
    // formatHandshakeTime prints.
    if (seconds && nanoseconds && *seconds > 0 && *nanoseconds >= 0 && *nanoseconds <= 999'999'999) {
        stats.last_handshake_at = formatHandshakeTime(*seconds, *nanoseconds);
    }
    return stats;
}

// --- Engine control and assembly ----------------------------------------------------

void DeviceControl::BindUpdate() {
    // The engine reports failures as values, while users of EngineControl get exceptions. Up and
    // IpcSet convert in the same way.
    if (const auto failure = device_->bindUpdate()) throw std::runtime_error(failure->message);
}

void DeviceControl::Close() { device_->close(); }

std::string DeviceControl::IpcGet() { return device_->ipcGet(); }

void DeviceControl::IpcSet(std::string_view text) {
    const auto result = device_->ipcSet(text);
    if (!result.ok) throw std::runtime_error(result.error);
}

void DeviceControl::Up() {
    if (const auto failure = device_->up()) throw std::runtime_error(failure->message);
}

DeviceAssembly::DeviceAssembly(std::uint32_t socketMark, NameLookup lookup)
    : socketMark_(socketMark), lookup_(std::move(lookup)),
      bindFactory_([] { return std::make_shared<wg::StdNetBind>(); }) {}

std::string DeviceAssembly::resolveEndpoint(const StartConfig& config) {
    return backend::resolveEndpoint(config.connection.endpoint_host, config.connection.endpoint_port, lookup_);
}

EngineAssembly::Built DeviceAssembly::build(const StartConfig& config, const std::shared_ptr<LeaseGate>& gate,
                                            const Protect& protect) {
    // Refused openly instead of ignored, since a device built here would have no direct path for
    // the requested routing.
    if (config.routing) {
        throw Error("routing_mode_unsupported", "Country forwarding requires the Android protected adapter");
    }
    if (config.mode != "packet_bridge") throw Error("tun_open_failed", "Platform TUN could not be opened");
    // One bridge with two owners: the device reads and writes it through BridgeTun, and the caller
    // receives it next to the control.
    auto bridge = std::make_shared<PacketBridge>(gate, config);
    wg::EngineOptions options;
    // Any protocol other than "wireguard" selects the Hushveil flavor.
    options.flavor = config.protocol == "wireguard" ? wg::Flavor::WireGuard : wg::Flavor::Hushveil;
    auto bind = std::make_shared<ProtectedBind>(bindFactory_(), gate, protect, socketMark_);
    auto device = std::make_unique<wg::Device>(std::move(options), std::make_shared<BridgeTun>(bridge), std::move(bind));
    return {std::make_unique<DeviceControl>(std::move(device)), std::move(bridge)};
}

std::string DeviceAssembly::configText(const StartConfig& config, const std::string& resolvedEndpoint) {
    return configuration(resolvedEndpoint, config);
}

Stats DeviceAssembly::readStats(EngineControl& control) {
    Stats stats;
    // Only a control that also implements RoutingControl has direct-path figures; for others those
    // fields keep their defaults.
    if (auto* routing = dynamic_cast<RoutingControl*>(&control)) {
        auto counters = routing->RoutingStats();
        stats.routing_country = std::move(counters.country);
        stats.direct_tx_bytes = std::move(counters.txBytes);
        stats.direct_rx_bytes = std::move(counters.rxBytes);
        stats.direct_diagnostics = routing->RoutingDiagnostics();
    }
    // A failing engine query leaves the tunnel figures at their defaults and keeps the routing
    // figures gathered above. The fields are copied one by one because assigning the whole parsed
    // object would overwrite those figures.
    try {
        const Stats engine = statsFromGetText(control.IpcGet());
        stats.rx_bytes = engine.rx_bytes;
        stats.tx_bytes = engine.tx_bytes;
        stats.last_handshake_at = engine.last_handshake_at;
    } catch (...) {
    }
    return stats;
}

// Accepts decimal or 0x-prefixed hexadecimal: "16" and "0x10" both give 16, and "010" is decimal
// 10. An unset, malformed or too large value gives 0, for which ProtectedBind::open sets no mark.
std::uint32_t socketMarkSetting() {
    const char* setting = std::getenv("ORVINTA_SOCKET_MARK");
    if (setting == nullptr || *setting == '\0') return 0;
    std::string_view text = setting;
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        // from_chars does not accept the prefix even in base 16, so it is removed first. A bare
        // "0x" leaves nothing to parse and gives 0.
        text.remove_prefix(2);
        base = 16;
    }
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return 0;
    return value;
}

}  // namespace orvinta::backend
