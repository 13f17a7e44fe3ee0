/*
 * Runs an OpenVPN tunnel inside a packet tunnel provider, from reading its configuration to
 * answering the system's start and stop requests. The connection strategy yields a socket, an
 * active socket becomes the session's link, and a started session leads to network settings and
 * then to the tunnel interface. On the way down, sessionDidStop shuts the socket, and
 * socketDidShutdown decides between the next endpoint, a delayed reconnection and disposal. State
 * such as the session, socket and pending handlers is worked on from one tunnel queue with a
 * single thread, and delayed callbacks hold the provider weakly.
 */
#include "CorvaneOpenVPNAppExtension/OpenVPNTunnelProvider.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "CCorvaneOpenVPNProtocol/EncryptionBridge.hpp"
#include "CorvaneAppExtension/InterfaceObserver.hpp"
#include "CorvaneAppExtension/LogDestinations.hpp"
#include "CorvaneAppExtension/NETunnelInterface.hpp"
#include "CorvaneAppExtension/Transport/NETCPSocket.hpp"
#include "CorvaneAppExtension/Transport/NEUDPSocket.hpp"
#include "CorvaneCore/CoreConfiguration.hpp"
#include "CorvaneCore/CoreError.hpp"
#include "CorvaneManager/Keychain.hpp"
#include "CorvaneOpenVPNAppExtension/Links/NETCPLink.hpp"
#include "CorvaneOpenVPNAppExtension/NetworkSettingsBuilder.hpp"
#include "CorvaneOpenVPNCore/ConfigurationError.hpp"
#include "CorvaneOpenVPNCore/OpenVPNError.hpp"
#include "CorvaneUtils/Schedule.hpp"
#include "OrvintaCoding/JSON.hpp"

namespace corvane {

using orvinta::platform::NEPacketTunnelNetworkSettings;
using orvinta::platform::NEProviderStopReason;
using orvinta::platform::NETunnelProviderProtocol;
using orvinta::platform::NWHostEndpoint;
using orvinta::platform::PlatformError;

namespace {

// Looks the name up in the enum's JSON table, so the text matches the one used for coding; a value
// not in the table reads as unknown.
std::string rawText(CorvaneOpenVPNError error) {
    for (const auto& [value, name] : orvinta::JSONEnumCases<CorvaneOpenVPNError>::cases) {
        if (value == error) return std::string(name);
    }
    return "unknown";
}

// Groups native codes into coarser errors: 205 falls in 201 to 207 and becomes tlsInitialization.
// Codes in the gaps, such as 208, give no value, and finishTunnelDisconnection then publishes
// linkError.
std::optional<CorvaneOpenVPNError> mapNativeCode(std::int64_t code) {
    using E = CorvaneOpenVPNError;
    if (code == 101 || code == 104) return E::encryptionInitialization;
    if (code == 102 || code == 103) return E::encryptionData;
    if (code >= 201 && code <= 207) return E::tlsInitialization;
    if (code == 210) return E::tlsHandshake;
    if (code >= 211 && code <= 213) return E::tlsServerVerification;
    if (code == 301 || code == 302) return E::unexpectedReply;
    if (code == 303) return E::serverCompression;
    return std::nullopt;
}

// An exception_ptr can be inspected only by rethrowing it. A null pointer is answered first, since
// rethrowing null is undefined.
std::string describe(const std::exception_ptr& error) {
    if (!error) return "none";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// Gives a value for OpenVPNError alone. A CorvaneOpenVPNFailure, such as networkChanged, yields
// none, and socketDidShutdown relies on that difference to choose its path.
std::optional<OpenVPNError::Case> sessionErrorCase(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const OpenVPNError& e) {
        return e.kind();
    } catch (...) {
        return std::nullopt;
    }
}

std::exception_ptr failure(CorvaneOpenVPNError error) { return std::make_exception_ptr(CorvaneOpenVPNFailure(error)); }

// A folder the process made or owns, not a link, then 0700.
void ensurePrivateFolder(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    struct stat info {};
    // lstat does not follow a link, so a symbolic link fails the directory test even when it
    // points to a folder. The owner is checked before the permissions change, which would
    // otherwise touch someone else's folder.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        throw std::filesystem::filesystem_error("not a private folder", folder,
                                                std::make_error_code(std::errc::permission_denied));
    }
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
}

}  // namespace

