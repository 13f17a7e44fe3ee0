/*
 * Sets up two joined network namespaces, runs the tunnel service in one and test nodes in the
 * other, and takes it down again. The constructor takes a machine-wide lock, links the namespaces,
 * starts the service and moves the calling thread into its namespace. Programs go through spawn,
 * which keeps their process handles and input pipes until the destructor. Node and web server
 * starts poll until the program is of use and throw with its log if it is not, so a test can go on
 * directly after the call.
 */
#include "support/TunnelLab.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "OrvintaCoding/Base64.hpp"

namespace orvinta::testing {

namespace fs = std::filesystem;

std::string TunnelLab::unavailableReason() { return tunneld::testing::ServiceUnderTest::unavailableReason(); }

TunnelLab::TunnelLab(const fs::path& tunnelProgram) {
    // End-to-end runs of this machine take turns: side by side on a loaded
    // machine their starts outlast the freshness of the start hand-over.
    turn_ = ::open("/tmp/orvinta-end-to-end.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // Blocks until the run that holds the lock closes its descriptor. Close-on-exec matters, as a
    // child that inherited the descriptor would keep the lock beyond this object. If the file
    // cannot be opened, the run goes on without a turn.
    if (turn_ >= 0) ::flock(turn_, LOCK_EX);
    service_.emplace();
    // The provider is linked in before the service starts.
    fs::create_symlink(tunnelProgram, service_->providersFolder() / "com.orvinta.tunnel");
    lab::Namespace& network = service_->network();
    node_.ip({"link", "set", "lo", "up"});
    network.ip({"link", "set", "lo", "up"});
    lab::connect({&network, "up0", std::string(serviceAddress) + "/24", ""},
                 {&node_, "node0", std::string(nodeAddress) + "/24", ""});
    // Addresses outside the link go to the node, so a web page on another address of the node has
    // a route before a tunnel exists.
    network.ip({"route", "add", "default", "via", nodeAddress});
    service_->start();
    ::setenv("ORVINTA_TUNNELD_SOCKET", service_->socketPath().c_str(), 1);
    network.enter();
    entered_ = true;
}

TunnelLab::~TunnelLab() {
    // Programs go while their inputs are still open, so they meet no end of input first.
    programs_.clear();
    inputs_.clear();
    if (entered_) service_->network().leave();
    // Asked to end, the service takes back what it applied.
    if (service_ && service_->pid() > 0) service_->stop();
    // The service goes before the lock is let go below, so the next run does not start beside it.
    service_.reset();
    ::unsetenv("ORVINTA_TUNNELD_SOCKET");
    if (turn_ >= 0) ::close(turn_);
}

std::string TunnelLab::networkState() {
    lab::Namespace& network = service_->network();
    std::string routes;
    std::istringstream lines(network.ipOutput({"route", "show", "table", "all"}));
    for (std::string line; std::getline(lines, line);) {
        // Drops a line such as "fe80::/64 dev up0", so that two snapshots can be compared as plain
        // text.
        if (line.find("fe80:") == std::string::npos) routes += line + "\n";
    }
    return routes + network.ipOutput({"rule"}) + network.ipOutput({"-6", "rule"}) + fileText(service_->resolvConf());
}

std::string TunnelLab::fetch(const std::string& url, int seconds) {
    const lab::CommandResult result = service_->network().runProgram(
        {.argv = {"curl", "-s", "--max-time", std::to_string(seconds), url}});
    // Curl without its fail option exits with 0 on an HTTP error too, so the body of a 404 page is
    // returned as text.
    return result.status == 0 ? result.output : std::string();
}

lab::ChildProcess& TunnelLab::spawn(const lab::Namespace& ns, std::vector<std::string> argv, const fs::path& log,
                      std::optional<std::vector<std::string>> environment) {
    int input[2];
    // Both ends close on exec, so a child gets just the read end, passed as its standard input. A
    // write end leaked into another child would keep the input open after the lab closed its own.
    if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    lab::Fd reading(input[0]);
    lab::Fd writing(input[1]);
    lab::ProgramOptions options{.argv = std::move(argv), .environment = std::move(environment)};
    options.passFds = {{reading.get(), STDIN_FILENO}};
    options.outputFile = log;
    programs_.push_back(ns.spawn(options));
    inputs_.push_back(std::move(writing));
    // The reference stays good while more programs are added, because a list does not move its
    // elements.
    return programs_.back();
}

nlohmann::json TunnelLab::startWireGuardNode(const fs::path& program, const std::string& clientPublicKey,
                                             const NodeSpec& spec) {
    const auto [nodePrivate, nodePublic] = x25519KeyPair();
    const fs::path keyFile = folder_ / (spec.tun + ".key");
    {
        // The inner block closes the stream, so the key is on disk before the node reads it.
        std::ofstream out(keyFile);
        out << nodePrivate << "\n";
    }
    ::chmod(keyFile.c_str(), 0600);
    const std::string prefix = spec.tunnelSide.substr(0, spec.tunnelSide.rfind('.'));
    const std::string clientAddress = prefix + ".2";
    std::vector<std::string> argv{program.string(), "--key-file", keyFile.string(), "--peer", clientPublicKey,
                                  "--allowed-ip", clientAddress + "/32", "--listen-port", std::to_string(spec.port),
                                  "--tun", spec.tun, "--tun-address", spec.tunnelSide + "/24"};
    // The mirror image of the node's arguments: same port, the public half of its key, and the
    // client address that the node allows. Names are resolved at the node's tunnel address.
    nlohmann::json connection{{"endpoint_host", nodeAddress},
                              {"endpoint_port", spec.port},
                              {"server_public_key", nodePublic},
                              {"tunnel_addresses", nlohmann::json::array({clientAddress + "/32"})},
                              {"allowed_ips", nlohmann::json::array({"0.0.0.0/0"})},
                              {"dns_servers", nlohmann::json::array({spec.tunnelSide})}};
    if (!spec.hushveilParameters.empty()) {
        const fs::path parameters = folder_ / (spec.tun + "-hushveil.txt");
        // The temporary stream closes at the end of the statement, before the node starts.
        std::ofstream(parameters) << spec.hushveilParameters;
        argv.insert(argv.end(), {"--hushveil-file", parameters.string()});
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
        unsigned int length = 0;
        // The digest covers the same bytes that go to the node's file and into parameters_text, so
        // the three must change together.
        EVP_Digest(spec.hushveilParameters.data(), spec.hushveilParameters.size(), digest.data(), &length,
                   EVP_sha256(), nullptr);
        static constexpr char digits[] = "0123456789abcdef";
        std::string hex;
        for (unsigned int i = 0; i < length; ++i) {
            // High half first: a byte of 0xa7 becomes "a7", and the 32 bytes of SHA-256 become 64
            // digits.
            hex += digits[digest[i] >> 4];
            hex += digits[digest[i] & 15];
        }
        connection["engine_config"] = {{"parameters_text", spec.hushveilParameters}, {"parameters_sha256", hex}};
    }
    // Key file, parameters and log are named after the tun device, so nodes in one lab need
    // different names. A second node of the same name would append to the old log, where an
    // earlier "ready " line ends the wait at once.
    const fs::path log = folder_ / (spec.tun + "-node.log");
    spawn(node_, std::move(argv), log);
    if (!waitUntil([&] { return fileText(log).find("ready ") != std::string::npos; }, std::chrono::seconds(20)))
        throw std::runtime_error("the WireGuard node did not start:\n" + fileText(log));
    return connection;
}

void TunnelLab::serveWebPage(const std::string& address, const std::string& page) {
    const fs::path root = folder_ / ("www-" + address);
    fs::create_directories(root);
    std::ofstream(root / "index.html") << page;
    // Debian's interpreter: a shim earlier on PATH is slow to start.
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    spawn(node_, {python, "-m", "http.server", "--bind", address, "--directory", root.string(), "8080"},
          folder_ / "www.log");
    const std::string url = "http://" + address + ":8080/index.html";
    const bool answers = waitUntil(
        [&] {
            // The whole page must match, so an error page does not count as an answer. The request
            // comes from the node namespace and is logged as well, so lastClient gives the node's
            // own address until a client fetches the page.
            return node_.runProgram({.argv = {"curl", "-s", "--max-time", "1", url}}).output == page;
        },
        std::chrono::seconds(20));
    if (!answers) throw std::runtime_error("the web server did not answer:\n" + fileText(folder_ / "www.log"));
}

std::string TunnelLab::lastClient() const {
    std::istringstream lines(fileText(folder_ / "www.log"));
    std::string last;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("\"GET /index.html") != std::string::npos) last = line.substr(0, line.find(' '));
    }
    return last;
}

