/*
 * Builds a small network of two namespaces, runs the node as a child process in one and the engine
 * in the other, and gives tests the means to send traffic and question both. A TunnelLab comes
 * first, with its keys and files; startNode() and clientHost() then make the two ends, and the
 * start document ties the engine to the node's key, address and port. The node is steered by text
 * lines over pipes, the engine by calls on a handle while two threads move its packets. Both ends
 * should be dropped before the lab.
 */
#pragma once

// The lab of the real-packet tests and the benchmark: a client namespace whose
// TUN is pumped by a host into the engine through its C interface, a node
// namespace running wireguard-test-node over a TUN of its own, and a veth link
// between the two.

#include <OrvintaCoding/TextRules.hpp>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "WireGuardNode/Offload.hpp"
#include "WireGuardNode/TunFile.hpp"
#include "backend/Documents.hpp"
#include "backend/ov_engine.h"
#include "lab/NetworkLab.hpp"
#include "packet/Checksum.hpp"

namespace wireguard_node::testing {

using namespace std::chrono_literals;

// Goes to the node as a file and to the client inside the start document, so both ends work from
// the same text.
inline const char* const kHushParameters = "jc=4\njmin=40\njmax=70\ns1=20\ns2=30\ns3=10\ns4=12\nh1=5\nh2=6\nh3=7\nh4=8\n";

// wireguard-test-node in a child process: control lines in, event lines out.
class NodeProcess {
public:
    // Returns once the node has printed its ready line or 20 seconds have passed. On failure
    // port() stays 0, which is what a caller has to check. The words are taken by value because
    // argv points into them and must stay valid up to the exec.
    explicit NodeProcess(std::vector<std::string> words) {
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        int out[2], in[2];
        // Close-on-exec keeps the pipe ends out of the new program; the copies that dup2 makes as
        // its standard input and output do not carry the flag.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        // If the program cannot be run, the child exits with 127. The parent has closed its copy
        // of the write end, so it then reads the end of the output instead of waiting out the 20
        // seconds.
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(in[0], STDIN_FILENO);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(in[0]);
        out_ = out[0];
        in_ = in[1];
        // The prefix has 6 characters, so "ready 51820" leaves "51820" for stoi.
        if (auto ready = waitFor("ready ", 20s)) port_ = static_cast<std::uint16_t>(std::stoi(ready->substr(6)));
    }
    ~NodeProcess() {
        // pid_ stays -1 when the pipes or the fork failed, and kill(-1) would signal every process
        // the caller may signal. The wait has no time limit: it lasts until the node has ended,
        // and it also reaps the child.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (out_ >= 0) ::close(out_);
        if (in_ >= 0) ::close(in_);
    }
    // A copy would signal the same child and close the same descriptors a second time.
    NodeProcess(const NodeProcess&) = delete;
    NodeProcess& operator=(const NodeProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::uint16_t port() const { return port_; }

    void command(const std::string& line) {
        const std::string text = line + "\n";
        [[maybe_unused]] const ssize_t n = ::write(in_, text.data(), text.size());
    }
    // Sends a command and waits for the answer line that starts with `answer`.
    std::optional<std::string> ask(const std::string& line, const std::string& answer) {
        command(line);
        return waitFor(answer);
    }
    // The node's counters as "key=value" words of its stats line.
    std::string stat(const std::string& key) {
        // Each call asks the node afresh, so two values read one after the other come from two
        // different stats lines.
        const auto line = ask("stats", "stats ");
        if (!line) return {};
        // The leading space and the equals sign make the whole key match: "in" is not found in "
        // transport_in=5".
        const std::string needle = " " + key + "=";
        const auto at = line->find(needle);
        if (at == std::string::npos) return {};
        const auto begin = at + needle.size();
        // For the last word of the line find() gives npos. The count is then merely too large, and
        // substr stops at the end of the line.
        return line->substr(begin, line->find(' ', begin) - begin);
    }
    long long count(const std::string& key) {
        const std::string text = stat(key);
        // -1 stands for no answer or no such key, which keeps it apart from a counter at 0. A
        // value that does not start with a number, such as text, makes stoll throw.
        return text.empty() ? -1 : std::stoll(text);
    }

    std::optional<std::string> waitFor(const std::string& prefix, std::chrono::milliseconds limit = 5s) {
        // The deadline is set once, so a node that keeps printing other lines cannot stretch the
        // wait.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            while (seen_ < lines_.size()) {
                // Lines passed over count as seen and are not offered again, so waits must follow
                // the order in which the node prints. After waiting for the second of two lines, a
                // wait for the first one times out.
                const std::string& line = lines_[seen_++];
                if (line.rfind(prefix, 0) == 0) return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readMore(static_cast<int>(left.count()))) return std::nullopt;
        }
    }

private:
    // True when some output was read, even if it completed no line; false on a timeout, an error
    // or the end of the output.
    bool readMore(int timeoutMs) {
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n <= 0) return false;
        partial_.append(buffer, static_cast<std::size_t>(n));
        // One read may hold several lines or only part of one. "rea" stays in partial_ until "dy
        // 51820" and its newline arrive, and then one whole line is stored.
        for (std::size_t end; (end = partial_.find('\n')) != std::string::npos;) {
            lines_.push_back(partial_.substr(0, end));
            partial_.erase(0, end + 1);
        }
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1, in_ = -1;
    std::uint16_t port_ = 0;
    std::string partial_;
    std::vector<std::string> lines_;
    // Index of the first line in lines_ that waitFor() has not looked at yet.
    std::size_t seen_ = 0;
};

