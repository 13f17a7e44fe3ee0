/*
 * Parses a WireGuard configuration strictly into a PersonalWireGuard and converts that into the
 * Connection form. Parsing first gathers the keys of both sections into one map, then checks and
 * converts the values, throwing PersonalVPNError for the problems it detects itself. It accepts
 * one interface, one peer and full-tunnel routing only. The conversion to a Connection does no
 * checking and relies on the parsed fields.
 */
#include "OrvintaCore/Tunnel/PersonalWireGuard.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "OrvintaCoding/Base64.hpp"
#include "OrvintaCoding/ConnectionLimits.hpp"
#include "OrvintaCoding/Unicode.hpp"
#include "OrvintaCore/Core/BuildSettings.hpp"
#include "OrvintaCore/Tunnel/ConnectionValidation.hpp"
#include "OrvintaCore/Tunnel/IPPrefix.hpp"
#include "OrvintaCore/Tunnel/PersonalImport.hpp"
#include "OrvintaCore/Tunnel/PersonalVPNError.hpp"
#include "ProfileText.hpp"

namespace orvinta {
namespace {

// none is the state before the first header; no key is known there, so a setting above
// "[Interface]" is refused.
enum class Section { none, interface, peer };

constexpr std::string_view interfaceKeys[] = {"PrivateKey", "Address", "DNS", "MTU"};
constexpr std::string_view peerKeys[] = {"PublicKey", "PresharedKey", "Endpoint", "AllowedIPs", "PersistentKeepalive"};
// Keys that may appear more than once; repeated lines are joined into one comma list.
constexpr std::string_view listKeys[] = {"Address", "DNS", "AllowedIPs"};

template <std::size_t N>
bool among(const std::string_view (&set)[N], std::string_view key) {
    return std::find(std::begin(set), std::end(set), key) != std::end(set);
}

[[noreturn]] void invalid() { throw PersonalVPNError::invalid(); }

// A signed decimal integer as a plain integer parse reads it (optional sign,
// digits only, within 64 bits).
std::optional<std::int64_t> signedInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // Read as unsigned because the lowest 64-bit value has a magnitude one above the highest
    // positive one.
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    constexpr std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative && magnitude > limit) return std::nullopt;
    if (negative && magnitude > limit + 1) return std::nullopt;
    // The magnitude limit + 1 does not fit in a signed integer, so the minimum is returned
    // directly instead of being negated.
    if (negative) return magnitude == limit + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
}

// The X25519 public key of a 32-byte private key, in standard base64.
std::string publicKeyOf(const Bytes& privateKey) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()), &EVP_PKEY_free);
    // OpenSSL returns null when it cannot build the key, for instance from bytes of the wrong
    // length.
    if (!key) invalid();
    std::array<std::uint8_t, 32> publicKey{};
    std::size_t size = publicKey.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &size) != 1 || size != publicKey.size()) invalid();
    return base64::encode(publicKey);
}

struct Endpoint {
    std::string host;
    std::int64_t port = 0;
};

// Puts a scheme in front so that a URI parser can split host and port, then refuses every other
// URI part. "[::1]:51820" gives host "::1" and port 51820, while a missing port or a trailing "/"
// fails.
Endpoint endpoint(std::string_view value) {
    const std::string text = "vpn://" + std::string(value);
    const auto url = boost::urls::parse_uri(text);
    if (!url || !url->has_authority() || url->has_userinfo() || !url->encoded_path().empty() || url->has_query() ||
        url->has_fragment() || !url->has_port() || url->host_type() == boost::urls::host_type::ipvfuture) {
        invalid();
    }
    const std::string_view port = url->port();
    // Requiring digits excludes the sign that signedInteger would accept. Leading zeros pass
    // within 16 characters, so "00051820" is read as 51820.
    if (port.empty() || port.size() > 16 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        invalid();
    }
    const auto number = signedInteger(port);
    if (!number || *number < 1 || *number > 65535) invalid();
    // For an IPv6 literal this text still has its square brackets; they are stripped before the
    // host is checked and returned.
    std::string_view host = url->encoded_host();
    if (host.empty()) invalid();
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    PersonalImport::host(host);
    return {std::string(host), *number};
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Compares exact strings, so callers pass prefixes that are already in canonical form.
bool distinct(const std::vector<std::string>& list) {
    return std::set<std::string>(list.begin(), list.end()).size() == list.size();
}

}  // namespace

