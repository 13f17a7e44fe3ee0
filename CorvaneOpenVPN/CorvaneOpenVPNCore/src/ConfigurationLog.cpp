/*
 * Turns a Configuration into readable log lines, for either the local profile or the options a
 * server pushed. logLines() builds them in a fixed order and print() sends them to the log one at
 * a time. The isLocal flag decides how gaps show: a local profile prints fallbacks or words such
 * as "default" for much of what is unset, whereas pushed options mostly print just what is
 * present. DNS and proxy values pass through masked() first.
 */
#include <cstdio>

#include "CorvaneCore/CoreConfiguration.hpp"
#include "CorvaneCore/Log.hpp"
#include "CorvaneOpenVPNCore/Configuration.hpp"
#include "CorvaneUtils/Fatal.hpp"
#include "CorvaneUtils/TimeString.hpp"

namespace corvane::OpenVPN {
namespace {

std::string quotedText(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\'': out += "\\'"; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char escape[16];
                std::snprintf(escape, sizeof escape, "\\u{%X}", c);
                out += escape;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// Puts the separator before each item but the first, so an empty list prints as "[]".
template <class T, class F>
std::string listText(const std::vector<T>& items, F&& text) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += text(items[i]);
    }
    return out + "]";
}

std::string quotedList(const std::vector<std::string>& items) {
    return listText(items, [](const std::string& item) { return quotedText(item); });
}

template <class E>
std::string quotedRawList(const std::vector<E>& items) {
    return listText(items, [](E item) { return quotedText(orvinta::rawValue(item)); });
}

// Durations beyond the signed 64-bit range of seconds print as that range's end.
std::string durationText(double seconds) {
    // The negated test also catches NaN, which a plain >= would let through. The literal compared
    // rounds to 2^63 as a double, and the value passed instead, 2^63 - 1024, is the largest double
    // below it.
    if (!(seconds < 9223372036854775807.0)) return asTimeString(9223372036854774784.0);
    return asTimeString(seconds);
}

}  // namespace

std::vector<std::string> Configuration::logLines(bool isLocal) const {
    const bool L = isLocal;
    std::vector<std::string> lines;
    const auto add = [&](std::string text) { lines.push_back("\t" + std::move(text)); };

    if (L) {
        // A local configuration must have remotes before it is logged; without them the process
        // stops here.
        if (!remotes_) fatalError("No remotes set");
        add("Remotes: " + listText(*remotes_, [](const Endpoint& e) { return e.description(); }));
    } else {
        add("IPv4: " + (ipv4_ ? ipv4_->description() : std::string("not configured")));
        add("IPv6: " + (ipv6_ ? ipv6_->description() : std::string("not configured")));
    }
    if (routes4_) add("Routes (IPv4): " + listText(*routes4_, [](const IPv4Settings::Route& r) { return r.description(); }));
    if (routes6_) add("Routes (IPv6): " + listText(*routes6_, [](const IPv6Settings::Route& r) { return r.description(); }));
    // Locally the value in effect is printed even when it comes from the fallback; for pushed
    // options the line appears only if the server set the field.
    if (cipher_ || L) add("Cipher: " + std::string(description(fallbackCipher())));
    if (digest_ || L) add("Digest: " + description(fallbackDigest()));
    if (compressionFraming_ || L) add("Compression framing: " + std::string(description(fallbackCompressionFraming())));
    if (compressionAlgorithm_ || L) {
        add("Compression algorithm: " + std::string(description(fallbackCompressionAlgorithm())));
    }
    if (L) {
        add(std::string("Username authentication: ") + (authUserPass_.value_or(false) ? "true" : "false"));
        add(std::string("Client verification: ") + (clientCertificate_ ? "enabled" : "disabled"));
        add("TLS wrapping: " + (tlsWrap_ ? std::string(caseName(tlsWrap_->strategy())) : std::string("disabled")));
        add("TLS security level: " + (tlsSecurityLevel_ ? std::to_string(*tlsSecurityLevel_) : std::string("default")));
    }
    // Zero and negative durations count like unset ones: "never" in a local profile, no line for
    // pushed options.
    const auto duration = [&](const std::optional<double>& value, std::string_view label) {
        if (value && *value > 0) {
            add(std::string(label) + ": " + durationText(*value));
        } else if (L) {
            add(std::string(label) + ": never");
        }
    };
    duration(keepAliveInterval_, "Keep-alive interval");
    duration(keepAliveTimeout_, "Keep-alive timeout");
    duration(renegotiatesAfter_, "Renegotiation");
    // Unset and false read the same here, and for pushed options neither prints a line.
    if (checksEKU_.value_or(false)) {
        add("Server EKU verification: enabled");
    } else if (L) {
        add("Server EKU verification: disabled");
    }
    if (checksSANHost_.value_or(false)) {
        add("Host SAN verification: enabled (" + sanHost_.value_or("-") + ")");
    } else if (L) {
        add("Host SAN verification: disabled");
    }
    if (randomizeEndpoint_.value_or(false)) add("Randomize endpoint: true");
    if (randomizeHostnames_.value_or(false)) add("Randomize hostnames: true");
    if (routingPolicies_) {
        add("Gateway: " + quotedRawList(*routingPolicies_));
    } else if (L) {
        add("Gateway: not configured");
    }

    // Only the setting of the chosen protocol is printed: with https, plain servers that are also
    // set do not appear. An unset protocol counts as plain.
    switch (dnsProtocol_.value_or(DNSProtocol::plain)) {
    case DNSProtocol::https:
        if (dnsHTTPSURL_) {
            add("DNS over HTTPS: " + masked(dnsHTTPSURL_->absoluteString()));
        } else if (L) {
            add("DNS: not configured");
        }
        break;
    case DNSProtocol::tls:
        if (dnsTLSServerName_) {
            add("DNS over TLS: " + masked(*dnsTLSServerName_));
        } else if (L) {
            add("DNS: not configured");
        }
        break;
    case DNSProtocol::plain:
        if (dnsServers_ && !dnsServers_->empty()) {
            add("DNS: " + masked(quotedList(*dnsServers_)));
        } else if (L) {
            add("DNS: not configured");
        }
        break;
    }
    if (dnsDomain_ && !dnsDomain_->empty()) add("DNS domain: " + masked(*dnsDomain_));
    // An empty list prints nothing here, unlike the proxy bypass list below, which prints a line
    // whenever it is set.
    if (searchDomains_ && !searchDomains_->empty()) add("Search domains: " + masked(quotedList(*searchDomains_)));
    if (httpProxy_) add("HTTP proxy: " + masked(httpProxy_->rawValue()));
    if (httpsProxy_) add("HTTPS proxy: " + masked(httpsProxy_->rawValue()));
    if (proxyAutoConfigurationURL_) add("PAC: " + masked(proxyAutoConfigurationURL_->absoluteString()));
    if (proxyBypassDomains_) add("Proxy bypass domains: " + masked(quotedList(*proxyBypassDomains_)));
    if (mtu_) {
        add("MTU: " + std::to_string(*mtu_));
    } else if (L) {
        add("MTU: default");
    }
    // The exclusions are a choice of the local profile, so they are not printed for pushed
    // options.
    if (L && noPullMask_) add("Not pulled: " + quotedRawList(*noPullMask_));
    return lines;
}

void Configuration::print(bool isLocal) const {
    for (const auto& line : logLines(isLocal)) CORVANE_LOG_FROM(LogLevel::info, "print(isLocal:)", line);
}

}  // namespace corvane::OpenVPN
