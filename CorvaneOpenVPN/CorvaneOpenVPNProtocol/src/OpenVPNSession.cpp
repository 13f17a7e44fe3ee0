/*
 * Runs the client side of an OpenVPN session: handshake, key renegotiation and the traffic between
 * link and tunnel. setLink begins with a hard reset, and tickNegotiation then repeats until the
 * negotiated key is connected. receiveLink sends control packets through the control channel to
 * handleControlPacket, which advances the negotiation key, and groups data packets by key for
 * decryption. During a renegotiation the current key goes on carrying data until finishNegotiation
 * puts the new one in its place. The state has no lock, so link, tunnel and timer callbacks are
 * brought onto one queue before they touch it.
 */
#include "CorvaneOpenVPNProtocol/OpenVPNSession.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <any>
#include <fstream>
#include <system_error>

#include <boost/asio/post.hpp>

#include "CCorvaneOpenVPNProtocol/EncryptionBridge.hpp"
#include "CCorvaneOpenVPNProtocol/Errors.hpp"
#include "CorvaneCore/Log.hpp"
#include "CorvaneCore/SecureRandom.hpp"
#include "CorvaneOpenVPNCore/ConfigurationError.hpp"
#include "CorvaneOpenVPNCore/OpenVPNError.hpp"
#include "CorvaneUtils/Fatal.hpp"
#include "CorvaneUtils/Schedule.hpp"
#include "CorvaneUtils/TimeString.hpp"
#include "packet/Flows.hpp"
#include "platform/Files.hpp"
#include "platform/netext/NotificationCenter.hpp"

