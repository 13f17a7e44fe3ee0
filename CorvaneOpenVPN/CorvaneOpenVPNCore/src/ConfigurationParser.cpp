/*
 * Reads OpenVPN option text, from a profile file or from lines given directly, into a
 * Configuration. A file is decoded to UTF-8, split into clean lines and fed line by line to
 * LineParser, which matches each one against the known options and records what it finds in a
 * shared ParseState. Once all lines are in, parsing::assemble turns that state into the result,
 * because options may come in any order. Refused options end the parse with an exception. On
 * request, a stripped copy of the recognised lines is returned, without block contents and remote
 * hostnames.
 */
#include "CorvaneOpenVPNCore/ConfigurationParser.hpp"

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <unicode/unistr.h>

#include "CorvaneCore/LZOFactory.hpp"
#include "CorvaneCore/Log.hpp"
#include "CorvaneUtils/Numbers.hpp"
#include "CorvaneUtils/SpacedComponents.hpp"
#include "OrvintaCoding/Unicode.hpp"
#include "ParseState.hpp"
#include "ParserMatchers.hpp"

namespace corvane::OpenVPN {

namespace text = orvinta::text;

namespace {

using parsing::ParseState;
namespace m = matchers;

// Names are read in any case; text that is not UTF-8 names nothing.
std::string uppercasedName(std::string_view name) { return text::uppercased(name).value_or(std::string()); }

// An unknown name gives nothing, and callers store that, so a later unknown cipher also clears an
// earlier known one. "aes-256-gcm" is looked up as "AES-256-GCM".
std::optional<Cipher> cipherNamed(std::string_view name) { return fromRawValue<Cipher>(uppercasedName(name)); }
std::optional<Digest> digestNamed(std::string_view name) { return fromRawValue<Digest>(uppercasedName(name)); }
std::optional<SocketType> socketTypeNamed(std::string_view name) {
    return corvane::fromRawValue<SocketType>(uppercasedName(name));
}

// Keeps empty parts, so "a::b" gives three parts and an empty text gives one. The parts are views
// into text and must not outlive it.
std::vector<std::string_view> splitAt(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t found = text.find(separator, start);
        if (found == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, found - start));
        start = found + 1;
    }
}

Data utf8Bytes(std::string_view text) { return Data(text.begin(), text.end()); }

// What a line may show in the log: nothing inside an inline block or PEM armour,
// and auth tokens never.
class LineLogger {
public:
    // The block test comes first, so PEM markers inside an inline block don't touch armoured_. The
    // END line itself is still withheld; output resumes with the line after it.
    void log(std::string_view line, bool insideBlock) {
        if (insideBlock) return;
        if (armoured_) {
            if (line.starts_with("-----END ")) armoured_ = false;
            return;
        }
        if (line.starts_with("-----BEGIN ")) {
            armoured_ = true;
            return;
        }
        CORVANE_LOG(LogLevel::verbose, ConfigurationParser::maskingAuthTokens(line));
    }

private:
    // Carries over from line to line, so one logger must see the whole input in order.
    bool armoured_ = false;
};

// Parses one line per call. What spans lines, such as an open block or a pending error, lives in
// the ParseState, which must outlive the parser; handled_ and stripped_ describe just the current
// line.
class LineParser {
public:
    LineParser(ParseState& state, bool keepsStripped) : state_(state), keepsStripped_(keepsStripped) {}