// Takes over a reply of the engine: the text is copied and then freed, so the pointer must not be
// used afterwards. Null gives an empty string.
inline std::string replyText(char* text) {
    std::string copy = text != nullptr ? text : "";
    ov_free_string(text);
    return copy;
}

// A socket made inside the namespace (it stays there whichever thread uses it).
inline int socketIn(const orvinta::lab::Namespace& ns, int type, int protocol = 0) {
    return ns.run([&] { return ::socket(AF_INET, type | SOCK_CLOEXEC, protocol); });
}

inline sockaddr_in address(const char* ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// One ICMP echo from the namespace to `to`; true when its reply came in time.
inline bool ping(const orvinta::lab::Namespace& ns, const char* to, std::chrono::milliseconds within = 3s,
                 std::uint16_t sequence = 1) {
    const int fd = socketIn(ns, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0) return false;
    // Mixing in the sequence gives pings with different sequences different identifiers as well:
    // process 1000 uses 1001 for sequence 1 and 1002 for sequence 2. A late reply to the one is
    // not taken for the other's.
    const std::uint16_t id = static_cast<std::uint16_t>(::getpid() ^ sequence);
    std::uint8_t request[64] = {};
    request[0] = ICMP_ECHO;
    std::memcpy(request + 4, &id, 2);
    const std::uint16_t seq = htons(sequence);
    std::memcpy(request + 6, &seq, 2);
    for (std::size_t i = 8; i < sizeof request; ++i) request[i] = static_cast<std::uint8_t>(i);
    // Computed while the checksum field is still zero, as the ICMP checksum requires, and stored
    // only afterwards.
    const std::uint16_t checksum = htons(orvinta::packet::checksum(request));
    std::memcpy(request + 2, &checksum, 2);
    const sockaddr_in target = address(to, 0);
    const auto deadline = std::chrono::steady_clock::now() + within;
    bool answered = false;
    auto lastSent = std::chrono::steady_clock::time_point{};
    while (!answered && std::chrono::steady_clock::now() < deadline) {
        // Once a second, as ping does.
        if (std::chrono::steady_clock::now() - lastSent >= 1s) {
            ::sendto(fd, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
            lastSent = std::chrono::steady_clock::now();
        }
        // Short waits let the loop resend each second and notice the deadline, which it can
        // overrun by about 100 ms.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        std::uint8_t reply[1500];
        const auto n = ::recv(fd, reply, sizeof reply, 0);
        // A raw IPv4 socket delivers the IP header too: 20 bytes at the least, plus 8 of the ICMP
        // header.
        if (n < 28) continue;
        // The low four bits give the header length in 32-bit words, so 0x45 means 5 * 4 = 20
        // bytes. With IP options the ICMP part starts later, hence the second length check.
        const std::size_t header = (reply[0] & 0x0f) * 4u;
        if (static_cast<std::size_t>(n) < header + 8) continue;
        const std::uint8_t* icmp = reply + header;
        // The raw socket also sees ICMP messages meant for others. Identifier and sequence are
        // compared together as 4 bytes, and bytes 12 to 15 of the IP header hold the sender, which
        // must be the target.
        answered = icmp[0] == ICMP_ECHOREPLY && std::memcmp(icmp + 4, request + 4, 4) == 0 &&
                   std::memcmp(reply + 12, &target.sin_addr, 4) == 0;
    }
    ::close(fd);
    return answered;
}

// The host side in the client namespace: the TUN device, the engine started
// through ov_start from inside the namespace, and the two pump threads of a
// tunnel provider (TUN -> ov_push_packet, ov_read_packet -> TUN).
class ClientHost {
public:
    // With `offload` the TUN hands over large TCP segments, which the host
    // cuts to the MTU before pushing them, and the host joins the segments
    // it reads from the engine before writing them.
    ClientHost(orvinta::lab::Namespace& ns, const std::string& tunName, int mtu, const std::string& tunAddress,
               const std::string& route, bool offload = true)
        : ns_(ns), tun_(ns.run([&] { return openTunDevice(tunName, offload); })), offload_(offload) {
        // A TUN device belongs to the namespace of the thread that opens it, which is why the open
        // above goes through ns.run.
        if (!tun_) throw std::runtime_error("cannot open the client TUN");
        // The link has to be up before the route is added, as the kernel refuses a route over a
        // device that is down.
        ns.ip({"link", "set", tunName, "mtu", std::to_string(mtu), "up"});
        ns.ip({"address", "add", tunAddress, "dev", tunName});
        ns.ip({"route", "add", route, "dev", tunName});
        ::fcntl(tun_.get(), F_SETFL, ::fcntl(tun_.get(), F_GETFL) | O_NONBLOCK);
    }
    // The pumps must be joined before the members go, because destroying a std::thread that is
    // still joinable ends the program.
    ~ClientHost() { stop(); }

    // The ov_start reply; the pumps start with a started engine.
    std::string start(const nlohmann::json& document) {
        const std::string text = document.dump();
        const std::string answer = ns_.run([&] { return replyText(ov_start(text.data(), text.size(), nullptr, nullptr)); });
        const auto at = answer.find("\"handle\":\"");
        if (answer.find("\"ok\":true") == std::string::npos || at == std::string::npos) return answer;
        // The handle comes as a quoted number, and the text searched for has 10 characters:
        // "handle":"42" gives 42, as stoull stops at the closing quote. After a failed start
        // handle_ is still 0, which callers can test.
        handle_ = std::stoull(answer.substr(at + 10));
        // Set before the threads begin, since both loops end as soon as they see false.
        running_ = true;
        toEngine_ = std::thread([this] { pumpToEngine(); });
        fromEngine_ = std::thread([this] { pumpFromEngine(); });
        return answer;
    }
    void stop() {
        // Only the first call after a start does the work, so the destructor may follow an
        // explicit stop(). The pumps are joined before ov_stop, so neither uses the handle after
        // it; when idle they notice the flag within about 100 ms.
        if (!running_.exchange(false)) return;
        toEngine_.join();
        fromEngine_.join();
        replyText(ov_stop(handle_));
    }
    std::string rebind() { return ns_.run([&] { return replyText(ov_rebind(handle_)); }); }
    nlohmann::json stats() const { return nlohmann::json::parse(replyText(ov_stats(handle_))); }
    std::uint64_t handle() const { return handle_; }
    std::uint64_t pushRefused() const { return pushRefused_.load(); }

private:
    void push(const std::uint8_t* packet, std::size_t length) {
        // A full engine queue: give the engine a moment, as a provider's
        // packet loop would, then drop.
        int code = ov_push_packet(handle_, packet, length);
        // The code -5 is the full queue; other codes end the loop at once. Up to 200 further tries
        // are made, 8 with a yield and 192 with a sleep of 50 microseconds, which is at least 9.6
        // ms before the packet is dropped and counted.
        for (int tries = 0; code == -5 && tries < 200; ++tries) {
            if (tries < 8)
                std::this_thread::yield();
            else
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            code = ov_push_packet(handle_, packet, length);
        }
        if (code == -5) pushRefused_.fetch_add(1);
    }
    // The packets cut from one frame go in batches, so that the engine is
    // woken once per batch.
    void pushAll(const std::vector<std::vector<std::uint8_t>>& packets, std::size_t count) {
        const std::uint8_t* pointers[64];
        std::size_t lengths[64];
        std::size_t i = 0;
        int waits = 0;
        while (i < count) {
            const std::size_t n = std::min<std::size_t>(64, count - i);
            for (std::size_t k = 0; k < n; ++k) {
                pointers[k] = packets[i + k].data();
                lengths[k] = packets[i + k].size();
            }
            const int code = ov_push_packets(handle_, pointers, lengths, n);
            if (code > 0) {
                // The engine may take only part of a batch. If it takes 40 of the first 64
                // packets, the next call starts at packet 40, so order is kept and nothing is sent
                // twice.
                i += static_cast<std::size_t>(code);
                waits = 0;
                continue;
            }
            if (code == -5 && waits < 200) {
                if (waits++ < 8)
                    std::this_thread::yield();
                else
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                continue;
            }
            // waits keeps its value after a drop, so while the queue stays full each following
            // packet gets a single try. The first success sets it back to 0 and allows the full
            // patience again.
            if (code == -5) pushRefused_.fetch_add(1);
            ++i;  // refused: dropped
        }
    }
    void pumpToEngine() {
        // Room for the largest frame and its header, because a read from a TUN takes one frame and
        // loses what does not fit.
        std::vector<std::uint8_t> buffer(65536 + kVnetHeaderSize);
        std::vector<std::vector<std::uint8_t>> packets;
        while (running_.load()) {
            pollfd p{tun_.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            // Empties the device before polling again. This relies on the descriptor being
            // non-blocking: otherwise the last read would hang, and stop() would wait for this
            // thread.
            for (;;) {
                const auto n = ::read(tun_.get(), buffer.data(), buffer.size());
                if (n <= 0) break;
                if (!offload_) {
                    push(buffer.data(), static_cast<std::size_t>(n));
                    continue;
                }
                const std::size_t count =
                    orvinta::packet::split({buffer.data(), static_cast<std::size_t>(n)}, packets);
                // packets is reused from frame to frame, and only its first count entries belong
                // to this one.
                pushAll(packets, count);
            }
        }
    }
    void pumpFromEngine() {
        // One blocking read, then what else is waiting, written together.
        constexpr std::size_t batch = 64;
        // With offload, each packet of a batch needs a buffer of its own, as the views collected
        // in packets point into them until writeCoalesced has run.
        std::vector<std::vector<std::uint8_t>> buffers(batch, std::vector<std::uint8_t>(65535));
        std::vector<std::span<const std::uint8_t>> packets;
        while (running_.load()) {
            packets.clear();
            int n = ov_read_packet(handle_, buffers[0].data(), buffers[0].size(), 100);
            // Keeps the loop from spinning when the engine reports an error at once; the flag is
            // then checked again.
            if (n < 0) std::this_thread::sleep_for(10ms);
            while (n > 0) {
                packets.emplace_back(buffers[packets.size()].data(), static_cast<std::size_t>(n));
                if (!offload_) {
                    (void)!::write(tun_.get(), buffers[0].data(), static_cast<std::size_t>(n));
                    packets.clear();
                }
                // A full batch ends the loop here with n at 0, before buffers[64] could be
                // touched. Without offload packets has just been cleared, so buffers[0] serves
                // each read.
                n = packets.size() < batch ? ov_read_packet(handle_, buffers[packets.size()].data(), buffers[0].size(), 0) : 0;
            }
            if (!packets.empty()) writeCoalesced(tun_.get(), packets);
        }
    }

    // Only a reference, so the namespace has to outlive the host.
    orvinta::lab::Namespace& ns_;
    orvinta::lab::Fd tun_;
    bool offload_;
    std::uint64_t handle_ = 0;
    std::atomic<bool> running_{false};
    // Packets dropped because the queue stayed full; refusals with another code are not counted.
    std::atomic<std::uint64_t> pushRefused_{0};
    std::thread toEngine_, fromEngine_;
};

// Client and node namespaces joined by a veth (client 10.9.0.2, node
// 10.9.0.1); inside the tunnel the client is 10.7.0.2 and the node 10.7.0.1.
struct TunnelLab {
    orvinta::lab::Namespace client;
    orvinta::lab::Namespace node;
    orvinta::backend::KeyPair clientKeys = orvinta::backend::Keygen();
    orvinta::backend::KeyPair nodeKeys = orvinta::backend::Keygen();
    std::filesystem::path folder;

    TunnelLab() {
        orvinta::lab::connect({&client, "veth-c", "10.9.0.2/24", ""}, {&node, "veth-n", "10.9.0.1/24", ""});
        // The namespace's name in the path keeps labs with different client namespaces from
        // sharing a folder.
        folder = std::filesystem::temp_directory_path() / ("wgnode-" + client.name());
        std::filesystem::create_directories(folder);
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before a node can be started on it.
        std::ofstream(folder / "node.key") << nodeKeys.privateKey << "\n";
        std::ofstream(folder / "hush.txt") << kHushParameters;
    }
    ~TunnelLab() {
        // The overload with an error code is used so that a failed removal throws nothing out of
        // the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    // The node in its namespace on port 51820 with the client as its peer.
    std::unique_ptr<NodeProcess> startNode(const std::string& program, bool hushveil, std::vector<std::string> extra = {}) {
        // "ip netns exec" replaces itself with the program, so the process that NodeProcess
        // signals and waits for is the node.
        std::vector<std::string> words = {"ip", "netns", "exec", node.name(), program,
                                          "--key-file", (folder / "node.key").string(), "--listen-port", "51820",
                                          "--tun", "wgn0", "--tun-address", "10.7.0.1/24",
                                          "--peer", clientKeys.publicKey, "--allowed-ip", "10.7.0.2/32"};
        if (hushveil) words.insert(words.end(), {"--hushveil-file", (folder / "hush.txt").string()});
        words.insert(words.end(), extra.begin(), extra.end());
        return std::make_unique<NodeProcess>(std::move(words));
    }

    // A service start document for the node (a lease of almost ten minutes).
    nlohmann::json startDocument(bool hushveil, const std::string& sessionID) const {
        const std::string protocol = hushveil ? "orvinta_hush" : "wireguard";
        // Address, port, tunnel addresses and MTU repeat what the constructor, startNode() and
        // clientHost() set up, and have to change together with them. The MTU of 1420 leaves 1420
        // - 20 - 8 = 1392 bytes for an unfragmented UDP payload.
        nlohmann::json doc = {{"mode", "packet_bridge"},
                              {"protocol", protocol},
                              {"private_key", clientKeys.privateKey},
                              {"session_id", sessionID},
                              {"revision", "1"},
                              {"server_time", "2026-12-15T10:00:00Z"},
                              {"lease_expires_at", "2026-12-15T10:09:50Z"},
                              {"entitlement_expires_at", "2026-12-15T11:00:00Z"},
                              {"round_trip_ms", 0},
                              {"connection",
                               {{"protocol", protocol},
                                {"endpoint_host", "10.9.0.1"},
                                {"endpoint_port", 51820},
                                {"server_public_key", nodeKeys.publicKey},
                                {"tunnel_addresses", {"10.7.0.2/32"}},
                                {"allowed_ips", {"10.7.0.0/24"}},
                                {"dns_servers", {"10.7.0.1"}},
                                {"mtu", 1420}}}};
        if (hushveil) {
            auto& c = doc["connection"];
            c["transport"] = "udp";
            // The engine's own version is given for both client and node, so the two agree
            // whichever version is built.
            const std::string version(orvinta::backend::hushEngineVersion());
            c["selection"] = {{"engine", "amneziawg"},          {"client_engine_version", version},
                              {"node_engine_version", version}, {"config_version", "orvinta-awg-v1"},
                              {"config_generation", "7"}};
            // Version and generation repeat those of the selection above. The hash is computed
            // from the very text sent along, so a change to kHushParameters needs no second edit
            // here.
            c["engine_config"] = {{"config_id", "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d"},
                                  {"config_version", "orvinta-awg-v1"},
                                  {"config_generation", "7"},
                                  {"parameters_sha256", orvinta::text::sha256Hex(kHushParameters)},
                                  {"parameters_text", kHushParameters}};
        }
        return doc;
    }

    std::unique_ptr<ClientHost> clientHost(bool offload = true) {
        // The host keeps a reference to this lab's client namespace and must be destroyed before
        // the lab.
        return std::make_unique<ClientHost>(client, "wgc0", 1420, "10.7.0.2/32", "10.7.0.0/24", offload);
    }
};

// A session identifier of its own for each start in the process.
inline std::string nextSessionID() {
    static std::atomic<unsigned> next{1};
    char text[40];
    // The counter fills the last group as 12 hexadecimal digits, so the tenth start ends in
    // 00000000000a. That makes 36 characters and the terminator, within the 40 of text.
    std::snprintf(text, sizeof text, "6f1c2a9e-3b4d-4e5f-8a7b-%012x", next.fetch_add(1));
    return text;
}

}  // namespace wireguard_node::testing