namespace corvane {

using OpenVPN::ControlChannel;
using OpenVPN::SessionKey;
using OpenVPN::StopMethod;

namespace {

// Limit for the whole negotiation of slot 0, counted from the creation of its key. The wait for
// the server's first answer has its own limit, serverPollTimeout_.
constexpr double hardResetTimeout = 30.0;
constexpr std::size_t maxControlPacketSize = 1000;
// Pace of tickNegotiation, and so the precision with which timeouts, resends and push requests are
// noticed.
constexpr auto tickInterval = std::chrono::milliseconds(100);
constexpr auto pushRequestInterval = std::chrono::seconds(2);

// The text of an exception_ptr can be reached only by rethrowing it. A null pointer, which a stop
// on request may carry, gives "none".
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

double secondsSince(SessionKey::Clock::time_point start) {
    return std::chrono::duration<double>(SessionKey::Clock::now() - start).count();
}

bool isKitError(const orvinta::platform::PlatformError& error) { return error.domain() == OpenVPNErrorDomain; }

// Meaningful only after isKitError has answered true, since the code is cast without a check and
// another domain numbers its errors differently.
OpenVPNError nativeError(const orvinta::platform::PlatformError& error) {
    return OpenVPNError::native(static_cast<OpenVPNErrorCode>(error.code()));
}

// Accepts what has an IP version in its high nibble and room for the smallest header: a first byte
// of 0x45 means version 4 and needs 20 bytes, version 6 needs 40. This keeps protocol messages
// such as pings out of the tunnel and out of the byte counts.
bool passesIPFilter(const Data& packet) {
    if (packet.empty()) return false;
    const int version = packet[0] >> 4;
    return (version == 4 && packet.size() >= 20) || (version == 6 && packet.size() >= 40);
}

std::uint64_t totalBytes(const std::vector<Data>& packets) {
    std::uint64_t total = 0;
    for (const auto& packet : packets) total += packet.size();
    return total;
}

std::string lowerCased(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Fixed opening of the provider hard-reset text, as those servers expect it.
constexpr std::string_view providerPayloadPrefix = "53eo0rk92gxic98p1asgl5auh59r1vp4lmry1e3chzi100qntd";

}  // namespace

// Cycles through 1 to 7 after the first key: 0 gives 1, 6 gives 7, and 7 gives 1. Slot 0 is left
// to the hard reset.
std::uint8_t OpenVPNSession::nextKeyIdx(std::uint8_t id) {
    const auto next = static_cast<std::uint8_t>((id + 1) % 8);
    return next == 0 ? 1 : next;
}

std::shared_ptr<OpenVPNSession> OpenVPNSession::make(boost::asio::any_io_executor queue,
                                                     OpenVPN::Configuration configuration,
                                                     std::filesystem::path cachesURL) {
    // Refused here because the handshake reads the CA from the file written below. This and the
    // serializer come before the session is built, so a bad configuration leaves no file behind.
    if (!configuration.ca()) throw OpenVPN::ConfigurationError::missingConfiguration("ca");
    auto serializer = ControlChannel::makeSerializer(configuration);
    // Copied now, as the configuration is moved into the constructor before the file is written.
    const std::string pem = configuration.ca()->pem;
    std::shared_ptr<OpenVPNSession> session(
        new OpenVPNSession(std::move(queue), std::move(configuration), std::move(cachesURL), std::move(serializer)));
    // Owner-only, whole or not at all.
    orvinta::platform::files::writeAtomically(session->caPath(), pem);
    return session;
}

OpenVPNSession::OpenVPNSession(boost::asio::any_io_executor queue, OpenVPN::Configuration configuration,
                               std::filesystem::path cachesURL,
                               std::shared_ptr<OpenVPN::ControlChannelSerializer> serializer)
    : configuration_(std::move(configuration)),
      queue_(std::move(queue)),
      controlChannel_(std::move(serializer)),
      cachesURL_(std::move(cachesURL)) {}

OpenVPNSession::~OpenVPNSession() {
    cleanup();
    removeCachedCA();
}

// The pushed value wins over the local one, and zero or less counts as unset: a pushed 0 with a
// local 10 gives 10. An empty result means that no pings are sent, though scheduleNextPing still
// checks for a silent server.
std::optional<double> OpenVPNSession::keepAliveInterval() const {
    if (pushReply_) {
        if (const auto& pushed = pushReply_->options.keepAliveInterval(); pushed && *pushed > 0) return *pushed;
    }
    if (const auto& local = configuration_.keepAliveInterval(); local && *local > 0) return *local;
    return std::nullopt;
}

// Same precedence as the interval, but with a default, so the check in ping() has a limit even
// when neither side sets one.
double OpenVPNSession::keepAliveTimeout() const {
    if (pushReply_) {
        if (const auto& pushed = pushReply_->options.keepAliveTimeout(); pushed && *pushed > 0) return *pushed;
    }
    if (const auto& local = configuration_.keepAliveTimeout(); local && *local > 0) return *local;
    return 120.0;
}

// A missing slot is a programming error and ends in fatalError. Code that can run after cleanup()
// has to test keys_ first, as tickNegotiation and pushRequest do.
OpenVPN::SessionKey& OpenVPNSession::negotiationKey() {
    const auto found = keys_.find(negotiationKeyIdx_);
    if (found == keys_.end()) {
        std::string present;
        for (const auto& [id, key] : keys_) present += (present.empty() ? "" : ", ") + std::to_string(id);
        fatalError("Keys are empty or index " + std::to_string(negotiationKeyIdx_) + " not found in [" + present +
                   "]");
    }
    return *found->second;
}

// Null until a first negotiation has finished, which callers use as the sign that no data can be
// sent yet.
OpenVPN::SessionKey* OpenVPNSession::currentKey() {
    if (!currentKeyIdx_) return nullptr;
    const auto found = keys_.find(*currentKeyIdx_);
    return found == keys_.end() ? nullptr : found->second.get();
}

// Provider operations

void OpenVPNSession::setLink(std::shared_ptr<LinkInterface> link) {
    // One link per run: another is accepted after cleanup() has released this one, or through
    // rebindLink.
    if (link_) {
        CORVANE_LOG(LogLevel::warning, "Link interface already set!");
        return;
    }
    CORVANE_LOG(LogLevel::debug, "Starting VPN session");
    // The observer's closure holds the session strongly, so once a link is set the session stays
    // alive until cleanup() removes the observer.
    auto self = shared_from_this();
    tlsObserver_ = orvinta::platform::NotificationCenter::defaultCenter().addObserver(
        TLSBoxPeerVerificationErrorNotification, std::monostate{}, std::nullopt,
        [self](const orvinta::platform::Notification& notification) {
            std::exception_ptr error;
            const auto found = notification.userInfo.find(std::string(OpenVPNErrorKey));
            if (found != notification.userInfo.end()) {
                if (const auto* platformError = std::any_cast<orvinta::platform::PlatformError>(&found->second)) {
                    error = std::make_exception_ptr(*platformError);
                }
            }
            // Only a handshake checks the peer: during a renegotiation it is
            // the new key's, which an attacker may have answered.
            boost::asio::post(self->queue_, [self, error] {
                // Posting defers this until the TLS call that raised the notification has
                // returned, so the key is not torn down beneath it. A stop already under way keeps
                // its own reason.
                if (!self->isStopping_) self->failNegotiation(error);
            });
        });
    // Set before the next two calls: the read handler remembers this link, and the reset is not
    // sent while link_ is null.
    link_ = std::move(link);
    installLinkReadHandler();
    hardReset();
}

// Moves the running session to another link with its keys and counters intact and without a
// handshake. That works only with a peer ID, by which the server can recognise the client when its
// address changes.
void OpenVPNSession::rebindLink(std::shared_ptr<LinkInterface> link) {
    if (!pushReply_ || !pushReply_->options.peerId()) {
        CORVANE_LOG(LogLevel::warning, "Session doesn't support link rebinding!");
        return;
    }
    // Undoes an earlier stop; otherwise receiveLink would discard the new link's packets and later
    // stop requests would be ignored.
    isStopping_ = false;
    stopError_ = nullptr;
    CORVANE_LOG(LogLevel::debug, "Rebinding VPN session to a new link");
    link_ = std::move(link);
    installLinkReadHandler();
}

void OpenVPNSession::setTunnel(std::shared_ptr<TunnelInterface> tunnel) {
    // A persistent tunnel survives cleanup(), so after a reconnection this branch is taken and the
    // existing tunnel stays in use.
    if (tunnel_) {
        CORVANE_LOG(LogLevel::warning, "Tunnel interface already set!");
        return;
    }
    tunnel_ = std::move(tunnel);
    // Weak, so the handler stored in the tunnel does not keep the session alive through the tunnel
    // the session itself owns.
    std::weak_ptr<OpenVPNSession> weak = weak_from_this();
    tunnel_->setReadHandler(queue_, [weak](std::optional<std::vector<Data>> packets, std::exception_ptr error) {
        if (error) {
            CORVANE_LOG(LogLevel::error, "Failed TUN read: " + describe(error));
            return;
        }
        if (!packets || packets->empty()) return;
        if (auto session = weak.lock()) session->receiveTunnel(std::move(*packets));
    });
}

std::optional<DataCount> OpenVPNSession::dataCount() const {
    if (!link_) return std::nullopt;
    const auto& count = controlChannel_.dataCount();
    return DataCount(static_cast<std::uint64_t>(count.inbound), static_cast<std::uint64_t>(count.outbound));
}

// Adds the counts of the live data paths to those in drops_, where finishNegotiation has put the
// counts of retired keys. A path is in one place or the other, so nothing is counted twice.
OpenVPNSession::DataDrops OpenVPNSession::dataDrops() const {
    DataDrops drops = drops_;
    for (const auto& [id, key] : keys_) {
        if (!key->dataPath) continue;
        const auto& counts = key->dataPath->dropCounts();
        drops.dataPath.malformed += counts.malformed;
        drops.dataPath.authentication += counts.authentication;
        drops.dataPath.peerId += counts.peerId;
        drops.dataPath.replay += counts.replay;
    }
    return drops;
}

std::optional<OpenVPN::Configuration> OpenVPNSession::serverConfiguration() const {
    if (!pushReply_) return std::nullopt;
    return pushReply_->options;
}

void OpenVPNSession::shutdown(std::exception_ptr error) {
    if (isStopping_) {
        CORVANE_LOG(LogLevel::warning, "Ignore stop request, already stopping!");
        return;
    }
    beginStop(StopMethod::shutdown, error);
}

void OpenVPNSession::reconnect(std::exception_ptr error) {
    if (isStopping_) {
        CORVANE_LOG(LogLevel::warning, "Ignore stop request, already stopping!");
        return;
    }
    beginStop(StopMethod::reconnect, error);
}

// Returns the session to a state from which setLink can start again. Releasing link_ also makes
// late callbacks of the old link fail their identity check. The CA file is left alone here,
// because a reconnection reads it again.
void OpenVPNSession::cleanup() {
    CORVANE_LOG(LogLevel::info, "Cleaning up...");
    if (tlsObserver_) {
        orvinta::platform::NotificationCenter::defaultCenter().removeObserver(*tlsObserver_);
        tlsObserver_.reset();
    }
    keys_.clear();
    oldKeys_.clear();
    negotiationKeyIdx_ = 0;
    currentKeyIdx_.reset();
    isRenegotiating_ = false;
    nextPushRequestDate_.reset();
    connectedDate_.reset();
    authenticator_.reset();
    continuatedPushReplyMessage_.reset();
    pushReply_.reset();
    link_.reset();
    // A persistent tunnel is kept across reconnections together with its read handler; others are
    // released.
    if (!(tunnel_ && tunnel_->isPersistent())) tunnel_.reset();
    isStopping_ = false;
    stopError_ = nullptr;
    drops_ = DataDrops{};
    controlDrops_ = ControlDrops{};
    abandonedRenegotiations_ = 0;
}

// Stops and keep-alive

void OpenVPNSession::doShutdown(std::exception_ptr error) {
    if (error) {
        CORVANE_LOG(LogLevel::error, "Trigger shutdown (error: " + describe(error) + ")");
    } else {
        CORVANE_LOG(LogLevel::info, "Trigger shutdown on request");
    }
    // Recorded before the delegate is told: if the delegate calls cleanup() from its callback, an
    // assignment after it would bring the old error back.
    stopError_ = error;
    if (auto delegate = delegate_.lock()) delegate->sessionDidStop(*this, error, false);
}

// Differs from doShutdown in the last argument, which tells the delegate that a new connection is
// wanted. Opening it is left to the delegate.
void OpenVPNSession::doReconnect(std::exception_ptr error) {
    if (error) {
        CORVANE_LOG(LogLevel::error, "Trigger reconnection (error: " + describe(error) + ")");
    } else {
        CORVANE_LOG(LogLevel::info, "Trigger reconnection on request");
    }
    stopError_ = error;
    if (auto delegate = delegate_.lock()) delegate->sessionDidStop(*this, error, true);
}

void OpenVPNSession::removeCachedCA() {
    // The error code overload does not throw when the file is already gone, which happens when a
    // shutdown is followed by the destructor.
    std::error_code ignored;
    std::filesystem::remove(caPath(), ignored);
}

void OpenVPNSession::scheduleNextPing() {
    // Without a keep-alive interval the timer still runs, every 10 seconds, so that ping() can
    // notice a server that has gone silent.
    double interval = 10.0;
    if (const auto keepAlive = keepAliveInterval()) {
        interval = *keepAlive;
        CORVANE_LOG(LogLevel::verbose, "Schedule ping after " + asTimeString(interval));
    } else {
        CORVANE_LOG(LogLevel::verbose, "Schedule ping timeout check after " + asTimeString(interval));
    }
    std::weak_ptr<OpenVPNSession> weak = weak_from_this();
    // A single shot: ping() arms the next one, and a session destroyed in the meantime ends the
    // chain.
    schedule(queue_, std::chrono::milliseconds(static_cast<std::int64_t>(interval * 1000)), [weak] {
        CORVANE_LOG(LogLevel::verbose, "Running ping block");
        if (auto session = weak.lock()) session->ping();
    });
}

// Checks for silence first and then sends. With no connected key it returns without scheduling
// again, and the next push reply restarts the chain. A renegotiation does not interrupt it, since
// the current key is then still the old, connected one.
void OpenVPNSession::ping() {
    SessionKey* key = currentKey();
    if (!key || key->controlState != SessionKey::ControlState::connected) return;
    // The minimum stands for nothing received yet. It is tested apart because subtracting it from
    // the present would overflow.
    const bool heardNothing = lastPing_.inbound == Clock::time_point::min();
    if (heardNothing ||
        std::chrono::duration<double>(Clock::now() - lastPing_.inbound).count() > keepAliveTimeout()) {
        beginStop(StopMethod::shutdown, std::make_exception_ptr(OpenVPNError::pingTimeout()));
        return;
    }
    if (keepAliveInterval()) {
        CORVANE_LOG(LogLevel::debug, "Send ping");
        const ByteView pingBytes = ProtocolMacros::pingString();
        // A ping is an ordinary payload to the data path, so it is encrypted under the current key
        // like tunnel traffic.
        sendDataPackets({Data(pingBytes.begin(), pingBytes.end())});
        lastPing_.outbound = Clock::now();
    }
    scheduleNextPing();
}

// Negotiation

void OpenVPNSession::hardReset() {
    CORVANE_LOG(LogLevel::debug, "Send hard reset");
    authenticator_.reset();
    try {
        controlChannel_.reset(true);
    } catch (...) {
        beginStop(StopMethod::shutdown, std::current_exception());
    }
    continuatedPushReplyMessage_.reset();
    pushReply_.reset();
    negotiationKeyIdx_ = 0;
    keys_[0] = std::make_shared<SessionKey>(0, hardResetTimeout);
    CORVANE_LOG(LogLevel::debug, "Negotiation key index is 0");
    // An empty payload is the normal case; see hardResetPayload for the other.
    const Data payload = hardResetPayload().value_or(Data{});
    negotiationKey().state = SessionKey::State::hardReset;
    // Starts the repeating tick. The queue is still empty at this point, so the reset itself goes
    // out through the enqueue below and later ticks repeat it.
    tickNegotiation();
    // With tls-crypt-v2 the reset has an opcode of its own, since the server needs the client's
    // wrapped key before it can read anything else.
    const bool v3 = configuration_.tlsWrap() && configuration_.tlsWrap()->strategy() == OpenVPN::TLSWrap::Strategy::cryptV2;
    enqueueControlPackets(v3 ? PacketCode::hardResetClientV3 : PacketCode::hardResetClientV2, 0, payload);
}

// Builds the opening text that some providers' servers look for. Unset and false both mean no
// patches, and a failure along the way also gives no payload, so the connection is then tried with
// a plain reset instead of being stopped.
std::optional<Data> OpenVPNSession::hardResetPayload() {
    if (configuration_.usesProviderPatches() != true) return std::nullopt;
    if (!configuration_.ca()) {
        CORVANE_LOG(LogLevel::error, "Configuration doesn't have a CA");
        return std::nullopt;
    }
    std::optional<orvinta::platform::PlatformError> error;
    const auto md5 = TLSBox::md5ForCertificatePath(caPath(), &error);
    if (!md5) {
        CORVANE_LOG(LogLevel::error, "CA MD5 could not be computed, skipping custom HARD_RESET");
        return std::nullopt;
    }
    CORVANE_LOG(LogLevel::debug, "CA MD5 is: " + *md5);
    const std::string text = std::string(providerPayloadPrefix) + "crypto\t" +
                             lowerCased(rawValue(configuration_.cipher().value_or(OpenVPN::Cipher::aes128cbc))) + "|" +
                             lowerCased(rawValue(configuration_.digest().value_or(OpenVPN::Digest::sha1))) +
                             "\tca\t" + *md5;
    Data random;
    try {
        random = SecureRandom::data(3);
    } catch (...) {
        return std::nullopt;
    }
    // The three random bytes lead the payload and the text follows, XORed with them in rotation,
    // so the receiver can undo it. Characters 0, 3 and 6 use the first byte: 'A' (0x41) with a
    // random 0x0F becomes 0x4E.
    Data payload = random;
    for (std::size_t i = 0; i < text.size(); ++i) {
        payload.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(text[i]) ^ random[i % 3]));
    }
    return payload;
}