    void parse(const std::string& line) {
        // Logged before the tags are looked at, so an opening tag is shown, while a closing tag
        // still counts as inside its block and is not.
        logger_.log(line, state_.openBlockName.has_value());
        handled_ = false;
        stripped_.reset();

        // Options the kit refuses. Block contents are opaque and never checked.
        if (!state_.openBlockName) {
            // Refusals are recorded, not thrown at once. A pending error skips the block matching
            // below; otherwise a <connection> tag could open a block and return before the throw
            // is reached. If several tests match, the last one decides the error.
            if (m::connectionBlock(line)) state_.pendingError = ConfigurationError::unsupportedConfiguration("<connection> blocks");
            if (m::fragment(line)) state_.pendingError = ConfigurationError::unsupportedConfiguration("fragment");
            if (m::proxyOption(line)) {
                state_.pendingError = ConfigurationError::unsupportedConfiguration("proxy: \"" + line + "\"");
            }
            if (m::externalFile(line)) {
                state_.pendingError = ConfigurationError::unsupportedConfiguration("external file: \"" + line + "\"");
            }
        }
        // Marks these lines as recognised even when no directive below matches them, so that they
        // are kept in the stripped copy.
        if (line.find("mtu") != std::string::npos || line.find("mssfix") != std::string::npos) handled_ = true;

        // In OpenVPN a push-continuation of 2 announces that more replies follow, so the options
        // at hand are incomplete and parsing stops here. Other values let it go on.
        enumerateSpacedArguments(m::pushContinuation, line, [&](const std::vector<std::string>& args) {
            if (!args.empty() && args[0] == "2") throw ConfigurationError::continuationPushReply();
        });

        bool opened = false;
        if (!state_.pendingError) {
            if (!state_.openBlockName) {
                enumerateSpacedComponents(m::blockBegin, line, [&](const std::vector<std::string>& words) {
                    const std::string& tag = words.front();
                    // Cuts off the angle brackets: "<ca>" has four characters, so two are taken
                    // from index 1, giving "ca".
                    state_.openBlockName = tag.substr(1, tag.size() - 2);
                    state_.blockLines.clear();
                    handled_ = true;
                    opened = true;
                });
            }
            enumerateSpacedComponents(m::blockEnd, line, [&](const std::vector<std::string>& words) {
                const std::string& tag = words.front();
                // Here three characters go: "</ca>" has five, so two are taken from index 2,
                // giving "ca".
                const std::string name = tag.substr(2, tag.size() - 3);
                handled_ = true;
                // A closing tag with another name doesn't end the block; it is stored below as
                // ordinary content.
                if (state_.openBlockName && *state_.openBlockName == name) {
                    // The first stored line is the opening tag, pushed by the same call that
                    // opened the block, so the list is not empty here and only the contents
                    // remain.
                    state_.blockLines.erase(state_.blockLines.begin());
                    closeBlock(name);
                }
            });
        }
        // After a matching closing tag no block is open any more, so that line goes on to the end
        // and, being handled, is kept as stripped. The copy thus shows "<ca>" followed directly by
        // "</ca>".
        if (state_.openBlockName) {
            state_.blockLines.push_back(line);
            // Of the lines inside a block only the opening tag is kept as stripped.
            if (opened && keepsStripped_) state_.strippedLines.push_back(line);
            return;
        }

        directives(line);

        // Comes after the directives so that errors they record are thrown for the same line,
        // before it can enter the stripped copy.
        if (state_.pendingError) throw *state_.pendingError;
        // Lines that no handling step claimed are left out. stripped_ stands in for the line when
        // a directive has rewritten it.
        if (handled_ && keepsStripped_) state_.strippedLines.push_back(stripped_ ? *stripped_ : line);
    }

private:
    // Stores the contents of a finished block by its tag name; a later block of the same kind
    // replaces the earlier one. Blocks with other names are discarded. The name must not refer to
    // state_.openBlockName, which is reset here before the name is compared.
    void closeBlock(const std::string& name) {
        std::vector<std::string> lines = std::move(state_.blockLines);
        state_.blockLines.clear();
        state_.openBlockName.reset();
        if (name == "ca" || name == "cert") {
            const std::string pem = CryptoContainer(join(lines)).pem;
            (name == "ca" ? state_.caText : state_.clientCertificateText) = pem;
        } else if (name == "key") {
            // An encrypted PEM key of this form needs a blank line between its headers and its
            // data, but splitLines() drops blank lines. With BEGIN at index 0, Proc-Type at 1 and
            // the second header at 2, it is put back at index 3.
            if (lines.size() >= 3 && lines[1].find("Proc-Type") != std::string::npos) {
                lines.insert(lines.begin() + 3, std::string());
            }
            std::string joined = join(lines);
            // The old key is wiped before its replacement, since assignment alone could leave its
            // characters in memory; the joined copy is wiped for the same reason.
            if (state_.clientKeyText) parsing::wipe(*state_.clientKeyText);
            state_.clientKeyText = CryptoContainer(joined).pem;
            parsing::wipe(joined);
        } else if (name == "tls-auth" || name == "tls-crypt" || name == "tls-crypt-v2") {
            if (state_.tlsKeyLines) {
                for (auto& old : *state_.tlsKeyLines) parsing::wipe(old);
            }
            // The three tags share one slot, so the last block wins, and the lines and strategy
            // must be set together. The lines are moved into the state, which is why this branch
            // returns before the wiping below.
            state_.tlsKeyLines = std::move(lines);
            state_.tlsStrategy = name == "tls-auth"    ? TLSWrap::Strategy::auth
                                 : name == "tls-crypt" ? TLSWrap::Strategy::crypt
                                                       : TLSWrap::Strategy::cryptV2;
            return;
        }
        for (auto& dropped : lines) parsing::wipe(dropped);
    }

