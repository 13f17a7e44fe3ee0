/*
 * Turns the line-based configuration text into a Change without touching live state, and checks a
 * merged Hushveil parameter set for consistency. The parser walks the text line by line: settings
 * belong to the interface until the first public_key line, and after that to the peer opened last.
 * Values pass through small strict parsers that report failure by bool, and the first failure ends
 * the run with an error text. The output may then be partly filled, so a caller may use it only
 * when the returned text is empty.
 */
#include "ConfigText.hpp"

#include <charconv>

namespace orvinta::backend::wireguard::config {
namespace {

// A key's position here is its index in HushveilChange::values and in the pointer table of
// applyTo, so the three must keep one order.
constexpr std::string_view kHushveilKeys[11] = {"jc", "jmin", "jmax", "s1", "s2", "s3", "s4", "h1", "h2", "h3", "h4"};

// The largest UDP payload; nothing the framing sends may be longer.
constexpr std::uint32_t kMaxDatagram = 65507;

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Takes exactly 64 hex digits in either case, high digit first: "1f" becomes 1 << 4 | 15 = 31. A
// bad digit late in the text leaves the earlier bytes already written, so out is meaningless after
// false.
bool parseKey(std::string_view value, Bytes32& out) {
    if (value.size() != 64) return false;
    for (std::size_t i = 0; i < 32; ++i) {
        const int hi = hexDigit(value[2 * i]);
        const int lo = hexDigit(value[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

template <typename T>
bool parseUnsigned(std::string_view value, T& out) {
    // Leading zeros are refused, so each number has a single spelling: "0" passes, "07" does not.
    if (value.empty() || (value.size() > 1 && value[0] == '0')) return false;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
    // A number too large for T sets ec, and trailing characters leave end short of the text: for a
    // 16-bit T "65536" fails the first test, and "80x" fails the second.
    return ec == std::errc{} && end == value.data() + value.size();
}

bool parseBool(std::string_view value, bool& out) {
    if (value == "true") {
        out = true;
        return true;
    }
    if (value == "false") {
        out = false;
        return true;
    }
    return false;
}

std::string lineError(std::size_t line, std::string_view what) { return "line " + std::to_string(line) + ": " + std::string(what); }

std::string badValue(std::size_t line, std::string_view key) {
    return lineError(line, "invalid value for " + std::string(key));
}

}  // namespace

bool HushveilChange::any() const {
    for (const auto& v : values)
        if (v) return true;
    return false;
}

// Values the text did not name keep what p already holds, so a partial change merges into the
// current set. The merged result is what checkHushveil has to see, because its rules compare
// fields with each other.
void HushveilChange::applyTo(HushveilParameters& p) const {
    std::uint32_t* fields[11] = {&p.jc, &p.jmin, &p.jmax, &p.s[0], &p.s[1], &p.s[2], &p.s[3], &p.h[0], &p.h[1], &p.h[2], &p.h[3]};
    for (int i = 0; i < 11; ++i)
        if (values[i]) *fields[i] = *values[i];
}

std::string checkHushveil(const HushveilParameters& p) {
    if (p.jc > 128 || p.jmin > p.jmax || p.jmax > kMaxDatagram) return "invalid junk parameters";
    const std::uint32_t sizes[4] = {148, 92, 64, 32};
    // Padding plus the fixed size must fit one datagram, and the last kind also keeps 1280 bytes
    // free. The first limit is 65507 - 148 = 65359, the last 65507 - 32 - 1280 = 64195.
    // Subtracting from the constant rather than adding to p.s[i] keeps a huge padding value from
    // wrapping round.
    for (int i = 0; i < 4; ++i)
        if (p.s[i] > kMaxDatagram - sizes[i] - (i == 3 ? 1280 : 0)) return "invalid padding size";
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < i; ++j)
            if (p.h[i] == p.h[j]) return "message headers must be distinct";
    return {};
}

std::string parse(std::string_view text, bool hushveil, Change& out) {
    std::size_t lineNumber = 0;
    PeerChange* peer = nullptr;
    while (!text.empty()) {
        ++lineNumber;
        const auto newline = text.find('\n');
        // The last line needs its line feed too, so a text cut off in the middle of a value is
        // refused instead of being read with a shortened value.
        if (newline == std::string_view::npos) return lineError(lineNumber, "line does not end in a line feed");
        const std::string_view line = text.substr(0, newline);
        text.remove_prefix(newline + 1);
        if (line.empty()) {
            if (text.empty()) break;  // a closing blank line
            return lineError(lineNumber, "empty line");
        }
        // The first '=' splits the line, so later ones stay in the value. Spaces are not trimmed
        // and make a key unknown or a value invalid.
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) return lineError(lineNumber, "expected key=value");
        const std::string_view key = line.substr(0, eq);
        const std::string_view value = line.substr(eq + 1);

        if (key == "public_key") {
            PeerChange next;
            if (!parseKey(value, next.publicKey)) return badValue(lineNumber, key);
            out.peers.push_back(std::move(next));
            // push_back may move the vector's elements, so the pointer is taken anew after each
            // one. A repeated public_key opens another entry rather than returning to the earlier
            // one.
            peer = &out.peers.back();
            continue;
        }
        // Once a peer is open there is no way back: an interface key after the first public_key
        // ends as an unknown peer key.
        if (!peer) {
            if (key == "private_key") {
                Key k;
                if (!parseKey(value, k)) return badValue(lineNumber, key);
                out.privateKey = k;
            } else if (key == "listen_port") {
                std::uint16_t port = 0;
                if (value != "0" && !parseUnsigned(value, port)) return badValue(lineNumber, key);
                // Zero still fills the optional, which keeps "set to 0" apart from "not
                // mentioned". If the key is repeated, the last line wins.
                out.listenPort = port;
            } else if (key == "fwmark") {
                std::uint32_t mark = 0;
                if (value != "0" && !parseUnsigned(value, mark)) return badValue(lineNumber, key);
                out.fwmark = mark;
            } else if (key == "replace_peers") {
                if (!parseBool(value, out.replacePeers)) return badValue(lineNumber, key);
            } else {
                int index = -1;
                for (int i = 0; i < 11; ++i)
                    if (key == kHushveilKeys[i]) index = i;
                // The name is looked up before the engine kind is tested, so a misspelt key is
                // reported as unknown even without the Hushveil engine.
                if (index < 0) return lineError(lineNumber, "unknown interface key");
                if (!hushveil) return lineError(lineNumber, "key " + std::string(key) + " needs the Hushveil engine");
                std::uint32_t v = 0;
                if (value != "0" && !parseUnsigned(value, v)) return badValue(lineNumber, key);
                out.hushveil.values[index] = v;
            }
            continue;
        }
        if (key == "preshared_key") {
            Key k;
            if (!parseKey(value, k)) return badValue(lineNumber, key);
            peer->presharedKey = k;
        } else if (key == "endpoint") {
            auto e = Endpoint::parse(value);
            if (!e) return badValue(lineNumber, key);
            peer->endpoint = *e;
        } else if (key == "persistent_keepalive_interval") {
            std::uint16_t seconds = 0;
            if (value != "0" && !parseUnsigned(value, seconds)) return badValue(lineNumber, key);
            peer->persistentKeepalive = seconds;
        } else if (key == "replace_allowed_ips") {
            if (!parseBool(value, peer->replaceAllowedIps)) return badValue(lineNumber, key);
        } else if (key == "allowed_ip") {
            const auto prefix = packet::IPPrefix::parse(value);
            if (!prefix) return badValue(lineNumber, key);
            // Repeated allowed_ip lines add up, whereas a repeated preshared_key or endpoint
            // replaces the earlier value.
            peer->allowedIps.push_back(prefix->masked());
        } else if (key == "remove") {
            if (!parseBool(value, peer->remove)) return badValue(lineNumber, key);
        } else if (key == "update_only") {
            if (!parseBool(value, peer->updateOnly)) return badValue(lineNumber, key);
        } else if (key == "protocol_version") {
            // Only checked; nothing about the version is stored in the change.
            if (value != "1") return lineError(lineNumber, "unsupported protocol_version");
        } else {
            return lineError(lineNumber, "unknown peer key");
        }
    }
    return {};
}

// Writes two lower-case digits per byte, high half first, so 31 gives "1f" and parseKey can read a
// 32-byte result back.
std::string hex(ByteView bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace orvinta::backend::wireguard::config
