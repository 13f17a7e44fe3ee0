/*
 * Runs IKEv2 tunnels through a charon child process that is configured by a generated file and
 * driven over its vici socket. A start request is validated, turned into a vici connection message
 * and handed to a detached coroutine that launches charon if needed, loads credentials, initiates,
 * applies network settings and publishes the status. One tunnel exists at a time for all users,
 * and its stopping and ended flags decide which coroutine takes it down. The shared state has no
 * lock, so callers must run on the strand that the coroutines are spawned on.
 */
#include "IKEv2Service.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <sstream>

#include "FileText.hpp"
#include "platform/Files.hpp"
#include "tunneld/Log.hpp"
#include "OrvintaCoding/Base64.hpp"
#include "OrvintaCoding/Date.hpp"
#include "platform/PropertyCoding.hpp"
#include "tunneld/ViciClient.hpp"
#include "platform/PlatformError.hpp"
#include "platform/netext/NEVPNError.hpp"
#include "platform/netext/NEVPNProtocolIKEv2.hpp"
#include "platform/netext/NEVPNStatus.hpp"

namespace orvinta::tunneld {

namespace asio = boost::asio;
using nlohmann::json;
using platform::NEVPNErrorCode;
using platform::NEVPNProtocolIKEv2;
using platform::NEVPNStatus;

namespace {

// The error domain of a connection that failed or was lost.
constexpr const char* kConnectionErrorDomain = "NEVPNConnectionErrorDomain";
// The numbers go out as the code field of the error JSON, so changing one changes what receivers
// of lastDisconnectError see.
enum class ConnectionError : long {
    configurationFailed = 4,
    serverNotResponding = 6,
    serverDead = 7,
    authenticationFailed = 8,
    negotiationFailed = 15,
    serverDisconnected = 16,
};

// Names the child section in connectionMessage and the child that connect initiates; the two must
// agree or charon finds nothing to initiate.
constexpr const char* kChildName = "orvinta";
constexpr const char* kInterface = "ipsec0";

// The settings' removal takes the link down; charon's tunnel device must be
// up for the next connection's routes.
void bringUp(const char* interface) {
    // The socket carries no traffic; interface ioctls just need some socket descriptor to act on.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", interface);
    // The current flags are read first because SIOCSIFFLAGS replaces the whole set; IFF_UP is
    // added to what is there, and a link that is already up is left alone.
    if (::ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP) == 0) {
        request.ifr_flags |= IFF_UP;
        if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) log(LogLevel::warning, std::string("cannot bring ") + interface + " up");
    }
    ::close(fd);
}

// Thrown from start, this reaches the caller directly. Thrown inside connect, for example by
// ensureCharon, it is caught there and becomes a connection error with code configurationFailed,
// keeping just the message.
platform::PlatformError refusal(NEVPNErrorCode code, const std::string& message) {
    return platform::PlatformError(platform::NEVPNErrorDomain, static_cast<std::int64_t>(code), message);
}

json connectionError(ConnectionError code, const std::string& message) {
    return {{"domain", kConnectionErrorDomain}, {"code", static_cast<long>(code)}, {"message", message}};
}

double wallSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Turns the configuration's number into charon's proposal keyword. An unknown number throws
// instead of falling back, so a bad configuration is refused in start before any tunnel is
// touched.
std::string encryptionName(std::int64_t algorithm) {
    switch (algorithm) {
    case 2: return "3des";
    case 3: return "aes128";
    case 4: return "aes256";
    case 5: return "aes128gcm16";
    case 6: return "aes256gcm16";
    case 7: return "chacha20poly1305";
    default: throw refusal(NEVPNErrorCode::configurationInvalid, "unsupported IKEv2 encryption algorithm");
    }
}

// Relies on the numbering in encryptionName, where 5, 6 and 7 are the combined-mode ciphers. A new
// cipher added there with a higher number would be treated as AEAD too.
bool isAEAD(std::int64_t algorithm) { return algorithm >= 5; }

std::string integrityName(std::int64_t algorithm) {
    switch (algorithm) {
    // 1 and 2 give the same keyword, so charon is offered an identical proposal for either.
    case 1:
    case 2: return "sha1";
    case 3: return "sha256";
    case 4: return "sha384";
    case 5: return "sha512";
    default: throw refusal(NEVPNErrorCode::configurationInvalid, "unsupported IKEv2 integrity algorithm");
    }
}

// Keys are the IANA group numbers of IKEv2, values are charon's keywords. Group 14 becomes
// modp2048; a number absent from the map is refused.
std::string groupName(std::int64_t group) {
    static const std::map<std::int64_t, std::string> names = {
        {1, "modp768"},    {2, "modp1024"},  {5, "modp1536"}, {14, "modp2048"}, {15, "modp3072"},
        {16, "modp4096"},  {17, "modp6144"}, {18, "modp8192"}, {19, "ecp256"},  {20, "ecp384"},
        {21, "ecp521"},    {31, "curve25519"}, {32, "curve448"}};
    const auto found = names.find(group);
    if (found == names.end()) throw refusal(NEVPNErrorCode::configurationInvalid, "unsupported Diffie-Hellman group");
    return found->second;
}

