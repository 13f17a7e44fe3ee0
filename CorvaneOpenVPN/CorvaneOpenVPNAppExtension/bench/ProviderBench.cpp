// Connect time, goodput and CPU of the whole OpenVPN provider under the
// tunnel service against Debian's OpenVPN server (UDP, AES-256-GCM), beside
// the same session alone (its link and a TUN driven directly, no provider,
// no service) to the same server, and one TCP flow over the bare veth link,
// all in the same run. The session alone runs over the session benchmark's
// plain links (one system call per packet, a TUN without offloads); the
// provider's platform I/O batches datagrams and takes TUN offloads, so its
// CPU per megabit is the figure that shows what the provider costs. Needs root.
//
//   corvane-openvpn-provider-bench [megabytes per flow, default 64] [runs, default 3]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <iterator>
#include <thread>
#include <time.h>

#include "CorvaneCore/AppGroup.hpp"
#include "CorvaneManager/Keychain.hpp"
#include "CorvaneOpenVPNCore/Configuration.hpp"
#include "CorvaneOpenVPNManager/ProviderConfiguration.hpp"
#include "TempFolder.hpp"
#include "lab/NetworkLab.hpp"
#include "packet/Checksum.hpp"
#include "platform/netext/NETunnelProviderManager.hpp"
#include "platform/netext/TunnelServiceClient.hpp"
#include "support/SessionLab.hpp"
#include "support/ServiceHarness.hpp"

using namespace corvane;
using Clock = std::chrono::steady_clock;
using orvinta::lab::Namespace;
using orvinta::platform::NETunnelProviderManager;
using orvinta::platform::NEVPNStatus;

namespace {

// A file that does not exist gives an empty text and no error; the wait for the server's log
// relies on this, as the log may not be there yet.
std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// For the setup commands, where any failure ends the benchmark: the exception carries the
// program's name and its output.
void run(const std::vector<std::string>& argv) {
    const auto result = orvinta::lab::runCommand(argv);
    if (result.status != 0) throw std::runtime_error(argv[0] + ": " + result.output);
}

// Sends echoes every 2 ms until one is answered: whether it was within 20 s.
bool firstEchoReply(const Namespace& ns, const char* address) {
    // A socket belongs to the network namespace it is created in, so it has to be opened inside
    // run.
    return ns.run([&] {
        orvinta::lab::Fd fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
        std::uint8_t request[16] = {8, 0, 0, 0, 0x22, 0x11, 0, 1};
        // The checksum field must be zero while summing. The words 0x0800, 0x2211 and 0x0001 add
        // up to 0x2a12, whose complement 0xd5ed is stored high byte first.
        const auto sum = orvinta::packet::checksum({request, sizeof request});
        request[2] = static_cast<std::uint8_t>(sum >> 8);
        request[3] = static_cast<std::uint8_t>(sum);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &to.sin_addr);
        // The result of sendto is not looked at: until the tunnel is up there may be no route, and
        // a failed send is simply tried again in the next round.
        const auto until = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < until) {
            ::sendto(fd.get(), request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            pollfd waiting{fd.get(), POLLIN, 0};
            // The poll is also the pacing: after 2 ms without a packet the loop sends the next
            // request.
            if (::poll(&waiting, 1, 2) <= 0) continue;
            std::uint8_t reply[512];
            const ssize_t n = ::recv(fd.get(), reply, sizeof reply, 0);
            // A raw ICMP socket delivers the IP header too. With 20 bytes of header, the type is
            // at byte 20 (0 is an echo reply) and the identifier starts at byte 24; 28 is both
            // headers together. The sequence number is not compared, so a reply to any of the
            // requests counts.
            if (n >= 28 && reply[20] == 0 && reply[24] == 0x22) return true;
        }
        return false;
    });
}