PersonalWireGuard PersonalImport::wireGuard(std::string_view text) {
    std::map<std::string, std::string, std::less<>> values;
    Section section = Section::none;
    bool seenInterface = false;
    bool seenPeer = false;

    for (const auto& profileLine : profileLines(text)) {
        std::string_view line = profileLine;
        // A "#" anywhere on the line starts a comment, so no value can contain one.
        line = text::trim(line.substr(0, line.find('#')));
        if (line.empty()) continue;

        if (line.front() == '[') {
            // Each section may occur once. A second "[Peer]" or a differently written header is
            // reported as unsupported.
            if (line == "[Interface]" && !seenInterface) {
                seenInterface = true;
                section = Section::interface;
            } else if (line == "[Peer]" && !seenPeer) {
                seenPeer = true;
                section = Section::peer;
            } else {
                throw PersonalVPNError::unsupported();
            }
            continue;
        }

        // Splits at the first "=", which leaves the "=" padding at the end of a base64 key inside
        // the value.
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) invalid();
        const std::string_view key = text::trim(line.substr(0, equals));
        const std::string_view value = text::trim(line.substr(equals + 1));
        if (value.empty()) invalid();

        // Accepted in the interface section and then dropped, provided its value is a boolean
        // word. This has to come before the known-key test, since SaveConfig is not in
        // interfaceKeys.
        if (section == Section::interface && key == "SaveConfig") {
            if (!text::equalsIgnoringASCIICase(value, "true") && !text::equalsIgnoringASCIICase(value, "false")) invalid();
            continue;
        }
        const bool known = (section == Section::interface && among(interfaceKeys, key)) ||
                           (section == Section::peer && among(peerKeys, key));
        if (!known) throw profiletext::unknownOption(key);

        // One map can serve both sections because the two key lists share no name.
        const auto existing = values.find(key);
        if (existing == values.end()) {
            values.emplace(std::string(key), std::string(value));
        } else if (among(listKeys, key)) {
            existing->second += ",";
            existing->second += value;
        } else {
            throw PersonalVPNError::unsupportedOption(std::string(key));
        }
    }

    // After this loop the lookups of these five keys can be dereferenced without a test.
    for (const auto required : {"PrivateKey", "PublicKey", "Endpoint", "Address", "AllowedIPs"}) {
        if (!values.contains(std::string_view(required))) invalid();
    }
    const auto value = [&](std::string_view key) -> std::optional<std::string> {
        const auto found = values.find(key);
        if (found == values.end()) return std::nullopt;
        return found->second;
    };

    PersonalWireGuard out;
    out.privateKey = *value("PrivateKey");
    out.publicKey = *value("PublicKey");
    PersonalImport::checkKey(out.privateKey, true);
    PersonalImport::checkKey(out.publicKey, true);
    {
        // Derives the interface's own public key and refuses a peer with the same one, since the
        // tunnel would then point at itself. The decoded private bytes are wiped before the
        // comparison can throw.
        Bytes privateKey = *base64::decode(out.privateKey);
        const std::string derived = publicKeyOf(privateKey);
        OPENSSL_cleanse(privateKey.data(), privateKey.size());
        if (derived == out.publicKey) invalid();
    }
    if (const auto preshared = value("PresharedKey")) {
        PersonalImport::checkKey(*preshared, false);
        out.presharedKey = *preshared;
    }

    const Endpoint peer = endpoint(*value("Endpoint"));
    out.endpointHost = peer.host;
    out.endpointPort = peer.port;

    // The duplicate and full-tunnel tests below compare strings, so they must see what
    // canonicalPrefix returns and not the spelling used in the file.
    for (const auto& address : commaList(*value("Address"))) out.addresses.push_back(canonicalPrefix(address, false));
    for (const auto& route : commaList(*value("AllowedIPs"))) out.routes.push_back(canonicalPrefix(route, true));
    if (out.addresses.empty() || out.addresses.size() > connectionlimits::maxTunnelAddresses || !distinct(out.addresses))
        invalid();
    if (out.routes.size() > connectionlimits::maxRoutes || !distinct(out.routes)) invalid();

    // Routes were parsed as prefixes by canonicalPrefix already.
    std::vector<IPPrefix> addresses;
    for (const auto& address : out.addresses) addresses.emplace_back(address);
    // Two addresses are allowed only as one IPv4 and one IPv6.
    if (addresses.size() == 2 && addresses[0].ipv6() == addresses[1].ipv6()) invalid();

    const bool hasIPv4 = std::any_of(addresses.begin(), addresses.end(), [](const IPPrefix& p) { return !p.ipv6(); });
    const bool hasIPv6 = std::any_of(addresses.begin(), addresses.end(), [](const IPPrefix& p) { return p.ipv6(); });
    // An IPv4 address and the IPv4 default route are required. Adding an IPv6 address makes "::/0"
    // required too; "::/0" without an IPv6 address passes this test.
    if (!contains(out.routes, "0.0.0.0/0") || !hasIPv4 || (hasIPv6 && !contains(out.routes, "::/0"))) {
        throw PersonalVPNError::fullTunnel();
    }

    // A missing MTU becomes 1420, and text that is not an integer becomes 0, which is left to the
    // range check. With an IPv6 address the floor is 1280, the smallest MTU IPv6 permits.
    out.mtu = signedInteger(value("MTU").value_or("1420")).value_or(0);
    if (!connectionlimits::mtuInRange(out.mtu) || (hasIPv6 && out.mtu < 1280)) invalid();

    // "off" in any letter case means 0. Without this key the field keeps its default.
    if (const auto keepalive = value("PersistentKeepalive")) {
        if (text::equalsIgnoringASCIICase(*keepalive, "off")) {
            out.keepalive = 0;
        } else {
            const auto seconds = signedInteger(*keepalive);
            if (!seconds || *seconds < 0 || *seconds > 65535) invalid();
            out.keepalive = *seconds;
        }
    }

    out.dnsServers = canonicalAddresses(commaList(value("DNS").value_or("")));
    // DNS is optional here; PersonalProfile::validate refuses the empty list later if the profile
    // is set to use the configuration's DNS.
    if (!out.dnsServers.empty()) ConnectionValidation::validateDNS(out.dnsServers, out.routes);
    return out;
}

// The private key, preshared key and keepalive are not copied into the Connection, so a caller
// that needs them must take them from this object.
Connection PersonalWireGuard::connection(PersonalDNS dns) const {
    Connection out;
    out.protocol = "wireguard";
    out.endpoint_host = endpointHost;
    out.endpoint_port = endpointPort;
    out.server_public_key = publicKey;
    for (const auto& address : addresses) {
        // Narrows each address to a single host: a /24 IPv4 entry becomes /32 and a /64 IPv6 entry
        // /128. A colon marks IPv6.
        const std::string bare = address.substr(0, address.find('/'));
        out.tunnel_addresses.push_back(bare + (bare.find(':') != std::string::npos ? "/128" : "/32"));
    }
    out.allowed_ips = routes;
    if (dns == PersonalDNS::configuration) {
        out.dns_servers = dnsServers;
    } else {
        out.dns_servers.assign(std::begin(BuildSettings::personalDNSServers), std::end(BuildSettings::personalDNSServers));
    }
    out.mtu = mtu;
    return out;
}

}  // namespace orvinta