    // Puts line feeds between lines only, so the result has none at its end.
    static std::string join(const std::vector<std::string>& lines) {
        std::string out;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i > 0) out += '\n';
            out += lines[i];
        }
        return out;
    }

    // Runs the handler when the matcher accepts the line. With handles false the option is still
    // applied, but the line doesn't count as recognised and so stays out of the stripped copy.
    template <class Handler>
    void arguments(m::Match (*matcher)(std::string_view), const std::string& line, bool handles, Handler&& handler) {
        enumerateSpacedArguments(matcher, line, [&](const std::vector<std::string>& args) {
            if (handles) handled_ = true;
            handler(args);
        });
    }
    template <class Handler>
    void components(m::Match (*matcher)(std::string_view), const std::string& line, bool handles, Handler&& handler) {
        enumerateSpacedComponents(matcher, line, [&](const std::vector<std::string>&) {
            if (handles) handled_ = true;
            handler();
        });
    }

    // Tries each matcher on the line instead of stopping at the first hit. For repeated options,
    // single values take the last line, while remotes, routes, DNS servers and search domains
    // collect. Handlers that read args.front() or args[0] without a size check rely on their
    // matcher to yield at least one argument.
    void directives(const std::string& line) {
        auto& s = state_;
        const auto first = [](const std::vector<std::string>& args) { return std::string_view(args.front()); };

        arguments(m::cipher, line, true, [&](const auto& args) { s.cipher = cipherNamed(first(args)); });
        // Unknown names are skipped: "AES-256-GCM:FOO:AES-128-CBC" gives two ciphers. The list is
        // stored even if none is known, and it replaces an earlier one.
        arguments(m::dataCiphers, line, true, [&](const auto& args) {
            std::vector<Cipher> list;
            for (auto name : splitAt(first(args), ':')) {
                if (auto c = cipherNamed(name)) list.push_back(*c);
            }
            s.dataCiphers = std::move(list);
        });
        arguments(m::dataCiphersFallback, line, true, [&](const auto& args) { s.fallbackCipher = cipherNamed(first(args)); });
        arguments(m::auth, line, true, [&](const auto& args) {
            s.digest = digestNamed(first(args));
            // An unknown digest is refused, unlike an unknown cipher, which is just left unset.
            if (!s.digest) s.pendingError = ConfigurationError::unsupportedConfiguration("auth " + args.front());
        });
        arguments(m::compLZO, line, true, [&](const auto& args) {
            s.compressionFraming = CompressionFraming::compLZO;
            // With LZO support, "no" turns compression off and anything else, even no argument,
            // selects LZO. Without it, a bare option gives a warning, "no" is accepted, and any
            // other argument is refused.
            if (LZOFactory::isSupported()) {
                s.compressionAlgorithm = (!args.empty() && args[0] == "no") ? CompressionAlgorithm::disabled
                                                                              : CompressionAlgorithm::LZO;
            } else if (args.empty()) {
                // Keeps the first warning, since the result has room for one.
                if (!s.warning) s.warning = ConfigurationError::unsupportedConfiguration(line);
            } else if (args[0] != "no") {
                s.pendingError = ConfigurationError::unsupportedConfiguration(line);
            }
        });
        arguments(m::compress, line, true, [&](const auto& args) {
            s.compressionFraming = CompressionFraming::compress;
            // With LZO support an unfamiliar algorithm is recorded as other rather than refused.
            // Without it, only the bare option passes; any argument, "stub" included, is an error.
            if (LZOFactory::isSupported()) {
                if (args.empty() || args[0] == "stub") {
                    s.compressionAlgorithm = CompressionAlgorithm::disabled;
                } else if (args[0] == "lzo") {
                    s.compressionAlgorithm = CompressionAlgorithm::LZO;
                } else if (args[0] == "stub-v2") {
                    s.compressionFraming = CompressionFraming::compressV2;
                    s.compressionAlgorithm = CompressionAlgorithm::disabled;
                } else {
                    s.compressionAlgorithm = CompressionAlgorithm::other;
                }
            } else if (!args.empty()) {
                s.pendingError = ConfigurationError::unsupportedConfiguration(line);
            }
        });
        arguments(m::keyDirection, line, true, [&](const auto& args) {
            if (args[0] == "0") {
                s.keyDirection = StaticKey::Direction::server;
            } else if (args[0] == "1") {
                s.keyDirection = StaticKey::Direction::client;
            } else {
                // Any other value clears an earlier direction, leaving the key without one.
                s.keyDirection.reset();
            }
        });
        arguments(m::ping, line, true, [&](const auto& args) { s.keepAliveInterval = parseDouble(first(args)); });
        arguments(m::pingRestart, line, true, [&](const auto& args) { s.keepAliveTimeout = parseDouble(first(args)); });
        // The first number is the ping interval and the last the timeout, so "keepalive 10 60"
        // stores 10 and 60, in the same fields that ping and ping-restart write. The later line
        // wins.
        arguments(m::keepAlive, line, true, [&](const auto& args) {
            s.keepAliveInterval = parseDouble(args.front());
            s.keepAliveTimeout = parseDouble(args.back());
        });
        arguments(m::renegSec, line, true, [&](const auto& args) { s.renegotiateAfter = parseDouble(first(args)); });
        arguments(m::proto, line, true, [&](const auto& args) { s.defaultSocketType = socketTypeNamed(first(args)); });
        arguments(m::port, line, true, [&](const auto& args) { s.defaultPort = parseInteger<std::uint16_t>(first(args)); });
        arguments(m::remote, line, true, [&](const auto& args) {
            // A missing port or protocol stays unset at this point, because a port or proto line
            // further down may still set the default.
            parsing::RecordedRemote remote{args[0], std::nullopt, std::nullopt};
            if (args.size() > 1) remote.port = parseInteger<std::uint16_t>(args[1]);
            if (args.size() > 2) remote.socketType = socketTypeNamed(args[2]);
            s.remotes.push_back(std::move(remote));
            // Rebuilds the line without its host: "remote host 1194 udp" becomes "remote
            // <hostname> 1194 udp". The loop starts at 1 to skip the host.
            std::string text = "remote <hostname>";
            for (std::size_t i = 1; i < args.size(); ++i) text += " " + args[i];
            stripped_ = std::move(text);
        });
        components(m::remoteCertTLS, line, true, [&] { s.checksEKU = true; });
        components(m::remoteRandom, line, true, [&] { s.randomizeEndpoint = true; });
        components(m::remoteRandomHostname, line, true, [&] { s.randomizeHostnames = true; });
        arguments(m::tunMTU, line, true, [&](const auto& args) { s.mtu = parseInteger<std::int64_t>(first(args)); });
        components(m::authUserPass, line, true, [&] { s.authUserPass = true; });
        // Not marked as handled, so the token does not enter the stripped copy. An earlier token
        // is wiped before it is replaced.
        arguments(m::authToken, line, false, [&](const auto& args) {
            if (s.authToken) parsing::wipe(*s.authToken);
            s.authToken = args[0];
        });
        arguments(m::peerId, line, false, [&](const auto& args) { s.peerId = parseInteger<std::uint32_t>(first(args)); });
        arguments(m::topology, line, false, [&](const auto& args) { s.topology = args[0]; });
        arguments(m::ifconfig, line, false, [&](const auto& args) { s.ifconfig4Arguments = args; });
        arguments(m::ifconfigIPv6, line, false, [&](const auto& args) { s.ifconfig6Arguments = args; });
        arguments(m::route, line, false, [&](const auto& args) {
            std::optional<std::string> mask;
            if (args.size() > 1) mask = args[1];
            std::optional<std::string> gateway;
            // The keyword vpn_gateway names no address, so it is treated like an absent gateway.
            if (args.size() > 2 && args[2] != "vpn_gateway") gateway = args[2];
            // The list is created with the first route, so that no routes at all can be told from
            // an empty list.
            if (!s.routes4) s.routes4.emplace();
            s.routes4->emplace_back(args[0], mask, gateway);
        });
        arguments(m::routeIPv6, line, false, [&](const auto& args) {
            const auto parts = splitAt(args[0], '/');
            // Needs exactly one slash; a route without a prefix length, or with one that doesn't
            // parse, is skipped without an error.
            if (parts.size() != 2) return;
            const auto prefixLength = parseInteger<std::uint8_t>(parts[1]);
            if (!prefixLength) return;
            std::optional<std::string> gateway;
            if (args.size() > 1 && args[1] != "vpn_gateway") gateway = args[1];
            if (!s.routes6) s.routes6.emplace();
            s.routes6->emplace_back(std::string(parts[0]), *prefixLength, gateway);
        });
        arguments(m::routeGateway, line, false, [&](const auto& args) { s.routeGatewayArguments = args; });
        // The value is the second word; the first is the option's keyword. Servers are appended in
        // the order they come.
        arguments(m::dhcpDNS, line, false, [&](const auto& args) {
            if (args.size() != 2) return;
            if (!s.dnsServers) s.dnsServers.emplace();
            s.dnsServers->push_back(args[1]);
        });
        arguments(m::dhcpDomain, line, false, [&](const auto& args) {
            if (args.size() == 2) s.dnsDomain = args[1];
        });
        arguments(m::dhcpDomainSearch, line, false, [&](const auto& args) {
            if (args.size() != 2) return;
            if (!s.searchDomains) s.searchDomains.emplace();
            s.searchDomains->push_back(args[1]);
        });
        arguments(m::dhcpProxy, line, false, [&](const auto& args) {
            // Three words are a proxy type, host and port; two are a keyword and the configuration
            // URL. A bad port drops the line, while a malformed URL makes the whole parse fail.
            if (args.size() == 3) {
                const auto port = parseInteger<std::uint16_t>(args[2]);
                if (!port) return;
                if (args[0] == "PROXY_HTTPS") {
                    s.httpsProxy = Proxy(args[1], *port);
                } else if (args[0] == "PROXY_HTTP") {
                    s.httpProxy = Proxy(args[1], *port);
                }
            } else if (args.size() == 2) {
                auto url = URL::string(args[1]);
                if (!url) {
                    s.pendingError = ConfigurationError::malformed("dhcp-option PROXY_AUTO_CONFIG_URL has malformed URL");
                } else {
                    s.proxyAutoConfigurationURL = std::move(url);
                }
            }
        });
        arguments(m::dhcpProxyBypass, line, false, [&](const auto& args) {
            // Skips the leading keyword. A later line replaces the list instead of adding to it.
            s.proxyBypassDomains = std::vector<std::string>(args.begin() + 1, args.end());
        });
        arguments(m::redirectGateway, line, false, [&](const auto& args) {
            // def1 is put in from the start, so a bare redirect-gateway still yields one flag.
            // Unknown words are ignored, duplicates merge in the set, and a later line replaces
            // the flags.
            std::set<ConfigurationParser::RedirectGateway> flags{ConfigurationParser::RedirectGateway::def1};
            for (const auto& word : args) {
                if (auto flag = redirectGatewayFromRawValue(word)) flags.insert(*flag);
            }
            s.redirectGateway = std::move(flags);
        });
        components(m::routeNoPull, line, false, [&] { s.noPull = true; });
        // The mask is taken as the bytes of the word itself, without decoding. An unknown method,
        // or a masked one without its mask, leaves the earlier setting in place.
        arguments(m::scramble, line, true, [&](const auto& args) {
            const std::string& method = args[0];
            if (method == "xormask" && args.size() > 1) {
                s.xorMethod = XORMethod::xormask(utf8Bytes(args[1]));
            } else if (method == "xorptrpos") {
                s.xorMethod = XORMethod::xorptrpos();
            } else if (method == "reverse") {
                s.xorMethod = XORMethod::reverse();
            } else if (method == "obfuscate" && args.size() > 1) {
                s.xorMethod = XORMethod::obfuscate(utf8Bytes(args[1]));
            }
        });
    }

    ParseState& state_;
    bool keepsStripped_;
    LineLogger logger_;
    bool handled_ = false;
    std::optional<std::string> stripped_;
};

