// End to end through Debian's OpenVPN server in a network namespace: the
// goodput of one TCP flow from a client namespace through a TUN device, the
// session and a UDP or TCP link to the server's namespace, beside the same
// flow over a plain veth pair; and the connect time from setLink() to the
// session's start and to the first packet back through the tunnel.
//
// Needs root (namespaces, TUN) and the openvpn program. Usage:
//   corvane-session-bench [seconds per flow, default 5] [connects, default 5]

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <sstream>
#include <time.h>

#include "CorvaneOpenVPNCore/StaticKey.hpp"
#include "CorvaneOpenVPNCore/TLSWrap.hpp"
#include "TempFolder.hpp"
#include "support/SessionLab.hpp"

using namespace corvane;
using namespace corvane::OpenVPN;
using namespace corvane::testing;
using orvinta::lab::Namespace;

namespace {

// Shared by the server's --lport and the sessions' sockets, which have to agree.
constexpr int serverPort = 11999;
constexpr int flowPort = 5301;

enum class Transport { udp, tcp };

// Members are destroyed in reverse order, so the server process handle goes before the namespaces
// and the folder with its keys and log.
struct Lab {
    orvinta::testing::TempFolder folder;
    Namespace server;
    Namespace client;
    std::optional<orvinta::lab::ChildProcess> openvpn;

    std::string path(const std::string& name) const { return (folder / name).string(); }

    void startServer(Transport transport) {
        // The old server has to go first, because the new one binds the same address and port.
        openvpn.reset();
        std::vector<std::string> argv = {
            "openvpn", "--proto", transport == Transport::tcp ? "tcp4-server" : "udp4", "--local", "127.0.0.1",
            "--lport", std::to_string(serverPort), "--dev", "tun", "--topology", "subnet", "--server", "10.96.0.0",
            "255.255.255.0", "--ca", path("ca.crt"), "--cert", path("server.crt"), "--key", path("server.key"), "--dh",
            "none", "--tls-crypt", path("tc.key"), "--data-ciphers", "AES-256-GCM", "--keepalive", "10", "60",
            "--verb", "1"};
        // Without it the server's small control writes wait for our delayed acknowledgements.
        if (transport == Transport::tcp) argv.push_back("--tcp-nodelay");
        // The log text is copied into the error because the log itself lies in a temporary folder.
        if (!startOpenVPNServer(server, argv, folder / "server.log", openvpn)) {
            throw std::runtime_error("server did not start: " + textOf(folder / "server.log"));
        }
    }

    // Must match the options in startServer(): the same tls-crypt key, read in the client
    // direction, and AES-256-GCM as the one data cipher. The certificate and key files have to
    // exist before this is called.
    Configuration configuration() const {
        ConfigurationBuilder builder(false);
        builder.ca = CryptoContainer(textOf(folder / "ca.crt"));
        builder.clientCertificate = CryptoContainer(textOf(folder / "client.crt"));
        builder.clientKey = CryptoContainer(textOf(folder / "client.key"));
        builder.peerCommonName = std::string("server");
        builder.checksEKU = true;
        builder.tlsWrap =
            TLSWrap(TLSWrap::Strategy::crypt, *StaticKey::fromFile(textOf(folder / "tc.key"), StaticKey::Direction::client));
        builder.cipher = Cipher::aes256gcm;
        builder.dataCiphers = std::vector<Cipher>{Cipher::aes256gcm};
        return builder.build();
    }

    std::filesystem::path caches() const {
        const auto dir = folder / "caches";
        // Succeeds when the folder is already there, so successive sessions share it.
        std::filesystem::create_directories(dir);
        return dir;
    }
};

// Sets up one client session. Exactly one of udp and tcp is set, and link points to the same
// object; the typed pointers are kept for close().
struct Session {
    boost::asio::io_context io;
    std::shared_ptr<LinkInterface> link;
    std::shared_ptr<UDPLink> udp;
    std::shared_ptr<TCPLink> tcp;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<OpenVPNSession> session;