CorvaneOpenVPNFailure::CorvaneOpenVPNFailure(CorvaneOpenVPNError error)
    : std::runtime_error("CorvaneOpenVPNError." + rawText(error)), error_(error) {}

// The message is built in a lambda because the base class is initialized before the members. It
// reads text first, and text_ takes the string over afterwards.
OpenVPNTunnelProvider::ConfigurationError::ConfigurationError(Case kind, std::string text)
    : std::runtime_error([&] {
          switch (kind) {
          case Case::parameter: return "ConfigurationError.parameter(" + text + ")";
          case Case::credentials: return "ConfigurationError.credentials(" + text + ")";
          case Case::prngInitialization: return std::string("ConfigurationError.prngInitialization");
          case Case::certificateSerialization: return std::string("ConfigurationError.certificateSerialization");
          }
          return std::string("ConfigurationError");
      }()),
      kind_(kind),
      text_(std::move(text)) {}

std::optional<CorvaneOpenVPNError> lastErrorCode(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const PlatformError& e) {
        // Native codes have a meaning only within their own domain; the same number from another
        // domain must not be mapped.
        if (e.domain() == OpenVPNErrorDomain) return mapNativeCode(e.code());
        return std::nullopt;
    } catch (const OpenVPNError& e) {
        using C = OpenVPNError::Case;
        using E = CorvaneOpenVPNError;
        switch (e.kind()) {
        case C::native: return e.code() ? mapNativeCode(*e.code()) : std::nullopt;
        case C::negotiationTimeout:
        case C::pingTimeout:
        case C::staleSession: return E::timeout;
        case C::badCredentials: return E::authentication;
        case C::failedLinkWrite: return E::linkError;
        case C::serverCompression: return E::serverCompression;
        case C::noRouting: return E::routing;
        case C::serverShutdown: return E::serverShutdown;
        // Session errors without a category of their own are reported as an unexpected reply, so
        // an OpenVPNError lacks a value only if it is native with an absent or unmapped code.
        default: return E::unexpectedReply;
        }
    } catch (...) {
        return std::nullopt;
    }
}

// Converts an exception to the form the platform's handlers take. The error must not be null,
// which the callers check beforehand. The specific types come before std::exception, which would
// otherwise catch them and lose their domain and code.
PlatformError systemError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const PlatformError& e) {
        return e;
    } catch (const CorvaneOpenVPNFailure& e) {
        return PlatformError("CorvaneOpenVPNError", static_cast<std::int64_t>(e.error()), e.what());
    } catch (const OpenVPNTunnelProvider::ConfigurationError& e) {
        return PlatformError(OpenVPNTunnelProvider::ConfigurationError::domain, static_cast<std::int64_t>(e.kind()),
                             e.what());
    } catch (const OpenVPNError& e) {
        return PlatformError("OpenVPNError", static_cast<std::int64_t>(e.kind()), e.what());
    } catch (const std::exception& e) {
        return PlatformError("CorvaneOpenVPNProvider", 1, e.what());
    } catch (...) {
        return PlatformError("CorvaneOpenVPNProvider", 1, "unknown error");
    }
}

OpenVPNTunnelProvider::OpenVPNTunnelProvider() : io_(std::make_shared<boost::asio::io_context>(1)) {}

OpenVPNTunnelProvider::~OpenVPNTunnelProvider() {
    // Stopping the context makes run return after the current handler; handlers still queued do
    // not run.
    io_->stop();
    tunnelThread_.release();
}

// The thread starts on first use, and call_once keeps simultaneous first callers from starting
// two.
boost::asio::any_io_executor OpenVPNTunnelProvider::tunnelQueue() const {
    std::call_once(tunnelThreadStarted_, [this] {
        // The thread holds the context: released from its own queue, the
        // thread ends after the handler, and the context must outlive the run
        // loop.
        tunnelThread_ = orvinta::platform::JoiningThread([io = io_] {
            pthread_setname_np(pthread_self(), "openvpn-queue");
            // Without the guard, run would return as soon as the queue was empty, and later posts
            // would never be handled.
            auto work = boost::asio::make_work_guard(*io);
            io->run();
        });
    });
    return io_->get_executor();
}

std::weak_ptr<OpenVPNTunnelProvider> OpenVPNTunnelProvider::weakSelf() {
    return std::static_pointer_cast<OpenVPNTunnelProvider>(shared_from_this());
}