// Picks the encoding from the byte order mark. Marked UTF-8 has invalid sequences repaired, marked
// UTF-16 is converted, and a file without a mark must already be valid UTF-8, or it throws.
std::string decodeProfileFile(const std::string& bytes) {
    const auto starts = [&](std::string_view mark) { return std::string_view(bytes).starts_with(mark); };
    if (starts("\xEF\xBB\xBF")) return text::sanitizedUTF8(std::string_view(bytes).substr(3));
    const bool littleEndian = starts("\xFF\xFE");
    if (littleEndian || starts("\xFE\xFF")) {
        std::u16string units;
        // Starts after the two mark bytes and ignores an odd byte at the end. The bytes 41 00 in
        // little-endian order and 00 41 in big-endian order both give the unit 0x0041.
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
            const auto lo = static_cast<unsigned char>(bytes[littleEndian ? i : i + 1]);
            const auto hi = static_cast<unsigned char>(bytes[littleEndian ? i + 1 : i]);
            units.push_back(static_cast<char16_t>(lo | (hi << 8)));
        }
        std::string out;
        icu::UnicodeString(units.data(), static_cast<int32_t>(units.size())).toUTF8String(out);
        return out;
    }
    if (!text::isValidUTF8(bytes)) {
        throw std::runtime_error("The file couldn't be opened because the text encoding of its contents can't be determined.");
    }
    return bytes;
}

}  // namespace

