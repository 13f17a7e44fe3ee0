#pragma once

// The directive matchers of the profile parser. Each one answers the length of
// the text that its pattern matches at the start of the line, or nothing; the
// pattern it stands for is written above it.

#include <cstddef>
#include <optional>
#include <string_view>

#include "OrvintaCoding/Unicode.hpp"

namespace corvane::OpenVPN::matchers {

namespace text = orvinta::text;

using Match = std::optional<std::size_t>;

// A position in a line, moved forward by the pattern's pieces.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    std::size_t position() const { return pos_; }
    void reset(std::size_t pos) { pos_ = pos; }
    Match match() const { return pos_; }

    // The literal text.
    bool literal(std::string_view piece) {
        if (text_.substr(pos_).starts_with(piece)) {
            pos_ += piece.size();
            return true;
        }
        return false;
    }
    // One code point in the class.
    template <class Predicate>
    bool one(Predicate&& inClass) {
        if (pos_ >= text_.size()) return false;
        std::size_t next = pos_;
        if (!inClass(text::decodeUTF8(text_, next))) return false;
        pos_ = next;
        return true;
    }
    // As many code points of the class as there are; true when at least `minimum`.
    template <class Predicate>
    bool run(Predicate&& inClass, std::size_t minimum = 1) {
        const std::size_t start = pos_;
        std::size_t count = 0;
        while (pos_ < text_.size()) {
            std::size_t next = pos_;
            if (!inClass(text::decodeUTF8(text_, next))) break;
            pos_ = next;
            ++count;
        }
        if (count < minimum) {
            pos_ = start;
            return false;
        }
        return true;
    }
    // " +": one or more space characters.
    bool spaces() {
        return run([](char32_t c) { return c == U' '; });
    }
    // ".*": everything up to the next line terminator.
    void restOfLine() {
        run([](char32_t c) { return !text::isLineBreak(c); }, 0);
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

inline bool isDigit(char32_t c) { return text::isDecimalDigit(c); }
inline bool isNotSpaceOrComma(char32_t c) { return c != U',' && !text::isWhiteSpace(c); }
inline bool isWordOrDash(char32_t c) { return c == U'-' || text::isWordCharacter(c); }
inline bool isDigitOrDot(char32_t c) { return c == U'.' || text::isDecimalDigit(c); }
inline bool isHexOrColon(char32_t c) {
    return c == U':' || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F') || text::isDecimalDigit(c);
}
inline bool isAddressCharacter(char32_t c) { return c == U'.' || isHexOrColon(c); }
inline bool isNotSpace(char32_t c) { return c != U' '; }

// "^name": the literal directive name.
inline Match prefix(std::string_view line, std::string_view name) {
    if (line.starts_with(name)) return name.size();
    return std::nullopt;
}

// "^name +P" where P is one or more code points of a class.
template <class Predicate>
Match nameThenRun(std::string_view line, std::string_view name, Predicate&& inClass) {
    Cursor c(line);
    if (c.literal(name) && c.spaces() && c.run(inClass)) return c.match();
    return std::nullopt;
}

// "^<connection>"
inline Match connectionBlock(std::string_view line) { return prefix(line, "<connection>"); }
// "^fragment"
inline Match fragment(std::string_view line) { return prefix(line, "fragment"); }
// "^\w+-proxy"
inline Match proxyOption(std::string_view line) {
    Cursor c(line);
    if (c.run(text::isWordCharacter) && c.literal("-proxy")) return c.match();
    return std::nullopt;
}
// "^(ca|cert|key|tls-auth|tls-crypt) "
inline Match externalFile(std::string_view line) {
    for (std::string_view name : {"ca ", "cert ", "key ", "tls-auth ", "tls-crypt "}) {
        if (line.starts_with(name)) return name.size();
    }
    return std::nullopt;
}
// "^push-continuation [12]"
inline Match pushContinuation(std::string_view line) {
    Cursor c(line);
    if (c.literal("push-continuation ") && c.one([](char32_t ch) { return ch == U'1' || ch == U'2'; })) return c.match();
    return std::nullopt;
}
// "^<[\w\-]+>"
inline Match blockBegin(std::string_view line) {
    Cursor c(line);
    if (c.literal("<") && c.run(isWordOrDash) && c.literal(">")) return c.match();
    return std::nullopt;
}
// "^<\/[\w\-]+>"
inline Match blockEnd(std::string_view line) {
    Cursor c(line);
    if (c.literal("</") && c.run(isWordOrDash) && c.literal(">")) return c.match();
    return std::nullopt;
}
// "^cipher +[^,\s]+"
inline Match cipher(std::string_view line) { return nameThenRun(line, "cipher", isNotSpaceOrComma); }
// "^(data-ciphers|ncp-ciphers) +[^,\s]+(:[^,\s]+)*"
inline Match dataCiphers(std::string_view line) {
    if (auto m = nameThenRun(line, "data-ciphers", isNotSpaceOrComma)) return m;
    return nameThenRun(line, "ncp-ciphers", isNotSpaceOrComma);
}
// "^data-ciphers-fallback +[^,\s]+"
inline Match dataCiphersFallback(std::string_view line) {
    return nameThenRun(line, "data-ciphers-fallback", isNotSpaceOrComma);
}
// "^auth +[\w\-]+"
inline Match auth(std::string_view line) { return nameThenRun(line, "auth", isWordOrDash); }
// "^comp-lzo.*"
inline Match compLZO(std::string_view line) {
    Cursor c(line);
    if (!c.literal("comp-lzo")) return std::nullopt;
    c.restOfLine();
    return c.match();
}
// "^compress.*"
inline Match compress(std::string_view line) {
    Cursor c(line);
    if (!c.literal("compress")) return std::nullopt;
    c.restOfLine();
    return c.match();
}
// "^key-direction +\d"
inline Match keyDirection(std::string_view line) {
    Cursor c(line);
    if (c.literal("key-direction") && c.spaces() && c.one(isDigit)) return c.match();
    return std::nullopt;
}
// "^ping +\d+"
inline Match ping(std::string_view line) { return nameThenRun(line, "ping", isDigit); }
// "^ping-restart +\d+"
inline Match pingRestart(std::string_view line) { return nameThenRun(line, "ping-restart", isDigit); }
// "^keepalive +\d+ ++\d+"
inline Match keepAlive(std::string_view line) {
    Cursor c(line);
    if (c.literal("keepalive") && c.spaces() && c.run(isDigit) && c.spaces() && c.run(isDigit)) return c.match();
    return std::nullopt;
}
// "^reneg-sec +\d+"
inline Match renegSec(std::string_view line) { return nameThenRun(line, "reneg-sec", isDigit); }

// "(udp[46]?|tcp[46]?)"
inline bool socketWord(Cursor& c) {
    if (!c.literal("udp") && !c.literal("tcp")) return false;
    c.one([](char32_t ch) { return ch == U'4' || ch == U'6'; });
    return true;
}
// "^proto +(udp[46]?|tcp[46]?)"
inline Match proto(std::string_view line) {
    Cursor c(line);
    if (c.literal("proto") && c.spaces() && socketWord(c)) return c.match();
    return std::nullopt;
}
// "^port +\d+"
inline Match port(std::string_view line) { return nameThenRun(line, "port", isDigit); }
// "^remote +[^ ]+( +\d+)?( +(udp[46]?|tcp[46]?))?"
inline Match remote(std::string_view line) {
    Cursor c(line);
    if (!(c.literal("remote") && c.spaces() && c.run(isNotSpace))) return std::nullopt;
    std::size_t saved = c.position();
    if (!(c.spaces() && c.run(isDigit))) c.reset(saved);
    saved = c.position();
    if (!(c.spaces() && socketWord(c))) c.reset(saved);
    return c.match();
}
// "^remote-cert-tls +server"
inline Match remoteCertTLS(std::string_view line) {
    Cursor c(line);
    if (c.literal("remote-cert-tls") && c.spaces() && c.literal("server")) return c.match();
    return std::nullopt;
}
// "^remote-random"
inline Match remoteRandom(std::string_view line) { return prefix(line, "remote-random"); }
// "^remote-random-hostname"
inline Match remoteRandomHostname(std::string_view line) { return prefix(line, "remote-random-hostname"); }
// "^tun-mtu +\d+"
inline Match tunMTU(std::string_view line) { return nameThenRun(line, "tun-mtu", isDigit); }
// "^auth-user-pass"
inline Match authUserPass(std::string_view line) { return prefix(line, "auth-user-pass"); }
// "^auth-token +[^,\s]+": the whole token, whatever its characters.
inline Match authToken(std::string_view line) { return nameThenRun(line, "auth-token", isNotSpaceOrComma); }
// "^peer-id +[0-9]+"
inline Match peerId(std::string_view line) {
    return nameThenRun(line, "peer-id", [](char32_t ch) { return ch >= U'0' && ch <= U'9'; });
}
// "^topology +(net30|p2p|subnet)"
inline Match topology(std::string_view line) {
    Cursor c(line);
    if (c.literal("topology") && c.spaces() && (c.literal("net30") || c.literal("p2p") || c.literal("subnet"))) {
        return c.match();
    }
    return std::nullopt;
}
// "^ifconfig +[\d\.]+ [\d\.]+"
inline Match ifconfig(std::string_view line) {
    Cursor c(line);
    if (c.literal("ifconfig") && c.spaces() && c.run(isDigitOrDot) && c.literal(" ") && c.run(isDigitOrDot)) {
        return c.match();
    }
    return std::nullopt;
}
// "^ifconfig-ipv6 +[\da-fA-F:]+/\d+ [\da-fA-F:]+"
inline Match ifconfigIPv6(std::string_view line) {
    Cursor c(line);
    if (c.literal("ifconfig-ipv6") && c.spaces() && c.run(isHexOrColon) && c.literal("/") && c.run(isDigit) &&
        c.literal(" ") && c.run(isHexOrColon)) {
        return c.match();
    }
    return std::nullopt;
}
// "^route +[\d\.]+( +[\d\.]+){0,2}"
inline Match route(std::string_view line) {
    Cursor c(line);
    if (!(c.literal("route") && c.spaces() && c.run(isDigitOrDot))) return std::nullopt;
    for (int i = 0; i < 2; ++i) {
        const std::size_t saved = c.position();
        if (!(c.spaces() && c.run(isDigitOrDot))) {
            c.reset(saved);
            break;
        }
    }
    return c.match();
}
// "^route-ipv6 +[\da-fA-F:]+/\d+( +[\da-fA-F:]+){0,2}"
inline Match routeIPv6(std::string_view line) {
    Cursor c(line);
    if (!(c.literal("route-ipv6") && c.spaces() && c.run(isHexOrColon) && c.literal("/") && c.run(isDigit))) {
        return std::nullopt;
    }
    for (int i = 0; i < 2; ++i) {
        const std::size_t saved = c.position();
        if (!(c.spaces() && c.run(isHexOrColon))) {
            c.reset(saved);
            break;
        }
    }
    return c.match();
}
// "^route-gateway +[\d\.]+"
inline Match routeGateway(std::string_view line) { return nameThenRun(line, "route-gateway", isDigitOrDot); }

// "^dhcp-option +"
inline bool dhcpOption(Cursor& c) { return c.literal("dhcp-option") && c.spaces(); }
// "^dhcp-option +DNS6? +[\d\.a-fA-F:]+"
inline Match dhcpDNS(std::string_view line) {
    Cursor c(line);
    if (!(dhcpOption(c) && c.literal("DNS"))) return std::nullopt;
    c.literal("6");
    if (c.spaces() && c.run(isAddressCharacter)) return c.match();
    return std::nullopt;
}
// "^dhcp-option +DOMAIN +[^ ]+"
inline Match dhcpDomain(std::string_view line) {
    Cursor c(line);
    if (dhcpOption(c) && c.literal("DOMAIN") && c.spaces() && c.run(isNotSpace)) return c.match();
    return std::nullopt;
}
// "^dhcp-option +DOMAIN-SEARCH +[^ ]+"
inline Match dhcpDomainSearch(std::string_view line) {
    Cursor c(line);
    if (dhcpOption(c) && c.literal("DOMAIN-SEARCH") && c.spaces() && c.run(isNotSpace)) return c.match();
    return std::nullopt;
}
// "^dhcp-option +PROXY_(HTTPS? +[^ ]+ +\d+|AUTO_CONFIG_URL +[^ ]+)"
inline Match dhcpProxy(std::string_view line) {
    Cursor c(line);
    if (!(dhcpOption(c) && c.literal("PROXY_"))) return std::nullopt;
    const std::size_t alternative = c.position();
    if (c.literal("HTTP")) {
        c.literal("S");
        if (c.spaces() && c.run(isNotSpace) && c.spaces() && c.run(isDigit)) return c.match();
    }
    c.reset(alternative);
    if (c.literal("AUTO_CONFIG_URL") && c.spaces() && c.run(isNotSpace)) return c.match();
    return std::nullopt;
}
// "^dhcp-option +PROXY_BYPASS +.+"
inline Match dhcpProxyBypass(std::string_view line) {
    Cursor c(line);
    if (!(dhcpOption(c) && c.literal("PROXY_BYPASS") && c.literal(" "))) return std::nullopt;
    // The first space belongs to " +"; ".+" takes the rest of the line, spaces included.
    if (!c.run([](char32_t ch) { return !text::isLineBreak(ch); })) return std::nullopt;
    return c.match();
}
// "^redirect-gateway.*"
inline Match redirectGateway(std::string_view line) {
    Cursor c(line);
    if (!c.literal("redirect-gateway")) return std::nullopt;
    c.restOfLine();
    return c.match();
}
// "^route-nopull"
inline Match routeNoPull(std::string_view line) { return prefix(line, "route-nopull"); }
// "^scramble +(xormask|xorptrpos|reverse|obfuscate)[\s]?([^\s]+)?"
inline Match scramble(std::string_view line) {
    Cursor c(line);
    if (!(c.literal("scramble") && c.spaces())) return std::nullopt;
    if (!(c.literal("xormask") || c.literal("xorptrpos") || c.literal("reverse") || c.literal("obfuscate"))) {
        return std::nullopt;
    }
    c.one(text::isWhiteSpace);
    c.run([](char32_t ch) { return !text::isWhiteSpace(ch); });
    return c.match();
}

}  // namespace corvane::OpenVPN::matchers