// One TCP flow of `bytes` from `from` to a listener of `to` at address:port;
// megabits per second as the receiver counts them.
double goodput(const Namespace& from, const Namespace& to, const char* address, int port, std::size_t bytes) {
    // Bound and listening before the sender starts, so that its connect finds the port open.
    orvinta::lab::Fd listener = to.run([&] {
        orvinta::lab::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Each run binds the same port again, and connections of the run before may still be in
        // TIME_WAIT.
        const int yes = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, address, &at.sin_addr);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd.get(), 1) != 0) {
            throw std::runtime_error("listen");
        }
        return fd;
    });
    // On a thread of its own because the sender blocks once the buffers are full. The accept needs
    // no namespace switch: the listener carries its namespace with it.
    auto received = std::async(std::launch::async, [&] {
        orvinta::lab::Fd peer(::accept(listener.get(), nullptr, nullptr));
        std::vector<std::uint8_t> buffer(1 << 16);
        std::size_t total = 0;
        Clock::time_point first{};
        while (total < bytes) {
            const ssize_t n = ::recv(peer.get(), buffer.data(), buffer.size(), 0);
            // An early end of the stream or an error stops the count; the rate is then that of the
            // bytes that did arrive.
            if (n <= 0) break;
            // The clock starts with the first data, so the TCP handshake is not part of the rate.
            if (total == 0) first = Clock::now();
            total += static_cast<std::size_t>(n);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - first).count();
        // For example, 64 MiB are 67,108,864 bytes; received in one second they make 536.9 Mbit/s.
        return total * 8.0 / seconds / 1e6;
    });
    from.run([&] {
        orvinta::lab::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, address, &at.sin_addr);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) throw std::runtime_error("connect");
        std::vector<std::uint8_t> chunk(1 << 16, 0x5a);
        for (std::size_t sent = 0; sent < bytes;) {
            // The last piece is cut to what is left, so exactly the asked number of bytes goes
            // out. MSG_NOSIGNAL makes a broken connection an error here instead of a SIGPIPE that
            // ends the process.
            const ssize_t n = ::send(fd.get(), chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send");
            sent += static_cast<std::size_t>(n);
        }
        return 0;
    });
    return received.get();
}

// Sorts a copy and needs at least one value. Of three values it takes index 1; of four it takes
// index 2, the upper of the middle two, without averaging.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// User and system time of a process, in seconds.
double processSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the program's name in parentheses and may itself hold spaces or
    // parentheses, so counting starts behind the last one.
    const auto close = text.rfind(')');
    // Also the way out when the process is gone and the file cannot be read.
    if (close == std::string::npos) return 0;
    // Skips the parenthesis and the space after it, so the first field read is number 3.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        // Fields 14 and 15 are user and system time in clock ticks: 150 and 50 ticks at 100 per
        // second make 2 seconds.
        if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Counts this one thread, not the process, and gives 0 if the clock cannot be read. The thread
