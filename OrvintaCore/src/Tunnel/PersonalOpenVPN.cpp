#include "OrvintaCore/Tunnel/PersonalOpenVPN.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "OrvintaCoding/Base64.hpp"
#include "OrvintaCoding/Unicode.hpp"
#include "OrvintaCore/Connection/CertificateIdentity.hpp"
#include "OrvintaCore/Tunnel/ConnectionValidation.hpp"
#include "OrvintaCore/Tunnel/PersonalImport.hpp"
#include "OrvintaCore/Tunnel/PersonalVPNError.hpp"
#include "ProfileText.hpp"

namespace orvinta {
namespace {

struct Directive {
    std::string_view name;
    bool copied;
};

// The supported directives; only "remote" and "dhcp-option" may repeat.
constexpr Directive directives[] = {
    {"client", true},          {"tls-client", true},         {"dev", true},
    {"dev-type", true},        {"proto", true},              {"remote", true},
    {"nobind", true},          {"persist-key", true},        {"persist-tun", true},
    {"resolv-retry", true},    {"remote-cert-tls", true},    {"verify-x509-name", true},
    {"cipher", true},          {"data-ciphers", true},       {"data-ciphers-fallback", true},
    {"auth", true},            {"auth-user-pass", true},     {"auth-nocache", true},
    {"key-direction", true},   {"tls-version-min", true},    {"verb", true},
    {"mute", true},            {"explicit-exit-notify", true}, {"redirect-gateway", true},
    {"dhcp-option", true},     {"ping", true},               {"ping-restart", true},
    {"keepalive", true},       {"reneg-sec", true},          {"tun-mtu", true},
    {"sndbuf", true},          {"rcvbuf", true},             {"allow-compression", true},
    {"remote-random", true},   {"server-poll-timeout", false}, {"push-peer-info", false},
    {"ncp-ciphers", true},
};

// Inline blocks, in the order the normalised text lists them.
constexpr std::string_view blockTags[] = {"ca", "cert", "key", "tls-auth", "tls-crypt", "tls-crypt-v2"};

constexpr std::string_view protocols[] = {"udp",  "udp4",        "udp6", "tcp",        "tcp-client",
                                          "tcp4", "tcp4-client", "tcp6", "tcp6-client"};
constexpr std::string_view ciphers[] = {"AES-256-GCM", "AES-128-GCM", "AES-192-GCM",
                                        "AES-256-CBC", "AES-192-CBC", "AES-128-CBC"};
constexpr std::string_view keyMarkers[] = {"-----BEGIN PRIVATE KEY-----", "-----BEGIN RSA PRIVATE KEY-----",
                                           "-----BEGIN EC PRIVATE KEY-----"};
constexpr std::string_view flags[] = {"client",      "tls-client",     "nobind",        "persist-key",
                                      "persist-tun", "auth-nocache",   "push-peer-info", "remote-random"};

constexpr std::string_view staticKeyBegin = "-----BEGIN OpenVPN Static key V1-----";
constexpr std::string_view staticKeyEnd = "-----END OpenVPN Static key V1-----";
constexpr std::string_view cryptV2Begin = "-----BEGIN OpenVPN tls-crypt-v2 client key-----";
constexpr std::string_view cryptV2End = "-----END OpenVPN tls-crypt-v2 client key-----";
constexpr std::size_t maxKeyBytes = 32768;

template <class Range>
bool among(const Range& set, std::string_view word) {
    return std::find(std::begin(set), std::end(set), word) != std::end(set);
}

const Directive* findDirective(std::string_view name) {
    for (const auto& directive : directives) {
        if (directive.name == name) return &directive;
    }
    return nullptr;
}

[[noreturn]] void invalid() { throw PersonalVPNError::invalid(); }
[[noreturn]] void unsupported() { throw PersonalVPNError::unsupported(); }

using Arguments = std::vector<std::string>;

// Decimal digits only, within 1...limit.
std::optional<std::int64_t> boundedNumber(std::string_view text, std::int64_t limit) {
    if (text.empty() || text.size() > 12 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (const char c : text) value = value * 10 + (c - '0');
    if (value < 1 || value > limit) return std::nullopt;
    return value;
}

bool exactly(const Arguments& arguments, std::string_view word) {
    return arguments.size() == 1 && arguments.front() == word;
}

bool cipherList(const Arguments& arguments) {
    if (arguments.size() != 1) return false;
    std::size_t pieces = 0;
    std::string_view list = arguments.front();
    while (!list.empty()) {
        const std::size_t colon = std::min(list.find(':'), list.size());
        const std::string_view piece = list.substr(0, colon);
        list.remove_prefix(std::min(colon + 1, list.size()));
        if (piece.empty()) continue;
        if (!among(ciphers, piece)) return false;
        ++pieces;
    }
    return pieces > 0;
}

// The block's lines without empty ones.
std::vector<std::string_view> blockLines(std::string_view text) {
    std::vector<std::string_view> out;
    for (const auto line : text::splitLines(text)) {
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

// Begin line, end line, and the inner lines joined.
std::optional<std::string> armoured(std::string_view text, std::string_view begin, std::string_view end) {
    const auto lines = blockLines(text);
    if (lines.size() < 2 || lines.front() != begin || lines.back() != end) return std::nullopt;
    std::string inner;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) inner.append(lines[i]);
    return inner;
}

bool staticKey(std::string_view text) {
    const auto inner = armoured(text, staticKeyBegin, staticKeyEnd);
    return inner && inner->size() == 512 && std::all_of(inner->begin(), inner->end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

bool cryptV2Key(std::string_view text) {
    const auto inner = armoured(text, cryptV2Begin, cryptV2End);
    if (!inner) return false;
    const auto bytes = base64::decode(*inner);
    if (!bytes || bytes->size() < 547 || bytes->size() > 1280) return false;
    const std::size_t trailer = (static_cast<std::size_t>((*bytes)[bytes->size() - 2]) << 8) | (*bytes)[bytes->size() - 1];
    return trailer == bytes->size() - 256;
}

bool clientKey(std::string_view text) {
    if (text.size() > maxKeyBytes || text.find("ENCRYPTED") != std::string_view::npos) return false;
    return std::any_of(std::begin(keyMarkers), std::end(keyMarkers),
                       [&](std::string_view marker) { return text.starts_with(marker); });
}

struct Reading {
    std::vector<std::string> copied;
    std::map<std::string, std::string, std::less<>> blocks;
    std::map<std::string, Arguments, std::less<>> arguments;
    std::vector<Arguments> remotes;
    std::vector<std::vector<std::string>> dhcpOptions;

    bool has(std::string_view directive) const { return arguments.find(directive) != arguments.end(); }
    const Arguments* of(std::string_view directive) const {
        const auto found = arguments.find(directive);
        return found == arguments.end() ? nullptr : &found->second;
    }
    const std::string* block(std::string_view tag) const {
        const auto found = blocks.find(tag);
        return found == blocks.end() ? nullptr : &found->second;
    }
};

Reading read(std::string_view text) {
    Reading reading;
    std::optional<std::string> openTag;
    std::string openText;
    std::set<std::string, std::less<>> seenTags;

    for (const auto& line : PersonalImport::profileLines(text)) {
        if (openTag) {
            if (line.size() == openTag->size() + 3 && line.starts_with("</") && line.ends_with(">") &&
                std::string_view(line).substr(2, openTag->size()) == *openTag) {
                reading.blocks.emplace(*openTag, std::move(openText));
                openText.clear();
                openTag.reset();
            } else if (line.front() == '<') {
                invalid();
            } else {
                openText += line;
                openText += '\n';
            }
            continue;
        }
        if (line.front() == '<') {
            if (line.size() < 3 || line.back() != '>') unsupported();
            const std::string tag = line.substr(1, line.size() - 2);
            if (!among(blockTags, tag) || seenTags.contains(tag)) unsupported();
            seenTags.insert(tag);
            openTag = tag;
            continue;
        }

        const auto words = text::words(line);
        const std::string_view name = words.front();
        const Directive* directive = findDirective(name);
        if (!directive) throw profiletext::unknownOption(name);
        const bool quoting = std::any_of(words.begin(), words.end(), [](std::string_view word) {
            return word.find_first_of("\\\"'") != std::string_view::npos;
        });
        if (quoting) throw PersonalVPNError::unsupportedOption(std::string(name));
        const bool repeatable = name == "remote" || name == "dhcp-option";
        if (!repeatable && reading.has(name)) throw PersonalVPNError::unsupportedOption(std::string(name));

        Arguments arguments(words.begin() + 1, words.end());
        if (name == "remote") reading.remotes.push_back(arguments);
        if (name == "dhcp-option") reading.dhcpOptions.emplace_back(words.begin(), words.end());
        reading.arguments[std::string(name)] = std::move(arguments);
        if (directive->copied) reading.copied.push_back(line);
    }
    if (openTag) invalid();
    return reading;
}

}  // namespace

std::int64_t PersonalOpenVPN::startupTimeout() const {
    return std::min<std::int64_t>(180, 30 + remoteCount * (serverPollTimeout + 6));
}

PersonalOpenVPN PersonalImport::openVPN(std::string_view text) {
    const Reading r = read(text);

    // 1. The minimum of a client profile.
    if (!r.block("ca") || !(r.has("client") || r.has("tls-client")) || r.remotes.empty() || r.remotes.size() > 32 ||
        r.remotes.front().empty() || r.remotes.front().size() > 3) {
        invalid();
    }
    // 2. The authority certificate.
    CertificateIdentity::certificateDER(*r.block("ca"));
    // 3. Credentials come from the user, never from a file.
    if (const auto* arguments = r.of("auth-user-pass"); arguments && !arguments->empty()) unsupported();
    // 4. Client authentication.
    if (const auto* certificate = r.block("cert")) {
        const auto* key = r.block("key");
        if (!key) invalid();
        CertificateIdentity::certificateDER(*certificate);
        if (!clientKey(*key)) unsupported();
    } else if (!r.has("auth-user-pass") || r.block("key")) {
        invalid();
    }
    // 5. Device.
    if (!r.has("dev") || !exactly(*r.of("dev"), "tun")) unsupported();
    if (r.has("dev-type") && !exactly(*r.of("dev-type"), "tun")) unsupported();
    if (r.has("remote-cert-tls") && !exactly(*r.of("remote-cert-tls"), "server")) unsupported();
    // 6. Protocol.
    if (const auto* proto = r.of("proto"); proto && (proto->size() != 1 || !among(protocols, proto->front()))) {
        throw PersonalVPNError::unsupportedOption("proto");
    }
    // 7. Remotes.
    for (const auto& remote : r.remotes) {
        if (remote.empty() || remote.size() > 3) invalid();
        host(remote[0]);
        if (remote.size() >= 2 && !boundedNumber(remote[1], 65535)) invalid();
        if (remote.size() == 3 && !among(protocols, remote[2])) throw PersonalVPNError::unsupportedOption("remote");
    }

    PersonalOpenVPN out;
    const Arguments& first = r.remotes.front();
    // 8. Port and transport.
    out.remoteCount = static_cast<std::int64_t>(r.remotes.size());
    out.endpointHost = first[0];
    out.endpointPort = first.size() >= 2 ? *boundedNumber(first[1], 65535) : 1194;
    std::string transport = "udp";
    if (first.size() == 3) {
        transport = first[2];
    } else if (const auto* proto = r.of("proto")) {
        transport = proto->front();
    }
    out.transport = transport.starts_with("tcp") ? "tcp" : "udp";
    // 9. Server poll timeout.
    if (const auto* timeout = r.of("server-poll-timeout")) {
        const auto seconds = timeout->size() == 1 ? boundedNumber(timeout->front(), 120) : std::nullopt;
        if (!seconds) invalid();
        out.serverPollTimeout = *seconds;
    }
    // 10. Ciphers.
    for (const auto directive : {"cipher", "data-ciphers", "data-ciphers-fallback", "ncp-ciphers"}) {
        if (const auto* arguments = r.of(directive); arguments && !cipherList(*arguments)) unsupported();
    }
    // 11. Digest, TLS version, compression.
    if (const auto* auth = r.of("auth");
        auth && !(exactly(*auth, "SHA256") || exactly(*auth, "SHA512") || exactly(*auth, "SHA1"))) {
        unsupported();
    }
    if (const auto* version = r.of("tls-version-min"); version && !exactly(*version, "1.2")) unsupported();
    if (const auto* compression = r.of("allow-compression"); compression && !exactly(*compression, "no")) unsupported();
    // 12. Flags.
    for (const auto flag : flags) {
        if (const auto* arguments = r.of(flag); arguments && !arguments->empty()) unsupported();
    }
    // 13. Static keys.
    for (const auto tag : {"tls-auth", "tls-crypt"}) {
        if (const auto* block = r.block(tag); block && !staticKey(*block)) invalid();
    }
    // 14. Server certificate name.
    if (const auto* name = r.of("verify-x509-name")) {
        if (name->size() != 2 || name->front().empty() || name->front().size() > 253 || (*name)[1] != "name") {
            unsupported();
        }
        out.peerName = name->front();
        out.commonName = true;
    } else {
        out.peerName = out.endpointHost;
    }
    // 15. DNS servers.
    std::vector<std::string> servers;
    for (const auto& words : r.dhcpOptions) {
        if (words.size() != 3 || words[1] != "DNS") unsupported();
        servers.push_back(words[2]);
    }
    out.dnsServers = canonicalAddresses(servers);
    if (!out.dnsServers.empty()) ConnectionValidation::validateDNS(out.dnsServers, {"0.0.0.0/0", "::/0"});
    // 16-18. The control-channel wrapper.
    const auto wrappers = std::count_if(std::begin(blockTags) + 3, std::end(blockTags),
                                        [&](std::string_view tag) { return r.block(tag) != nullptr; });
    if (wrappers > 1) unsupported();
    if (const auto* block = r.block("tls-crypt-v2"); block && !cryptV2Key(*block)) invalid();
    if (r.block("tls-auth")) {
        const auto* direction = r.of("key-direction");
        if (!direction || !(exactly(*direction, "0") || exactly(*direction, "1"))) unsupported();
    }

    out.needsCredentials = r.has("auth-user-pass");
    std::vector<std::string> entries = r.copied;
    for (const auto tag : blockTags) {
        if (const auto* block = r.block(tag)) {
            entries.push_back("<" + std::string(tag) + ">\n" + *block + "</" + std::string(tag) + ">");
        }
    }
    for (const auto& entry : entries) {
        out.configuration += entry;
        out.configuration += '\n';
    }
    return out;
}

}  // namespace orvinta
