#pragma once

// The description of one OpenVPN connection. Every field is optional: unset
// means the option was not given, and consumers decide the default. The same
// type serves as a local configuration, a parsed profile and the options that
// a server pushes. Configurations are built in a ConfigurationBuilder.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/Endpoint.hpp"
#include "CorvaneCore/IPSettings.hpp"
#include "CorvaneCore/Proxy.hpp"
#include "CorvaneCore/SocketType.hpp"
#include "CorvaneCore/URL.hpp"
#include "CorvaneOpenVPNCore/ConfigurationEnums.hpp"
#include "CorvaneOpenVPNCore/CryptoContainer.hpp"
#include "CorvaneOpenVPNCore/TLSWrap.hpp"
#include "CorvaneOpenVPNCore/XORMethod.hpp"
#include "OrvintaCoding/JSON.hpp"

// The 44 fields in declared order (also the key order of the coded form).
// Times are seconds.
#define CORVANE_OPENVPN_CONFIGURATION_FIELDS(X)                  \
    X(::corvane::OpenVPN::Cipher, cipher)                        \
    X(std::vector<::corvane::OpenVPN::Cipher>, dataCiphers)      \
    X(::corvane::OpenVPN::Digest, digest)                        \
    X(::corvane::OpenVPN::CompressionFraming, compressionFraming) \
    X(::corvane::OpenVPN::CompressionAlgorithm, compressionAlgorithm) \
    X(::corvane::OpenVPN::CryptoContainer, ca)                   \
    X(::corvane::OpenVPN::CryptoContainer, clientCertificate)    \
    X(::corvane::OpenVPN::CryptoContainer, clientKey)            \
    X(::corvane::OpenVPN::TLSWrap, tlsWrap)                      \
    X(std::int64_t, tlsSecurityLevel)                            \
    X(double, keepAliveInterval)                                 \
    X(double, keepAliveTimeout)                                  \
    X(double, renegotiatesAfter)                                 \
    X(std::vector<::corvane::Endpoint>, remotes)                 \
    X(bool, checksEKU)                                           \
    X(std::string, peerCommonName)                               \
    X(bool, checksSANHost)                                       \
    X(std::string, sanHost)                                      \
    X(bool, randomizeEndpoint)                                   \
    X(bool, randomizeHostnames)                                  \
    X(bool, usesProviderPatches)                                 \
    X(std::int64_t, mtu)                                         \
    X(bool, authUserPass)                                        \
    X(std::string, authToken)                                    \
    X(std::uint32_t, peerId)                                     \
    X(::corvane::IPv4Settings, ipv4)                             \
    X(::corvane::IPv6Settings, ipv6)                             \
    X(std::vector<::corvane::IPv4Settings::Route>, routes4)      \
    X(std::vector<::corvane::IPv6Settings::Route>, routes6)      \
    X(bool, isDNSEnabled)                                        \
    X(::corvane::DNSProtocol, dnsProtocol)                       \
    X(std::vector<std::string>, dnsServers)                      \
    X(::corvane::URL, dnsHTTPSURL)                               \
    X(std::string, dnsTLSServerName)                             \
    X(std::string, dnsDomain)                                    \
    X(std::vector<std::string>, searchDomains)                   \
    X(bool, isProxyEnabled)                                      \
    X(::corvane::Proxy, httpProxy)                               \
    X(::corvane::Proxy, httpsProxy)                              \
    X(::corvane::URL, proxyAutoConfigurationURL)                 \
    X(std::vector<std::string>, proxyBypassDomains)              \
    X(std::vector<::corvane::OpenVPN::RoutingPolicy>, routingPolicies) \
    X(std::vector<::corvane::OpenVPN::PullMask>, noPullMask)     \
    X(::corvane::OpenVPN::XORMethod, xorMethod)

namespace corvane::OpenVPN {

inline constexpr Cipher fallbackCipherValue = Cipher::aes128cbc;
inline constexpr Digest fallbackDigestValue = Digest::sha1;
inline constexpr CompressionFraming fallbackCompressionFramingValue = CompressionFraming::disabled;
inline constexpr CompressionAlgorithm fallbackCompressionAlgorithmValue = CompressionAlgorithm::disabled;

class ConfigurationBuilder;

// An immutable configuration (only randomizeHostnames can be set afterwards).
class Configuration {
public:
    // Every field unset.
    Configuration() = default;

#define CORVANE_FIELD_GETTER(Type, name) \
    const std::optional<Type>& name() const { return name##_; }
    CORVANE_OPENVPN_CONFIGURATION_FIELDS(CORVANE_FIELD_GETTER)
#undef CORVANE_FIELD_GETTER

    void setRandomizeHostnames(std::optional<bool> value) { randomizeHostnames_ = value; }

    // The field, or its fallback when unset.
    Cipher fallbackCipher() const { return cipher_.value_or(fallbackCipherValue); }
    Digest fallbackDigest() const { return digest_.value_or(fallbackDigestValue); }
    CompressionFraming fallbackCompressionFraming() const {
        return compressionFraming_.value_or(fallbackCompressionFramingValue);
    }
    CompressionAlgorithm fallbackCompressionAlgorithm() const {
        return compressionAlgorithm_.value_or(fallbackCompressionAlgorithmValue);
    }

    // The groups taken from the server: all three minus noPullMask; unset when none is left.
    std::optional<std::vector<PullMask>> pullMask() const;
    // The remotes as they are to be tried, computed afresh on every read:
    // shuffled when randomizeEndpoint, host names given a random label when
    // randomizeHostnames (an endpoint whose label cannot be made is left out).
    std::optional<std::vector<Endpoint>> processedRemotes() const;

    // A builder holding these values; with fallbacks, the four fields with a
    // fallback get it when unset.
    ConfigurationBuilder builder(bool withFallbacks) const;

    // Writes the configuration to the log, as local options or as the options
    // the server pushed. Local options need remotes.
    void print(bool isLocal) const;
    // The lines that print writes, without the log.
    std::vector<std::string> logLines(bool isLocal) const;

    bool operator==(const Configuration&) const = default;

    // A JSON object keyed by field name; absent fields are left out, null reads
    // as absent, unknown keys are ignored, and any malformed value fails the decode.
    void encodeJSON(orvinta::JSONWriter& writer) const;
    static Configuration decodeJSON(const orvinta::JSONReader& reader);

private:
    friend class ConfigurationBuilder;

#define CORVANE_FIELD_MEMBER(Type, name) std::optional<Type> name##_;
    CORVANE_OPENVPN_CONFIGURATION_FIELDS(CORVANE_FIELD_MEMBER)
#undef CORVANE_FIELD_MEMBER
};

// The mutable twin of Configuration, with one more field, searchDomain.
class ConfigurationBuilder {
public:
    // Every field unset; with fallbacks, cipher AES-128-CBC, digest SHA1 and both
    // compression fields disabled.
    explicit ConfigurationBuilder(bool withFallbacks);

#define CORVANE_FIELD_MEMBER(Type, name) std::optional<Type> name;
    CORVANE_OPENVPN_CONFIGURATION_FIELDS(CORVANE_FIELD_MEMBER)
#undef CORVANE_FIELD_MEMBER

    const std::optional<std::string>& searchDomain() const { return searchDomain_; }
    // Also makes searchDomains the one-element list, or unset.
    void setSearchDomain(std::optional<std::string> domain);

    // A configuration with the builder's values; the builder is unchanged.
    Configuration build() const;

private:
    std::optional<std::string> searchDomain_;
};

}  // namespace corvane::OpenVPN