bool TunnelLab::waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (!condition()) {
        // The time is checked after a failed test, so the condition is tried at least once, even
        // with a zero limit. A slow condition can run past the limit.
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::string TunnelLab::fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string TunnelLab::publicKeyIn(const nlohmann::json& document) {
    if (document.is_object()) {
        // An object's own key wins over those nested in it. A public_key that is not text is
        // passed over, and the search goes on into the members.
        if (const auto found = document.find("public_key"); found != document.end() && found->is_string()) return *found;
    }
    if (document.is_structured()) {
        for (const auto& inner : document) {
            // An empty key counts as not found, so the search moves on to the next member.
            if (std::string key = publicKeyIn(inner); !key.empty()) return key;
        }
    }
    return {};
}

std::pair<std::string, std::string> TunnelLab::x25519KeyPair() {
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"),
                                                                   &EVP_PKEY_free);
    if (!key) throw std::runtime_error("X25519 key generation failed");
    std::array<std::uint8_t, 32> privateKey{};
    std::array<std::uint8_t, 32> publicKey{};
    std::size_t privateLength = privateKey.size();
    std::size_t publicLength = publicKey.size();
    // The lengths go in as buffer sizes; raw X25519 keys are 32 bytes each, so both arrays are
    // filled.
    if (EVP_PKEY_get_raw_private_key(key.get(), privateKey.data(), &privateLength) != 1 ||
        EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &publicLength) != 1)
        throw std::runtime_error("X25519 key export failed");
    return {base64::encode(privateKey), base64::encode(publicKey)};
}

}  // namespace orvinta::testing
