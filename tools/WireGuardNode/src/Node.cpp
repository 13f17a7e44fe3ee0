/*
 * Runs a WireGuard responder over a TUN device and makes it misbehave on request. runNode turns
 * the options into one configuration text, opens the TUN, then puts FaultBind between the engine
 * and its real UDP sockets, where datagrams are counted, recorded, dropped or withheld. Commands
 * arrive as lines on standard input and are answered by lines on standard output. The command loop
 * and the socket path share FaultBind's atomics and its last recorded message. The configuration
 * has to be applied before the device comes up, and "ready" is printed only after both.
 */
#include "WireGuardNode/Node.hpp"

#include <OrvintaCoding/Base64.hpp>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>

#include "WireGuardNode/TunFile.hpp"
#include "wireguard/Device.hpp"

extern char** environ;

namespace wireguard_node {
namespace {

namespace wg = orvinta::backend::wireguard;

// Written by the signal handler and tested by runNode's loop, which wakes at least every 200 ms,
// so a stop is noticed even when no input arrives.
std::atomic<bool> stopRequested{false};

void onSignal(int) { stopRequested = true; }

std::mutex outputMutex;

// Prints one answer line. The lock keeps lines whole, since the receive path reports dropped
// initiations while the command loop answers; the flush lets a reader on a pipe see the line at
// once.
void event(const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The configuration text takes keys as hex, while files and options carry Base64. Anything that
// does not decode to exactly 32 bytes is refused, so a result always has 64 digits; the byte 0xa7
// becomes "a7".
std::optional<std::string> hexOfBase64(const std::string& text) {
    const auto bytes = orvinta::base64::decode(text);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const auto b : *bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// A file that cannot be opened yields an empty string, which the callers' own checks then turn
// down.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The eleven Hushveil values from their "key=value" lines.
std::optional<wg::HushveilParameters> hushveilParameters(const std::string& text) {
    wg::HushveilParameters p;
    std::istringstream lines(text);
    std::string line;
    unsigned seen = 0;
    while (std::getline(lines, line)) {
        const auto equals = line.find('=');
        // Lines without '=' are skipped and do not count towards the eleven; an unknown key or a
        // bad number refuses the whole text.
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals);
        std::uint32_t v = 0;
        // from_chars takes no leading space or plus sign and reports values beyond 32 bits as
        // errors. It stops at the first non-digit, so a trailing carriage return does no harm.
        const auto r = std::from_chars(line.data() + equals + 1, line.data() + line.size(), v);
        if (r.ec != std::errc{}) return std::nullopt;
        if (key == "jc") p.jc = v;
        else if (key == "jmin") p.jmin = v;
        else if (key == "jmax") p.jmax = v;
        else if (key.size() == 2 && (key[0] == 's' || key[0] == 'h') && key[1] >= '1' && key[1] <= '4')
            (key[0] == 's' ? p.s : p.h)[key[1] - '1'] = v;
        else return std::nullopt;
        ++seen;
    }
    // Three j values, four s and four h make eleven. The digit selects the array slot, so "s3"
    // lands in p.s[2].
    if (seen != 11) return std::nullopt;
    return p;
}

// Runs the ip tool without a shell, so arguments need no quoting. Returns its exit status, or -1
// when it could not be started or did not exit normally; callers treat everything but 0 as
// failure.
int runIp(const std::vector<std::string>& args) {
    std::vector<std::string> words = {"ip"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of `words`, so that vector must not change from here until the
    // spawn.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The node's faults between the engine and its UDP sockets; counts what
// passes for the "stats" answer.
class FaultBind final : public wg::Bind {
public:
    FaultBind(const wg::Framing& framing, unsigned dropInitiations, bool silent)
        : framing_(framing), dropInitiations_(dropInitiations), silent_(silent) {}

    wg::OpenResult open(std::uint16_t port) override {
        auto opened = wrapped_->open(port);
        for (auto& receive : opened.receivers) {
            // Each receiver is wrapped so that its batch is inspected after the real read and
            // before the engine sees it. The lambda holds `this`, so the bind must outlive the
            // receivers it hands out.
            receive = [this, inner = std::move(receive)](std::span<wg::ByteView> datagrams,
                                                        std::span<wg::Endpoint> endpoints) {
                wg::IOResult r = inner(datagrams, endpoints);
                // Only the first r.count views were filled. inspectIncoming may empty a view in
                // place but never removes it, so datagrams and endpoints keep matching indexes.
                for (std::size_t i = 0; i < r.count; ++i) inspectIncoming(datagrams[i]);
                return r;
            };
        }
        return opened;
    }
    std::optional<wg::Failure> close() override { return wrapped_->close(); }
    std::optional<wg::Failure> send(std::span<const wg::ByteView> datagrams, const wg::Endpoint& to) override {
        // Silence is reported as success, so the engine carries on as if the datagrams had been
        // lost on the way. They are neither counted nor recorded.
        if (silent_.load()) return std::nullopt;
        for (const auto& d : datagrams) {
            const auto c = framing_.classify(d);
            if (!c) continue;
            switch (c->type) {
            case wg::MessageType::CookieReply: ++cookieReplies_; break;
            case wg::MessageType::Response: ++responses_; break;
            case wg::MessageType::Transport: {
                ++transportOut_;
                // Tested before taking the lock, so that with recording off the transport path
                // pays for neither the lock nor the copy.
                if (recordTransport_.load(std::memory_order_relaxed)) {
                    std::lock_guard lock(mutex_);
                    lastTransport_.assign(d.begin(), d.end());
                    lastTo_ = to;
                }
                break;
            }
            default: break;
            }
        }
        return wrapped_->send(datagrams, to);
    }
    std::optional<wg::Endpoint> parseEndpoint(std::string_view text) const override { return wrapped_->parseEndpoint(text); }
    std::optional<wg::Failure> setMark(std::uint32_t mark) override { return wrapped_->setMark(mark); }
    std::size_t batchSize() const override { return wrapped_->batchSize(); }

    void setSilent(bool on) { silent_ = on; }
    void dropInitiations(unsigned n) { dropInitiations_ = n; }
    void recordTransport(bool on) { recordTransport_ = on; }
    // Sends the last transport message again, as it went out.
    std::size_t replay() {
        std::vector<std::uint8_t> copy;
        wg::Endpoint to;
        {
            // Message and destination are copied under one lock so that they belong together;
            // sending happens after it is released, so a slow send does not hold up the engine's
            // own.
            std::lock_guard lock(mutex_);
            copy = lastTransport_;
            to = lastTo_;
        }
        if (copy.empty()) return 0;
        const wg::ByteView one[] = {copy};
        // Goes straight to the wrapped bind, so a replay is not counted in transport_out and goes
        // out even while the node is silent. A failed send returns 0, the same as having nothing
        // recorded.
        if (wrapped_->send(one, to)) return 0;
        return copy.size();
    }
    std::string counts() const {
        return "initiations=" + std::to_string(initiations_.load()) + " dropped=" + std::to_string(dropped_.load()) +
               " cookie_replies=" + std::to_string(cookieReplies_.load()) + " responses=" + std::to_string(responses_.load()) +
               " transport_in=" + std::to_string(transportIn_.load()) + " transport_out=" + std::to_string(transportOut_.load()) +
               " unclassified=" + std::to_string(unclassified_.load());
    }

private:
    // A dropped datagram is handed on empty, which the engine ignores.
    // A datagram made empty is dropped.
    void inspectIncoming(wg::ByteView& datagram) {
        // Tested before classifying, so datagrams that arrive during silence leave the counters
        // untouched.
        if (silent_.load()) {
            datagram = {};
            return;
        }
        const auto c = framing_.classify(datagram);
        if (!c) {
            ++unclassified_;
            return;
        }
        if (c->type == wg::MessageType::Transport) {
            ++transportIn_;
            return;
        }
        if (c->type != wg::MessageType::Initiation) return;
        ++initiations_;
        // Takes one drop from the budget without ever going below zero, even with several
        // receivers at work. A failed exchange reloads `left`; a successful one leaves the old
        // value there. With a budget of 2, `left` stays 2, the budget becomes 1 and the datagram
        // is dropped; with 0 the loop ends at once and it passes.
        unsigned left = dropInitiations_.load();
        while (left > 0 && !dropInitiations_.compare_exchange_weak(left, left - 1)) {
        }
        if (left > 0) {
            datagram = {};
            event("initiation-dropped " + std::to_string(++dropped_));
        }
    }

    std::shared_ptr<wg::StdNetBind> wrapped_ = std::make_shared<wg::StdNetBind>();
    const wg::Framing framing_;
    std::atomic<unsigned> dropInitiations_;
    std::atomic<bool> silent_;
    std::atomic<bool> recordTransport_{true};
    std::atomic<std::uint64_t> initiations_{0}, dropped_{0}, cookieReplies_{0}, responses_{0}, transportIn_{0},
        transportOut_{0}, unclassified_{0};
    // Guards lastTransport_ and lastTo_, which are written by send and read by replay.
    mutable std::mutex mutex_;
    std::vector<std::uint8_t> lastTransport_;
    wg::Endpoint lastTo_;
};

std::uint16_t listenPortOf(const std::string& get) {
    const auto at = get.find("listen_port=");
    if (at == std::string::npos) return 0;
    // 12 is the length of "listen_port="; atoi stops at the end of that line.
    return static_cast<std::uint16_t>(std::atoi(get.c_str() + at + 12));
}

// "stats" answer: the bind's counts, then per peer its endpoint and counters.
std::string stats(wg::Device& device, const FaultBind& bind) {
    std::string out = "stats " + bind.counts();
    std::istringstream lines(device.ipcGet());
    std::string line;
    while (std::getline(lines, line)) {
        // rfind with position 0 matches only at the start of a line. The values keep the order of
        // ipcGet and share one output line, since a reader expects one line per answer.
        for (const char* key : {"endpoint=", "rx_bytes=", "tx_bytes=", "last_handshake_time_sec="})
            if (line.rfind(key, 0) == 0) out += " " + line;
    }
    return out;
}

}  // namespace

// Returns 2 when a key, file or setting is unusable, 1 when the system refuses the TUN, its setup
// or the start of the device, and 0 after an orderly stop.
int runNode(const NodeOptions& options) {
    std::string key = readFile(options.keyFile);
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    const auto keyHex = hexOfBase64(key);
    std::fill(key.begin(), key.end(), '\0');
    if (!keyHex) {
        std::fprintf(stderr, "wireguard-test-node: the key file holds no Base64 key\n");
        return 2;
    }
    wg::EngineOptions engineOptions;
    engineOptions.handshakesPerSecondUnderLoad = options.underLoadThreshold;
    std::string hushText;
    wg::Framing framing;
    if (!options.hushveilFile.empty()) {
        hushText = readFile(options.hushveilFile);
        const auto parameters = hushveilParameters(hushText);
        if (!parameters) {
            std::fprintf(stderr, "wireguard-test-node: the Hushveil file needs the eleven key=value lines\n");
            return 2;
        }
        // The bind's framing and the engine must use the same parameters, or classify would not
        // recognise the message types the engine sends and receives.
        framing = wg::Framing(*parameters);
        engineOptions.flavor = wg::Flavor::Hushveil;
        // The peers' lines are appended after this text, so without a final newline the first
        // public_key would run into the last value. back() is valid here because eleven lines were
        // found.
        if (hushText.back() != '\n') hushText += '\n';
    }
    // Order counts in this text: device settings come first, then each public_key opens a peer to
    // which the allowed_ip lines after it belong.
    std::string config = "private_key=" + *keyHex + "\nlisten_port=" + std::to_string(options.listenPort) + "\n" + hushText;
    for (const auto& peer : options.peers) {
        const auto hex = hexOfBase64(peer.publicKey);
        if (!hex) {
            std::fprintf(stderr, "wireguard-test-node: peer key %s is not a Base64 key\n", peer.publicKey.c_str());
            return 2;
        }
        config += "public_key=" + *hex + "\n";
        for (const auto& prefix : peer.allowedIps) config += "allowed_ip=" + prefix + "\n";
    }

    // The same offload switch goes to the device and to TunFile, because both must agree on
    // whether a virtio-net header precedes each packet.
    const int fd = openTunDevice(options.tunName, options.offload);
    if (fd < 0) {
        std::fprintf(stderr, "wireguard-test-node: TUN %s: %s\n", options.tunName.c_str(), std::strerror(errno));
        return 1;
    }
    auto tun = std::make_shared<TunFile>(fd, options.mtu, options.offload);
    if (runIp({"link", "set", options.tunName, "mtu", std::to_string(options.mtu), "up"}) != 0 ||
        (!options.tunAddress.empty() && runIp({"address", "add", options.tunAddress, "dev", options.tunName}) != 0)) {
        std::fprintf(stderr, "wireguard-test-node: could not configure %s\n", options.tunName.c_str());
        return 1;
    }
    auto bind = std::make_shared<FaultBind>(framing, options.dropInitiations, options.silent);
    wg::Device device(engineOptions, tun, bind);
    // Must come before up(), which starts the device with the keys, port and peers set here.
    const auto applied = device.ipcSet(config);
    std::fill(config.begin(), config.end(), '\0');
    if (!applied.ok) {
        std::fprintf(stderr, "wireguard-test-node: configuration refused: %s\n", applied.error.c_str());
        return 2;
    }
    if (options.cookies) device.engine().setForceUnderLoad(true);
    if (auto failure = device.up()) {
        std::fprintf(stderr, "wireguard-test-node: %s\n", failure->message.c_str());
        return 1;
    }

    struct sigaction action{};
    action.sa_handler = onSignal;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // Printed once the sockets are open and the signal handlers are in place, so whoever waits for
    // it may send traffic or signals. The port is read back because option 0 lets the system
    // choose one.
    event("ready " + std::to_string(listenPortOf(device.ipcGet())));

    std::string pending;
    while (!stopRequested.load()) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&p, 1, 200);
        // A signal interrupts poll with EINTR, which leads back to the test of stopRequested;
        // other errors end the service.
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        char chunk[512];
        const auto n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        // End of input stops the node, so it does not outlive the process that drives it. An
        // unfinished last line is not carried out.
        if (n <= 0) break;
        pending.append(chunk, static_cast<std::size_t>(n));
        // A read may hold several commands or part of one. Given "stats\nres", stats runs now and
        // "res" stays in `pending` until its newline comes.
        for (auto newline = pending.find('\n'); newline != std::string::npos; newline = pending.find('\n')) {
            std::istringstream words(pending.substr(0, newline));
            pending.erase(0, newline + 1);
            std::string verb, argument;
            words >> verb >> argument;
            if (verb.empty()) continue;
            if (verb == "drop-initiations") {
                // Replaces what is left of the earlier budget. A missing or non-numeric argument
                // counts as 0, which ends the dropping.
                bind->dropInitiations(static_cast<unsigned>(std::strtoul(argument.c_str(), nullptr, 10)));
            } else if (verb == "cookies") {
                // Any argument other than "on", or none, turns the forced load off.
                device.engine().setForceUnderLoad(argument == "on");
            } else if (verb == "silent") {
                bind->setSilent(true);
            } else if (verb == "resume") {
                bind->setSilent(false);
            } else if (verb == "move") {
                // A new port: the node's endpoint changes, the client follows
                // the next authenticated packet.
                const auto applied = device.ipcSet("listen_port=" + (argument.empty() ? std::string("0") : argument) + "\n");
                // The new port takes effect only when the bind is reopened by bindUpdate. A
                // refused setting is wrapped as a Failure so that both errors are reported in one
                // place.
                const auto failure = applied.ok ? device.bindUpdate() : std::optional<wg::Failure>(wg::Failure{"config", applied.error});
                if (failure) {
                    event("error move " + failure->message);
                    continue;
                }
                event("moved " + std::to_string(listenPortOf(device.ipcGet())));
                continue;
            } else if (verb == "replay") {
                event("replayed " + std::to_string(bind->replay()));
                continue;
            } else if (verb == "stats") {
                event(stats(device, *bind));
                continue;
            } else {
                event("error unknown command " + verb);
                continue;
            }
            // Reached only by the commands that flip a switch; the others print their own answer
            // and continue.
            event("ok " + verb);
        }
    }
    device.close();
    return 0;
}

}  // namespace wireguard_node
