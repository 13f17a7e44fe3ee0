// The lab's nodes; see LabNodes.hpp.

#include "LabNodes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include "OrvintaCoding/Base64.hpp"
#include "lab/OpenVPNServer.hpp"

namespace orvinta::testing {

// OpenSSL makes the pair and hands out each half as its raw 32 bytes, and those bytes, not a PEM
// or DER wrapping, are what gets encoded.
KeyPair x25519() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    std::array<std::uint8_t, 32> priv{};
    std::array<std::uint8_t, 32> pub{};
    // Each length goes in as the room in the buffer and comes back as the number of bytes written.
    std::size_t privLength = priv.size();
    std::size_t pubLength = pub.size();
    EVP_PKEY_get_raw_private_key(key, priv.data(), &privLength);
    EVP_PKEY_get_raw_public_key(key, pub.data(), &pubLength);
    EVP_PKEY_free(key);
    return {base64::encode(priv), base64::encode(pub)};
}

// The client's public key anywhere in a session request.
std::string publicKeyIn(const nlohmann::json& value) {
    // An object's own key wins over nested ones. A "public_key" that is not a string does not end
    // the search: its value is walked like any other member below.
    if (value.is_object()) {
        if (const auto found = value.find("public_key"); found != value.end() && found->is_string()) return *found;
    }
    // Structured means object or array; looping over an object visits its values. An empty result
    // from one branch lets the search go on to the next sibling.
    if (value.is_structured()) {
        for (const auto& inner : value) {
            if (std::string key = publicKeyIn(inner); !key.empty()) return key;
        }
    }
    return {};
}

const std::vector<LabProtocol>& labProtocols() {
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    // Ports, TUN names and tunnel addresses differ between the entries. Only the IKEv2 entry names
    // a region; the others take the default in Protocol.
    static const std::vector<LabProtocol> protocols = {
        {{"wireguard", "vpn-protocol-option-wireguard", 51820, "wgn0", "10.64.0.1", Node::wireguard}, "WireGuard"},
        {{"orvinta_hush", "vpn-protocol-option-orvinta_hush", 51821, "wgh0", "10.65.0.1", Node::hushveil}, "Hushveil"},
        {{"openvpn", "vpn-protocol-option-openvpn", 1194, "tun0", "10.66.0.1", Node::openvpn}, "OpenVPN (UDP)"},
        {{"ikev2", "vpn-protocol-option-ikev2", 4500, "ipsec0", "10.67.0.1", Node::ikev2, "de-fra"}, "IKEv2"},
    };
    return protocols;
}

std::string nodeUnavailableReason(const Protocol& protocol) {
    // Only a status of -1 counts as not installed; any other exit status means the program could
    // be run.
    if (protocol.node == Node::openvpn && lab::runCommand({"openvpn", "--version"}).status == -1)
        return "openvpn is not installed";
    if (protocol.node == Node::ikev2) return tunneld::testing::IKEv2Responder::unavailableReason();
    return {};
}

// A file that cannot be opened reads as empty text, which lets awaitLine poll a log that does not
// exist yet.
std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs argv through "ip netns exec" in a child process. The constructor returns without waiting
// for the program to be ready; callers follow it with awaitLine.
NodeProgram::NodeProgram(const std::string& ns, std::vector<std::string> argv, const std::filesystem::path& log) {
    std::vector<std::string> words = {"ip", "netns", "exec", ns};
    words.insert(words.end(), argv.begin(), argv.end());
    std::vector<char*> pointers;
    // The pointers refer to the strings inside words, so words must not change or go away before
    // the exec. Building the array before the fork leaves the child only descriptor and exec calls
    // to make.
    for (auto& word : words) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    int input[2];
    // Close-on-exec keeps the write end out of this program and of others started later; a stray
    // copy would hold the input open after end() closes it. The dup2 copies in the child lack the
    // flag and survive the exec.
    if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(input[0], STDIN_FILENO);
        ::dup2(output, STDOUT_FILENO);
        ::dup2(output, STDERR_FILENO);
        ::execvp(pointers[0], pointers.data());
        ::_exit(127);
    }
    ::close(input[0]);
    ::close(output);
    // The parent keeps only the write end. Nothing is written to it; holding it open is what
    // matters.
    input_ = input[1];
}

NodeProgram::~NodeProgram() { end(); }

// Stops the program and waits for it, then closes its input. Both fields go back to -1, so calling
// this again, or destroying the object afterwards, does nothing more.
void NodeProgram::end() {
    // The guard matters beyond tidiness: kill with a pid of -1 would signal every process the
    // caller may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    if (input_ >= 0) ::close(input_);
    input_ = -1;
}

