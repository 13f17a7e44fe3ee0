/*
 * Builds JSON replies as text. A ReplyValue holds null, a boolean, a number, a string or a nested
 * object and writes itself recursively, passing keys and strings through writeJSONString. Text
 * that is not UTF-8 raises an exception there; encodeReply and statsReply catch it, drop the
 * partial output and return the fixed encodingFailureReply instead.
 */
#include "backend/Reply.hpp"

#include <openssl/crypto.h>

#include <cstring>
#include <stdexcept>

#include "backend/Manager.hpp"

namespace orvinta::backend {
namespace {

// The length of the UTF-8 sequence at `at` and its code point, or 0.
std::size_t decodeUTF8(std::string_view text, std::size_t at, char32_t& point) {
    // The cast keeps bytes of 0x80 and above positive where char is signed; the range tests below
    // depend on it.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    if (lead < 0x80) {
        point = lead;
        return 1;
    }
    // 0xc0 and 0xc1 are left out because they could only start an overlong form of a point below
    // 0x80.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        point = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        point = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        point = lead & 0x07;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80) return 0;
        // Each continuation byte adds six bits: c3 a9 gives 3, then (3 << 6) | 0x29 = 0xe9.
        point = (point << 6) | (byte(at + i) & 0x3f);
    }
    // Indexed by length, the lowest point that needs that many bytes. e0 80 80 decodes to 0, below
    // 0x800, and is refused as overlong; surrogates and points past 0x10ffff are refused too.
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < smallest[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return 0;
    return length;
}

}  // namespace

// The object sits behind a shared_ptr, so copies of a ReplyValue share one ReplyObject.
ReplyValue::ReplyValue(ReplyObject value) : kind_(Kind::object), object_(std::make_shared<ReplyObject>(std::move(value))) {}

// Throws on the first bad sequence and leaves what was already appended in out, so a caller has to
// discard out on an exception.
void writeJSONString(std::string& out, std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        char32_t point = 0;
        const std::size_t length = decodeUTF8(text, i, point);
        if (length == 0) throw std::invalid_argument("text is not UTF-8");
        if (point == '"') {
            out += "\\\"";
        } else if (point == '\\') {
            out += "\\\\";
        } else if (point == '\n') {
            out += "\\n";
        } else if (point == '\r') {
            out += "\\r";
        } else if (point == '\t') {
            out += "\\t";
        } else if (point == '\b') {
            out += "\\b";
        } else if (point == '\f') {
            out += "\\f";
        } else if (point < 0x20 || point == '<' || point == '>' || point == '&' || point == 0x2028 || point == 0x2029) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += digits[(point >> shift) & 15];
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    out += '"';
}

void ReplyValue::write(std::string& out) const {
    switch (kind_) {
        case Kind::null: out += "null"; return;
        case Kind::boolean: out += boolean_ ? "true" : "false"; return;
        case Kind::number: out += std::to_string(number_); return;
        case Kind::text: writeJSONString(out, text_); return;
        case Kind::object: break;
    }
    out += '{';
    bool first = true;
    for (const auto& [key, member] : *object_) {
        if (!first) out += ',';
        first = false;
        writeJSONString(out, key);
        out += ':';
        member.write(out);
    }
    out += '}';
}

std::string encodeReply(const ReplyObject& members) {
    try {
        std::string out;
        ReplyValue(members).write(out);
        return out;
    } catch (const std::exception&) {
        return std::string(encodingFailureReply);
    }
}

std::string okReply() { return encodeReply({{"ok", true}}); }

// A code or message that is not UTF-8 makes encodeReply return the encoding failure instead, and
// this code is then lost.
std::string failureReply(std::string_view code, std::string_view message) {
    return encodeReply({{"error", ReplyObject{{"code", std::string(code)}, {"message", std::string(message)}}}, {"ok", false}});
}

// The handle goes out as a decimal string, because readers that keep numbers as doubles lose
// digits above 2^53.
std::string startReply(std::uint64_t handle) { return encodeReply({{"handle", std::to_string(handle)}, {"ok", true}}); }

// Writes members by hand, so they appear in the order of the calls below. Empty optional texts are
// left out, while last_handshake_at is always present and is null when there was no handshake.
std::string statsReply(const Stats& stats) {
    try {
        std::string out = "{\"ok\":true";
        // The leading comma is right even for the first call, since "ok" is already in the text.
        const auto member = [&](std::string_view key, const ReplyValue& value) {
            out += ',';
            writeJSONString(out, key);
            out += ':';
            value.write(out);
        };
        if (!stats.direct_diagnostics.empty()) {
            ReplyObject diagnostics;
            for (const auto& [key, value] : stats.direct_diagnostics) diagnostics.emplace(key, value);
            member("direct_diagnostics", diagnostics);
        }
        if (!stats.routing_country.empty()) member("routing_country", stats.routing_country);
        if (!stats.direct_tx_bytes.empty()) member("direct_tx_bytes", stats.direct_tx_bytes);
        if (!stats.direct_rx_bytes.empty()) member("direct_rx_bytes", stats.direct_rx_bytes);
        member("state", stats.state);
        member("session_id", stats.session_id);
        member("revision", stats.revision);
        member("last_handshake_at", stats.last_handshake_at ? ReplyValue(*stats.last_handshake_at) : ReplyValue());
        member("rx_bytes", stats.rx_bytes);
        member("tx_bytes", stats.tx_bytes);
        member("lease_remaining_ms", stats.lease_remaining_ms);
        out += '}';
        return out;
    } catch (const std::exception&) {
        return std::string(encodingFailureReply);
    }
}

// The text must be NUL-terminated, and the wipe stops at the first NUL. Null is accepted, and
// freeing is left to the caller.
void wipeReplyText(char* text) {
    // Through OPENSSL_cleanse so that the wipe before a free is not optimised away.
    if (text != nullptr) OPENSSL_cleanse(text, std::strlen(text));
}

}  // namespace orvinta::backend
