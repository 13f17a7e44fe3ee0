#include "rushline/proxycore/congestion/Choice.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace orvinta::rushline::proxycore::congestion {

namespace {
std::string lowerASCII(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// Length of the valid UTF-8 sequence at text[i], or 0.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    std::size_t length;
    std::uint32_t minimum;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    std::uint32_t code = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}
}  // namespace

std::string QuoteText(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            if (const std::size_t length = utf8SequenceLength(text, i)) {
                out.append(text.substr(i, length));
                i += length;
                continue;
            }
        }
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
            if (c < 0x20 || c >= 0x7F) {
                char escaped[5];
                std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    out += '"';
    return out;
}

std::string NormalizeType(std::string_view type) {
    const std::string lower = lowerASCII(type);
    if (lower.empty()) return "bbr";
    if (lower == "bbr" || lower == "reno") return lower;
    throw UnsupportedCongestionSetting("unsupported congestion type " + QuoteText(type));
}

std::string ParseProfile(std::string_view profile) {
    const std::string lower = lowerASCII(profile);
    if (lower.empty()) return "standard";
    if (lower == "standard" || lower == "aggressive" || lower == "conservative") return lower;
    throw UnsupportedCongestionSetting("unsupported BBR profile " + QuoteText(profile));
}

ByteCount BBRMaxDatagramSize(const ConnectionPath& path) {
    ByteCount size = path.remoteIsUDP ? 1'280 : 1'200;
    if (path.initialPacketSize > 0 && path.initialPacketSize < size) size = path.initialPacketSize;
    return size;
}

std::unique_ptr<bbrSender> NewBBRForConnection(const ConnectionPath& path, std::string_view profile,
                                               bbrSender::RandomSource random) {
    const ByteCount size = BBRMaxDatagramSize(path);
    return newBbrSender(size, 32 * size, 20'000 * size, std::string(profile), std::move(random));
}

CongestionChoice ChooseCongestionController(const CongestionSettings& settings, NodeReceiveRate nodeRate,
                                            const ConnectionPath& path, bbrSender::RandomSource random) {
    CongestionChoice choice;
    const bool reno = settings.type == "reno";
    if (!nodeRate.automatic) {
        std::uint64_t tx = nodeRate.bytesPerSecond;
        if (tx == 0 || settings.maxTx < tx) tx = settings.maxTx;
        choice.tx = tx;
    }
    if (choice.tx > 0) {
        // Rates beyond the signed range the sender counts in are capped there.
        const auto rate = static_cast<std::int64_t>(
            std::min<std::uint64_t>(choice.tx, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
        choice.controller = NewBrutalSender(rate, settings.disableLossCompensation);
    } else if (!reno) {
        choice.controller = NewBBRForConnection(path, settings.bbrProfile, std::move(random));
    }
    return choice;
}

}  // namespace orvinta::rushline::proxycore::congestion