// An AEAD cipher brings its own integrity, so the hash is named as the PRF instead. Encryption 6,
// integrity 3, group 19 gives aes256gcm16-prfsha256-ecp256, while encryption 4, integrity 3, group
// 14 gives aes256-sha256-modp2048.
std::string ikeProposal(const platform::NEVPNIKEv2SecurityAssociationParameters& p) {
    const std::string integrity = integrityName(p.integrityAlgorithm);
    if (isAEAD(p.encryptionAlgorithm)) return encryptionName(p.encryptionAlgorithm) + "-prf" + integrity + "-" + groupName(p.diffieHellmanGroup);
    return encryptionName(p.encryptionAlgorithm) + "-" + integrity + "-" + groupName(p.diffieHellmanGroup);
}

// ESP has no PRF, so with an AEAD cipher the integrity number is ignored, even an unsupported one.
// The group is added just for PFS: encryption 6 without PFS is plain aes256gcm16, and encryption
// 4, integrity 3, group 14 with PFS is aes256-sha256-modp2048.
std::string espProposal(const platform::NEVPNIKEv2SecurityAssociationParameters& p, bool pfs) {
    std::string proposal = encryptionName(p.encryptionAlgorithm);
    if (!isAEAD(p.encryptionAlgorithm)) proposal += "-" + integrityName(p.integrityAlgorithm);
    if (pfs) proposal += "-" + groupName(p.diffieHellmanGroup);
    return proposal;
}

