#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rushline/proxycore/ConnFactory.hpp"
#include "rushline/quic/SecretBytes.hpp"

namespace orvinta::rushline::proxycore {

using DERCertificate = std::vector<std::uint8_t>;

struct ClientCertificate {
    std::vector<DERCertificate> Chain;
    quic::SecretBytes PrivateKey;  // DER
};

struct TLSConfig {
    std::string ServerName;
    bool InsecureSkipVerify = false;
    // Called with the node's raw certificates; throws to refuse them.
    std::function<void(const std::vector<DERCertificate>&)> VerifyPeerCertificate;
    // Trust anchors; empty means the system's.
    std::vector<DERCertificate> RootCAs;
    std::function<ClientCertificate()> GetClientCertificate;
    std::vector<std::uint8_t> ECHConfigList;
};

struct QUICConfig {
    std::uint64_t InitialStreamReceiveWindow = 0;
    std::uint64_t MaxStreamReceiveWindow = 0;
    std::uint64_t InitialConnectionReceiveWindow = 0;
    std::uint64_t MaxConnectionReceiveWindow = 0;
    std::chrono::nanoseconds MaxIdleTimeout{0};
    std::chrono::nanoseconds KeepAlivePeriod{0};
    bool DisablePathMTUDiscovery = false;
    bool DisableGSO = false;
    bool DisableChromeParrot = false;
};

struct CongestionConfig {
    std::string Type;
    std::string BBRProfile;
};

struct BandwidthConfig {
    std::uint64_t MaxTx = 0;  // bytes per second, 0 = unknown
    std::uint64_t MaxRx = 0;
    bool DisableLossCompensation = false;
};

struct Config {
    std::shared_ptr<proxycore::ConnFactory> ConnFactory;
    std::optional<NetworkAddress> ServerAddr;
    std::string Auth;
    proxycore::TLSConfig TLSConfig;
    proxycore::QUICConfig QUICConfig;
    proxycore::CongestionConfig CongestionConfig;
    proxycore::BandwidthConfig BandwidthConfig;
    bool FastOpen = false;
    std::chrono::nanoseconds TCPRequestTimeout{0};
    bool OrvintaBoundedUDP = false;
    std::int64_t MaxUDPSessions = 0;
    std::int64_t UDPReceiveQueue = 0;
    bool filled = false;
};

namespace configdefaults {
inline constexpr std::uint64_t streamReceiveWindow = 8'388'608;
inline constexpr std::uint64_t connectionReceiveWindow = 20'971'520;
inline constexpr std::uint64_t minReceiveWindow = 16'384;
inline constexpr std::chrono::nanoseconds maxTCPRequestTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::nanoseconds maxIdleTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::nanoseconds minIdleTimeout = std::chrono::seconds(4);
inline constexpr std::chrono::nanoseconds maxMaxIdleTimeout = std::chrono::seconds(120);
inline constexpr std::chrono::nanoseconds keepAlivePeriod = std::chrono::seconds(10);
inline constexpr std::chrono::nanoseconds minKeepAlivePeriod = std::chrono::seconds(2);
inline constexpr std::chrono::nanoseconds maxKeepAlivePeriod = std::chrono::seconds(60);
inline constexpr std::int64_t boundedUDPSessions = 129;
}  // namespace configdefaults

// Checks the configuration in order, fills in the defaults and normalises
// the congestion settings; throws ConfigError for the first failing field.
// A filled configuration is left as it is.
void verifyAndFill(Config& config);

// The UDP session limit for a node with this flow profile.
std::int64_t udpSessionLimit(const Config& config, std::string_view flowProfile);

}  // namespace orvinta::rushline::proxycore