// The comparison is exact, so a word in another case gives nothing.
std::optional<ConfigurationParser::RedirectGateway> redirectGatewayFromRawValue(std::string_view text) {
    using R = ConfigurationParser::RedirectGateway;
    static constexpr std::pair<std::string_view, R> names[] = {
        {"def1", R::def1},           {"!ipv4", R::noIPv4},           {"ipv6", R::ipv6},
        {"local", R::local},         {"autolocal", R::autolocal},    {"block-local", R::blockLocal},
        {"bypass-dhcp", R::bypassDHCP}, {"bypass-dns", R::bypassDNS}};
    for (const auto& [name, flag] : names) {
        if (name == text) return flag;
    }
    return std::nullopt;
}

// Cuts each auth-token option down to its name and copies the rest as it is, separators included.
// "ping 10,auth-token abc,topology subnet" becomes "ping 10,auth-token,topology subnet". The test
// is a prefix test, so longer option names that begin this way lose their values too.
std::string ConfigurationParser::maskingAuthTokens(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos <= text.size()) {
        // One option: up to the next comma or line end.
        std::size_t end = text.find_first_of(",\n\r", pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = text.substr(pos, end - pos);
        const std::size_t start = piece.find_first_not_of(" \t");
        if (start != std::string_view::npos && piece.substr(start).starts_with("auth-token")) {
            const std::string_view option = piece.substr(start);
            out += piece.substr(0, start);
            out += option.substr(0, option.find_first_of(" \t"));
        } else {
            out += piece;
        }
        // Ends the loop after the last piece. A text that ends in a separator goes round once more
        // with an empty piece, which adds nothing.
        if (end == text.size()) break;
        out += text[end];
        pos = end + 1;
    }
    return out;
}

