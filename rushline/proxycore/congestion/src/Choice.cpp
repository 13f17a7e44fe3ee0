/*
 * Settles which congestion controller a connection gets and checks the text settings behind that
 * choice. A positive fixed rate leads to the Brutal sender, otherwise BBR is built unless the type
 * is "reno", which leaves the controller unassigned. NormalizeType and ParseProfile fold case,
 * fill in defaults and throw on unknown names, quoting the rejected text so that control
 * characters and broken UTF-8 stay readable.
 */
#include "rushline/proxycore/congestion/Choice.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace orvinta::rushline::proxycore::congestion {

namespace {
// Changes only the bytes A to Z, whatever the locale, so UTF-8 sequences pass through intact.
std::string lowerASCII(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// The length of the valid UTF-8 sequence at text[i] and its code point, or 0.
std::size_t utf8Sequence(std::string_view text, std::size_t i, char32_t& rune) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t first = byte(i);
    std::size_t length = 0;
    char32_t min = 0;
    // 0xc0 and 0xc1 could only start overlong forms, and 0x80 to 0xbf only continue a sequence.
    // ASCII also yields 0 here, so the caller handles it first.
    if (first >= 0xc2 && first <= 0xdf) {
        length = 2, rune = first & 0x1f, min = 0x80;
    } else if (first >= 0xe0 && first <= 0xef) {
        length = 3, rune = first & 0x0f, min = 0x800;
    } else if (first >= 0xf0 && first <= 0xf4) {
        length = 4, rune = first & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // Must come before the loop, which would otherwise read past the end of a truncated sequence.
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) return 0;
        // Each continuation byte adds six bits: e2 82 ac goes 0x2, 0x82, 0x20ac.
        rune = (rune << 6) | (byte(i + k) & 0x3f);
    }
    // Rejects overlong forms (e0 80 80 gives 0, below 0x800), surrogates, and values past the
    // Unicode limit (f4 90 80 80 gives 0x110000).
    if (rune < min || rune > 0x10ffff || (rune >= 0xd800 && rune <= 0xdfff)) return 0;
    return length;
}

void appendHex(std::string& out, const char* format, unsigned value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, format, value);
    out += buffer;
}

}  // namespace

std::string QuoteText(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\a': out += "\\a"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\v': out += "\\v"; break;
                default:
                    if (c < 0x20 || c == 0x7f) appendHex(out, "\\x%02x", c);
                    else out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        char32_t rune = 0;
        const std::size_t length = utf8Sequence(text, i, rune);
        // Consumes a single byte, so decoding resumes at the next one: e2 followed by 'A' prints
        // \xe2 and then A.
        if (length == 0) {
            appendHex(out, "\\x%02x", c);
            ++i;
        } else if (rune < 0xa0) {
            appendHex(out, "\\u%04x", static_cast<unsigned>(rune));
            i += length;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out + "\"";
}

std::string NormalizeType(std::string_view type) {
    const std::string lower = lowerASCII(type);
    if (lower.empty()) return "bbr";
    if (lower == "bbr" || lower == "reno") return lower;
    throw UnsupportedCongestionSetting("unsupported congestion type " + QuoteText(type));
}

// Folding matters to the sender, which compares profile names exactly: given "Aggressive"
// unfolded, it runs with the standard parameters.
std::string ParseProfile(std::string_view profile) {
    const std::string lower = lowerASCII(profile);
    if (lower.empty()) return "standard";
    if (lower == "standard" || lower == "aggressive" || lower == "conservative") return lower;
    throw UnsupportedCongestionSetting("unsupported BBR profile " + QuoteText(profile));
}

ByteCount BBRMaxDatagramSize(const ConnectionPath& path) {
    ByteCount size = path.remoteIsUDP ? 1'280 : 1'200;
    // The configured size can only lower the default: on UDP 1,250 gives 1,250, while 1,400 gives
    // 1,280. Zero or less is ignored.
    if (path.initialPacketSize > 0 && path.initialPacketSize < size) size = path.initialPacketSize;
    return size;
}

std::unique_ptr<bbrSender> NewBBRForConnection(const ConnectionPath& path, std::string_view profile,
                                               bbrSender::RandomSource random) {
    const ByteCount size = BBRMaxDatagramSize(path);
    // Initial window of 32 datagrams and maximum of 20,000: 40,960 and 25,600,000 bytes at size
    // 1,280.
    return newBbrSender(size, 32 * size, 20'000 * size, std::string(profile), std::move(random));
}

CongestionChoice ChooseCongestionController(const CongestionSettings& settings, NodeReceiveRate nodeRate,
                                            const ConnectionPath& path, bbrSender::RandomSource random) {
    CongestionChoice choice;
    // An exact comparison, so the type must already have gone through NormalizeType.
    const bool reno = settings.type == "reno";
    if (!nodeRate.automatic) {
        std::uint64_t tx = nodeRate.bytesPerSecond;
        // The smaller rate wins, and a node rate of 0 means no limit from the node: 800 against a
        // maxTx of 500 gives 500, and so does 0. A maxTx of 0 gives 0 and falls through to the
        // type.
        if (tx == 0 || settings.maxTx < tx) tx = settings.maxTx;
        choice.tx = tx;
    }
    if (choice.tx > 0) {
        // Rates beyond the signed range the sender counts in are capped there.
        const auto rate = static_cast<std::int64_t>(
            std::min<std::uint64_t>(choice.tx, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
        // A positive rate takes precedence over the configured type, "reno" included.
        choice.controller = NewBrutalSender(rate, settings.disableLossCompensation);
    } else if (!reno) {
        choice.controller = NewBBRForConnection(path, settings.bbrProfile, std::move(random));
    }
    return choice;
}

}  // namespace orvinta::rushline::proxycore::congestion
