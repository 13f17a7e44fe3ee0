#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "tunneld/ConfigurationStore.hpp"
#include "tunneld/IKEv2Identities.hpp"
#include "tunneld/RunNetwork.hpp"

namespace orvinta::tunneld {

struct IKEv2Options {
    std::filesystem::path stateFolder;
    std::filesystem::path charonProgram = "/usr/sbin/charon-systemd";
    // CA certificates (PEM files) that server certificates are checked against.
    std::filesystem::path trustFolder = "/etc/swanctl/x509ca";
    std::uint32_t fwmark = 0x4f52;
    std::uint32_t table = 20522;
    // Dead-peer detection delays for the rates low, medium and high.
    std::chrono::seconds deadPeerDelays[3] = {std::chrono::seconds(1800), std::chrono::seconds(600),
                                              std::chrono::seconds(60)};
    // How long charon retransmits an unanswered IKE request (its timeout
    // base; 0 keeps charon's own).
    double retransmitTimeout = 0;
    int retransmitTries = 0;
    // How long an initiation may take.
    std::chrono::seconds initiateLimit{30};
};

// The personal VPN configuration's IKEv2 tunnel: charon, started by the
// service on first use with a configuration of the service's own, driven
// over its VICI socket; the virtual IP, DNS and routes it negotiates are
// applied like a provider's settings. One IKEv2 tunnel at a time. Lives on
// the service's strand; every call must come from it.
class IKEv2Service {
public:
    // The status of the "vpn" record changed for this uid; `fields` holds
    // "status" and optionally "connectedDate" and "lastDisconnectError".
    using Publish = std::function<void(uid_t owner, const nlohmann::json& fields)>;

    IKEv2Service(boost::asio::any_io_executor strand, IKEv2Options options, NetworkBackend& network,
                 ConfigurationStore& store, Publish publish);
    ~IKEv2Service();
    IKEv2Service(const IKEv2Service&) = delete;
    IKEv2Service& operator=(const IKEv2Service&) = delete;

    // Whether an IKEv2 tunnel runs or is on its way up or down.
    bool active() const;
    // Starts the uid's saved configuration and returns once it is on its way
    // (status connecting). Throws PlatformError (NEVPNErrorDomain) when it
    // cannot start at all.
    boost::asio::awaitable<void> start(uid_t uid);
    // Stops the uid's tunnel (root stops any) and waits until it is down.
    boost::asio::awaitable<void> stop(uid_t uid);
    // Stops whatever runs and charon.
    boost::asio::awaitable<void> shutdown();

    // "status", "connectedDate", "lastDisconnectError" of the uid's record.
    nlohmann::json status(uid_t uid) const;
    // The counters of the running tunnel's child SAs from charon (summed
    // over old and new SAs while a rekeying overlaps), and how many are installed.
    boost::asio::awaitable<nlohmann::json> statistics(uid_t uid);

    IKEv2Identities& identities();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace orvinta::tunneld