// One round of the negotiation timer: check the limits, ask for the options if due, resend, then
// schedule the next round. It must not touch the slots after cleanup(), hence the test at the top.
void OpenVPNSession::tickNegotiation() {
    if (!link_ || keys_.empty()) return;
    SessionKey& key = negotiationKey();
    // A server that has not answered the hard reset at all may be unreachable over this link, so
    // this leads to a reconnection, whereas a handshake that started and then stalled is a
    // shutdown.
    if (key.state == SessionKey::State::hardReset && secondsSince(key.startTime) > serverPollTimeout_) {
        doReconnect(std::make_exception_ptr(OpenVPNError::negotiationTimeout()));
        return;
    }
    if (key.controlState != SessionKey::ControlState::connected && secondsSince(key.startTime) > key.timeout) {
        // The old key still works, so a renegotiation that runs out of time costs just its own
        // slot.
        if (isRenegotiation()) {
            abandonRenegotiation("timed out");
            return;
        }
        doShutdown(std::make_exception_ptr(OpenVPNError::negotiationTimeout()));
        return;
    }
    pushRequest();
    // Resends lost packets. A reliable link delivers what it was given, so there the flush made
    // when enqueueing is enough.
    if (!link_->isReliable()) flushControlQueue();
    // Tested afresh, since the calls above may have finished or abandoned the negotiation or
    // emptied the slots. After an abandoned renegotiation the index points at the old, connected
    // key, which ends the loop here.
    if (keys_.empty() || negotiationKey().controlState == SessionKey::ControlState::connected) return;
    std::weak_ptr<OpenVPNSession> weak = weak_from_this();
    schedule(queue_, tickInterval, [weak] {
        if (auto session = weak.lock()) session->tickNegotiation();
    });
}

// Queues the payload in pieces of at most maxControlPacketSize and flushes at once, so new packets
// do not wait for the next tick.
void OpenVPNSession::enqueueControlPackets(PacketCode code, std::uint8_t key, ByteView payload) {
    if (!link_) {
        CORVANE_LOG(LogLevel::warning, "Not writing to LINK, interface is down");
        return;
    }
    controlChannel_.enqueueOutboundPackets(code, key, payload, maxControlPacketSize);
    flushControlQueue();
}

