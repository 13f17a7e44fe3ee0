#include "OrvintaCore/Tunnel/PersonalImport.hpp"

#include <algorithm>
#include <cstdint>

#include "OrvintaCoding/Base64.hpp"
#include "OrvintaCoding/Unicode.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Tunnel/IPPrefix.hpp"
#include "OrvintaCore/Tunnel/PersonalVPNError.hpp"

namespace orvinta::PersonalImport {
namespace {

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

bool isIPAddress(std::string_view text) {
    const std::string candidate = std::string(text) + (text.find(':') != std::string_view::npos ? "/128" : "/32");
    try {
        IPPrefix prefix(candidate);
        return true;
    } catch (const APIProblem&) {
        return false;
    }
}

bool isDNSLabel(std::string_view label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    return std::all_of(label.begin(), label.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

}  // namespace

void host(std::string_view text) {
    // Every host that can pass is ASCII, so bytes stand for characters here.
    if (text.empty() || text.size() > 253 || text.find('%') != std::string_view::npos) {
        throw PersonalVPNError::invalid();
    }
    if (text.find('\0') == std::string_view::npos && isIPAddress(text)) return;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view label =
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!isDNSLabel(label)) throw PersonalVPNError::invalid();
        if (dot == std::string_view::npos) return;
        start = dot + 1;
    }
}

std::vector<std::string> profileLines(std::string_view text) {
    if (text.empty() || text.size() > maxBytes || text.find('\0') != std::string_view::npos ||
        !text::isValidUTF8(text)) {
        throw PersonalVPNError::invalid();
    }
    if (text.starts_with(byteOrderMark)) text.remove_prefix(byteOrderMark.size());
    std::vector<std::string> out;
    for (const auto piece : text::splitLines(text)) {
        const auto line = text::trim(piece);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        out.emplace_back(line);
    }
    return out;
}

void checkKey(std::string_view text, bool nonZero) {
    const auto bytes = base64::decode(text);
    if (!bytes || bytes->size() != 32 || base64::encode(*bytes) != text) throw PersonalVPNError::invalid();
    if (nonZero && std::all_of(bytes->begin(), bytes->end(), [](std::uint8_t b) { return b == 0; })) {
        throw PersonalVPNError::invalid();
    }
}

std::string canonicalPrefix(std::string_view text, bool maskHostBits) {
    const IPPrefix prefix(text);
    return maskHostBits ? prefix.parsed().masked().text() : prefix.parsed().text();
}

std::vector<std::string> canonicalAddresses(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    out.reserve(texts.size());
    for (const auto& text : texts) {
        const std::string prefix =
            canonicalPrefix(text + (text.find(':') != std::string::npos ? "/128" : "/32"), false);
        out.push_back(prefix.substr(0, prefix.find('/')));
    }
    return out;
}

std::vector<std::string> commaList(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const auto piece = text.substr(start, comma - start);
        if (!piece.empty()) out.emplace_back(text::trim(piece));
        start = comma + 1;
    }
    return out;
}

}  // namespace orvinta::PersonalImport