    Session(Lab& lab, Transport transport) {
        if (transport == Transport::tcp) {
            tcp = std::make_shared<TCPLink>(io, connectedSocket(lab.server, SOCK_STREAM, serverPort));
            link = tcp;
        } else {
            udp = std::make_shared<UDPLink>(io, connectedSocket(lab.server, SOCK_DGRAM, serverPort));
            link = udp;
        }
        session = OpenVPNSession::make(io.get_executor(), lab.configuration(), lab.caches());
        session->setDelegate(delegate);
    }
    ~Session() {
        // The session is cleaned up before its link and tunnel are closed. The short run at the
        // end lets pending handlers finish while the objects they use still exist.
        session->cleanup();
        if (udp) udp->close();
        if (tcp) tcp->close();
        if (delegate->tunTunnel) delegate->tunTunnel->close();
        io.run_for(std::chrono::milliseconds(20));
    }
    void start() {
        // Posted so that setLink() runs inside the event loop, which runUntil() drives on the
        // calling thread.
        boost::asio::post(io, [this] { session->setLink(link); });
        // A stop also ends the wait, so a refused session is reported at once instead of after 15
        // seconds; the check on starts then tells the two outcomes apart.
        if (!runUntil(io, [&] { return delegate->starts > 0 || delegate->stops > 0; }, std::chrono::seconds(15)) ||
            delegate->starts == 0) {
            throw std::runtime_error("session did not start");
        }
    }
};

double milliseconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Takes a copy because it sorts. The list must hold at least one value. With an even count the
// upper middle one is returned: 1, 2, 3, 4 gives index 2, which is 3.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Setup to sessionDidStart, and to the first echo reply back in the tunnel.
std::pair<double, double> connectTime(Lab& lab, Transport transport) {
    // Built before the clock is read, so creating the socket and the session is not part of the
    // measured time.
    Session s(lab, transport);
    const auto begin = std::chrono::steady_clock::now();
    s.start();
    const double started = milliseconds(s.delegate->startedAt - begin);
    const in_addr_t own = inet_addr(s.delegate->pushed->ipv4()->address.c_str());
    const in_addr_t server = inet_addr("10.96.0.1");
    // Sends up to 99 echoes, waiting at most 100 ms after each, so a lost packet costs one retry
    // and the loop gives up after about 10 seconds. A late reply to an earlier echo counts too,
    // since the whole received list is searched.
    for (std::uint16_t sequence = 1; sequence < 100; ++sequence) {
        s.delegate->tunnel->inject({icmpEcho(own, server, sequence)});
        const bool replied = runUntil(s.io, [&] {
            for (const auto& packet : s.delegate->tunnel->received) {
                if (isEchoReplyFrom(packet, server)) return true;
            }
            return false;
        }, std::chrono::milliseconds(100));
        // Uses the recorded time of the first write to the tunnel, so the delay until this loop
        // notices the reply is not added.
        if (replied) return {started, milliseconds(*s.delegate->tunnel->firstWrite - begin)};
    }
    throw std::runtime_error("no echo through the tunnel");
}

// Bytes per second the sink took in over the flow, measured at the sink.
double flowRate(TransferSink& sink, TransferSource& source, const std::function<void(std::chrono::milliseconds)>& wait,
                double seconds) {
    // The caller supplies the wait because a tunnelled flow needs its event loop driven meanwhile,
    // while the plain one can just sleep.
    wait(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
    source.stop = true;
    // Bytes already under way get up to 5 seconds, 100 waits of 50 ms, to reach the sink.
    for (int i = 0; i < 100 && !sink.finished; ++i) wait(std::chrono::milliseconds(50));
    if (source.failed || sink.corrupted || sink.received == 0) throw std::runtime_error("flow failed");
    // Spans the first to the last byte, so neither the connection setup nor the waiting for the
    // end lowers the rate.
    const double elapsed = std::chrono::duration<double>(sink.lastByte - sink.firstByte).count();
    return static_cast<double>(sink.received.load()) / elapsed;
}

// CPU time of the calling thread. It covers the session's work because the session's event loop
// runs on that thread.
double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// User and system time of a process, in seconds.
double processSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name in the second field may itself contain spaces or parentheses, so fields are
    // counted from the last closing one. In "42 (a b) S 1" the text after it starts at S, field 3.
    // An unreadable file gives 0.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        // Fields 14 and 15 are user and system time in clock ticks; at 100 ticks per second, 250
        // ticks make 2.5 seconds.
        if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU time divided by wall time, so 1.0 means one core kept busy throughout.
struct Load {
    double session = 0;
    double server = 0;
};

double tunnelRate(Lab& lab, Transport transport, double seconds, Load& load) {
    Session s(lab, transport);
    // Opened before start() so that the device exists when onStart configures it.
    s.delegate->tunTunnel = std::make_shared<TunTunnel>(s.io, lab.client.openTun("ovpn0"));
    Namespace* client = &lab.client;
    // The address is known only once the server has pushed its options, so the device is
    // configured here, before the flow is created below.
    s.delegate->onStart = [client](const Configuration& options) {
        client->ip({"addr", "add", options.ipv4()->address + "/24", "dev", "ovpn0"});
        client->ip({"link", "set", "ovpn0", "mtu", "1500", "up"});
    };
    s.start();
    // The sink comes before the source so that the flow has something to connect to.
    TransferSink sink(lab.server, "10.96.0.1", flowPort);
    // 2^40 bytes is far more than a flow of a few seconds can carry, so the stop flag ends it
    // rather than the size.
    TransferSource source(lab.client, "10.96.0.1", flowPort, std::uint64_t{1} << 40);
    // The condition is never true, so this runs the event loop for the full duration. Sleeping
    // instead would stall the tunnel, as the session advances only while this thread runs io.
    const auto wait = [&](std::chrono::milliseconds d) { runUntil(s.io, [] { return false; }, d); };
    // Read after start(), which keeps the handshake out of the load figures. The wall time below
    // covers the same stretch, including the final drain.
    const double sessionBefore = threadSeconds();
    const double serverBefore = processSeconds(lab.openvpn->pid());
    const auto wallBefore = std::chrono::steady_clock::now();
    const double rate = flowRate(sink, source, wait, seconds);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    load.session = (threadSeconds() - sessionBefore) / wall;
    load.server = (processSeconds(lab.openvpn->pid()) - serverBefore) / wall;
    if (s.session->dataDrops().total() != 0) std::cerr << "warning: data packets dropped\n";
    return rate;
}

// The same flow sent to the server's veth address instead of its tunnel address, as the reference
// for the tunnel rates.
double vethRate(Lab& lab, double seconds) {
    TransferSink sink(lab.server, "10.201.0.2", flowPort);
    TransferSource source(lab.client, "10.201.0.2", flowPort, std::uint64_t{1} << 40);
    const auto wait = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return flowRate(sink, source, wait, seconds);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const int connects = argc > 2 ? std::atoi(argv[2]) : 5;
    // Checked before anything is created. Exit status 2 means the machine cannot run the
    // benchmark, 1 that a run failed.
    if (const auto reason = orvinta::lab::unavailableReason(); !reason.empty()) {
        std::cerr << "cannot run: " << reason << "\n";
        return 2;
    }
    try {
        Lab lab;
        // The certificates and the tls-crypt key must be written before startServer() and
        // configuration(), which both refer to these files.
        makePKI(lab.folder.path());
        runOrThrow({"openvpn", "--genkey", "tls-crypt", lab.path("tc.key")});
        // A new namespace starts with its loopback down, and the server listens on 127.0.0.1.
        lab.server.ip({"link", "set", "lo", "up"});
        lab.client.ip({"link", "set", "lo", "up"});
        orvinta::lab::connect({&lab.client, "vb0", "10.201.0.1/24", ""}, {&lab.server, "vb1", "10.201.0.2/24", ""});

        std::printf("OpenVPN session end to end: Debian openvpn server in a namespace, tls-crypt, AES-256-GCM,\n"
                    "one TCP flow client namespace -> TUN -> session -> link -> server, %.1f s per flow\n\n",
                    seconds);
        const double veth = vethRate(lab, seconds);
        // Bytes per second times 8 over a million: 125,000,000 prints as 1000.0.
        std::printf("  %-34s %9.1f Mbit/s\n", "veth, no tunnel (reference)", veth * 8 / 1e6);
        for (const Transport transport : {Transport::udp, Transport::tcp}) {
            const char* name = transport == Transport::udp ? "UDP" : "TCP";
            // One server serves both the flow and all the connects for this transport.
            lab.startServer(transport);
            Load load;
            const double rate = tunnelRate(lab, transport, seconds, load);
            std::printf("  %-34s %9.1f Mbit/s  (%.3f of veth; CPU: session thread %.0f %%, server %.0f %%)\n",
                        (std::string("through the tunnel over ") + name).c_str(), rate * 8 / 1e6, rate / veth,
                        load.session * 100, load.server * 100);
            std::vector<double> started;
            std::vector<double> firstPacket;
            for (int i = 0; i < connects; ++i) {
                // Every pass builds and destroys its own session, so each sample includes a
                // complete handshake.
                const auto [start, first] = connectTime(lab, transport);
                started.push_back(start);
                firstPacket.push_back(first);
            }
            std::printf("  connect over %s (median of %d): %.1f ms to sessionDidStart, %.1f ms to the first packet "
                        "back through the tunnel\n",
                        name, connects, median(started), median(firstPacket));
        }
    } catch (const std::exception& error) {
        std::cerr << "failed: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
