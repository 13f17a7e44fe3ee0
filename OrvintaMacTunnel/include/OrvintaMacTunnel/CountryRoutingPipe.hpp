#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "CorvaneOpenVPNProtocol/LinkInterface.hpp"
#include "OrvintaCore/API/ServerSample.hpp"
#include "OrvintaCore/Core/VPNSession.hpp"
#include "OrvintaCore/Routing/CountryRoutingPolicy.hpp"
#include "OrvintaMacTunnel/BlockingPacketReader.hpp"
#include "OrvintaMacTunnel/EngineInterface.hpp"
#include "OrvintaMacTunnel/EngineReply.hpp"
#include "OrvintaMacTunnel/PacketHold.hpp"
#include "platform/netext/NEPacketTunnelFlow.hpp"
#include "platform/netext/NEPacketTunnelNetworkSettings.hpp"

namespace orvinta::tunnel {

// The policy file's name starts with this, in the temporary directory.
inline constexpr const char* kCountryPolicyFilePrefix = "orvinta-country-";

// Answers 1 for every socket of the country device and does nothing else.
std::int32_t countryProtectCallback(std::int32_t socket, void* context);

// Stands between the system's packet flow, the engine's country-routing
// device and the VPN side while smart routing runs. Channel 0 of the device
// is the system side, channel 1 the VPN side: the OpenVPN session of the kit
// (which sees the pipe as its tunnel) or the engine tunnel that the runtime
// forwards to. Closing is final.
class CountryRoutingPipe : public corvane::TunnelInterface, public std::enable_shared_from_this<CountryRoutingPipe> {
public:
    using Packet = std::vector<std::uint8_t>;
    using Deliver = std::function<boost::asio::awaitable<void>(Packet)>;

    // Starts the device; throws when it cannot.
    static std::shared_ptr<CountryRoutingPipe> create(std::shared_ptr<platform::NEPacketTunnelFlow> flow,
                                                      const VerifiedCountryRouting& routing, const VPNSession& session,
                                                      const ServerSample& sample,
                                                      const EngineFunctions& engine = EngineFunctions::linked());
    CountryRoutingPipe(const CountryRoutingPipe&) = delete;
    CountryRoutingPipe& operator=(const CountryRoutingPipe&) = delete;
    // As close().
    ~CountryRoutingPipe() override;

    // A new policy for the running device (country command 3), sent with the
    // lease of the session in force and its server sample.
    EngineReply replacePolicy(const VerifiedCountryRouting& routing, const VPNSession& session,
                              const ServerSample& sample);
    // A country command with an optional JSON body; "tunnel_unavailable" once closed.
    EngineReply command(std::int32_t code, const std::optional<std::string>& body);
    // The device's statistics with the pipe's own counters as decimal text.
    EngineReply stats();
    // The session's settings with every route, IPv6 and DNS into the pipe;
    // "config_unsupported" when their IPv4 addresses are not the tunnel's.
    platform::NEPacketTunnelNetworkSettings rewriteNetworkSettings(platform::NEPacketTunnelNetworkSettings settings) const;

    // Engine mode: VPN-side packets of the device go to `deliver`, one at a
    // time, as tasks on `executor`; then the system side starts moving.
    void start(boost::asio::any_io_executor executor, Deliver deliver);

    // Kit mode (the OpenVPN session's tunnel): VPN-side packets go to the
    // handler on `queue`, one at a time; writes push into the device's VPN
    // side. Write completions come on the caller's thread.
    bool isPersistent() const override { return false; }
    void setReadHandler(boost::asio::any_io_executor queue, ReadHandler handler) override;
    void writePacket(corvane::Data packet, WriteCompletion completion) override;
    // Also the engine tunnel's packets in engine mode. Once started, a full
    // device queue holds the packets in order (up to 1,024 waiting; beyond
    // that a write is dropped) and the completion comes when they are in; any
    // other refusal ends the write with "tunnel_unavailable". Before the start
    // a full queue drops the packet.
    void writePackets(std::vector<corvane::Data> packets, WriteCompletion completion) override;

    void close();
    bool isClosed() const;
    // Waits until the reader of the device's VPN side has ended (as after a
    // failed read once the device no longer runs); false when none was
    // started or it still runs when the time is up.
    bool waitVPNReaderEnded(std::chrono::milliseconds timeout) const;

    std::uint64_t handle() const { return handle_; }

    // The kit's read handler, shared with the deliveries.
    struct Handler {
        ReadHandler call;
    };

private:
    CountryRoutingPipe(std::shared_ptr<platform::NEPacketTunnelFlow> flow, const EngineFunctions& engine);

    EngineReply startEngine(const VerifiedCountryRouting& routing, const VPNSession& session, const ServerSample& sample);
    // Writes the policy file and sends the routing start document (start or
    // command 3); the file is gone when it returns.
    EngineReply sendRoutingDocument(const VerifiedCountryRouting& routing, const VPNSession& session,
                                    const ServerSample& sample, bool replace);
    void pumpSystemPackets(const boost::asio::any_io_executor& executor);
    void requestSystemPackets();
    void pushSystemPackets(std::vector<Packet> packets);
    void makeHolds(const boost::asio::any_io_executor& executor);
    static PacketHold::Offered pushInto(const std::weak_ptr<CountryRoutingPipe>& pipe, std::int32_t channel,
                                        std::span<const Packet> waiting);
    void installEngineReader(const boost::asio::any_io_executor& executor, BlockingPacketReader::Deliver deliver);
    // A packet of the channel within the time (0: only one that is there now).
    static std::int64_t readEngine(const std::weak_ptr<CountryRoutingPipe>& pipe, std::int32_t channel,
                                   std::uint8_t* buffer, std::size_t capacity, std::int32_t timeoutMS);
    static boost::asio::awaitable<void> deliverSystem(std::weak_ptr<CountryRoutingPipe> pipe,
                                                      BlockingPacketReader::Batch packets);
    // Counts packets handed on from the VPN side; false once closed.
    bool countEncrypted(std::size_t count);
    static boost::asio::awaitable<void> deliverEngine(std::weak_ptr<CountryRoutingPipe> pipe, Deliver receiver,
                                                      BlockingPacketReader::Batch packets);
    static boost::asio::awaitable<void> deliverKit(std::weak_ptr<CountryRoutingPipe> pipe,
                                                   std::shared_ptr<Handler> handler, BlockingPacketReader::Batch packets);

    std::uint64_t handle_ = 0;
    const std::shared_ptr<platform::NEPacketTunnelFlow> flow_;
    std::vector<std::string> addresses_;
    std::vector<std::string> dns_;
    const EngineFunctions& engine_;

    mutable std::mutex lock_;
    bool closed_ = false;
    bool started_ = false;
    std::uint64_t inputPackets_ = 0;
    std::uint64_t acceptedPackets_ = 0;
    std::uint64_t encryptedPackets_ = 0;
    std::uint64_t outputPackets_ = 0;
    std::uint64_t inputIPv4_ = 0;
    std::uint64_t inputIPv6_ = 0;
    std::int32_t lastPushResult_ = 0;
    std::unique_ptr<BlockingPacketReader> systemReader_;
    std::shared_ptr<BlockingPacketReader> engineReader_;
    std::shared_ptr<PacketHold> systemHold_;
    std::shared_ptr<PacketHold> vpnHold_;
};

}  // namespace orvinta::tunnel