// Wraps a write completion so that its body runs on the session's queue, and only while the link
// that took the write is still in use. A failure on a link that was since replaced or released
// therefore cannot stop the session.
IOInterface::WriteCompletion OpenVPNSession::onQueue(
    std::function<void(const std::shared_ptr<OpenVPNSession>&, std::exception_ptr)> body) {
    std::weak_ptr<OpenVPNSession> weak = weak_from_this();
    // Kept as a bare pointer for comparison; it is not dereferenced, so the old link may be gone
    // by then.
    const LinkInterface* writer = link_.get();
    auto queue = queue_;
    return [weak, writer, queue, body = std::move(body)](std::exception_ptr error) {
        boost::asio::post(queue, [weak, writer, body, error] {
            auto session = weak.lock();
            if (!session || session->link_.get() != writer) {
                CORVANE_LOG(LogLevel::warning, "Ignoring write from outdated LINK");
                return;
            }
            body(session, error);
        });
    };
}

// For writes whose success needs no action: the queue is not burdened with a post for each data
// write that went well.
IOInterface::WriteCompletion OpenVPNSession::onQueueIfFailed(
    std::function<void(const std::shared_ptr<OpenVPNSession>&, std::exception_ptr)> body) {
    return [posted = onQueue(std::move(body))](std::exception_ptr error) {
        if (error) posted(error);
    };
}

void OpenVPNSession::flushControlQueue() {
    std::vector<Data> packets;
    try {
        packets = controlChannel_.writeOutboundPackets();
    } catch (...) {
        CORVANE_LOG(LogLevel::warning, "Failed control packet serialization: " + describe(std::current_exception()));
        // A control packet that cannot be serialized would block the negotiation for good, so this
        // is a shutdown and not a dropped packet.
        beginStop(StopMethod::shutdown, std::current_exception());
        return;
    }
    if (packets.empty()) return;
    for (const auto& packet : packets) {
        CORVANE_LOG(LogLevel::debug,
                    "Send control packet (" + std::to_string(packet.size()) + " bytes): " + toHex(packet));
    }
    if (!link_) return;
    link_->writePackets(std::move(packets), onQueue([](const std::shared_ptr<OpenVPNSession>& session,
                                                       std::exception_ptr error) {
                            if (!error) return;
                            CORVANE_LOG(LogLevel::error, "Failed LINK write during control flush: " + describe(error));
                            session->beginStop(StopMethod::shutdown,
                                               std::make_exception_ptr(OpenVPNError::failedLinkWrite()));
                        }));
}

// Pulls cipher text from the key's TLS client and sends it. Answers false
// when the session stops over a kit error; `pulled` tells whether any went out.
// `sent` names each piece sent in the debug line.
bool OpenVPNSession::sendPulledCipherText(SessionKey& key, const char* layer, const char* sent, bool& pulled) {
    std::optional<orvinta::platform::PlatformError> error;
    pulled = false;
    // One step of the handshake can yield several pieces, so this goes on until the TLS client has
    // no more to give.
    while (const auto cipherText = key.tls().pullCipherTextWithError(&error)) {
        CORVANE_LOG(LogLevel::debug, std::string(layer) + ": " + sent + " (" +
                                         std::to_string(cipherText->size()) + " bytes)");
        enqueueControlPackets(PacketCode::controlV1, key.id, *cipherText);
        pulled = true;
    }
    // An empty pull without a kit error just means there is nothing to send, and the answer is
    // true.
    if (error && isKitError(*error)) {
        const auto native = nativeError(*error);
        CORVANE_LOG(LogLevel::error, std::string(layer) + ": Failed pulling ciphertext (error: " + native.what() + ")");
        failNegotiation(std::make_exception_ptr(native));
        return false;
    }
    return true;
}

void OpenVPNSession::handleControlPacket(const ControlPacket& packet) {
    // Called for its check alone: it reports a missing slot with a clear message before at() would
    // throw.
    negotiationKey();
    // Held so that a stop handled inside leaves the slot valid until the end.
    const std::shared_ptr<SessionKey> holder = keys_.at(negotiationKeyIdx_);
    SessionKey& key = *holder;
    // The key changed between validation and release, as a negotiation can end while the packet
    // waited. It was acknowledged already and is dropped here.
    if (packet.key() != key.id) {
        CORVANE_LOG(LogLevel::error, "Bad key in control packet (" + std::to_string(packet.key()) + " != " +
                                         std::to_string(key.id) + ")");
        return;
    }
    // Ends the session when the remote ID is unknown or differs from the packet's. False tells the
    // caller to return at once, because the stop may already have run.
    const auto checkSession = [&](const char* missingText) {
        if (!controlChannel_.remoteSessionId()) {
            CORVANE_LOG(LogLevel::error, missingText);
            beginStop(StopMethod::shutdown, std::make_exception_ptr(OpenVPNError::missingSessionId()));
            return false;
        }
        if (packet.sessionId() != *controlChannel_.remoteSessionId()) {
            CORVANE_LOG(LogLevel::error, "Packet session mismatch (" + toHex(packet.sessionId()) + " != " +
                                             toHex(*controlChannel_.remoteSessionId()) + ")");
            beginStop(StopMethod::shutdown, std::make_exception_ptr(OpenVPNError::sessionMismatch()));
            return false;
        }
        return true;
    };

    // A reset counts as an answer in the one state that waits for it. A repeated reset finds the
    // slot in the tls state and falls through to the opcode test further down, which drops it.
    const bool resetAnswer =
        (packet.code() == PacketCode::hardResetServerV2 && key.state == SessionKey::State::hardReset) ||
        (packet.code() == PacketCode::softResetV1 && key.state == SessionKey::State::softReset);
    if (resetAnswer) {
        // The server's ID is learned from the hard reset; a soft reset stays within the same
        // session, so there it has to match the known one.
        if (key.state == SessionKey::State::hardReset) controlChannel_.setRemoteSessionId(packet.sessionId());
        if (!checkSession("No remote sessionId (never set)")) return;
        key.state = SessionKey::State::tls;
        CORVANE_LOG(LogLevel::debug, "Start TLS handshake");
        std::optional<std::string> certificate;
        std::optional<std::string> privateKey;
        if (configuration_.clientCertificate()) certificate = configuration_.clientCertificate()->pem;
        if (configuration_.clientKey()) privateKey = configuration_.clientKey()->pem;
        // A renegotiation gets a TLS client of its own, so the connected key's client is not
        // disturbed. The CA is passed as a path, which is why make() writes it to disk.
        key.tlsOptional = std::make_unique<TLSBox>(caPath().string(), certificate, privateKey,
                                                   configuration_.checksEKU().value_or(false),
                                                   configuration_.checksSANHost().value_or(false),
                                                   configuration_.sanHost());
        key.tlsOptional->setPeerCommonName(configuration_.peerCommonName());
        if (configuration_.tlsSecurityLevel()) key.tlsOptional->setSecurityLevel(*configuration_.tlsSecurityLevel());
        std::optional<orvinta::platform::PlatformError> error;
        if (!key.tlsOptional->startWithError(&error)) {
            failNegotiation(error ? std::make_exception_ptr(*error) : nullptr);
            return;
        }
        // The client speaks first in TLS, so a started client must have bytes to send. Nothing to
        // pull is therefore a failure here, even when no error is given.
        const auto cipherText = key.tls().pullCipherTextWithError(&error);
        if (cipherText) {
            CORVANE_LOG(LogLevel::debug,
                        "TLS.connect: Pulled ciphertext (" + std::to_string(cipherText->size()) + " bytes)");
            enqueueControlPackets(PacketCode::controlV1, key.id, *cipherText);
        } else if (error && isKitError(*error)) {
            const auto native = nativeError(*error);
            CORVANE_LOG(LogLevel::error, std::string("TLS.connect: Failed pulling ciphertext (error: ") +
                                             native.what() + ")");
            failNegotiation(std::make_exception_ptr(native));
        } else {
            failNegotiation(error ? std::make_exception_ptr(*error) : nullptr);
        }
        return;
    }

    if (packet.code() != PacketCode::controlV1 || key.state != SessionKey::State::tls) return;
    if (!checkSession("No remote sessionId found in packet (control packets before server HARD_RESET)")) return;
    if (!packet.payload() || packet.payload()->empty()) {
        CORVANE_LOG(LogLevel::warning, "TLS.connect: Control packet with empty payload?");
        return;
    }
    CORVANE_LOG(LogLevel::debug,
                "TLS.connect: Put received ciphertext (" + std::to_string(packet.payload()->size()) + " bytes)");
    std::optional<orvinta::platform::PlatformError> ignored;
    key.tls().putCipherText(*packet.payload(), &ignored);
    bool pulled = false;
    // Sent before looking at the connection state: the last handshake message has to leave ahead
    // of the authentication data that onTLSConnect produces.
    if (!sendPulledCipherText(key, "TLS.connect", "Send pulled ciphertext", pulled)) return;
    if (!pulled) CORVANE_LOG(LogLevel::verbose, "TLS.connect: No available ciphertext to pull");
    // The flag makes onTLSConnect run once per key, although isConnected() stays true for the
    // packets that follow.
    if (!key.isTLSConnected && key.tls().isConnected()) {
        key.isTLSConnected = true;
        onTLSConnect();
        if (isStopping_) return;
    }
    // The calls around this can stop the session, abandon the renegotiation or put another key in
    // the slot. Comparing with the held pointer also catches a new key that took the same index.
    const auto stillNegotiating = [&] {
        const auto found = keys_.find(negotiationKeyIdx_);
        return !isStopping_ && found != keys_.end() && found->second == holder;
    };
    if (!stillNegotiating()) return;
    // One buffer serves every read, so its content is valid until the next pull; handleControlData
    // copies what it needs.
    ZeroingData& buffer = controlChannel_.plainBuffer();
    std::int64_t length = 0;
    std::optional<orvinta::platform::PlatformError> readError;
    while (key.tls().pullRawPlainText(buffer.mutableBytes(), &length, &readError)) {
        handleControlData(buffer.bytes(), length);
        if (!stillNegotiating()) break;
    }
}

