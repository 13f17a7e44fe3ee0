#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "rushline/proxycore/congestion/BbrSender.hpp"
#include "rushline/proxycore/congestion/BrutalSender.hpp"

namespace orvinta::rushline::proxycore::congestion {

// A congestion type or BBR profile the configuration may not name.
class UnsupportedCongestionSetting : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// "bbr" or "reno" (lower-cased; empty is "bbr"). Throws
// UnsupportedCongestionSetting "unsupported congestion type %q".
std::string NormalizeType(std::string_view type);
// "standard", "aggressive" or "conservative" (lower-cased; empty is
// "standard"). Throws "unsupported BBR profile %q".
std::string ParseProfile(std::string_view profile);
// text in double quotes with backslash escapes.
std::string QuoteText(std::string_view text);

// What the connection knows of its path when it installs a controller.
struct ConnectionPath {
    // The node's address is a UDP address.
    bool remoteIsUDP = true;
    // The configured initial packet size; 0 when none is set.
    ByteCount initialPacketSize = 0;
};

// The datagram size BBR starts with: 1,280 bytes on a UDP address, else
// 1,200; a smaller configured initial packet size wins.
ByteCount BBRMaxDatagramSize(const ConnectionPath& path);
// The BBR sender UseBBR installs: 32 datagrams of initial window, at most
// 20,000.
std::unique_ptr<bbrSender> NewBBRForConnection(const ConnectionPath& path, std::string_view profile,
                                               bbrSender::RandomSource random = {});

struct CongestionSettings {
    // Normalised: "bbr" or "reno".
    std::string type = "bbr";
    // Normalised profile name.
    std::string bbrProfile = "standard";
    // BandwidthConfig.MaxTx in bytes per second; 0 is unknown.
    std::uint64_t maxTx = 0;
    bool disableLossCompensation = false;
};

// The node's receive rate from its authentication answer: "auto", or a rate
// in bytes per second (0 = no limit).
struct NodeReceiveRate {
    bool automatic = false;
    std::uint64_t bytesPerSecond = 0;
};

struct CongestionChoice {
    // Null: install nothing, the QUIC library's default controller stays.
    std::unique_ptr<quic::CongestionControllerEx> controller;
    // The send rate reported to the owner, bytes per second; 0 under BBR.
    std::uint64_t tx = 0;
};

// The controller a connection runs after authentication: the fixed-rate
// sender when a send rate results, else BBR with the configured profile,
// else (type "reno") none.
CongestionChoice ChooseCongestionController(const CongestionSettings& settings, NodeReceiveRate nodeRate,
                                            const ConnectionPath& path, bbrSender::RandomSource random = {});

}  // namespace orvinta::rushline::proxycore::congestion