// "10.0.0.0/8" into address and mask text; nothing for IPv6 or junk.
std::optional<platform::NEIPv4Route> ipv4Route(const std::string& selector) {
    const auto slash = selector.find('/');
    const std::string address = selector.substr(0, slash);
    if (address.find(':') != std::string::npos) return std::nullopt;
    int prefix = 32;
    if (slash != std::string::npos) {
        try {
            prefix = std::stoi(selector.substr(slash + 1));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    if (prefix < 0 || prefix > 32) return std::nullopt;
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. For /8 the
    // shift is 24, giving 0xff000000 and the text 255.0.0.0.
    const std::uint32_t mask = prefix == 0 ? 0 : 0xffffffffu << (32 - prefix);
    const std::string maskText = std::to_string(mask >> 24) + "." + std::to_string(mask >> 16 & 0xff) + "." +
                                 std::to_string(mask >> 8 & 0xff) + "." + std::to_string(mask & 0xff);
    return platform::NEIPv4Route(address, maskText);
}

// Which connection error the lines charon logged during an initiation point to.
ConnectionError classify(const std::vector<std::string>& lines) {
    // Authentication gets a pass of its own over the whole log, so that a rejected login wins even
    // when an earlier line mentions a retry limit or a proposal mismatch.
    for (const auto& line : lines) {
        if (line.find("AUTH_FAILED") != std::string::npos || line.find("AUTHENTICATION_FAILED") != std::string::npos ||
            line.find("AUTHENTICATION_FAILURE") != std::string::npos ||
            (line.find("authentication of") != std::string::npos && line.find("failed") != std::string::npos) ||
            (line.find("EAP") != std::string::npos && line.find("failed") != std::string::npos))
            return ConnectionError::authenticationFailed;
    }
    // Here the first matching line decides. When nothing matches, the result is negotiationFailed,
    // so the caller gets a code for any log, an empty one included.
    for (const auto& line : lines) {
        if (line.find("giving up after") != std::string::npos) return ConnectionError::serverNotResponding;
        if (line.find("NO_PROPOSAL_CHOSEN") != std::string::npos || line.find("TS_UNACCEPTABLE") != std::string::npos)
            return ConnectionError::negotiationFailed;
    }
    return ConnectionError::negotiationFailed;
}

}  // namespace

struct IKEv2Service::Impl : std::enable_shared_from_this<Impl> {
    // Kept per user and outliving the tunnel, so the last error can still be reported after the
    // Tunnel object is gone.
    struct Record {
        NEVPNStatus status = NEVPNStatus::disconnected;
        std::optional<double> connectedDate;
        std::optional<json> lastDisconnectError;
    };

    struct Tunnel {
        // The timer serves as a signal, not a clock: it is set to the end of time, and tearDown
        // cancels it to wake the coroutines waiting in stopTunnel.
        explicit Tunnel(asio::any_io_executor executor) : finished(executor) {
            finished.expires_at(asio::steady_timer::time_point::max());
        }
        uid_t owner = 0;
        std::string name;
        std::unique_ptr<RunNetwork> network;
        // Identifiers under which charon holds the private key and the EAP secret. Empty means
        // nothing was loaded, and unload then skips the command.
        std::string keyID;
        std::string sharedID;
        // up is set once the settings are applied. stopping is set by whichever of connect, lost
        // or stopTunnel begins the teardown; they test and set it with no suspension in between,
        // so tearDown runs once per tunnel. ended means the teardown is complete.
        bool up = false;
        bool stopping = false;
        bool ended = false;
        asio::steady_timer finished;
    };

    Impl(asio::any_io_executor strand_, IKEv2Options options_, NetworkBackend& network_, ConfigurationStore& store_,
         Publish publish_)
        : strand(std::move(strand_)),
          options(std::move(options_)),
          network(network_),
          store(store_),
          publish(std::move(publish_)),
          folder(options.stateFolder / "ikev2"),
          identities(options.stateFolder / "ikev2-identities.json") {}

    asio::any_io_executor strand;
    IKEv2Options options;
    // Held by reference, as is the store: both must outlive this object, which detached coroutines
    // can keep alive through their self pointer.
    NetworkBackend& network;
    ConfigurationStore& store;
    Publish publish;
    // folder and identities are initialised from the options member, so options has to stay
    // declared above them.
    std::filesystem::path folder;
    IKEv2Identities identities;
    std::map<uid_t, Record> records;
    // The one current tunnel, whoever owns it. Coroutines take their own shared pointer before
    // suspending, because this member may be reset or replaced meanwhile.
    std::shared_ptr<Tunnel> tunnel;
    pid_t charon = -1;
    // Goes up with each spawned charon, letting an event watch recognise that it belongs to an
    // earlier process.
    std::uint64_t charonRun = 0;
    bool closing = false;

    std::filesystem::path viciSocket() const { return folder / "charon.vici"; }
    std::filesystem::path resolveFile() const { return folder / "resolv.conf"; }
    vici::Client client() const { return vici::Client(strand, viciSocket()); }

    // ---- status ------------------------------------------------------------

    json fields(uid_t uid) const {
        // A user with no record yet counts as disconnected. The lookup avoids operator[], which
        // would insert an entry and cannot be used in a const method.
        const auto found = records.find(uid);
        const Record record = found == records.end() ? Record{} : found->second;
        // Without a saved configuration the status is reported as invalid, whatever the record
        // holds.
        const auto status = store.vpn(uid) ? record.status : NEVPNStatus::invalid;
        json out = {{"status", static_cast<int>(status)}};
        if (record.connectedDate) out["connectedDate"] = rfc3339::format(Date::fromEpochSeconds(*record.connectedDate));
        if (record.lastDisconnectError) out["lastDisconnectError"] = *record.lastDisconnectError;
        return out;
    }

    // Records a status and publishes it. A repeated status is dropped unless it carries an error:
    // disconnected twice publishes once, but disconnected with a new error publishes again.
    // Passing no error keeps the earlier one, which is why start clears it explicitly.
    void setStatus(uid_t uid, NEVPNStatus status, std::optional<json> error = std::nullopt) {
        auto& record = records[uid];
        if (error) record.lastDisconnectError = std::move(error);
        if (record.status == status && !error) return;
        record.status = status;
        // The date is taken on the first connected status and survives later changes until
        // disconnected clears it, so it can still be reported while disconnecting.
        if (status == NEVPNStatus::connected && !record.connectedDate) record.connectedDate = wallSeconds();
        if (status == NEVPNStatus::disconnected) record.connectedDate.reset();
        log(LogLevel::info, "IKEv2 tunnel of uid " + std::to_string(uid) + " status " + std::to_string(static_cast<int>(status)));
        publish(uid, fields(uid));
    }

    // ---- charon --------------------------------------------------------------

    std::string charonConfiguration() const {
        std::ostringstream out;
        // Routes are left out of charon's hands because applySettings installs them through
        // RunNetwork. charon's own table number is the tunnel's plus one, so a tunnel table of 100
        // would give 101.
        out << "charon-systemd {\n"
            << "  load = random nonce openssl pem pkcs1 pkcs8 x509 pubkey revocation constraints kernel-libipsec "
               "kernel-netlink socket-default vici eap-identity eap-mschapv2 md5 sha1 sha2 hmac gcm aes kdf resolve\n"
            << "  install_virtual_ip = yes\n"
            << "  install_routes = no\n"
            // charon's own routes go to a table that is only looked up after main.
            << "  routing_table = " << options.table + 1 << "\n"
            << "  routing_table_prio = 40000\n";
        // Zero or less leaves the line out, so charon keeps its own default.
        if (options.retransmitTimeout > 0) out << "  retransmit_timeout = " << options.retransmitTimeout << "\n";
        if (options.retransmitTries > 0) out << "  retransmit_tries = " << options.retransmitTries << "\n";
        // Logging goes to a file in the state folder and the journal is silenced. The resolve
        // plugin is pointed at a private file, which applySettings reads for the name servers. The
        // mark is written in hexadecimal, 255 as 0xff, and the stream is then switched back to
        // decimal.
        out << "  journal {\n    default = -1\n  }\n"
            << "  filelog {\n    main {\n      path = " << (folder / "charon.log").string() << "\n      default = 1\n    }\n  }\n"
            << "  plugins {\n"
            << "    vici {\n      socket = unix://" << viciSocket().string() << "\n    }\n"
            << "    socket-default {\n      fwmark = 0x" << std::hex << options.fwmark << std::dec << "\n    }\n"
            << "    resolve {\n      file = " << resolveFile().string() << "\n    }\n"
            << "  }\n}\n";
        return out.str();
    }

    // Also reaps the child: waitpid returns 0 while charon still runs, and any other result, an
    // error included, clears the pid. A caller must therefore not rely on the pid kept in charon
    // after this returned false.
    bool charonRunning() {
        if (charon <= 0) return false;
        int status = 0;
        if (::waitpid(charon, &status, WNOHANG) == 0) return true;
        log(LogLevel::warning, "charon ended");
        charon = -1;
        return false;
    }

    void spawnCharon() {
        // The folder holds the control socket through which keys are loaded, so other users are
        // shut out. A socket file left by an earlier charon is removed before the fork, so one
        // that appears later belongs to the new process.
        platform::files::makeFolders(folder);
        ::chmod(folder.c_str(), 0700);
        const auto confFile = folder / "strongswan.conf";
        platform::files::writeAtomically(confFile, charonConfiguration());
        ::unlink(viciSocket().c_str());
        // These strings are built before the fork because the child of a multithreaded process may
        // use just async-signal-safe calls until exec, which rules out allocating memory.
        const std::string confVariable = "STRONGSWAN_CONF=" + confFile.string();
        const std::string program = options.charonProgram.string();
        const pid_t parent = ::getpid();
        const pid_t child = ::fork();
        if (child < 0) throw std::system_error(errno, std::generic_category(), "fork");
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // If the parent died before the death signal was armed, no signal would come; a
            // changed parent pid reveals that case and the child quits.
            if (::getppid() != parent) ::_exit(127);
            // Input and output go to /dev/null while standard error is inherited. Every descriptor
            // from 3 up is then closed, this one included, so that charon does not hold the
            // daemon's sockets open.
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
            }
            ::syscall(SYS_close_range, 3u, ~0u, 0u);
            // A signal mask survives exec. Without clearing it, charon could start with SIGTERM
            // blocked and ignore the polite stop in shutdown.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            // argv and envp want non-const pointers, but execve does not modify the strings.
            // charon sees just these two environment variables; if the exec fails, the exit status
            // 127 is picked up by charonRunning in the parent.
            char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
            char* const envp[] = {const_cast<char*>(confVariable.c_str()),
                                  const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
            ::execve(program.c_str(), argv, envp);
            ::_exit(127);
        }
        charon = child;
        ++charonRun;
        log(LogLevel::info, "charon started (pid " + std::to_string(child) + ")");
    }

    asio::awaitable<void> pause(std::chrono::milliseconds length) {
        // The wait's error code is redirected and dropped, so a cancelled timer ends the pause
        // early instead of throwing.
        asio::steady_timer timer(strand);
        timer.expires_after(length);
        boost::system::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }

    // charon runs and answers on its socket; the event watch runs.
    asio::awaitable<void> ensureCharon() {
        // A charon that is still running is reused, with its event watch and its CA certificates
        // already in place from the first start.
        if (charonRunning()) co_return;
        spawnCharon();
        const auto run = charonRun;
        // The socket appears some time after the exec, so it is polled: 200 pauses of 50 ms make
        // 10 seconds, plus the time the version commands take. A charon that has exited ends the
        // polling at once.
        for (int attempt = 0; attempt < 200; ++attempt) {
            co_await pause(std::chrono::milliseconds(50));
            if (!charonRunning()) throw refusal(NEVPNErrorCode::connectionFailed, "charon did not start");
            try {
                auto api = client();
                const vici::Section none;
                (void)co_await api.command("version", none, std::chrono::seconds(2));
                // The watch is spawned after the first successful answer and tied to this run.
                // loadTrust handles refused certificates itself; a ClientError escaping from it
                // would send this loop round again and start a second watch.
                asio::co_spawn(strand, [self = shared_from_this(), run] { return self->watchEvents(run); }, asio::detached);
                co_await loadTrust();
                co_return;
            } catch (const vici::ClientError&) {
            }
        }
        throw refusal(NEVPNErrorCode::connectionFailed, "charon does not answer on its socket");
    }

    asio::awaitable<void> loadTrust() {
        auto api = client();
        std::error_code error;
        // With the error code overload, a missing or unreadable folder yields no entries instead
        // of an exception, and charon then runs without CA certificates from it.
        for (const auto& entry : std::filesystem::directory_iterator(options.trustFolder, error)) {
            if (!entry.is_regular_file()) continue;
            const auto text = readWhole(entry.path());
            if (!text) continue;
            vici::Section message;
            message.set("type", "X509").set("flag", "CA").set("data", *text);
            try {
                (void)co_await api.checked("load-cert", std::move(message));
            } catch (const vici::ClientError& e) {
                // One certificate that charon refuses is logged and skipped, so it does not keep
                // the others from loading.
                log(LogLevel::warning, "CA certificate " + entry.path().filename().string() + " not loaded: " + e.what());
            }
        }
    }

    asio::awaitable<void> watchEvents(std::uint64_t run) {
        vici::Connection events(strand, viciSocket());
        try {
            co_await events.open();
            co_await events.subscribe("ike-updown");
            for (;;) {
                auto packet = co_await events.receive();
                // A newer charon has been started, so what this connection reports no longer
                // concerns the current tunnel.
                if (run != charonRun) break;
                if (packet.type != vici::PacketType::event || packet.name != "ike-updown") continue;
                // charon puts the up key in the event just when an IKE SA comes up; its absence
                // means the SA went down.
                if (packet.message.value("up") != nullptr) continue;
                const auto current = tunnel;
                // While the tunnel is still connecting, a failing SA is reported by connect from
                // the initiate answer, and a stopping tunnel expects its SA to go.
                if (!current || !current->up || current->stopping || current->ended) continue;
                if (packet.message.child(current->name) == nullptr) continue;
                log(LogLevel::info, "the IKE SA of uid " + std::to_string(current->owner) + " went down");
                // Spawned instead of awaited, so the watch goes on receiving events while the
                // teardown sends its own commands.
                asio::co_spawn(strand, [self = shared_from_this(), current] { return self->lost(current); }, asio::detached);
            }
        } catch (const vici::ClientError& e) {
            log(LogLevel::debug, std::string("the charon event watch ended: ") + e.what());
        }
        events.close();
        // charon went away under a running tunnel.
        const auto current = tunnel;
        // Unlike the event case this does not ask for up, so a tunnel caught while connecting is
        // taken down too. During shutdown the loss is expected and ignored.
        if (!closing && run == charonRun && current && !current->stopping && !current->ended) {
            asio::co_spawn(strand, [self = shared_from_this(), current] { return self->lost(current); }, asio::detached);
        }
    }

    // ---- connection ---------------------------------------------------------

    vici::Section connectionMessage(const std::string& name, const NEVPNProtocolIKEv2& p,
                                    const std::optional<IKEv2Identities::Identity>& identity, bool eap) const {
        // Builds the load-conn message with no side effects. It dereferences the server address,
        // and with eap the user name, so start must have checked both.
        vici::Section message;
        auto& c = message.section(name);
        c.set("version", "2");
        c.list("remote_addrs", {*p.serverAddress});
        c.list("vips", {"0.0.0.0"});
        c.list("proposals", {ikeProposal(p.ikeSecurityAssociationParameters)});
        c.set("send_cert", "always");
        c.set("mobike", p.disableMOBIKE ? "no" : "yes");
        // Rates 1 to 3 index the delays from 0, so rate 2 takes the second entry. Any other rate
        // leaves the delay out of the message.
        const auto rate = p.deadPeerDetectionRate;
        if (rate >= 1 && rate <= 3) c.set("dpd_delay", std::to_string(options.deadPeerDelays[rate - 1].count()) + "s");
        if (p.ikeSecurityAssociationParameters.lifetimeMinutes)
            c.set("rekey_time", std::to_string(*p.ikeSecurityAssociationParameters.lifetimeMinutes) + "m");
        // Authentication rounds are numbered as they are added: certificate plus EAP gives local-1
        // with pubkey and local-2 with eap, EAP alone gives local-1 with eap. The local identifier
        // goes into the first round.
        int round = 1;
        if (identity) {
            auto& local = c.section("local-" + std::to_string(round++));
            local.set("auth", "pubkey");
            local.list("certs", {identity->certificatePEM});
            if (p.localIdentifier) local.set("id", *p.localIdentifier);
        }
        if (eap) {
            auto& local = c.section("local-" + std::to_string(round++));
            local.set("auth", "eap");
            local.set("eap_id", *p.username);
            if (!identity && p.localIdentifier) local.set("id", *p.localIdentifier);
        }
        auto& remote = c.section("remote");
        remote.set("auth", "pubkey");
        if (p.remoteIdentifier) remote.set("id", *p.remoteIdentifier);
        remote.set("revocation", p.enableRevocationCheck ? "ifuri" : "relaxed");
        auto& child = c.section("children").section(kChildName);
        // The whole IPv4 range is requested and the server may narrow it; applySettings builds the
        // routes from what was actually negotiated.
        child.list("remote_ts", {"0.0.0.0/0"});
        child.list("esp_proposals", {espProposal(p.childSecurityAssociationParameters, p.enablePFS)});
        if (p.childSecurityAssociationParameters.lifetimeMinutes)
            child.set("rekey_time", std::to_string(*p.childSecurityAssociationParameters.lifetimeMinutes) + "m");
        // charon neither restarts nor reopens the child by itself. A lost connection reaches
        // watchEvents, which tears the tunnel down and reports it.
        child.set("dpd_action", "clear");
        child.set("close_action", "none");
        child.set("start_action", "none");
        return message;
    }

    asio::awaitable<void> start(uid_t uid) {
        // The pointer leads into the store, so everything needed from it is copied out before the
        // first suspension, when the store could change.
        const auto* record = store.vpn(uid);
        if (record == nullptr) throw refusal(NEVPNErrorCode::configurationInvalid, "no VPN configuration is saved");
        const json& configuration = record->configuration;
        if (!configuration.is_object() || !configuration.value("isEnabled", false))
            throw refusal(NEVPNErrorCode::configurationDisabled, "the configuration is not enabled");
        std::optional<NEVPNProtocolIKEv2> protocol;
        if (configuration.contains("protocolConfiguration") && configuration["protocolConfiguration"].is_object()) {
            platform::PropertyValue::Dictionary dictionary;
            for (const auto& [key, item] : configuration["protocolConfiguration"].items()) {
                // An item that cannot be decoded is left out, so a required one shows up as
                // missing in the checks below.
                if (auto decoded = platform::coding::decode(item)) dictionary.emplace(key, std::move(*decoded));
            }
            protocol = NEVPNProtocolIKEv2::fromDictionary(dictionary);
        }
        if (!protocol || !protocol->serverAddress || protocol->serverAddress->empty())
            throw refusal(NEVPNErrorCode::configurationInvalid, "the configuration has no IKEv2 server");

        std::optional<IKEv2Identities::Identity> identity;
        // Accepted combinations are a certificate, a certificate with EAP, and method none with
        // EAP. Method none without EAP is refused further down.
        if (protocol->authenticationMethod == static_cast<std::int64_t>(platform::NEVPNIKEAuthenticationMethod::certificate)) {
            if (!protocol->identityReference) throw refusal(NEVPNErrorCode::configurationInvalid, "the configuration names no identity");
            identity = identities.find(uid, base64::encode(*protocol->identityReference));
            if (!identity) throw refusal(NEVPNErrorCode::configurationInvalid, "the identity of the configuration is gone");
        } else if (protocol->authenticationMethod != static_cast<std::int64_t>(platform::NEVPNIKEAuthenticationMethod::none)) {
            throw refusal(NEVPNErrorCode::configurationInvalid, "unsupported IKEv2 authentication method");
        }
        std::optional<std::string> password;
        if (protocol->useExtendedAuthentication) {
            if (!protocol->username || !protocol->passwordReference)
                throw refusal(NEVPNErrorCode::configurationInvalid, "extended authentication needs a user name and a password");
            const auto key = base64::encode(*protocol->passwordReference);
            if (!record->secrets.contains(key) || !record->secrets[key].is_string())
                throw refusal(NEVPNErrorCode::configurationInvalid, "the password of the configuration is gone");
            const auto bytes = base64::decode(record->secrets[key].get<std::string>());
            if (!bytes) throw refusal(NEVPNErrorCode::configurationInvalid, "the password of the configuration is unreadable");
            password = std::string(bytes->begin(), bytes->end());
        } else if (!identity) {
            throw refusal(NEVPNErrorCode::configurationInvalid, "the configuration has no authentication");
        }
        // Built before any running tunnel is touched, so an unsupported algorithm throws to the
        // caller and leaves that tunnel as it was.
        const auto message = connectionMessage("orvinta-" + std::to_string(uid), *protocol, identity, password.has_value());

        // Starting one's own tunnel again while it is connecting or up changes nothing; a changed
        // configuration takes effect after a stop.
        if (tunnel && tunnel->owner == uid && !tunnel->stopping && !tunnel->ended) co_return;
        // A loop, because another start may have installed its own tunnel while this one waited.
        // Once it exits there is no suspension until the new tunnel is stored, which keeps two
        // starts from both claiming the place.
        while (tunnel && !tunnel->ended) {
            const auto previous = tunnel;
            co_await stopTunnel(previous);
        }
        auto current = std::make_shared<Tunnel>(strand);
        current->owner = uid;
        current->name = "orvinta-" + std::to_string(uid);
        tunnel = current;
        // Cleared before the status goes out, so the connecting notice does not carry the error of
        // the previous attempt.
        records[uid].lastDisconnectError.reset();
        setStatus(uid, NEVPNStatus::connecting);
        // start returns here with the tunnel still connecting; success or failure is reported
        // through publish. The captured self keeps this object alive while connect runs.
        asio::co_spawn(strand,
                       [self = shared_from_this(), current, protocol = *protocol, identity, password, message]() mutable {
                           return self->connect(current, std::move(protocol), std::move(identity), std::move(password),
                                                std::move(message));
                       },
                       asio::detached);
    }

    asio::awaitable<void> connect(std::shared_ptr<Tunnel> current, NEVPNProtocolIKEv2 protocol,
                                  std::optional<IKEv2Identities::Identity> identity, std::optional<std::string> password,
                                  vici::Section message) {
        auto api = client();
        std::optional<json> failure;
        try {
            co_await ensureCharon();
            // A stop may have come in during the wait. tearDown then owns the cleanup, so connect
            // just leaves; the same check follows later suspensions.
            if (current->stopping) co_return;
            RunNetworkParameters parameters;
            parameters.interfaceName = kInterface;
            parameters.fwmark = options.fwmark;
            parameters.table = options.table;
            parameters.includeAllNetworks = protocol.includeAllNetworks;
            parameters.excludeLocalNetworks = protocol.excludeLocalNetworks;
            parameters.enforceRoutes = protocol.enforceRoutes;
            parameters.stateFolder = options.stateFolder;
            // Stored in the tunnel before begin, so that tearDown removes the network state even
            // when begin throws.
            current->network = network.make(parameters);
            current->network->begin();

            if (identity) {
                vici::Section key;
                key.set("type", "any").set("data", identity->privateKeyPEM);
                const auto loaded = co_await api.checked("load-key", std::move(key));
                current->keyID = loaded.text("id");
            }
            if (password) {
                // The identifier is chosen here and noted before the command is sent, so tearDown
                // can unload the secret even if the answer is lost. The key's identifier, in
                // contrast, comes from charon's answer.
                current->sharedID = current->name + "-eap";
                vici::Section shared;
                shared.set("id", current->sharedID).set("type", "EAP").set("data", *password).list("owners", {*protocol.username});
                (void)co_await api.checked("load-shared", std::move(shared));
            }
            (void)co_await api.checked("load-conn", std::move(message));
            if (current->stopping) co_return;

            vici::Section initiate;
            initiate.set("child", kChildName)
                .set("ike", current->name)
                .set("timeout", std::to_string(std::chrono::milliseconds(options.initiateLimit).count()))
                .set("init-limits", "no")
                .set("loglevel", "1");
            std::vector<vici::Section> lines;
            // The client waits 5 seconds longer than the limit given to charon, so that charon's
            // own answer, with its reason, normally arrives first. A limit of 30 seconds is sent
            // as 30000 and waited on for 35. The control-log lines gathered meanwhile feed
            // classify.
            const auto answer = co_await api.command("initiate", std::move(initiate),
                                                          options.initiateLimit + std::chrono::seconds(5), "control-log", &lines);
            if (current->stopping) co_return;
            if (answer.text("success") != "yes") {
                std::vector<std::string> texts;
                for (const auto& line : lines) texts.push_back(line.text("msg"));
                const auto reason = classify(texts);
                failure = connectionError(reason, answer.text("errmsg", "the IKEv2 connection failed"));
            } else {
                // The status turns to connected after the addresses, routes and name servers are
                // in place; a failure here takes the error path although the SA is up.
                co_await applySettings(current, protocol);
                if (current->stopping) co_return;
                current->up = true;
                setStatus(current->owner, NEVPNStatus::connected);
                co_return;
            }
        } catch (const platform::PlatformError& e) {
            // A handler may not contain co_await, so the error is kept and the teardown runs after
            // the try block.
            failure = connectionError(ConnectionError::configurationFailed, e.what());
        } catch (const vici::ClientError& e) {
            failure = connectionError(ConnectionError::configurationFailed, e.what());
        } catch (const std::exception& e) {
            failure = connectionError(ConnectionError::configurationFailed, e.what());
        }
        // Whoever set stopping also runs tearDown and publishes the final status, so a failure
        // caused by the stop is not reported as an error.
        if (current->stopping || current->ended) co_return;
        log(LogLevel::info, "the IKEv2 tunnel of uid " + std::to_string(current->owner) + " failed: " +
                                (*failure)["message"].get<std::string>());
        current->stopping = true;
        co_await tearDown(current, failure);
    }

    // Translates what the server granted, read back from charon, into tunnel settings. It throws
    // when the SA or a virtual IPv4 address is missing, which connect turns into a failed
    // connection.
    asio::awaitable<void> applySettings(const std::shared_ptr<Tunnel>& current, const NEVPNProtocolIKEv2& protocol) {
        auto api = client();
        vici::Section query;
        query.set("ike", current->name);
        std::vector<vici::Section> sas;
        (void)co_await api.command("list-sas", std::move(query), std::chrono::seconds(10), "list-sa", &sas);
        const vici::Section* ike = nullptr;
        for (const auto& sa : sas) {
            if ((ike = sa.child(current->name)) != nullptr) break;
        }
        if (ike == nullptr) throw std::runtime_error("charon lists no IKE SA for the tunnel");
        platform::NEPacketTunnelNetworkSettings settings(ike->text("remote-host"));
        platform::NEIPv4Settings ipv4;
        if (const auto* vips = ike->items("local-vips")) {
            for (const auto& vip : *vips) {
                // IPv6 addresses are passed over; an IPv4 address is assigned as a single host
                // with a full mask.
                if (vip.find(':') != std::string::npos) continue;
                ipv4.addresses.push_back(vip);
                ipv4.subnetMasks.push_back("255.255.255.255");
            }
        }
        if (ipv4.addresses.empty()) throw std::runtime_error("the server assigned no virtual IPv4 address");
        std::vector<platform::NEIPv4Route> routes;
        if (const auto* children = ike->child("child-sas")) {
            for (const auto& element : children->elements) {
                if (element.kind != vici::Element::Kind::section) continue;
                if (const auto* selectors = element.section.items("remote-ts")) {
                    for (const auto& selector : *selectors) {
                        // Several child SAs can carry the same selector, so duplicates are
                        // dropped; a selector that is not IPv4 gives no route.
                        if (auto route = ipv4Route(selector); route && std::find(routes.begin(), routes.end(), *route) == routes.end())
                            routes.push_back(*route);
                    }
                }
            }
        }
        ipv4.includedRoutes = routes;
        settings.ipv4Settings = ipv4;
        std::vector<std::string> servers;
        // This is the file the resolve plugin is configured to write. Lines other than nameserver
        // entries are ignored, and without any server the DNS settings stay unset.
        if (const auto text = readWhole(resolveFile())) {
            std::istringstream lines(*text);
            std::string line;
            while (std::getline(lines, line)) {
                std::istringstream words(line);
                std::string keyword, server;
                if (words >> keyword >> server && keyword == "nameserver" &&
                    std::find(servers.begin(), servers.end(), server) == servers.end())
                    servers.push_back(server);
            }
        }
        if (!servers.empty()) {
            platform::NEDNSSettings dns(servers);
            dns.matchDomains = std::vector<std::string>{""};
            settings.dnsSettings = dns;
        }
        if (protocol.mtu) settings.mtu = static_cast<int>(*protocol.mtu);
        // Items that could not be applied are logged and do not fail the connection.
        const auto notApplied = current->network->apply(settings);
        for (const auto& item : notApplied) log(LogLevel::info, "IKEv2 network setting not applied: " + item);
    }

    // Unloads a key or secret by its identifier, when there is one.
    static asio::awaitable<void> unload(vici::Client& api, std::string command, std::string id, std::string what) {
        if (id.empty()) co_return;
        vici::Section message;
        message.set("id", id);
        try {
            (void)co_await api.checked(command, std::move(message), std::chrono::seconds(5));
        } catch (const vici::ClientError& e) {
            log(LogLevel::warning, what + " was not unloaded: " + e.what());
        }
    }

    // Everything the tunnel loaded or applied goes; the status ends at
    // disconnected (with the error, when there is one).
    asio::awaitable<void> tearDown(std::shared_ptr<Tunnel> current, std::optional<json> error) {
        auto api = client();
        // With charon gone there is nothing to terminate or unload, because its SAs and loaded
        // secrets went with the process. The network state outside it is still removed below.
        if (charonRunning()) {
            vici::Section terminate;
            // charon gets 3000 ms to close the SA with the peer and is told to force it after
            // that, while the client waits 8 seconds. Errors from this command and the next are
            // swallowed so that the later steps still run.
            terminate.set("ike", current->name).set("timeout", "3000").set("force", "yes");
            try {
                (void)co_await api.command("terminate", std::move(terminate), std::chrono::seconds(8));
            } catch (const vici::ClientError&) {
            }
            vici::Section connection;
            connection.set("name", current->name);
            try {
                (void)co_await api.command("unload-conn", std::move(connection), std::chrono::seconds(5));
            } catch (const vici::ClientError&) {
            }
            co_await unload(api, "unload-key", current->keyID, "the IKEv2 key");
            co_await unload(api, "unload-shared", current->sharedID, "the EAP secret");
        }
        if (current->network) {
            current->network->remove();
            bringUp(kInterface);
        }
        // ended is set before the waiters are woken, as they check it again on waking. The member
        // is reset just if it still points to this tunnel.
        current->ended = true;
        if (tunnel == current) tunnel.reset();
        setStatus(current->owner, NEVPNStatus::disconnected, std::move(error));
        current->finished.cancel();
    }

    asio::awaitable<void> lost(std::shared_ptr<Tunnel> current) {
        if (current->stopping || current->ended) co_return;
        current->stopping = true;
        co_await tearDown(current, connectionError(ConnectionError::serverDisconnected, "the IKEv2 server ended the connection"));
    }

    asio::awaitable<void> stopTunnel(std::shared_ptr<Tunnel> current) {
        if (!current->stopping) {
            current->stopping = true;
            setStatus(current->owner, NEVPNStatus::disconnecting);
            // The teardown runs detached so that it completes independently of the caller and
            // several callers can wait for the same one.
            asio::co_spawn(strand, [self = shared_from_this(), current] { return self->tearDown(current, std::nullopt); },
                           asio::detached);
        }
        // Waking up proves nothing by itself, so the flag is checked again. A caller arriving
        // after the cancel sees ended set and does not wait on a timer that would not fire.
        while (!current->ended) {
            boost::system::error_code ignored;
            co_await current->finished.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
    }

    asio::awaitable<json> statistics(uid_t uid) {
        auto api = client();
        json out = {{"rxBytes", 0}, {"txBytes", 0}, {"rxPackets", 0}, {"txPackets", 0}};
        const auto current = tunnel;
        // User 0 may read anyone's counters. Others get zeros for a tunnel that is not theirs,
        // without the state and childSAs keys.
        if (!current || (current->owner != uid && uid != 0) || !current->up || !charonRunning()) co_return out;
        vici::Section query;
        query.set("ike", current->name);
        std::vector<vici::Section> sas;
        (void)co_await api.command("list-sas", std::move(query), std::chrono::seconds(10), "list-sa", &sas);
        // A missing counter reads as 0 and so does text that is not a number, so one odd field
        // does not fail the whole request.
        auto number = [](const vici::Section& section, const char* key) -> std::uint64_t {
            try {
                return std::stoull(section.text(key, "0"));
            } catch (const std::exception&) {
                return 0;
            }
        };
        std::uint64_t rx = 0, tx = 0, rxp = 0, txp = 0, children = 0;
        for (const auto& sa : sas) {
            const auto* ike = sa.child(current->name);
            if (ike == nullptr) continue;
            out["state"] = ike->text("state");
            if (const auto* list = ike->child("child-sas")) {
                for (const auto& element : list->elements) {
                    if (element.kind != vici::Element::Kind::section) continue;
                    // Just installed children are counted, but the bytes and packets of all listed
                    // ones are summed, so a child in another state still adds its traffic.
                    if (element.section.text("state") == "INSTALLED") ++children;
                    rx += number(element.section, "bytes-in");
                    tx += number(element.section, "bytes-out");
                    rxp += number(element.section, "packets-in");
                    txp += number(element.section, "packets-out");
                }
            }
        }
        out["rxBytes"] = rx;
        out["txBytes"] = tx;
        out["rxPackets"] = rxp;
        out["txPackets"] = txp;
        out["childSAs"] = children;
        co_return out;
    }

    asio::awaitable<void> shutdown() {
        // Set first, so that the event watch does not take charon's exit for a lost tunnel.
        closing = true;
        while (tunnel && !tunnel->ended) {
            const auto current = tunnel;
            co_await stopTunnel(current);
        }
        if (charon > 0) {
            ::kill(charon, SIGTERM);
            // 100 pauses of 50 ms give charon about 5 seconds to exit after SIGTERM. charonRunning
            // reaps it and clears the pid, so SIGKILL goes just to a process that is still there.
            for (int i = 0; i < 100 && charonRunning(); ++i) co_await pause(std::chrono::milliseconds(50));
            if (charonRunning()) {
                ::kill(charon, SIGKILL);
                ::waitpid(charon, nullptr, 0);
            }
            charon = -1;
        }
    }
};

IKEv2Service::IKEv2Service(asio::any_io_executor strand, IKEv2Options options, NetworkBackend& network,
                           ConfigurationStore& store, Publish publish)
    : impl_(std::make_shared<Impl>(std::move(strand), std::move(options), network, store, std::move(publish))) {}

// A destructor cannot await the orderly shutdown, so a charon still running is killed outright and
// reaped. After shutdown the pid is -1 and nothing happens here.
IKEv2Service::~IKEv2Service() {
    if (impl_->charon > 0) {
        ::kill(impl_->charon, SIGKILL);
        ::waitpid(impl_->charon, nullptr, 0);
    }
}

// True while connecting and while tearing down as well, not just when connected.
bool IKEv2Service::active() const { return impl_->tunnel && !impl_->tunnel->ended; }

asio::awaitable<void> IKEv2Service::start(uid_t uid) { co_await impl_->start(uid); }

asio::awaitable<void> IKEv2Service::stop(uid_t uid) {
    const auto current = impl_->tunnel;
    // User 0 may stop anyone's tunnel. A request from another user, or one with no tunnel running,
    // returns quietly without an error.
    if (!current || current->ended || (current->owner != uid && uid != 0)) co_return;
    co_await impl_->stopTunnel(current);
}

asio::awaitable<void> IKEv2Service::shutdown() { co_await impl_->shutdown(); }

json IKEv2Service::status(uid_t uid) const { return impl_->fields(uid); }

asio::awaitable<json> IKEv2Service::statistics(uid_t uid) {
    auto counters = co_await impl_->statistics(uid);
    co_return counters;
}

// The same store that start searches for a certificate identity; the reference is valid as long as
// the implementation object lives.
IKEv2Identities& IKEv2Service::identities() { return impl_->identities; }

}  // namespace orvinta::tunneld
