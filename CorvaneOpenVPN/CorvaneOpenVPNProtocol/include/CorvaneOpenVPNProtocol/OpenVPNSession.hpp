#pragma once

// One OpenVPN client session over a link to the server: hard and soft resets,
// TLS over the reliable control channel, key method 2, the push reply, the
// data channel with keep-alive, and the orderly stop. Confined to one serial
// queue; handlers and timers hold the session weakly.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "CorvaneCore/BidirectionalState.hpp"
#include "CorvaneCore/DataCount.hpp"
#include "CorvaneOpenVPNCore/Configuration.hpp"
#include "CorvaneOpenVPNCore/Credentials.hpp"
#include "CorvaneOpenVPNProtocol/Authenticator.hpp"
#include "CorvaneOpenVPNProtocol/ControlChannel.hpp"
#include "CorvaneOpenVPNProtocol/ControlMessages.hpp"
#include "CorvaneOpenVPNProtocol/LinkInterface.hpp"
#include "CorvaneOpenVPNProtocol/PushReply.hpp"
#include "CorvaneOpenVPNProtocol/SessionKey.hpp"
#include "CorvaneOpenVPNProtocol/StopMethod.hpp"

namespace corvane {

class OpenVPNSession;

class OpenVPNSessionDelegate {
public:
    virtual ~OpenVPNSessionDelegate() = default;
    virtual void sessionDidStart(OpenVPNSession& session, const std::string& remoteAddress,
                                 const std::optional<std::string>& remoteProtocol,
                                 const OpenVPN::Configuration& options) = 0;
    virtual void sessionDidStop(OpenVPNSession& session, std::exception_ptr error, bool shouldReconnect) = 0;
};

class OpenVPNSession : public std::enable_shared_from_this<OpenVPNSession>, private OpenVPN::ControlMessageSession {
public:
    using Clock = std::chrono::steady_clock;

    // Throws ConfigurationError (missing "ca", malformed "tls-crypt-v2"), the
    // serializer's error, or the failure to write "ca.pem".
    static std::shared_ptr<OpenVPNSession> make(boost::asio::any_io_executor queue,
                                                OpenVPN::Configuration configuration,
                                                std::filesystem::path cachesURL);
    ~OpenVPNSession() override;

    const std::optional<OpenVPN::Credentials>& credentials() const { return credentials_; }
    void setCredentials(std::optional<OpenVPN::Credentials> credentials) { credentials_ = std::move(credentials); }
    void setDelegate(std::weak_ptr<OpenVPNSessionDelegate> delegate) { delegate_ = std::move(delegate); }
    std::exception_ptr stopError() const { return stopError_; }
    double serverPollTimeout() const { return serverPollTimeout_; }
    void setServerPollTimeout(double seconds) { serverPollTimeout_ = seconds; }
    // Longest wait for a renegotiation to finish before it is given up.
    double renegotiationTimeout() const { return renegotiationTimeout_; }
    void setRenegotiationTimeout(double seconds) { renegotiationTimeout_ = seconds; }
    std::optional<double> keepAliveInterval() const;
    double keepAliveTimeout() const;

    void setLink(std::shared_ptr<LinkInterface> link);
    bool canRebindLink() const { return false; }
    void rebindLink(std::shared_ptr<LinkInterface> link);
    void setTunnel(std::shared_ptr<TunnelInterface> tunnel);
    std::optional<DataCount> dataCount() const;
    std::optional<OpenVPN::Configuration> serverConfiguration() const;
    void shutdown(std::exception_ptr error);
    void reconnect(std::exception_ptr error);
    void cleanup();

    // Read-only views for the provider's logs and tests.
    bool isStopping() const { return isStopping_; }
    const OpenVPN::ControlChannel& controlChannel() const { return controlChannel_; }
    std::optional<std::uint8_t> currentKeyIdx() const { return currentKeyIdx_; }
    std::uint8_t negotiationKeyIdx() const { return negotiationKeyIdx_; }
    const std::filesystem::path& cachesURL() const { return cachesURL_; }
    // Data packets from the link that were dropped while the session went on:
    // under a key id without a slot, under a slot without keys yet, and in a
    // data path (malformed, failed authentication, foreign peer id, replayed;
    // retired slots included). Cleared by cleanup().
    struct DataDrops {
        std::uint64_t truncated = 0;
        std::uint64_t unknownKey = 0;
        std::uint64_t keyNotReady = 0;
        DataPathDropCounts dataPath;
        std::uint64_t total() const { return truncated + unknownKey + keyNotReady + dataPath.total(); }
    };
    DataDrops dataDrops() const;
    // Control packets from the link that were dropped while the session went
    // on: unreadable or failing the wrap or the peer check, outside the
    // receive window, and server hard resets inside an established session.
    // Renegotiations that failed or timed out and were given up, the current
    // key going on. Cleared by cleanup().
    struct ControlDrops {
        std::uint64_t rejected = 0;
        std::uint64_t outsideWindow = 0;
        std::uint64_t staleReset = 0;
        std::uint64_t total() const { return rejected + outsideWindow + staleReset; }
    };
    const ControlDrops& controlDrops() const { return controlDrops_; }
    std::uint64_t abandonedRenegotiations() const { return abandonedRenegotiations_; }
    // The identifier after `id` for a soft reset: 1 to 7, never 0.
    static std::uint8_t nextKeyIdx(std::uint8_t id);

private:
    OpenVPNSession(boost::asio::any_io_executor queue, OpenVPN::Configuration configuration,
                   std::filesystem::path cachesURL, std::shared_ptr<OpenVPN::ControlChannelSerializer> serializer);

