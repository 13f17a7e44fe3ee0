/*
 * Sets up a throw-away IKEv2 server and a test stand around it. The responder's constructor writes
 * certificates and both configuration files into a temporary folder, spawns charon in the node's
 * namespace, waits until its control socket answers and only then loads the connections. Later
 * calls use that same folder: swanctl() finds the socket there, and issueDevice() signs with the
 * client CA made at construction. The stand links the service's namespace to the node first; its
 * start() then brings up the responder before the service, because the service's trust folder is
 * filled with the responder's CA.
 */
#include "IKEv2Responder.hpp"

#include "platform/netext/TunnelServiceClient.hpp"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "LocalBackend/TestCertificates.hpp"

namespace orvinta::tunneld::testing {

namespace fs = std::filesystem;

namespace {

// Makes missing parent folders, so callers can name paths such as x509/server.pem directly, and
// replaces an older file.
void writeFile(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

// A file that cannot be opened reads as an empty string, so an error message can include charon's
// output even before that file exists.
std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void require(const lab::CommandResult& result, const std::string& what) {
    if (result.status != 0) throw std::runtime_error(what + " failed: " + result.output);
}

}  // namespace

// The first missing piece decides the text; with both programs present the answer is the lab's
// own.
std::string IKEv2Responder::unavailableReason() {
    if (::access("/usr/sbin/charon-systemd", X_OK) != 0) return "strongSwan's charon-systemd is not installed";
    if (::access("/usr/sbin/swanctl", X_OK) != 0) return "strongSwan's swanctl is not installed";
    return lab::unavailableReason();
}

// Two separate CAs are made. One signs the server's certificate and is handed out through
// serverCAPEM(); the other is kept with its key, so that issueDevice() can sign client
// certificates the responder accepts.
IKEv2Responder::IKEv2Responder(lab::Namespace& node, IKEv2ResponderOptions options)
    : node_(node), options_(std::move(options)) {
    const auto server = tools::TestCertificates::make({options_.serverName});
    serverCA_ = server.caPEM;
    const auto clients = tools::TestClientCA::make("Orvinta Test Device CA");
    clientCA_ = clients.caPEM;
    clientCAKey_ = clients.keyPEM;

    const fs::path base = folder_.path();
    // swanctl looks for credentials in x509, private and x509ca beside the configuration file it
    // loads, which is why swanctl.conf can name them by bare file name.
    writeFile(base / "x509" / "server.pem", server.certificatePEM);
    writeFile(base / "private" / "server.pem", server.keyPEM);
    writeFile(base / "x509ca" / "clients.pem", clientCA_);
    // With two further CAs the list becomes "clients.pem,clients-0.pem,clients-1.pem".
    std::string cacerts = "clients.pem";
    for (std::size_t i = 0; i < options_.clientCAs.size(); ++i) {
        const std::string name = "clients-" + std::to_string(i) + ".pem";
        writeFile(base / "x509ca" / name, options_.clientCAs[i]);
        cacerts += "," + name;
    }

    // The log and the vici socket get paths in this responder's folder, apart from those of the
    // service's charon. swanctl() and the stand's dumpLogs() rely on the same file names.
    std::ostringstream conf;
    conf << "charon-systemd {\n"
         << "  load = random nonce openssl pem pkcs1 pkcs8 x509 pubkey revocation constraints kernel-libipsec "
            "kernel-netlink socket-default vici attr eap-identity eap-mschapv2 md5 sha1 sha2 hmac gcm aes kdf\n"
         << "  journal {\n    default = -1\n  }\n"
         << "  filelog {\n    main {\n      path = " << (base / "charon.log").string() << "\n      default = 1\n    }\n  }\n"
         << "  plugins {\n    vici {\n      socket = unix://" << (base / "vici.sock").string() << "\n    }\n  }\n"
         << "}\n";
    writeFile(base / "strongswan.conf", conf.str());

    std::ostringstream connections;
    connections << "connections {\n  orvinta {\n    version = 2\n"
            << "    local_addrs = " << options_.address << "\n"
            << "    pools = pool4\n"
            << "    proposals = aes256gcm16-prfsha256-ecp256\n"
            << "    send_certreq = no\n"
            << "    local {\n      auth = pubkey\n      certs = server.pem\n      id = " << options_.serverName << "\n    }\n"
            << "    remote {\n      auth = " << options_.clientAuth << "\n";
    if (options_.clientAuth == "pubkey") connections << "      cacerts = " << cacerts << "\n";
    // With EAP, %any makes charon ask the client for its identity, which then selects one of the
    // secrets below.
    if (options_.clientAuth != "pubkey") connections << "      eap_id = %any\n";
    connections << "    }\n    children {\n      net {\n        local_ts = 0.0.0.0/0\n"
            << "        esp_proposals = aes256gcm16-ecp256,aes256gcm16\n";
    if (options_.childRekey) connections << "        rekey_time = " << *options_.childRekey << "\n";
    connections << "      }\n    }\n  }\n}\n"
            << "pools {\n  pool4 {\n    addrs = " << options_.pool << "\n    dns = " << options_.dns << "\n  }\n}\n"
            << "secrets {\n";
    int index = 0;
    // The counter keeps the section names apart: eap-0, eap-1 and so on.
    for (const auto& [user, password] : options_.eapUsers) {
        connections << "  eap-" << index++ << " {\n    id = " << user << "\n    secret = \"" << password << "\"\n  }\n";
    }
    connections << "}\n";
    writeFile(base / "swanctl.conf", connections.str());

    lab::ProgramOptions program;
    program.argv = {"/usr/sbin/charon-systemd"};
    program.environment = std::vector<std::string>{"STRONGSWAN_CONF=" + (base / "strongswan.conf").string(),
                                                   "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    program.outputFile = base / "charon.out";
    charon_.emplace(node_.spawn(program));
    // Each round sleeps 50 ms and then asks for statistics. The 202nd failure gives up, so the
    // wait is at least 10.1 seconds plus the time swanctl itself takes.
    for (int attempt = 0;; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (swanctl({"--stats"}).status == 0) break;
        if (attempt > 200) throw std::runtime_error("the responder's charon does not answer: " + readFile(base / "charon.out"));
    }
    require(swanctl({"--load-all", "--file", (base / "swanctl.conf").string()}), "loading the responder's configuration");
}

// charon_ is the last member declared, so it is destroyed before the folder that holds its socket
// and logs.
IKEv2Responder::~IKEv2Responder() = default;

// The name becomes part of file names and of the certificate subject, so it must not contain a
// slash. Asking again for the same name overwrites the earlier key and request files.
DeviceIdentity IKEv2Responder::issueDevice(const std::string& commonName) const {
    const fs::path key = folder_.path() / ("device-" + commonName + ".key");
    const fs::path request = folder_.path() / ("device-" + commonName + ".csr");
    require(lab::runCommand({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key.string()}),
            "making a device key");
    require(lab::runCommand({"openssl", "req", "-new", "-key", key.string(), "-subj", "/CN=" + commonName, "-out",
                             request.string()}),
            "making a certificate request");
    tools::TestClientCA ca{clientCA_, clientCAKey_};
    using namespace std::chrono;
    // Seconds since the epoch: the certificate is valid from an hour ago until a day from now.
    const double now = duration<double>(system_clock::now().time_since_epoch()).count();
    // A name with a dot is the device's identity as a DNS name too.
    std::vector<std::string> dnsNames;
    if (commonName.find('.') != std::string::npos) dnsNames.push_back(commonName);
    const auto certificate = ca.issue(readFile(request), commonName, now - 3600, now + 86400, dnsNames);
    if (!certificate) throw std::runtime_error("the device CA refused the request");
    return {readFile(key), *certificate};
}

// A failed command is reported in the result, not thrown; callers that cannot go on wrap it in
// require().
lab::CommandResult IKEv2Responder::swanctl(std::vector<std::string> arguments) const {
    lab::ProgramOptions program;
    program.argv = {"/usr/sbin/swanctl"};
    program.argv.insert(program.argv.end(), arguments.begin(), arguments.end());
    program.argv.push_back("--uri");
    program.argv.push_back("unix://" + (folder_.path() / "vici.sock").string());
    return node_.runProgram(program);
}

std::string IKEv2Responder::listSAs() const { return swanctl({"--list-sas"}).output; }

// SIGKILL leaves charon no chance to send a delete, so the peer has to notice the loss by itself.
// A second call does nothing.
void IKEv2Responder::kill() {
    if (!charon_) return;
    charon_->signal(SIGKILL);
    charon_->wait();
    charon_.reset();
}

IKEv2Stand::IKEv2Stand() {
    service.emplace();
    lab::connect({&service->network(), "up0", "192.0.2.1/24", ""}, {&node, "nd0", "192.0.2.2/24", ""});
    node.ip({"link", "set", "lo", "up"});
    node.ip({"addr", "add", std::string(insideAddress) + "/32", "dev", "lo"});
}

void IKEv2Stand::start(IKEv2ResponderOptions options) {
    responder.emplace(node, std::move(options));
    std::filesystem::create_directories(trust.path() / "ca");
    std::ofstream(trust.path() / "ca" / "server-ca.pem") << responder->serverCAPEM();
    // Short dead-peer and retransmit settings, so that a test need not wait long for a lost
    // responder to be noticed.
    service->setExtraArguments({"--ikev2-trust", (trust.path() / "ca").string(), "--ikev2-dpd-seconds", "2",
                                "--ikev2-retransmit-tries", "2", "--ikev2-retransmit-timeout", "1"});
    service->start();
    // The variable must be set before the client library connects again; dropping its present
    // connection keeps it from talking on to an earlier service.
    socketVariable.emplace("ORVINTA_TUNNELD_SOCKET", service->socketPath().string());
    platform::disconnectFromTunnelService();
}

namespace {
// A file that cannot be opened is passed over, title included.
void dumpFile(std::ostream& out, const char* title, const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return;
    out << "---- " << title << " ----\n" << in.rdbuf() << "\n";
}
}  // namespace

void IKEv2Stand::dumpLogs(std::ostream& out) const {
    if (!service) return;
    out << "---- service log ----\n" << service->log() << "\n";
    dumpFile(out, "charon", service->stateFolder() / "ikev2" / "charon.log");
    if (responder) dumpFile(out, "responder", responder->folder() / "charon.log");
}

}  // namespace orvinta::tunneld::testing