// The handshake is done, so the client sends its credentials and key material through the TLS
// channel and waits in preAuth for the server's answer.
void OpenVPNSession::onTLSConnect() {
    SessionKey& key = negotiationKey();
    CORVANE_LOG(LogLevel::debug, "TLS.connect: Handshake is complete");
    key.controlState = SessionKey::ControlState::preAuth;
    try {
        std::optional<std::string> username;
        std::optional<std::string> password;
        if (credentials_) {
            username = credentials_->username;
            password = credentials_->password;
        }
        // A pushed token stands in for the password. As hardReset clears the push reply, this
        // takes effect in renegotiations, where a one-time password would no longer be valid.
        if (pushReply_ && pushReply_->options.authToken()) password = *pushReply_->options.authToken();
        authenticator_ = std::make_unique<OpenVPN::Authenticator>(username, password);
        // Copied into the authenticator, so that an authentication failure can later be judged by
        // what was sent in this attempt.
        authenticator_->withLocalOptions = withLocalOptions_;
        authenticator_->putAuth(key.tls(), configuration_);
    } catch (...) {
        failNegotiation(std::current_exception());
        return;
    }
    bool pulled = false;
    if (!sendPulledCipherText(key, "TLS.auth", "Pulled ciphertext", pulled)) return;
    if (!pulled) CORVANE_LOG(LogLevel::verbose, "TLS.auth: Still can't pull ciphertext");
}

// Takes one piece of decrypted control text. Pieces need not match message borders, so they are
// gathered in the authenticator's buffer and taken out when complete.
void OpenVPNSession::handleControlData(const std::uint8_t* bytes, std::int64_t length) {
    if (!authenticator_) return;
    CORVANE_LOG(LogLevel::debug, "Pulled plain control data (" + std::to_string(length) + " bytes)");
    authenticator_->controlBuffer()->appendData(ZeroingData(bytes, length));
    SessionKey& key = negotiationKey();
    if (key.controlState == SessionKey::ControlState::preAuth) {
        try {
            // False means that the reply is still incomplete; the bytes stay in the buffer until
            // more arrive.
            if (!authenticator_->parseAuthReply()) return;
        } catch (...) {
            failNegotiation(std::current_exception());
            return;
        }
        key.controlState = SessionKey::ControlState::preIfConfig;
        // Makes the request due now. pushRequest wants the clock to have passed this moment, so if
        // it has not advanced yet, a later tick sends the request instead.
        nextPushRequestDate_ = Clock::now();
        pushRequest();
        // A failed pull inside pushRequest can give up the renegotiation, which clears this date
        // and releases the authenticator; hence this test and the one after the block.
        if (nextPushRequestDate_) {
            *nextPushRequestDate_ += isRenegotiating_ ? std::chrono::milliseconds(2000) : tickInterval;
        }
    }
    if (!authenticator_) return;
    const auto buffer = authenticator_->controlBuffer();
    std::int64_t offset = 0;
    std::vector<std::string> messages;
    // Messages end in a zero byte. From "A", zero, "BC", zero, "D" this takes "A" and "BC",
    // reaches offset 5 and leaves "D" for the next piece.
    while (const auto message = buffer->nullTerminatedStringFromOffset(offset)) {
        messages.push_back(*message);
        offset += static_cast<std::int64_t>(message->size()) + 1;
    }
    // The buffer is trimmed before the messages are handled, because handling one can reset or
    // release the authenticator that owns it.
    buffer->removeUntilOffset(offset);
    for (const auto& message : messages) {
        CORVANE_LOG(LogLevel::debug, "Parsed control message (" + std::to_string(message.size()) + " bytes)");
        OpenVPN::handleControlMessage(message, *this);
    }
}

// Asks the server for the session options. Called from the tick as well as from the authentication
// step, it acts only in preIfConfig and once the date has passed, and repeats every two seconds
// until the reply moves the key on.
void OpenVPNSession::pushRequest() {
    if (keys_.empty()) return;
    SessionKey& key = negotiationKey();
    if (key.controlState != SessionKey::ControlState::preIfConfig || !nextPushRequestDate_ ||
        Clock::now() <= *nextPushRequestDate_) {
        return;
    }
    CORVANE_LOG(LogLevel::debug, "TLS.ifconfig: Put plaintext (PUSH_REQUEST)");
    std::optional<orvinta::platform::PlatformError> error;
    // The server takes a control message only with its terminating zero.
    key.tls().putPlainText(std::string("PUSH_REQUEST") + '\0', &error);
    // Clears what putting the plain text may have left, so that the test after the loop sees an
    // error of the pull and nothing older.
    error.reset();
    bool pulled = false;
    while (const auto cipherText = key.tls().pullCipherTextWithError(&error)) {
        CORVANE_LOG(LogLevel::debug,
                    "TLS.ifconfig: Send pulled ciphertext (" + std::to_string(cipherText->size()) + " bytes)");
        enqueueControlPackets(PacketCode::controlV1, key.id, *cipherText);
        pulled = true;
    }
    if (pulled) {
        // In a renegotiation the options of the first push reply still hold, so the key is
        // finished as soon as the request is out. A first negotiation is finished by the push
        // reply instead.
        if (isRenegotiating_) {
            finishNegotiation();
            isRenegotiating_ = false;
        }
        nextPushRequestDate_ = Clock::now() + pushRequestInterval;
    } else if (error && isKitError(*error)) {
        const auto native = nativeError(*error);
        CORVANE_LOG(LogLevel::error, std::string("TLS.auth: Failed pulling ciphertext (error: ") + native.what() + ")");
        failNegotiation(std::make_exception_ptr(native));
    } else {
        CORVANE_LOG(LogLevel::verbose, "TLS.ifconfig: Still can't pull ciphertext");
    }
}

