#pragma once

// What one parse records from line to line; consumed by the assembly.

#include <openssl/crypto.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CorvaneOpenVPNCore/ConfigurationParser.hpp"

namespace corvane::OpenVPN::parsing {

inline void wipe(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

struct RecordedRemote {
    std::string host;
    std::optional<std::uint16_t> port;
    std::optional<SocketType> socketType;
};

struct ParseState {
    std::optional<ConfigurationError> pendingError;
    std::optional<ConfigurationError> warning;
    std::vector<std::string> strippedLines;

    std::optional<std::string> openBlockName;
    std::vector<std::string> blockLines;

    std::optional<std::string> caText;
    std::optional<std::string> clientCertificateText;
    std::optional<std::string> clientKeyText;
    std::optional<std::vector<std::string>> tlsKeyLines;
    std::optional<TLSWrap::Strategy> tlsStrategy;

    std::optional<Cipher> cipher;
    std::optional<Cipher> fallbackCipher;
    std::optional<std::vector<Cipher>> dataCiphers;
    std::optional<Digest> digest;
    std::optional<CompressionFraming> compressionFraming;
    std::optional<CompressionAlgorithm> compressionAlgorithm;
    std::optional<StaticKey::Direction> keyDirection;
    std::optional<double> keepAliveInterval;
    std::optional<double> keepAliveTimeout;
    std::optional<double> renegotiateAfter;
    std::optional<SocketType> defaultSocketType;
    std::optional<std::uint16_t> defaultPort;
    std::vector<RecordedRemote> remotes;
    std::optional<bool> checksEKU;
    std::optional<bool> randomizeEndpoint;
    std::optional<bool> randomizeHostnames;
    std::optional<bool> authUserPass;
    std::optional<std::int64_t> mtu;
    std::optional<std::string> authToken;
    std::optional<std::uint32_t> peerId;
    std::optional<std::string> topology;
    std::optional<std::vector<std::string>> ifconfig4Arguments;
    std::optional<std::vector<std::string>> ifconfig6Arguments;
    std::optional<std::vector<std::string>> routeGatewayArguments;
    std::optional<std::vector<IPv4Settings::Route>> routes4;
    std::optional<std::vector<IPv6Settings::Route>> routes6;
    std::optional<std::vector<std::string>> dnsServers;
    std::optional<std::string> dnsDomain;
    std::optional<std::vector<std::string>> searchDomains;
    std::optional<Proxy> httpProxy;
    std::optional<Proxy> httpsProxy;
    std::optional<URL> proxyAutoConfigurationURL;
    std::optional<std::vector<std::string>> proxyBypassDomains;
    std::optional<std::set<ConfigurationParser::RedirectGateway>> redirectGateway;
    std::optional<bool> noPull;
    std::optional<XORMethod> xorMethod;

    ParseState() = default;
    ParseState(const ParseState&) = delete;
    ParseState& operator=(const ParseState&) = delete;

    // Key texts do not outlive the parse.
    ~ParseState() {
        for (auto& line : blockLines) wipe(line);
        if (clientKeyText) wipe(*clientKeyText);
        if (tlsKeyLines) {
            for (auto& line : *tlsKeyLines) wipe(line);
        }
        if (authToken) wipe(*authToken);
    }
};

// The end of the text: client checks, then the configuration.
Configuration assemble(ParseState& state, bool isClient, const std::optional<std::string>& passphrase);

}  // namespace corvane::OpenVPN::parsing