// Runs the block on the tunnel queue and waits for it. On the queue's own thread the block runs
// directly, because waiting there for a posted handler would never end. An exception travels
// through the promise to the caller, and the captures by reference hold because get does not
// return before the block is done.
void OpenVPNTunnelProvider::runOnTunnelQueue(const std::function<void()>& block) {
    if (tunnelThread_.isCurrent()) {
        block();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    boost::asio::post(tunnelQueue(), [&] {
        try {
            block();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    finished.get();
}

std::shared_ptr<TunnelInterface> OpenVPNTunnelProvider::packetTunnelInterface() {
    return std::make_shared<NETunnelInterface>(packetFlow());
}

// Lets a subclass adjust the settings before they are applied. sessionDidStart catches what it
// throws and treats it like a refusal by the platform.
NEPacketTunnelNetworkSettings OpenVPNTunnelProvider::prepareNetworkSettings(NEPacketTunnelNetworkSettings settings) {
    return settings;
}

// Works from the outside in, so each level is checked before the next is created inside it. It
// throws if a level fails: setUpLogging then goes on without a file, while startTunnel fails.
std::filesystem::path OpenVPNTunnelProvider::cachesURL() const {
    const auto base = std::filesystem::temp_directory_path() / "Orvinta-OpenVPN";
    ensurePrivateFolder(base);
    ensurePrivateFolder(base / "Library");
    ensurePrivateFolder(base / "Library" / "Caches");
    return base / "Library" / "Caches";
}

void OpenVPNTunnelProvider::exitProcess() {
    // _Exit runs no destructors or exit handlers and need not flush stdio, so the open output
    // streams are flushed first.
    std::fflush(nullptr);
    std::_Exit(0);
}

void OpenVPNTunnelProvider::setReasserting(bool reasserting) {
    NEPacketTunnelProvider::setReasserting(reasserting);
    CORVANE_LOG(LogLevel::debug, std::string("Reasserting flag ") + (reasserting ? "set" : "cleared"));
}

void OpenVPNTunnelProvider::setUpLogging(const OpenVPN::ProviderConfiguration& configuration) {
    const LogLevel level = configuration.shouldDebug ? debugLogLevel : LogLevel::info;
    const LogFormat format(configuration.debugLogFormat.value_or(LogFormat::defaultFormat));
    // The system log is a destination for debug runs only; the file below is added in either case,
    // at the level chosen above.
    if (configuration.shouldDebug) log::addDestination(std::make_shared<SystemLogDestination>(level, format));
    std::filesystem::path file;
    if (const auto url = configuration._appexDebugLogURL()) {
        file = *url;
    } else {
        // A cache folder that cannot be had leaves the path empty, and the tunnel starts without a
        // log file instead of failing.
        try {
            file = cachesURL() / "debug.log";
        } catch (const std::exception&) {
        }
    }
    if (!file.empty()) {
        // A negative size limit becomes 0 before the unsigned cast, which would otherwise turn it
        // into a huge number.
        log::addDestination(std::make_shared<FileLogDestination>(
            file, level, format, static_cast<std::uint64_t>(std::max<std::int64_t>(maxLogSize, 0))));
    }
    configuration._appexSetDebugLogPath();
}

void OpenVPNTunnelProvider::publishLastError(const std::optional<CorvaneOpenVPNError>& error) {
    if (cfg_) cfg_->_appexSetLastError(error);
}

// Works in two stages. The configuration is checked and decoded on the caller's thread, and a
// failure there is answered at once. The rest runs on the tunnel queue, where the session and its
// state live; an exception there is carried out in failed and answered after the block. If all
// goes well, the handler is kept and answered later.
void OpenVPNTunnelProvider::startTunnel(std::optional<StartOptions>, ErrorCompletion completionHandler) {
    std::optional<OpenVPN::ProviderConfiguration> decoded;
    std::optional<OpenVPN::Credentials> credentials;
    std::optional<NETunnelProviderProtocol> protocol;
    try {
        protocol = protocolConfiguration();
        if (!protocol) throw ConfigurationError::parameter("protocolConfiguration");
        if (!protocol->serverAddress) throw ConfigurationError::parameter("protocolConfiguration.serverAddress");
        if (!protocol->providerConfiguration) {
            throw ConfigurationError::parameter("protocolConfiguration.providerConfiguration");
        }
        decoded.emplace(OpenVPN::ProviderConfiguration::fromTunnelProtocol(*protocol));
    } catch (const ConfigurationError& error) {
        ::syslog(LOG_ERR, "Tunnel configuration incomplete: %s", error.text().c_str());
        completionHandler(systemError(std::current_exception()));
        return;
    } catch (const std::exception& error) {
        ::syslog(LOG_ERR, "Unexpected error in tunnel configuration: %s", error.what());
        completionHandler(systemError(std::current_exception()));
        return;
    }

    std::exception_ptr failed;
    runOnTunnelQueue([&] {
        try {
            cfg_ = std::move(decoded);
            // Needs cfg_ and comes before the other steps, so that their messages reach the
            // configured destinations.
            setUpLogging(*cfg_);
            CORVANE_LOG(LogLevel::info, "");
            CORVANE_LOG(LogLevel::info, logSeparator);
            CORVANE_LOG(LogLevel::info, "");
            CoreConfiguration::setMasksPrivateData(cfg_->masksPrivateData);
            if (cfg_->versionIdentifier) CoreConfiguration::setVersionIdentifier(cfg_->versionIdentifier);

            // Without both a user name and a password reference the credentials stay empty and the
            // session is given none. A Keychain failure, in contrast, stops the start.
            if (protocol->username && protocol->passwordReference) {
                try {
                    const auto password = Keychain::passwordForReference(*protocol->passwordReference);
                    credentials.emplace(*protocol->username, password);
                } catch (const std::exception&) {
                    throw ConfigurationError::credentials("Keychain.password(forReference:)");
                }
            }

            CORVANE_LOG(LogLevel::info, "Starting tunnel...");
            publishLastError(std::nullopt);
            // The generator must be ready before the session is made and connects; if it cannot be
            // seeded, the start ends here.
            if (!OpenVPN::prepareRandomNumberGenerator(prngSeedLength_)) throw ConfigurationError::prngInitialization();
            if (appVersion) CORVANE_LOG(LogLevel::info, "App version: " + *appVersion);
            cfg_->print();

            DNSResolver::setSocketMark(socketMark());
            strategy_ = std::make_shared<ConnectionStrategy>(cfg_->configuration());
            session_ = OpenVPNSession::make(tunnelQueue(), cfg_->configuration(), cachesURL());
            session_->setServerPollTimeout(serverPollTimeout);
            refreshDataCount();
            session_->setCredentials(credentials);
            // The delegate is set before connectTunnel, so the session has someone to report to
            // once a link is up.
            session_->setDelegate(std::static_pointer_cast<OpenVPNSessionDelegate>(weakSelf().lock()));
            logCurrentSSID();
            // From here the answer comes from handleSettingsAnswer, or from reallyDisposeTunnel if
            // no connection comes about. Both take the handler out before calling it, so it is
            // answered once.
            pendingStartHandler_ = completionHandler;
            connectTunnel(nullptr);
        } catch (...) {
            failed = std::current_exception();
        }
    });
    if (failed) completionHandler(systemError(failed));
}

// Entry for the first connection and for each reconnection. An upgraded socket that is still open
// is used as it is, skipping the strategy; in any other case the strategy opens a socket to its
// current endpoint.
void OpenVPNTunnelProvider::connectTunnel(std::shared_ptr<GenericSocket> upgradedSocket) {
    CORVANE_LOG(LogLevel::info, "Creating link session");
    if (upgradedSocket && !upgradedSocket->isShutdown()) {
        CORVANE_LOG(LogLevel::debug, "Socket follows a path upgrade");
        connectTunnelVia(upgradedSocket);
        return;
    }
    if (!strategy_) return;
    auto weak = weakSelf();
    strategy_->createSocket(
        std::static_pointer_cast<SocketOpening>(weak.lock()), dnsTimeout, tunnelQueue(),
        [weak](ConnectionStrategy::Outcome outcome) {
            const auto self = weak.lock();
            if (!self) return;
            if (const auto* socket = std::get_if<std::shared_ptr<GenericSocket>>(&outcome)) {
                self->connectTunnelVia(*socket);
                return;
            }
            const auto error = std::get<CorvaneOpenVPNError>(outcome);
            // A name that does not resolve costs only this endpoint, so the next one is tried. The
            // retry is posted and therefore starts after the strategy's callback has returned.
            // Other errors end the tunnel.
            if (error == CorvaneOpenVPNError::dnsFailure) {
                boost::asio::post(self->tunnelQueue(), [weak] {
                    const auto again = weak.lock();
                    if (!again || !again->strategy_) return;
                    again->strategy_->tryNextEndpoint();
                    again->connectTunnel(nullptr);
                });
                return;
            }
            self->disposeTunnel(failure(error));
        });
}

std::shared_ptr<GenericSocket> OpenVPNTunnelProvider::openSocket(const Endpoint& endpoint) {
    const auto host = NWHostEndpoint::endpointWithHostname(endpoint.address, std::to_string(endpoint.proto.port));
    switch (endpoint.proto.socketType) {
    case SocketType::udp:
    case SocketType::udp4:
    case SocketType::udp6: return std::make_shared<NEUDPSocket>(createUDPSessionToEndpoint(host));
    default: return std::make_shared<NETCPSocket>(createTCPConnectionToEndpoint(host));
    }
}

void OpenVPNTunnelProvider::connectTunnelVia(const std::shared_ptr<GenericSocket>& socket) {
    CORVANE_LOG(LogLevel::info, "Will connect to " + socket->description());
    publishLastError(std::nullopt);
    CORVANE_LOG(LogLevel::debug, std::string("Socket type is ") +
                                     (dynamic_cast<NETCPSocket*>(socket.get()) ? "CorvaneAppExtension.NETCPSocket"
                                                                                : "CorvaneAppExtension.NEUDPSocket"));
    socket_ = socket;
    // Reset for each socket, because socketDidShutdown asks whether a session started on this very
    // link before it moves to another endpoint.
    sessionStartedOnSocket_ = false;
    // The delegate comes before observe, so that no event is reported while nobody is listening.
    socket_->setDelegate(std::static_pointer_cast<GenericSocketDelegate>(weakSelf().lock()));
    socket_->observe(tunnelQueue(), socketTimeout);
}

void OpenVPNTunnelProvider::socketDidBecomeActive(const std::shared_ptr<GenericSocket>& socket) {
    if (!session_ || !cfg_) return;
    const auto& method = cfg_->configuration().xorMethod();
    auto link = corvane::link(*socket, method ? std::any(*method) : std::any());
    if (!link) return;
    // A session that can be rebound keeps its state and merely changes links, so the reasserting
    // flag is cleared here. With a new link the flag waits for handleSettingsAnswer.
    if (session_->canRebindLink()) {
        session_->rebindLink(link);
        setReasserting(false);
    } else {
        session_->setLink(link);
    }
}

// Logs both sets of options, builds the network settings from them and submits them. The tunnel
// interface is not attached here: that waits for the platform's answer in handleSettingsAnswer.
void OpenVPNTunnelProvider::sessionDidStart(OpenVPNSession& session, const std::string& remoteAddress,
                                            const std::optional<std::string>& remoteProtocol,
                                            const OpenVPN::Configuration& options) {
    sessionStartedOnSocket_ = true;
    if (cfg_) cfg_->_appexSetDataCount(std::nullopt);
    CORVANE_LOG(LogLevel::info, "Session did start");
    CORVANE_LOG(LogLevel::info, "\tAddress: " + masked(remoteAddress));
    if (remoteProtocol) CORVANE_LOG(LogLevel::info, "\tProtocol: " + *remoteProtocol);
    CORVANE_LOG(LogLevel::info, "Local options:");
    if (cfg_) cfg_->configuration().print(true);
    CORVANE_LOG(LogLevel::info, "Remote options:");
    options.print(false);
    if (cfg_) cfg_->_appexSetServerConfiguration(session.serverConfiguration());

    const NetworkSettingsBuilder builder(remoteAddress, cfg_ ? cfg_->configuration() : OpenVPN::Configuration(), options);
    // A policy asks for all traffic but the server gave no address in a wanted family. The session
    // is shut down, which leads through sessionDidStop to the disposal path, and no settings are
    // submitted.
    if ((builder.isIPv4Gateway() || builder.isIPv6Gateway()) && !builder.hasGateway()) {
        if (session_) session_->shutdown(failure(CorvaneOpenVPNError::gatewayUnattainable));
    } else {
        std::optional<NEPacketTunnelNetworkSettings> settings;
        std::exception_ptr hookError;
        try {
            settings = prepareNetworkSettings(builder.build());
        } catch (...) {
            hookError = std::current_exception();
        }
        if (hookError) {
            handleSettingsAnswer(hookError);
        } else {
            auto weak = weakSelf();
            setTunnelNetworkSettings(std::move(settings), [weak](std::optional<PlatformError> error) {
                const auto self = weak.lock();
                if (!self) return;
                auto answer = error ? std::make_exception_ptr(*error) : nullptr;
                // The answer may come on another thread, so it is moved to the tunnel queue before
                // it touches the provider's state. The provider is looked up again there because
                // it may have gone in between.
                boost::asio::post(self->tunnelQueue(), [weak, answer] {
                    if (const auto again = weak.lock()) again->handleSettingsAnswer(answer);
                });
            });
        }
    }
    isCountingData_ = true;
    refreshDataCount();
}

void OpenVPNTunnelProvider::handleSettingsAnswer(std::exception_ptr error) {
    setReasserting(false);
    if (error) {
        CORVANE_LOG(LogLevel::error, "Failed to configure tunnel: " + describe(error));
    } else {
        CORVANE_LOG(LogLevel::info, "Tunnel interface is now UP");
        // The session gets the interface only after the settings were accepted, so no packets flow
        // through an unconfigured tunnel.
        if (session_) session_->setTunnel(packetTunnelInterface());
    }
    // Taking the handler out first empties the member. After a reconnection the settings are
    // answered again, but the member is then null and the system is not told twice.
    if (auto handler = std::exchange(pendingStartHandler_, nullptr)) {
        handler(error ? std::optional<PlatformError>(systemError(error)) : std::nullopt);
    }
}

// Does not reconnect by itself. It records whether that is wanted and shuts the socket; the
// decision follows in socketDidShutdown, when the link is really down.
void OpenVPNTunnelProvider::sessionDidStop(OpenVPNSession&, std::exception_ptr error, bool shouldReconnect) {
    if (error) {
        CORVANE_LOG(LogLevel::error, "Session did stop with error: " + describe(error));
    } else {
        CORVANE_LOG(LogLevel::info, "Session did stop");
    }
    isCountingData_ = false;
    refreshDataCount();
    shouldReconnect_ = shouldReconnect;
    if (socket_) socket_->shutdown();
}

void OpenVPNTunnelProvider::socketDidShutdown(const std::shared_ptr<GenericSocket>& socket, bool failed) {
    if (!session_) return;
    // Read before finishTunnelDisconnection, which may clean the session up. The session's own
    // reason takes precedence over a plain socket failure.
    std::exception_ptr shutdownError = session_->stopError();
    if (!shutdownError && failed) shutdownError = failure(CorvaneOpenVPNError::linkError);
    const auto sessionCase = sessionErrorCase(shutdownError);
    const bool didTimeoutNegotiation = sessionCase == OpenVPNError::Case::negotiationTimeout;
    std::shared_ptr<GenericSocket> upgradedSocket;
    // An upgraded socket is reused only if the session itself reported no OpenVPNError. A change
    // of network qualifies, since its networkChanged failure is of another type; a ping timeout
    // starts over with a fresh socket.
    if (!sessionCase) upgradedSocket = socket->upgraded();
    // A link that failed before its session started (a refused connection,
    // writes refused by an unreachable endpoint) moves on to the next endpoint.
    const bool linkFailed = (failed && !session_->stopError()) || sessionCase == OpenVPNError::Case::failedLinkWrite;
    const bool failedBeforeStart = linkFailed && !sessionStartedOnSocket_;

    // Comes before shouldReconnect_ is changed below, because it reads the value left by
    // sessionDidStop to decide whether the session is cleaned up.
    finishTunnelDisconnection(shutdownError);

    if (failedBeforeStart && strategy_) {
        if (!strategy_->tryNextEndpoint()) {
            disposeTunnel(failure(CorvaneOpenVPNError::exhaustedEndpoints));
            return;
        }
        // The session may not have asked for a reconnection, but there is another endpoint to try.
        // The upgraded socket belongs to the endpoint that failed, so it is let go.
        shouldReconnect_ = true;
        upgradedSocket.reset();
        // A session that shut itself down has given up its cached CA: the next
        // endpoint gets a session of its own.
        if (sessionCase) {
            try {
                renewSession();
            } catch (...) {
                disposeTunnel(std::current_exception());
                return;
            }
        }
    }

    // Excludes the branch above: a negotiation timeout is neither a failed link write nor a
    // failure without a session error. The strategy therefore moves on at most once per shutdown.
    if (didTimeoutNegotiation && strategy_ && !strategy_->tryNextEndpoint()) {
        disposeTunnel(failure(CorvaneOpenVPNError::exhaustedEndpoints));
        return;
    }
    if (!shouldReconnect_) {
        disposeTunnel(shutdownError);
        return;
    }
    CORVANE_LOG(LogLevel::debug, "Disconnection is recoverable, tunnel will reconnect in " +
                                     std::to_string(reconnectionDelay) + " milliseconds...");
    auto weak = weakSelf();
    schedule(tunnelQueue(), std::chrono::milliseconds(reconnectionDelay), [weak, upgradedSocket] {
        const auto self = weak.lock();
        if (!self) return;
        // The flag is checked again because it can change during the delay, for example when
        // sessionDidStop reports a final stop.
        if (!self->shouldReconnect_) {
            CORVANE_LOG(LogLevel::warning, "Reconnection flag was cleared in the meantime");
            return;
        }
        CORVANE_LOG(LogLevel::debug, "Tunnel is about to reconnect...");
        self->setReasserting(true);
        self->connectTunnel(upgradedSocket);
    });
}

void OpenVPNTunnelProvider::socketDidTimeout(const std::shared_ptr<GenericSocket>& socket) {
    CORVANE_LOG(LogLevel::debug, "Socket timed out waiting for activity, cancelling...");
    // Set before the shutdown, since socketDidShutdown reads it to choose between reconnecting and
    // disposing.
    shouldReconnect_ = true;
    socket->shutdown();
    // TCP moves on to the next endpoint here. A UDP socket that times out keeps its endpoint for
    // the next attempt.
    if (dynamic_cast<NETCPSocket*>(socket.get()) && strategy_ && !strategy_->tryNextEndpoint()) {
        disposeTunnel(failure(CorvaneOpenVPNError::exhaustedEndpoints));
    }
}

void OpenVPNTunnelProvider::socketHasBetterPath(const std::shared_ptr<GenericSocket>&) {
    CORVANE_LOG(LogLevel::debug, "Stopping tunnel due to a new better path");
    logCurrentSSID();
    // The networkChanged failure is not an OpenVPNError, so socketDidShutdown keeps the upgraded
    // socket for the better path.
    if (session_) session_->reconnect(failure(CorvaneOpenVPNError::networkChanged));
}

// Replaces the session while keeping the credentials, which must be read before the old one is
// released. Both session_ and cfg_ have to be set. Poll timeout and delegate are not carried over,
// so they are set again as in startTunnel.
void OpenVPNTunnelProvider::renewSession() {
    const auto credentials = session_->credentials();
    // The old session takes its CA file with it; the new one writes it again.
    session_.reset();
    session_ = OpenVPNSession::make(tunnelQueue(), cfg_->configuration(), cachesURL());
    session_->setServerPollTimeout(serverPollTimeout);
    session_->setCredentials(credentials);
    session_->setDelegate(std::static_pointer_cast<OpenVPNSessionDelegate>(weakSelf().lock()));
}

void OpenVPNTunnelProvider::finishTunnelDisconnection(std::exception_ptr error) {
    // A session about to be rebound must keep its state for socketDidBecomeActive; any other is
    // cleaned up before its link goes.
    if (session_ && !(shouldReconnect_ && session_->canRebindLink())) session_->cleanup();
    if (socket_) {
        // Detached before the release, so that a late event from the old socket does not reach the
        // provider while the next one is being set up.
        socket_->setDelegate({});
        socket_->unobserve();
        socket_.reset();
    }
    if (!error) {
        CORVANE_LOG(LogLevel::info, "Tunnel did stop on request");
        return;
    }
    CORVANE_LOG(LogLevel::error, "Tunnel did stop (error: " + describe(error) + ")");
    // An error with no mapping is published as linkError, so that a failed tunnel does not look
    // like one stopped on request.
    publishLastError(lastErrorCode(error).value_or(CorvaneOpenVPNError::linkError));
}

// Disposal is delayed like a reconnection and runs on the tunnel queue, after the current callback
// has finished.
void OpenVPNTunnelProvider::disposeTunnel(std::exception_ptr error) {
    CORVANE_LOG(LogLevel::info, "Dispose tunnel in " + std::to_string(reconnectionDelay) + " milliseconds...");
    auto weak = weakSelf();
    schedule(tunnelQueue(), std::chrono::milliseconds(reconnectionDelay), [weak, error] {
        if (const auto self = weak.lock()) self->reallyDisposeTunnel(error);
    });
}

// Answers whoever is waiting, in a fixed order. A pending start gets an error, with socketActivity
// standing in when there is none, because an empty error would mean success. Otherwise a pending
// stop is completed, and if nobody is waiting the system is told that the tunnel ended by itself.
void OpenVPNTunnelProvider::reallyDisposeTunnel(std::exception_ptr error) {
    flushLog();
    if (auto handler = std::exchange(pendingStartHandler_, nullptr)) {
        handler(systemError(error ? error : failure(CorvaneOpenVPNError::socketActivity)));
        return;
    }
    if (auto handler = std::exchange(pendingStopHandler_, nullptr)) {
        handler();
    } else {
        cancelTunnelWithError(error ? std::optional<PlatformError>(systemError(error)) : std::nullopt);
    }
    if (exitsProcessOnMacStop()) exitProcess();
}

// Without a session there is nothing to wait for, and the completion is called right here. With
// one, the handler is stored and answered after the shutdown has run through sessionDidStop,
// socketDidShutdown and disposal, or by the timer if that takes too long.
void OpenVPNTunnelProvider::stopTunnel(NEProviderStopReason, std::function<void()> completionHandler) {
    bool hasSession = false;
    runOnTunnelQueue([&] {
        pendingStartHandler_ = nullptr;
        CORVANE_LOG(LogLevel::info, "Stopping tunnel...");
        publishLastError(std::nullopt);
        hasSession = session_ != nullptr;
        if (!hasSession) return;
        pendingStopHandler_ = completionHandler;
        auto weak = weakSelf();
        // The timer and reallyDisposeTunnel compete for the stop handler. Both run on the tunnel
        // queue and empty the member when they take it, so the later one finds nothing and the
        // completion is called once.
        schedule(tunnelQueue(), std::chrono::milliseconds(shutdownTimeout), [weak] {
            const auto self = weak.lock();
            if (!self || !self->pendingStopHandler_) return;
            CORVANE_LOG(LogLevel::warning, "Tunnel not responding after " + std::to_string(self->shutdownTimeout) +
                                               " milliseconds, forcing stop");
            self->flushLog();
            std::exchange(self->pendingStopHandler_, nullptr)();
            if (self->exitsProcessOnMacStop()) self->exitProcess();
        });
        session_->shutdown(nullptr);
    });
    if (hasSession) return;
    flushLog();
    completionHandler();
    if (exitsProcessOnMacStop()) exitProcess();
}

void OpenVPNTunnelProvider::sleep(std::function<void()> completionHandler) {
    CORVANE_LOG(LogLevel::verbose, "Sleep signal received");
    completionHandler();
}

void OpenVPNTunnelProvider::wake() { CORVANE_LOG(LogLevel::verbose, "Wake signal received"); }

// Publishes the traffic count now and keeps one timer going for the next time. An interval of zero
// or less turns this off altogether, including the publication below.
void OpenVPNTunnelProvider::refreshDataCount() {
    if (dataCountInterval <= 0) return;
    if (!dataCountArmed_) {
        // One periodic publication serves every caller.
        dataCountArmed_ = true;
        auto weak = weakSelf();
        schedule(tunnelQueue(), std::chrono::milliseconds(dataCountInterval), [weak] {
            if (const auto self = weak.lock()) {
                // Cleared before the call, which then arms the next round. Calls from elsewhere
                // find the flag set and publish without starting a second timer. The chain ends
                // when the provider is gone.
                self->dataCountArmed_ = false;
                self->refreshDataCount();
            }
        });
    }
    if (!cfg_) return;
    if (isCountingData_ && session_) {
        cfg_->_appexSetDataCount(session_->dataCount());
    } else {
        // The old count is removed, so that a stopped session does not go on showing its last
        // figures.
        cfg_->_appexSetDataCount(std::nullopt);
    }
}

void OpenVPNTunnelProvider::logCurrentSSID() {
    // The name arrives through a callback, so its log line may appear after later messages; the
    // callback captures nothing and does not depend on the provider's lifetime.
    InterfaceObserver::fetchCurrentSSID([](std::optional<std::string> ssid) {
        if (ssid) {
            CORVANE_LOG(LogLevel::debug, "Current SSID: '" + masked(*ssid) + "'");
        } else {
            CORVANE_LOG(LogLevel::debug, "Current SSID: none (disconnected from WiFi)");
        }
    });
}

void OpenVPNTunnelProvider::flushLog() { CORVANE_LOG(LogLevel::debug, "Flushing log..."); }

}  // namespace corvane