// Makes the negotiated key the current one. From here outbound data uses it, while the key before
// it stays in its slot so that packets still under way can be decrypted.
void OpenVPNSession::finishNegotiation() {
    // Must come before the authenticator's reset, since it reads the server randoms and the
    // secrets held there.
    setupEncryption();
    if (authenticator_) authenticator_->reset();
    SessionKey& key = negotiationKey();
    key.controlState = SessionKey::ControlState::connected;
    connectedDate_ = Clock::now();
    // Null in a first negotiation, when there is no key to replace.
    if (SessionKey* current = currentKey()) oldKeys_.push_back(keys_[current->id]);
    currentKeyIdx_ = negotiationKeyIdx_;
    // One former key is kept. When key 2 takes over from 1, the list holds 0 and 1, so 0 is
    // removed and 1 remains; this also frees indexes before nextKeyIdx comes round to them.
    while (oldKeys_.size() >= 2) {
        const std::uint8_t oldId = oldKeys_.front()->id;
        if (const auto& path = oldKeys_.front()->dataPath) {
            const auto& counts = path->dropCounts();
            // The counters vanish with the data path, so they are carried over to keep dataDrops()
            // from falling.
            drops_.dataPath.malformed += counts.malformed;
            drops_.dataPath.authentication += counts.authentication;
            drops_.dataPath.peerId += counts.peerId;
            drops_.dataPath.replay += counts.replay;
        }
        oldKeys_.erase(oldKeys_.begin());
        keys_.erase(oldId);
    }
}

// Called before a batch from the link is handled, so the age of the key is looked at only when
// traffic arrives. Unequal indexes mean that another slot is being negotiated already.
void OpenVPNSession::maybeRenegotiate() {
    const auto after = configuration_.renegotiatesAfter();
    if (!after || *after <= 0 || !currentKeyIdx_ || negotiationKeyIdx_ != *currentKeyIdx_) return;
    SessionKey* current = currentKey();
    if (!current) return;
    // Measured from the creation of the key, so the time its own negotiation took is included.
    const double elapsed = secondsSince(current->startTime);
    if (elapsed > *after) {
        CORVANE_LOG(LogLevel::debug, "Renegotiating after " + asTimeString(elapsed));
        softReset(false);
    }
}

// Opens the next slot for a renegotiation, started either by the key's age or by the server. The
// current key is not touched and goes on carrying data.
void OpenVPNSession::softReset(bool isServerInitiated) {
    if (isRenegotiating_) {
        CORVANE_LOG(LogLevel::warning, "Renegotiation already in progress");
        return;
    }
    CORVANE_LOG(LogLevel::debug, isServerInitiated ? "Handle soft reset" : "Send soft reset");
    authenticator_.reset();
    try {
        // Keeps the session IDs but restarts packet numbering at the new key, as the peer does.
        controlChannel_.reset(false);
    } catch (...) {
        beginStop(StopMethod::shutdown, std::current_exception());
    }
    negotiationKeyIdx_ = nextKeyIdx(negotiationKeyIdx_);
    keys_[negotiationKeyIdx_] = std::make_shared<SessionKey>(negotiationKeyIdx_, renegotiationTimeout_);
    CORVANE_LOG(LogLevel::debug, "Negotiation key index is " + std::to_string(negotiationKeyIdx_));
    negotiationKey().state = SessionKey::State::softReset;
    isRenegotiating_ = true;
    tickNegotiation();
    // When the server began, its soft reset is still to be handled by the caller and then counts
    // as the answer this slot waits for, so none is sent from here.
    if (!isServerInitiated) enqueueControlPackets(PacketCode::softResetV1, negotiationKeyIdx_, ByteView{});
}

// Stricter than isRenegotiating_: it also requires a current key in another slot, that is,
// something to fall back on when the negotiation fails.
bool OpenVPNSession::isRenegotiation() const {
    return isRenegotiating_ && currentKeyIdx_ && keys_.count(*currentKeyIdx_) != 0 &&
           negotiationKeyIdx_ != *currentKeyIdx_;
}

// Anyone on the path can start a renegotiation where no tls wrap
// authenticates control packets, and break it: so a renegotiation that fails
// or times out only gives up its own slot, and the current key goes on.
void OpenVPNSession::failNegotiation(std::exception_ptr error) {
    if (isRenegotiation()) {
        abandonRenegotiation(describe(error));
        return;
    }
    beginStop(StopMethod::shutdown, error);
}

// Requires isRenegotiation(), as the current index is read without a check. Afterwards the session
// stands as before the soft reset, and a later attempt uses the same slot number again.
void OpenVPNSession::abandonRenegotiation(const std::string& reason) {
    const std::uint8_t abandoned = negotiationKeyIdx_;
    CORVANE_LOG(LogLevel::warning, "Renegotiation of key " + std::to_string(abandoned) + " given up (" + reason +
                                       "), key " + std::to_string(*currentKeyIdx_) + " goes on");
    keys_.erase(abandoned);
    // Back on the connected key, so a pending tick finds nothing left to negotiate and ends.
    negotiationKeyIdx_ = *currentKeyIdx_;
    isRenegotiating_ = false;
    authenticator_.reset();
    nextPushRequestDate_.reset();
    // Nothing of the given-up slot is sent again.
    try {
        controlChannel_.reset(false);
    } catch (...) {
    }
    ++abandonedRenegotiations_;
}

// Link and tunnel dispatch

void OpenVPNSession::installLinkReadHandler() {
    std::weak_ptr<OpenVPNSession> weak = weak_from_this();
    // Identifies the link this handler belongs to. After a rebind or cleanup the old link may
    // still deliver, and the comparison below discards that.
    const LinkInterface* reader = link_.get();
    link_->setReadHandler(queue_, [weak, reader](std::optional<std::vector<Data>> packets, std::exception_ptr error) {
        auto session = weak.lock();
        if (!session || session->link_.get() != reader) {
            CORVANE_LOG(LogLevel::warning, "Ignoring read from outdated LINK");
            return;
        }
        if (error) {
            CORVANE_LOG(LogLevel::error, "Failed LINK read: " + describe(error));
            return;
        }
        if (!packets || packets->empty()) return;
        // Looked at before the batch, so a renegotiation that is due starts ahead of handling the
        // packets.
        session->maybeRenegotiate();
        session->receiveLink(*packets);
    });
}