namespace {

// Until the log holds the word; a loaded machine may take seconds.
void awaitLine(const std::filesystem::path& log, const std::string& word, const char* what) {
    // The steady clock keeps the limit at 20 seconds even if the system time is changed meanwhile.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (fileText(log).find(word) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= until) {
            // The log holds the program's standard error too, so the exception carries its own
            // account of the failure.
            throw std::runtime_error(std::string(what) + " did not start: " + fileText(log));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string sha256Hex(const std::string& text) {
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
    std::string hex;
    // High half first, in lower case: the byte 0x5e adds "5" and then "e", and 32 bytes give 64
    // digits.
    for (unsigned char byte : digest) {
        static const char* digits = "0123456789abcdef";
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

}  // namespace

// Makes the node's keys, starts the program with the client as its one peer, and returns only once
// the log reports it ready.
nlohmann::json startWireGuardNode(const lab::Namespace& node, const Protocol& protocol, const std::string& clientKey,
                                  const std::filesystem::path& folder, NodePrograms& programs) {
    const KeyPair nodeKeys = x25519();
    const auto keyFile = folder / (std::string(protocol.raw) + "-node.key");
    // The temporary stream closes at the end of this statement, so the key is on disk before its
    // mode changes and before the node reads it.
    std::ofstream(keyFile) << nodeKeys.privateKey << "\n";
    ::chmod(keyFile.c_str(), 0600);
    const std::string prefix = std::string(protocol.tunnelSide);
    const std::string clientAddress = prefix.substr(0, prefix.rfind('.')) + ".2";
    std::vector<std::string> argv{WIREGUARD_TEST_NODE_PROGRAM, "--key-file", keyFile.string(), "--peer", clientKey,
                                  "--allowed-ip", clientAddress + "/32", "--listen-port",
                                  std::to_string(protocol.port), "--tun", protocol.tun, "--tun-address",
                                  prefix + "/24"};
    nlohmann::json connection{{"endpoint_host", nodeAddress},
                              {"endpoint_port", protocol.port},
                              {"server_public_key", nodeKeys.publicKey},
                              {"tunnel_addresses", nlohmann::json::array({clientAddress + "/32"})},
                              {"allowed_ips", nlohmann::json::array({"0.0.0.0/0"})},
                              {"dns_servers", nlohmann::json::array({prefix})}};
    // Both ends must use the same parameters, so one string feeds the node's file and the client's
    // connection. The hash covers that exact text, including the last newline.
    if (protocol.node == Node::hushveil) {
        const std::string parameters = "jc=4\njmin=40\njmax=70\ns1=20\ns2=30\ns3=10\ns4=12\nh1=5\nh2=6\nh3=7\nh4=8\n";
        const auto file = folder / "hushveil.txt";
        std::ofstream(file) << parameters;
        argv.insert(argv.end(), {"--hushveil-file", file.string()});
        connection["engine_config"] = {{"parameters_text", parameters}, {"parameters_sha256", sha256Hex(parameters)}};
    }
    const auto log = folder / (std::string(protocol.raw) + "-node.log");
    // Stored in the caller's list before the wait, so the list still owns the program if awaitLine
    // throws.
    programs.push_back(std::make_unique<NodeProgram>(node.name(), argv, log));
    awaitLine(log, "ready ", "wireguard-test-node");
    return connection;
}

nlohmann::json startOpenVPNNode(const lab::Namespace& node, const Protocol& protocol, const std::string& deviceCAPEM,
                                const std::filesystem::path& folder, std::optional<lab::ChildProcess>& server) {
    const auto pki = folder / "openvpn-pki";
    std::filesystem::create_directories(pki);
    lab::makeOpenVPNPKI(pki, openVPNServerName);
    // The server accepts clients signed by either authority in this joined file, while the
    // connection below gives the client only ca.crt to check the server with.
    std::ofstream(pki / "clients-ca.crt") << fileText(pki / "ca.crt") << deviceCAPEM;
    const std::string prefix(protocol.tunnelSide);
    std::vector<std::string> argv = lab::openVPNServerArguments(pki, "udp4", nodeAddress, protocol.port,
                                                                prefix.substr(0, prefix.rfind('.')) + ".0");
    // Swaps the value after "--ca" for the joined file. The bound of i + 1 keeps the write inside
    // the list should the option come last.
    for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
        if (argv[i] == "--ca") argv[i + 1] = (pki / "clients-ca.crt").string();
    }
    nlohmann::json connection{{"endpoint_host", nodeAddress},
                              {"endpoint_port", protocol.port},
                              {"transport", "udp"},
                              {"server_name", openVPNServerName},
                              {"ca_certificate_pem", fileText(pki / "ca.crt")},
                              {"dns_servers", nlohmann::json::array({prefix})}};
    const auto log = folder / "openvpn.log";
    if (!lab::startOpenVPNServer(node, std::move(argv), log, server)) {
        throw std::runtime_error("openvpn did not start: " + fileText(log));
    }
    return connection;
}

nlohmann::json startIKEv2Node(lab::Namespace& node, const Protocol& protocol, const std::string& deviceCAPEM,
                              const std::filesystem::path& trustFolder, const std::filesystem::path& folder,
                              std::optional<tunneld::testing::IKEv2Responder>& responder, NodePrograms& programs) {
    const std::string prefix(protocol.tunnelSide);
    const std::string net = prefix.substr(0, prefix.rfind('.'));
    tunneld::testing::IKEv2ResponderOptions options;
    options.address = nodeAddress;
    options.serverName = openVPNServerName;
    options.pool = net + ".2-" + net + ".254";
    options.dns = prefix;
    options.clientCAs = {deviceCAPEM};
    responder.emplace(node, std::move(options));
    // The CA text comes from the responder, so this can only follow the emplace above.
    std::ofstream(trustFolder / "responder-ca.pem") << responder->serverCAPEM();
    // The name server's address must exist in the namespace before the program that uses it
    // starts; the loopback device carries it without any tunnel being up.
    node.ip({"addr", "add", prefix + "/32", "dev", "lo"});
    const auto log = folder / "dns.log";
    programs.push_back(std::make_unique<NodeProgram>(
        node.name(), std::vector<std::string>{"python3", CONNECT_LAB_DNS_ANSWERER, prefix, prefix}, log));
    awaitLine(log, "ready", "the name server");
    return {{"endpoint_host", nodeAddress},
            {"endpoint_port", 4500},
            {"server_name", openVPNServerName},
            {"tunnel_addresses", nlohmann::json::array({net + ".2/32"})},
            {"allowed_ips", nlohmann::json::array({"0.0.0.0/0"})},
            {"dns_servers", nlohmann::json::array({prefix})}};
}

}  // namespace orvinta::testing
