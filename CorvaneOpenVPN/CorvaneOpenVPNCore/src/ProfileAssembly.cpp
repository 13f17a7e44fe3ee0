#include <set>
#include <stdexcept>

#include "CCorvaneOpenVPNProtocol/TLSBox.hpp"
#include "CorvaneUtils/Numbers.hpp"
#include "ParseState.hpp"

namespace corvane::OpenVPN::parsing {
namespace {

constexpr SocketType defaultSocketType = SocketType::udp;
constexpr std::uint16_t defaultPort = 1194;
constexpr std::string_view hostMask = "255.255.255.255";

std::string joinedWithLineFeeds(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

CryptoContainer clientKey(const std::string& text, const std::optional<std::string>& passphrase) {
    if (text.find("ENCRYPTED") == std::string::npos) return CryptoContainer(text);
    if (!passphrase || passphrase->empty()) throw ConfigurationError::encryptionPassphrase();
    auto decrypted = TLSBox::decryptedPrivateKeyFromPEM(text, *passphrase);
    if (!decrypted) {
        throw ConfigurationError::unableToDecrypt(
            std::make_exception_ptr(std::runtime_error("The private key could not be decrypted.")));
    }
    CryptoContainer container(*decrypted);
    wipe(*decrypted);
    return container;
}

std::optional<TLSWrap> tlsWrap(const std::vector<std::string>& lines, TLSWrap::Strategy strategy,
                               std::optional<StaticKey::Direction> keyDirection) {
    if (strategy == TLSWrap::Strategy::cryptV2) {
        std::string text = joinedWithLineFeeds(lines);
        auto wrap = TLSWrap::fromCryptV2PEM(text);
        wipe(text);
        if (!wrap) throw ConfigurationError::malformed("tls-crypt-v2");
        return wrap;
    }
    // tls-crypt keys always take the client direction.
    const auto direction = strategy == TLSWrap::Strategy::crypt ? StaticKey::Direction::client : keyDirection;
    auto key = StaticKey::fromLines(lines, direction);
    if (!key) return std::nullopt;
    return TLSWrap(strategy, std::move(*key));
}

}  // namespace

Configuration assemble(ParseState& s, bool isClient, const std::optional<std::string>& passphrase) {
    if (isClient) {
        if (!s.caText) throw ConfigurationError::missingConfiguration("ca");
        if (!s.cipher && s.dataCiphers && s.dataCiphers->empty()) {
            throw ConfigurationError::missingConfiguration("cipher or data-ciphers");
        }
    }

    ConfigurationBuilder builder(false);
    builder.cipher = s.fallbackCipher ? s.fallbackCipher : s.cipher;
    builder.dataCiphers = s.dataCiphers;
    builder.digest = s.digest;
    builder.compressionFraming = s.compressionFraming;
    builder.compressionAlgorithm = s.compressionAlgorithm;
    if (s.caText) builder.ca = CryptoContainer(*s.caText);
    if (s.clientCertificateText) builder.clientCertificate = CryptoContainer(*s.clientCertificateText);
    builder.authUserPass = s.authUserPass;
    if (s.clientKeyText) builder.clientKey = clientKey(*s.clientKeyText, passphrase);
    if (s.tlsKeyLines && s.tlsStrategy) builder.tlsWrap = tlsWrap(*s.tlsKeyLines, *s.tlsStrategy, s.keyDirection);

    builder.keepAliveInterval = s.keepAliveInterval;
    builder.keepAliveTimeout = s.keepAliveTimeout;
    builder.renegotiatesAfter = s.renegotiateAfter;

    const SocketType socketType = s.defaultSocketType.value_or(defaultSocketType);
    const std::uint16_t port = s.defaultPort.value_or(defaultPort);
    if (!s.remotes.empty()) {
        std::vector<Endpoint> remotes;
        remotes.reserve(s.remotes.size());
        for (const auto& remote : s.remotes) {
            remotes.emplace_back(remote.host,
                                 EndpointProtocol(remote.socketType.value_or(socketType), remote.port.value_or(port)));
        }
        builder.remotes = std::move(remotes);
    }

    builder.checksEKU = s.checksEKU;
    builder.randomizeEndpoint = s.randomizeEndpoint;
    builder.randomizeHostnames = s.randomizeHostnames;
    builder.mtu = s.mtu;
    builder.authToken = s.authToken;
    builder.peerId = s.peerId;

    if (s.ifconfig4Arguments && s.ifconfig4Arguments->size() >= 2) {
        const auto& args = *s.ifconfig4Arguments;
        if (s.topology == "subnet") {
            if (!s.routeGatewayArguments || s.routeGatewayArguments->size() != 1) {
                throw ConfigurationError::malformed("route-gateway takes 1 argument");
            }
            builder.ipv4 = IPv4Settings{args[0], args[1], s.routeGatewayArguments->front()};
        } else {
            builder.ipv4 = IPv4Settings{args[0], std::string(hostMask), args[1]};
        }
    }
    builder.routes4 = s.routes4;

    if (s.ifconfig6Arguments && s.ifconfig6Arguments->size() >= 2) {
        const auto& args = *s.ifconfig6Arguments;
        const std::size_t slash = args[0].find('/');
        const std::string address = args[0].substr(0, slash);
        const auto prefixLength =
            slash == std::string::npos ? std::nullopt : parseInteger<std::uint8_t>(std::string_view(args[0]).substr(slash + 1));
        if (!prefixLength) throw ConfigurationError::malformed("ifconfig-ipv6 address prefix must be a 8-bit number");
        builder.ipv6 = IPv6Settings{address, *prefixLength, args[1]};
    }
    builder.routes6 = s.routes6;
    builder.dnsServers = s.dnsServers;
    builder.dnsDomain = s.dnsDomain;
    builder.searchDomains = s.searchDomains;
    builder.httpProxy = s.httpProxy;
    builder.httpsProxy = s.httpsProxy;
    builder.proxyAutoConfigurationURL = s.proxyAutoConfigurationURL;
    builder.proxyBypassDomains = s.proxyBypassDomains;

    if (s.noPull.value_or(false)) builder.noPullMask = std::vector<PullMask>(allPullMasks.begin(), allPullMasks.end());

    if (s.redirectGateway) {
        using R = ConfigurationParser::RedirectGateway;
        std::set<RoutingPolicy> policies;
        for (R flag : *s.redirectGateway) {
            if (flag == R::def1) policies.insert(RoutingPolicy::IPv4);
            if (flag == R::ipv6) policies.insert(RoutingPolicy::IPv6);
            if (flag == R::blockLocal) policies.insert(RoutingPolicy::blockLocal);
        }
        if (s.redirectGateway->contains(R::noIPv4)) policies.erase(RoutingPolicy::IPv4);
        builder.routingPolicies = std::vector<RoutingPolicy>(policies.begin(), policies.end());
    }

    builder.xorMethod = s.xorMethod;
    return builder.build();
}

}  // namespace corvane::OpenVPN::parsing
