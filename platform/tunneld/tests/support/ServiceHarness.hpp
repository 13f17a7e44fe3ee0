#pragma once

// Test support: an orvinta-tunneld run as a child process inside a network
// namespace of its own with a private mount namespace, and a client that
// speaks its socket protocol.

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lab/NetworkLab.hpp"
#include "TempFolder.hpp"
#include "platform/netext/ControlFrames.hpp"

namespace orvinta::tunneld::testing {

// The bundle identifier under which the scripted test provider is installed
// in the service's providers folder.
inline constexpr const char* kScriptedProvider = "com.orvinta.test.scripted";
// The echo provider, a program on the provider-side API, in the same folder.
inline constexpr const char* kEchoProvider = "com.orvinta.test.echo";

// How long a test waits for something the service does at once; only a
// guard against a hang, never a measure.
inline constexpr std::chrono::seconds kServiceGuard{30};

// The group whose members may control tunnels in the service under test
// (--group by number, so no group database entry is needed).
inline constexpr gid_t kControlGroup = 61234;

// A client connection to the service's socket.
class ServiceClient {
public:
    explicit ServiceClient(const std::filesystem::path& socket);
    ServiceClient(const ServiceClient&) = delete;
    ServiceClient& operator=(const ServiceClient&) = delete;

    // Sends the request with a fresh "id" and returns the reply to it; events
    // that come first are kept for waitEvent. Throws when the connection ends.
    nlohmann::json request(nlohmann::json request);
    // Sends a request and returns its id without waiting.
    std::int64_t send(nlohmann::json request);
    // The reply to this id (events and other replies are kept).
    nlohmann::json reply(std::int64_t id);
    // The next event that satisfies the test; throws after kServiceGuard.
    nlohmann::json waitEvent(const std::function<bool(const nlohmann::json&)>& wanted);
    // A status event of this configuration with this status.
    nlohmann::json waitStatus(const std::string& identifier, int status);
    // The next frame of any kind, or nothing when the service closed the
    // connection. Throws after kServiceGuard.
    std::optional<nlohmann::json> nextFrame();

    void sendRaw(std::string_view bytes);
    int descriptor() const { return fd_.get(); }

private:
    // One frame from the socket; nothing when the service closed it.
    std::optional<nlohmann::json> pull();
    // The first kept or arriving frame that satisfies the test.
    nlohmann::json take(const std::function<bool(const nlohmann::json&)>& wanted);

    platform::frames::Descriptor fd_;
    platform::frames::FrameReader reader_;
    std::deque<nlohmann::json> kept_;
    std::int64_t nextID_ = 1;
};

// A configuration document for the scripted provider (or another bundle).
nlohmann::json providerConfiguration(const std::string& description, bool enabled = true,
                                     const std::string& bundle = kScriptedProvider);

struct ProcessResult {
    int status = -1;
    std::string output;
};

// The service in a namespace of its own.
class ServiceUnderTest {
public:
    // Why the service cannot be run here (not root, no namespaces), or empty.
    static std::string unavailableReason();

    ServiceUnderTest();
    ~ServiceUnderTest();
    ServiceUnderTest(const ServiceUnderTest&) = delete;
    ServiceUnderTest& operator=(const ServiceUnderTest&) = delete;

    // Starts it and waits until it says it is ready. `environment` adds
    // variables to the service's environment.
    void start(const std::vector<std::string>& environment = {});
    // Command-line options added to the service's at the next start.
    void setExtraArguments(std::vector<std::string> arguments) { extraArguments_ = std::move(arguments); }
    // From the next start the providers run as the service's default user
    // "orvinta-provider" (uid and gid kProviderUID), which a passwd and group
    // file of the service's own mount namespace hold; the host's files are
    // not touched. Without it the service is told to run them as root.
    void runProvidersUnprivileged() { unprivilegedProviders_ = true; }
    static constexpr uid_t kProviderUID = 64980;
    // Starts it as systemd's socket activation would: the test makes the
    // listening socket (at socketPath()) and hands it over as descriptor 3
    // with LISTEN_FDS, while --socket names a path that is never made.
    void startSocketActivated();
    // SIGTERM, then waits for it: its exit status.
    int stop();
    // SIGKILL, then waits for it.
    void kill();

    pid_t pid() const { return process_ ? process_->pid() : -1; }
    // The provider process the service runs now, if any.
    std::optional<pid_t> providerPid() const;
    const std::filesystem::path& socketPath() const { return socket_; }
    const std::filesystem::path& stateFolder() const { return state_; }
    const std::filesystem::path& providersFolder() const { return providers_; }
    // The file the service sees as /etc/resolv.conf.
    const std::filesystem::path& resolvConf() const { return resolvConf_; }
    lab::Namespace& network() { return namespace_; }
    // Everything the service (and its providers) wrote to standard error.
    std::string log() const;

    std::unique_ptr<ServiceClient> connect() const { return std::make_unique<ServiceClient>(socket_); }
    // Runs `body` in a child process that took uid 65534 before it
    // connected, with kControlGroup among its groups unless `member` is
    // false; returns what it printed (status 0 unless it failed).
    ProcessResult asOtherUser(const std::function<std::string(ServiceClient&)>& body, bool member = true) const;
    // Like asOtherUser, without connecting first.
    ProcessResult asOtherUserUnconnected(const std::function<std::string()>& body, bool member = true) const;

private:
    void launch(const std::vector<std::string>& environment, bool socketActivated);

    orvinta::testing::TempFolder folder_;
    lab::Namespace namespace_;
    std::filesystem::path socket_;
    std::filesystem::path state_;
    std::filesystem::path providers_;
    std::filesystem::path log_;
    std::filesystem::path resolvConf_;
    std::optional<lab::ChildProcess> process_;
    std::vector<std::string> extraArguments_;
    bool unprivilegedProviders_ = false;
};

// The bytes of a /proc file of a process (NULs kept).
std::string procFile(pid_t pid, const char* name);

}  // namespace orvinta::tunneld::testing