    std::filesystem::path caPath() const { return cachesURL_ / "ca.pem"; }
    OpenVPN::SessionKey& negotiationKey();
    OpenVPN::SessionKey* currentKey();

    // Stops and keep-alive.
    void doShutdown(std::exception_ptr error);
    void doReconnect(std::exception_ptr error);
    void removeCachedCA();
    void ping();

    // Negotiation.
    void hardReset();
    std::optional<Data> hardResetPayload();
    void tickNegotiation();
    void enqueueControlPackets(PacketCode code, std::uint8_t key, ByteView payload);
    void flushControlQueue();
    void handleControlPacket(const ControlPacket& packet);
    bool sendPulledCipherText(OpenVPN::SessionKey& key, const char* layer, const char* sent, bool& pulled);
    void onTLSConnect();
    void handleControlData(const std::uint8_t* bytes, std::int64_t length);
    void pushRequest();
    void maybeRenegotiate();
    void softReset(bool isServerInitiated);
    bool isRenegotiation() const;
    // Ends the session over a failed negotiation, or gives up a renegotiation.
    void failNegotiation(std::exception_ptr error);
    void abandonRenegotiation(const std::string& reason);

    // Dispatch and data traffic.
    void installLinkReadHandler();
    void receiveLink(const std::vector<Data>& packets);
    // Sends a batch of the tunnel's packets, its flows taking turns.
    void receiveTunnel(std::vector<Data> packets);
    void handleDataPackets(const std::vector<Data>& packets, OpenVPN::SessionKey& key);
    void sendDataPackets(const std::vector<Data>& packets);
    void sendAck(const ControlPacket& packet);
    void beginStop(OpenVPN::StopMethod method, std::exception_ptr error) override;
    void setupEncryption();
    bool failDataOperation(const OpenVPN::SessionKey::DataResult& result);
    // Brings a completion that runs on the link's queue onto the session's queue.
    IOInterface::WriteCompletion onQueue(std::function<void(const std::shared_ptr<OpenVPNSession>&,
                                                            std::exception_ptr)> body);
    // The same for a write whose success needs nothing: only a failure goes
    // to the queue, so a batch of data does not wake its thread once more.
    IOInterface::WriteCompletion onQueueIfFailed(std::function<void(const std::shared_ptr<OpenVPNSession>&,
                                                                    std::exception_ptr)> body);

    // The control message handling's view of the session.
    std::optional<bool> authenticatorWithLocalOptions() const override;
    void setWithLocalOptions(bool withLocalOptions) override { withLocalOptions_ = withLocalOptions; }
    bool negotiationKeyAwaitsPushReply() const override;
    std::optional<std::string>& continuatedPushReplyMessage() override { return continuatedPushReplyMessage_; }
    void setPushReply(OpenVPN::PushReply reply) override { pushReply_ = std::move(reply); }
    void finishNegotiation() override;
    std::optional<std::string> linkRemoteAddress() const override;
    std::optional<std::string> linkRemoteProtocol() const override;
    void sessionDidStart(const std::string& remoteAddress, const std::optional<std::string>& remoteProtocol,
                         const OpenVPN::Configuration& options) override;
    void scheduleNextPing() override;

    const OpenVPN::Configuration configuration_;
    std::optional<OpenVPN::Credentials> credentials_;
    std::weak_ptr<OpenVPNSessionDelegate> delegate_;
    const boost::asio::any_io_executor queue_;
    std::optional<std::uint64_t> tlsObserver_;
    bool withLocalOptions_ = true;
    std::map<std::uint8_t, std::shared_ptr<OpenVPN::SessionKey>> keys_;
    std::vector<std::shared_ptr<OpenVPN::SessionKey>> oldKeys_;
    std::uint8_t negotiationKeyIdx_ = 0;
    std::optional<std::uint8_t> currentKeyIdx_;
    bool isRenegotiating_ = false;
    std::shared_ptr<LinkInterface> link_;
    std::shared_ptr<TunnelInterface> tunnel_;
    std::optional<std::string> continuatedPushReplyMessage_;
    std::optional<OpenVPN::PushReply> pushReply_;
    std::optional<Clock::time_point> nextPushRequestDate_;
    std::optional<Clock::time_point> connectedDate_;
    BidirectionalState<Clock::time_point> lastPing_{Clock::time_point::min()};
    bool isStopping_ = false;
    std::exception_ptr stopError_;
    OpenVPN::ControlChannel controlChannel_;
    std::unique_ptr<OpenVPN::Authenticator> authenticator_;
    const std::filesystem::path cachesURL_;
    double serverPollTimeout_ = 10.0;
    double renegotiationTimeout_ = 120.0;
    // Drops of slots that are gone, and those outside any data path.
    DataDrops drops_;
    ControlDrops controlDrops_;
    std::uint64_t abandonedRenegotiations_ = 0;
};

}  // namespace corvane