// Control packets are handled one by one as they come, and data packets are gathered per key and
// decrypted afterwards in batches. A bad packet is counted and skipped without holding up the
// others.
void OpenVPNSession::receiveLink(const std::vector<Data>& packets) {
    if (isStopping_ || keys_.empty()) {
        CORVANE_LOG(LogLevel::warning,
                    "Discarding " + std::to_string(packets.size()) + " LINK packets (should not handle)");
        return;
    }
    // A batch counts as a sign of life whether it holds data or control packets; ping() measures
    // the silence from here.
    lastPing_.inbound = Clock::now();
    std::map<std::uint8_t, std::vector<Data>> dataByKey;
    for (const Data& packet : packets) {
        if (packet.empty()) {
            CORVANE_LOG(LogLevel::warning, "Dropped malformed packet (missing opcode)");
            ++drops_.truncated;
            continue;
        }
        // The first byte holds the opcode in its high five bits and the key in the low three: 0x4A
        // is opcode 9, key 2.
        const auto code = static_cast<PacketCode>(packet[0] >> 3);
        const std::uint8_t keyId = packet[0] & 0x07;
        // In this format a three-byte peer ID follows the first byte, so four bytes are the least
        // that can be read.
        if (code == PacketCode::dataV2 && packet.size() < 4) {
            CORVANE_LOG(LogLevel::warning, "Dropped malformed packet (missing peerId)");
            ++drops_.truncated;
            continue;
        }
        if (code == PacketCode::dataV1 || code == PacketCode::dataV2) {
            if (keys_.find(keyId) == keys_.end()) {
                CORVANE_LOG(LogLevel::warning, "Key with id " + std::to_string(keyId) + " not found");
                ++drops_.unknownKey;
                continue;
            }
            dataByKey[keyId].push_back(packet);
            continue;
        }

        std::optional<ControlPacket> control;
        try {
            SessionKey& negotiation = negotiationKey();
            const std::uint8_t expected = negotiation.id;
            const bool welcomesReset = negotiation.state == SessionKey::State::hardReset;
            std::optional<std::uint8_t> nextKey;
            // A soft reset for the following key is welcome only with a working key and no
            // renegotiation under way. With key 1 current, that is key 2.
            if (!isRenegotiating_ && currentKey()) nextKey = nextKeyIdx(negotiationKeyIdx_);
            control = controlChannel_.readInboundPacket(packet, 0, [&](const ControlPacket& candidate) {
                controlChannel_.validateInboundPacket(candidate, expected, welcomesReset, nextKey);
            });
        } catch (...) {
            CORVANE_LOG(LogLevel::warning, "Dropped malformed packet: " + describe(std::current_exception()));
            // Validation failures end here: the packet is dropped and neither acknowledged nor
            // queued, and the session goes on.
            ++controlDrops_.rejected;
            continue;
        }
        // Its acks were applied while it was read, and it has no place in the ordered queue.
        if (control->code() == PacketCode::ackV1) continue;
        // Once a key carries data a server hard reset is stale or forged (it
        // carries nothing a path observer could not copy): it ends nothing.
        if (control->code() == PacketCode::hardResetServerV2 && currentKeyIdx_) {
            CORVANE_LOG(LogLevel::warning, "Dropped server hard reset inside an established session");
            ++controlDrops_.staleReset;
            continue;
        }
        // The server wants a new key. The slot has to be opened before the packet is queued,
        // because softReset sets the expected ID back to 0, which is the ID this packet carries.
        if (control->code() == PacketCode::softResetV1 && !isRenegotiating_ &&
            control->key() != negotiationKey().id) {
            softReset(true);
        }
        std::vector<ControlPacket> released;
        try {
            released = controlChannel_.enqueueInboundPacket(*control);
        } catch (...) {
            CORVANE_LOG(LogLevel::warning, "Dropped control packet outside receive budget");
            ++controlDrops_.outsideWindow;
            continue;
        }
        // Sent even when nothing was released: for a duplicate the earlier ack may have been lost,
        // and the server repeats the packet until one arrives.
        sendAck(*control);
        for (const auto& inOrder : released) {
            // Handling a packet can stop the session, and the rest of the run must not reach a key
            // that is gone.
            if (keys_.empty() || isStopping_) break;
            handleControlPacket(inOrder);
        }
        if (keys_.empty()) return;
    }
    for (const auto& [keyId, list] : dataByKey) {
        // Looked up again, as control packets in the same batch may have retired the key since its
        // packets were gathered.
        const auto found = keys_.find(keyId);
        if (found == keys_.end()) {
            CORVANE_LOG(LogLevel::warning, "Accounted a data packet for which the cryptographic key hadn't been found");
            continue;
        }
        // A copy of the shared pointer, so the key outlives a stop that clears the slots while its
        // packets are being handled.
        const auto key = found->second;
        handleDataPackets(list, *key);
    }
}

void OpenVPNSession::receiveTunnel(std::vector<Data> packets) {
    if (isStopping_ || keys_.empty()) {
        CORVANE_LOG(LogLevel::warning,
                    "Discarding " + std::to_string(packets.size()) + " TUN packets (should not handle)");
        return;
    }
    // A batch holds whole bursts of a few flows one after another; the
    // server's socket drops the tail of a burst it cannot take in, which
    // would always be the flows read last.
    orvinta::packet::interleaveFlows(packets);
    sendDataPackets(packets);
}

// Data traffic

bool OpenVPNSession::failDataOperation(const SessionKey::DataResult& result) {
    if (!result.failed) return false;
    if (result.error && isKitError(*result.error)) {
        beginStop(StopMethod::shutdown, std::make_exception_ptr(nativeError(*result.error)));
    } else {
        beginStop(StopMethod::reconnect, result.error ? std::make_exception_ptr(*result.error) : nullptr);
    }
    return true;
}

void OpenVPNSession::handleDataPackets(const std::vector<Data>& packets, SessionKey& key) {
    const auto result = key.decrypt(packets);
    if (failDataOperation(result)) return;
    // No packets and no failure means that this key has no usable data path yet, so the batch is
    // counted and dropped without a stop.
    if (!result.packets) {
        CORVANE_LOG(LogLevel::warning, "Could not decrypt packets, is SessionKey properly configured (dataPath, peerId)?");
        drops_.keyNotReady += packets.size();
        return;
    }
    std::vector<Data> kept;
    for (const auto& packet : *result.packets) {
        if (passesIPFilter(packet)) kept.push_back(packet);
    }
    if (kept.empty()) return;
    // Counts the decrypted IP bytes, not what travelled over the link.
    controlChannel_.dataCount().inbound += static_cast<std::int64_t>(totalBytes(kept));
    if (tunnel_) tunnel_->writePackets(std::move(kept), nullptr);
}

// Encrypts with the current key, so during a renegotiation traffic stays on the old one until the
// new one is connected.
void OpenVPNSession::sendDataPackets(const std::vector<Data>& packets) {
    SessionKey* key = currentKey();
    if (!key) return;
    auto result = key->encrypt(packets);
    if (failDataOperation(result)) return;
    if (!result.packets) {
        CORVANE_LOG(LogLevel::warning, "Could not encrypt packets, is SessionKey properly configured (dataPath, peerId)?");
        return;
    }
    if (result.packets->empty()) return;
    std::uint64_t counted = 0;
    // The plain packets are measured, in line with the inbound count. Payloads that are not IP
    // packets are sent but not counted.
    for (const auto& packet : packets) {
        if (passesIPFilter(packet)) counted += packet.size();
    }
    controlChannel_.dataCount().outbound += static_cast<std::int64_t>(counted);
    if (!link_) return;
    link_->writePackets(std::move(*result.packets),
                        onQueueIfFailed([](const std::shared_ptr<OpenVPNSession>& session, std::exception_ptr error) {
                            CORVANE_LOG(LogLevel::error, "Data: Failed LINK write during send data: " + describe(error));
                            session->beginStop(StopMethod::shutdown,
                                               std::make_exception_ptr(OpenVPNError::failedLinkWrite()));
                        }));
}