// Yields trimmed, non-empty lines of valid UTF-8. Each white space character inside a line becomes
// one plain space, so a tab between two words separates them like a space; runs are not shortened.
std::vector<std::string> ConfigurationParser::splitLines(std::string_view contents) {
    if (contents.starts_with("\xEF\xBB\xBF")) contents.remove_prefix(3);
    const std::string sanitized = text::sanitizedUTF8(contents);
    std::vector<std::string> lines;
    for (const std::string_view piece : text::splitLines(sanitized)) {
        const std::string_view trimmed = text::trim(piece);
        if (trimmed.empty()) continue;
        std::string line;
        for (std::size_t pos = 0; pos < trimmed.size();) {
            // decodeUTF8 moves pos past the character, so its start is kept here to copy all its
            // bytes.
            const std::size_t at = pos;
            if (text::isWhiteSpace(text::decodeUTF8(trimmed, pos))) {
                line += ' ';
            } else {
                line.append(trimmed.substr(at, pos - at));
            }
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

ConfigurationParser::Result ConfigurationParser::parsedFromURL(const std::filesystem::path& path,
                                                               const std::optional<std::string>& passphrase,
                                                               bool returnsStripped) {
    // Binary mode keeps the bytes unchanged, which the byte order marks and UTF-16 decoding depend
    // on.
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::system_error(errno, std::generic_category(), "Cannot open " + path.string());
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) throw std::system_error(errno, std::generic_category(), "Cannot read " + path.string());
    std::string text = decodeProfileFile(bytes);
    parsing::wipe(bytes);
    auto result = parsedFromContents(text, passphrase, URL::fileURL(path), returnsStripped);
    parsing::wipe(text);
    return result;
}

ConfigurationParser::Result ConfigurationParser::parsedFromContents(std::string_view contents,
                                                                    const std::optional<std::string>& passphrase,
                                                                    const std::optional<URL>& originalURL,
                                                                    bool returnsStripped) {
    std::vector<std::string> lines = splitLines(contents);
    // Wipes the lines in a destructor so that it also happens when parsing throws. It holds a
    // reference, so lines must be declared before it.
    struct Wipe {
        std::vector<std::string>& lines;
        ~Wipe() {
            for (auto& line : lines) parsing::wipe(line);
        }
    } wipeLines{lines};
    return parsedFromLines(lines, true, passphrase, originalURL, returnsStripped);
}

// Takes the lines as given: apart from repairing invalid UTF-8 nothing is trimmed or normalised,
// as splitLines() does for whole texts. A repaired line is a separate copy and is wiped after use.
ConfigurationParser::Result ConfigurationParser::parsedFromLines(const std::vector<std::string>& lines, bool isClient,
                                                                 const std::optional<std::string>& passphrase,
                                                                 const std::optional<URL>& originalURL,
                                                                 bool returnsStripped) {
    CORVANE_LOG(LogLevel::verbose, "Configuration file:");
    ParseState state;
    LineParser parser(state, returnsStripped);
    for (const auto& raw : lines) {
        if (text::isValidUTF8(raw)) {
            parser.parse(raw);
        } else {
            std::string line = text::sanitizedUTF8(raw);
            parser.parse(line);
            parsing::wipe(line);
        }
    }
    Result result;
    // Runs after the last line, since a key direction or default port may follow the block or
    // remote it belongs to. It needs the state intact, so the stripped lines are moved out only
    // afterwards.
    result.configuration = parsing::assemble(state, isClient, passphrase);
    result.url = originalURL;
    if (returnsStripped) result.strippedLines = std::move(state.strippedLines);
    result.warning = state.warning;
    return result;
}

}  // namespace corvane::OpenVPN
