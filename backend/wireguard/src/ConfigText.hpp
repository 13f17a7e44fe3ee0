#pragma once

// Parsing of the "set" configuration text into one change that the engine
// applies as a whole.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wireguard/Crypto.hpp"
#include "wireguard/Framing.hpp"
#include "packet/IPAddress.hpp"
#include "wireguard/Net.hpp"

namespace orvinta::backend::wireguard::config {

struct HushveilChange {
    std::array<std::optional<std::uint32_t>, 11> values;  // jc, jmin, jmax, s1..s4, h1..h4
    bool any() const;
    void applyTo(HushveilParameters& p) const;
};

struct PeerChange {
    Bytes32 publicKey{};
    bool remove = false;
    bool updateOnly = false;
    bool replaceAllowedIps = false;
    std::optional<Key> presharedKey;
    std::optional<Endpoint> endpoint;
    std::optional<std::uint16_t> persistentKeepalive;
    std::vector<packet::IPPrefix> allowedIps;  // masked
};

struct Change {
    std::optional<Key> privateKey;
    std::optional<std::uint16_t> listenPort;
    std::optional<std::uint32_t> fwmark;
    bool replacePeers = false;
    HushveilChange hushveil;
    std::vector<PeerChange> peers;
};

// An empty text on success, else the error (line number and key only).
std::string parse(std::string_view text, bool hushveil, Change& out);
// Checks a whole Hushveil parameter set for what the framing needs.
std::string checkHushveil(const HushveilParameters& p);

std::string hex(ByteView bytes);

}  // namespace orvinta::backend::wireguard::config