// must not have been joined yet.
double threadSeconds(pthread_t thread) {
    clockid_t clock{};
    timespec t{};
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A share is CPU seconds divided by the wall time of the flow, so 1.0 is one core busy throughout;
// a process with several threads can go above it.
struct Flow {
    double megabits = 0;
    double clientCPU = 0;  // share of one core: the provider process, or the session's thread
    double serverCPU = 0;
    double connectMilliseconds = 0;  // link handed to the session to the first echo reply through the TUN
};

// The OpenVPN session alone, with the provider's configuration and
// credentials: a UDP socket of `client` connected to the server, the session
// on its own thread, and a TUN device of `client` as its tunnel. The time
// from the link to the first echo reply through it, then one TCP flow of
// `bytes` through it to `to`.
Flow sessionOnly(const Namespace& client, const Namespace& to, const OpenVPN::Configuration& configuration,
                 const std::filesystem::path& caches, pid_t server, int port, std::size_t bytes) {
    // Declared first and so destroyed last, after the link, the session and the tunnel that are
    // built on it.
    boost::asio::io_context io;
    // Opened inside the client namespace, so its packets leave over that side's veth whichever
    // thread uses it later.
    const int fd = client.run([] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(1194);
    ::inet_pton(AF_INET, "10.89.0.2", &at.sin_addr);
    // Connecting a UDP socket only fixes the peer and sends nothing, so success here does not show
    // that the server answers.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) throw std::runtime_error("connect to the server");
    auto link = std::make_shared<testing::UDPLink>(io, fd);
    auto delegate = std::make_shared<testing::RecordingDelegate>();
    delegate->tunTunnel = std::make_shared<testing::TunTunnel>(io, client.openTun("ovpn0"));
    // The tunnel address is known once the session has its options, so the TUN is set up from this
    // callback. The /24 matches the server's subnet and gives the route to 10.96.0.1. The options
    // must hold an IPv4 part, as it is read without a test.
    delegate->onStart = [&client](const OpenVPN::Configuration& options) {
        client.ip({"addr", "add", options.ipv4()->address + "/24", "dev", "ovpn0"});
        client.ip({"link", "set", "ovpn0", "mtu", "1500", "up"});
    };
    auto session = OpenVPNSession::make(io.get_executor(), configuration, caches);
    session->setCredentials(OpenVPN::Credentials("bench", "bench"));
    session->setDelegate(delegate);
    // Keeps the runner's io.run() from returning before the link has been posted.
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    // The order matters: the runner is stopped and joined first, so that the session, the link and
    // the tunnel are then shut down from this thread alone, with no handler running beside them.
    const auto finish = [&] {
        work.reset();
        io.stop();
        runner.join();
        session->shutdown(nullptr);
        session->cleanup();
        link->close();
        delegate->tunTunnel->close();
        // A stopped context runs nothing until it is restarted; the 20 ms let handlers left by the
        // shutdown finish while their objects still exist.
        io.restart();
        io.run_for(std::chrono::milliseconds(20));
    };
    Flow flow;
    const auto started = Clock::now();
    // Posted, so that the session is started on the thread that runs the rest of its work.
    boost::asio::post(io, [&] { session->setLink(link); });
    if (!firstEchoReply(client, "10.96.0.1")) {
        finish();
        throw std::runtime_error("no packet came through the session alone");
    }
    flow.connectMilliseconds = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    // The counters are read after the first reply, so the handshake's CPU is not charged to the
    // flow.
    const double sessionBefore = threadSeconds(runner.native_handle());
    const double serverBefore = processSeconds(server);
    const auto wallBefore = Clock::now();
    flow.megabits = goodput(client, to, "10.96.0.1", port, bytes);
    const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
    // Read before finish(), which joins the thread whose clock this is.
    flow.clientCPU = (threadSeconds(runner.native_handle()) - sessionBefore) / wall;
    flow.serverCPU = (processSeconds(server) - serverBefore) / wall;
    finish();
    return flow;
}

}  // namespace

// Builds certificates, the service, the server and the saved configuration once, then measures the
// bare link, the provider and the session alone in every run. Files go into one temporary folder,
// and a failed measurement ends the program with status 1.
int main(int argc, char** argv) {
    const std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 64;
    const int runs = argc > 2 ? std::stoi(argv[2]) : 3;
    if (const auto reason = orvinta::tunneld::testing::ServiceUnderTest::unavailableReason(); !reason.empty()) {
        std::fprintf(stderr, "cannot run: %s\n", reason.c_str());
        return 1;
    }
    orvinta::testing::TempFolder folder;
    const auto dir = folder.path().string();
    // The key stays without a passphrase, so that the signing commands below need no input.
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         dir + "/ca.key", "-out", dir + "/ca.crt", "-subj", "/CN=bench-ca", "-days", "2"});
    for (const std::string name : {"server", "client"}) {
        run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             dir + "/" + name + ".key", "-out", dir + "/" + name + ".csr", "-subj", "/CN=" + name});
        // The usage differs by name: serverAuth for the server, clientAuth for the client. The
        // stream is a temporary, closed at the end of the statement, so openssl finds the file
        // complete.
        std::ofstream(folder / (name + ".ext")) << "extendedKeyUsage=" << (name == "server" ? "serverAuth" : "clientAuth") << "\n";
        run({"openssl", "x509", "-req", "-in", dir + "/" + name + ".csr", "-CA", dir + "/ca.crt", "-CAkey", dir + "/ca.key",
             "-CAcreateserial", "-out", dir + "/" + name + ".crt", "-days", "2", "-extfile", dir + "/" + name + ".ext"});
    }
    // The server takes exit status 0 as acceptance, so any user name and password will do.
    std::ofstream(folder / "verify.sh") << "#!/bin/sh\nexit 0\n";
    ::chmod((folder / "verify.sh").c_str(), 0755);

    orvinta::tunneld::testing::ServiceUnderTest service;
    // The link bears the bundle identifier that is given to asTunnelProtocol further down; the two
    // must change together.
    std::filesystem::create_symlink(CORVANE_TEST_OPENVPN_PROVIDER, service.providersFolder() / "com.orvinta.test.openvpn");
    Namespace node;
    node.ip({"link", "set", "lo", "up"});
    orvinta::lab::connect({&service.network(), "up0", "10.89.0.1/24", ""}, {&node, "node0", "10.89.0.2/24", ""});
    service.start();
    orvinta::lab::ProgramOptions options;
    options.argv = {"openvpn", "--proto", "udp4", "--local", "10.89.0.2", "--lport", "1194", "--dev", "tun",
                    "--topology", "subnet", "--server", "10.96.0.0", "255.255.255.0", "--ca", dir + "/ca.crt",
                    "--cert", dir + "/server.crt", "--key", dir + "/server.key", "--dh", "none", "--keepalive", "10",
                    "60", "--script-security", "2", "--auth-user-pass-verify", dir + "/verify.sh", "via-file",
                    "--sndbuf", "4194304", "--rcvbuf", "4194304", "--verb", "1"};
    options.outputFile = folder / "server.log";
    auto server = node.spawn(options);
    // Waits for at most 250 times 20 ms, 5 seconds. Running out is not an error here; a server
    // that is not up shows later as a missing echo reply.
    for (int i = 0; i < 250 && fileText(folder / "server.log").find("Initialization Sequence Completed") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    const auto group = folder / "group";
    std::filesystem::create_directories(group);
    ::setenv("ORVINTA_TUNNELD_SOCKET", service.socketPath().c_str(), 1);
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    OpenVPN::ConfigurationBuilder builder(false);
    builder.ca = OpenVPN::CryptoContainer(fileText(folder / "ca.crt"));
    builder.clientCertificate = OpenVPN::CryptoContainer(fileText(folder / "client.crt"));
    builder.clientKey = OpenVPN::CryptoContainer(fileText(folder / "client.key"));
    // Address and port repeat the server's --local and --lport, and sessionOnly connects its
    // socket to the same pair.
    builder.remotes = std::vector<Endpoint>{Endpoint("10.89.0.2", EndpointProtocol(SocketType::udp4, 1194))};
    OpenVPN::ProviderConfiguration configuration("bench", "group.bench", builder.build());
    configuration.username = "bench";
    NetworkExtensionExtra extra;
    // The configuration is given a reference to the stored password, not the password itself.
    extra.passwordReference = Keychain(std::nullopt).set("bench", "bench", "bench.openvpn");
    auto protocol = configuration.asTunnelProtocol("com.orvinta.test.openvpn", extra);
    (*protocol.providerConfiguration)["testGroupDirectory"] = group.string();
    auto manager = NETunnelProviderManager::create();
    manager->setProtocolConfiguration(protocol);
    manager->setLocalizedDescription(std::string("bench"));
    manager->setEnabled(true);
    std::promise<void> saved;
    manager->saveToPreferences([&saved](const auto&) { saved.set_value(); });
    // The tunnel is started from the saved configuration, so the save has to be finished first.
    saved.get_future().get();

    // The session alone runs from a client namespace of its own, over a veth
    // link of the same kind to the same server.
    Namespace client;
    client.ip({"link", "set", "lo", "up"});
    orvinta::lab::connect({&client, "cl0", "10.91.0.1/24", ""}, {&node, "node1", "10.91.0.2/24", ""});
    client.ip({"route", "add", "10.89.0.0/24", "via", "10.91.0.2"});
    const auto caches = folder / "caches";
    std::filesystem::create_directories(caches);

    // A shift by 20 makes MiB: 64 becomes 67,108,864 bytes.
    const std::size_t bytes = megabytes << 20;
    // One value per run goes into each list, and each median is taken by itself, so the printed
    // figures may stem from different runs.
    std::vector<double> bare, connect, tunnelled, providerCPU, providerServerCPU;
    std::vector<double> aloneConnect, alone, sessionCPU, sessionServerCPU;
    for (int i = 0; i < runs; ++i) {
        // The three flows use ports of their own: 5002 for the bare link, 5001 for the provider
        // and 5003 for the session alone.
        bare.push_back(goodput(service.network(), node, "10.89.0.2", 5002, bytes));
        // Starts with the start request, so bringing up the provider is included; the session
        // alone is timed from its link, and the two connect times do not cover the same steps.
        const auto started = Clock::now();
        manager->session()->startTunnel({});
        if (!firstEchoReply(service.network(), "10.96.0.1")) {
            std::fprintf(stderr, "no packet came through the tunnel\n%s\n", service.log().c_str());
            return 1;
        }
        connect.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        // Asked for after the first reply, when the provider is at work; without a process the CPU
        // share is entered as 0.
        const auto provider = service.providerPid();
        const double providerBefore = provider ? processSeconds(*provider) : 0;
        const double serverBefore = processSeconds(server.pid());
        const auto wallBefore = Clock::now();
        tunnelled.push_back(goodput(service.network(), node, "10.96.0.1", 5001, bytes));
        // Spans the whole call, TCP connect included, and is therefore a little longer than the
        // time behind the goodput figure.
        const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
        providerCPU.push_back(provider ? (processSeconds(*provider) - providerBefore) / wall : 0);
        providerServerCPU.push_back((processSeconds(server.pid()) - serverBefore) / wall);
        manager->session()->stopTunnel();
        // Waits for both the status and the end of the process, at most 400 times 25 ms, 10
        // seconds: a provider still shutting down would take CPU from the next measurement.
        for (int w = 0; w < 400 && (manager->connection().status() != NEVPNStatus::disconnected || service.providerPid()); ++w) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }

        try {
            // Uses the configuration the provider was given, so both sides negotiate with the
            // server from the same settings.
            const auto flow = sessionOnly(client, node, configuration.configuration(), caches, server.pid(), 5003, bytes);
            aloneConnect.push_back(flow.connectMilliseconds);
            alone.push_back(flow.megabits);
            sessionCPU.push_back(flow.clientCPU);
            sessionServerCPU.push_back(flow.serverCPU);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "session alone: %s\n%s\n", error.what(), fileText(folder / "server.log").c_str());
            return 1;
        }
    }
    std::printf("OpenVPN provider under the tunnel service, UDP, %d runs, %zu MiB per TCP flow (medians)\n", runs, megabytes);
    std::printf("  connect time, start request to first echo reply through the TUN: %.1f ms\n", median(connect));
    std::printf("  connect time of the session alone, link to first echo reply through the TUN: %.1f ms\n",
                median(aloneConnect));
    std::printf("  goodput of one TCP flow through the provider:  %.0f Mbit/s (CPU: provider process %.0f %%, server %.0f %%)\n",
                median(tunnelled), median(providerCPU) * 100, median(providerServerCPU) * 100);
    std::printf("  goodput of one TCP flow through the session alone: %.0f Mbit/s (CPU: session thread %.0f %%, server %.0f %%)\n",
                median(alone), median(sessionCPU) * 100, median(sessionServerCPU) * 100);
    std::printf("  goodput of one TCP flow over the bare veth:    %.0f Mbit/s\n", median(bare));
    // CPU per megabit is share divided by rate. A provider at 0.9 and 900 Mbit/s needs 0.001, a
    // session at 0.8 and 400 Mbit/s needs 0.002, and the ratio is 0.5: half the CPU for the same
    // data.
    std::printf("  ratio provider / session alone: %.3f (CPU per Mbit/s: %.3f)\n", median(tunnelled) / median(alone),
                (median(providerCPU) / median(tunnelled)) / (median(sessionCPU) / median(alone)));
    std::printf("  ratio provider / bare: %.3f\n", median(tunnelled) / median(bare));
    server.signal(SIGTERM);
    // Done before the return destroys the service at the other end of this connection.
    orvinta::platform::disconnectFromTunnelService();
    return 0;
}