// Confirms one packet, under the key and session ID it came with, so the server can match the ack
// even while two keys are in use.
void OpenVPNSession::sendAck(const ControlPacket& packet) {
    const std::uint32_t id = packet.packetId();
    CORVANE_LOG(LogLevel::debug, "Send ack for received packetId " + std::to_string(id));
    Data ack;
    try {
        ack = controlChannel_.writeAcks(packet.key(), {id}, packet.sessionId());
    } catch (...) {
        beginStop(StopMethod::shutdown, std::current_exception());
        return;
    }
    if (!link_) return;
    // A failed write of an ack ends the session like any failed control write; a reply from a
    // replaced link is ignored by onQueue.
    link_->writePacket(std::move(ack), onQueue([id](const std::shared_ptr<OpenVPNSession>& session,
                                                    std::exception_ptr error) {
                           if (error) {
                               CORVANE_LOG(LogLevel::error, "Failed LINK write during send ack for packetId " +
                                                                std::to_string(id) + ": " + describe(error));
                               session->beginStop(StopMethod::shutdown,
                                                  std::make_exception_ptr(OpenVPNError::failedLinkWrite()));
                               return;
                           }
                           CORVANE_LOG(LogLevel::debug, "Ack successfully written to LINK for packetId " +
                                                            std::to_string(id));
                       }));
}

// The common way into a stop. The first call wins and later ones are ignored until cleanup() or
// rebindLink() clears the flag, so the delegate hears one reason for it.
void OpenVPNSession::beginStop(StopMethod method, std::exception_ptr error) {
    if (isStopping_) return;
    isStopping_ = true;
    std::weak_ptr<OpenVPNSession> weak = weak_from_this();
    auto completion = [weak, method, error] {
        auto session = weak.lock();
        if (!session) return;
        if (method == StopMethod::reconnect) {
            session->doReconnect(error);
        } else {
            session->doShutdown(error);
            // A shutdown is final for the file, while a reconnection leaves it in place for the
            // next handshake.
            session->removeCachedCA();
        }
    };
    SessionKey* key = currentKey();
    // An unreliable link has no connection whose closing the server would notice, so a last
    // encrypted notice is sent. It needs a current key; without one the stop completes at once.
    if (link_ && !link_->isReliable() && key) {
        const ByteView occ = ProtocolMacros::occString();
        Data notice(occ.begin(), occ.end());
        notice.push_back(0x06);
        const auto result = key->encrypt({notice});
        // The notice is a courtesy: if it cannot be encrypted, the stop goes ahead without it.
        if (!result.packets || result.packets->empty()) {
            completion();
            return;
        }
        auto queue = queue_;
        // The completion runs whether or not the write succeeded, so a dead link does not lose the
        // stop. It is posted because the write may end on another thread.
        link_->writePackets(std::move(*result.packets), [queue, completion](std::exception_ptr) {
            boost::asio::post(queue, completion);
        });
        return;
    }
    completion();
}

// Builds the data path of the negotiation key from the exchanged secrets and the negotiated
// options. The fatal checks guard the order of calls: both session IDs, the server's randoms and
// the push reply must be there first.
void OpenVPNSession::setupEncryption() {
    if (!authenticator_) fatalError("Setting up encryption without having authenticated");
    if (!controlChannel_.sessionId()) fatalError("Setting up encryption without a local sessionId");
    if (!controlChannel_.remoteSessionId()) fatalError("Setting up encryption without a remote sessionId");
    if (!authenticator_->serverRandom1() || !authenticator_->serverRandom2()) {
        fatalError("Setting up encryption without server randoms");
    }
    if (!pushReply_) fatalError("Setting up encryption without a former PUSH_REPLY");
    const OpenVPN::Configuration& pushed = pushReply_->options;
    CORVANE_LOG(LogLevel::debug, "Set up encryption");
    if (pushed.cipher()) CORVANE_LOG(LogLevel::info, "\tNegotiated cipher: " + std::string(rawValue(*pushed.cipher())));
    if (pushed.compressionFraming()) {
        CORVANE_LOG(LogLevel::info,
                    "\tNegotiated compression framing: " + std::string(OpenVPN::description(*pushed.compressionFraming())));
    }
    if (pushed.compressionAlgorithm()) {
        CORVANE_LOG(LogLevel::info,
                    "\tNegotiated compression algorithm: " + std::string(OpenVPN::description(*pushed.compressionAlgorithm())));
    }
    if (pushed.keepAliveInterval()) {
        CORVANE_LOG(LogLevel::info, "\tNegotiated keep-alive interval: " + asTimeString(*pushed.keepAliveInterval()));
    }
    if (pushed.keepAliveTimeout()) {
        CORVANE_LOG(LogLevel::info, "\tNegotiated keep-alive timeout: " + asTimeString(*pushed.keepAliveTimeout()));
    }
    // The server's choice comes first, then the local setting, then a default: a pushed
    // AES-256-GCM overrides a local AES-128-CBC. Compression follows the same order, but the
    // digest is taken from the local configuration alone.
    const auto cipher = pushed.cipher().value_or(configuration_.cipher().value_or(OpenVPN::Cipher::aes128cbc));
    const auto digest = configuration_.digest().value_or(OpenVPN::Digest::sha1);
    const auto framing = pushed.compressionFraming().value_or(
        configuration_.compressionFraming().value_or(OpenVPN::CompressionFraming::disabled));
    const auto algorithm = pushed.compressionAlgorithm().value_or(
        configuration_.compressionAlgorithm().value_or(OpenVPN::CompressionAlgorithm::disabled));
    const std::uint32_t peerId = pushed.peerId().value_or(DataPathNoPeerId);
    const std::int64_t capacity = link_ ? link_->packetBufferSize() : 200;

    std::unique_ptr<OpenVPN::EncryptionBridge> bridge;
    try {
        // The key derivation uses both session IDs along with the secrets, so client and server
        // arrive at the same keys only if they agree on the pair.
        bridge = std::make_unique<OpenVPN::EncryptionBridge>(rawValue(cipher), rawValue(digest),
                                                             authenticator_->keyMethod2Secrets(),
                                                             *controlChannel_.sessionId(),
                                                             *controlChannel_.remoteSessionId());
    } catch (...) {
        beginStop(StopMethod::shutdown, std::current_exception());
        return;
    }
    // Attached to the negotiation slot, not yet in use for sending: finishNegotiation makes that
    // slot current right after this returns.
    negotiationKey().dataPath = std::make_unique<DataPath>(
        bridge->box().encrypter()->dataPathEncrypter(), bridge->box().decrypter()->dataPathDecrypter(), peerId,
        static_cast<int>(framing), static_cast<int>(algorithm), capacity, true);
}

// The control message handling's view

std::optional<bool> OpenVPNSession::authenticatorWithLocalOptions() const {
    if (!authenticator_) return std::nullopt;
    return authenticator_->withLocalOptions;
}

bool OpenVPNSession::negotiationKeyAwaitsPushReply() const {
    // Searches the slots directly instead of calling negotiationKey(), which is fatal on a missing
    // slot; a message handled after a stop gets false here.
    const auto found = keys_.find(negotiationKeyIdx_);
    return found != keys_.end() && found->second->controlState == SessionKey::ControlState::preIfConfig;
}

std::optional<std::string> OpenVPNSession::linkRemoteAddress() const {
    if (!link_) return std::nullopt;
    return link_->remoteAddress();
}

std::optional<std::string> OpenVPNSession::linkRemoteProtocol() const {
    if (!link_) return std::nullopt;
    return link_->remoteProtocol();
}

void OpenVPNSession::sessionDidStart(const std::string& remoteAddress, const std::optional<std::string>& remoteProtocol,
                                     const OpenVPN::Configuration& options) {
    // The delegate is held weakly, so one that is gone is skipped.
    if (auto delegate = delegate_.lock()) delegate->sessionDidStart(*this, remoteAddress, remoteProtocol, options);
}

}  // namespace corvane
