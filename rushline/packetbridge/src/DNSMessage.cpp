/*
 * Parses DNS messages far enough to extract their questions, builds messages that hold just one
 * question, and compares questions. Names are kept in uncompressed wire form, length bytes
 * included, so a parsed name can be copied straight into a new message. Answer, authority and
 * additional records are walked to check that they fit, but their contents are not kept.
 */
#include "rushline/engine/packetbridge/DNSMessage.hpp"

#include <cstring>
#include <string_view>

#include "OrvintaCoding/Unicode.hpp"

namespace orvinta::rushline::packetbridge {

namespace {

std::uint16_t read16(std::span<const std::uint8_t> m, std::size_t at) {
    return static_cast<std::uint16_t>((m[at] << 8) | m[at + 1]);
}

// Reads the name at pos into wire form; pos moves past the name as it stands
// in the message (a pointer ends it). Pointers may only point backwards, so
// every walk ends.
bool readName(std::span<const std::uint8_t> m, std::size_t& pos, std::string* out) {
    std::size_t at = pos;
    std::size_t length = 0;
    bool jumped = false;
    if (out) out->clear();
    for (;;) {
        // Checked on every step, since both a label and a pointer can lead to the end of the
        // buffer.
        if (at >= m.size()) return false;
        const std::uint8_t label = m[at];
        if ((label & 0xC0) == 0xC0) {
            if (at + 1 >= m.size()) return false;
            // The low 14 bits are an offset from the start of the message: C0 0C leads to 12.
            const std::size_t target = (std::size_t(label & 0x3F) << 8) | m[at + 1];
            if (target >= at) return false;
            // Only the first pointer fixes where the caller resumes. A name at 20 made of a 3-byte
            // label and a pointer leaves pos at 20 + 4 + 2 = 26, wherever the pointer leads.
            if (!jumped) pos = at + 2;
            jumped = true;
            at = target;
            continue;
        }
        if (label & 0xC0) return false;
        if (at + 1 + label > m.size()) return false;
        length += 1 + std::size_t(label);
        // The cap counts length bytes and the root byte. It also ends a walk in which labels lead
        // forward again to a pointer already followed, because each such lap adds to the length.
        if (length > maxDNSNameLength) return false;
        if (out) out->append(reinterpret_cast<const char*>(m.data() + at), 1 + std::size_t(label));
        at += 1 + std::size_t(label);
        if (label == 0) {
            if (!jumped) pos = at;
            return true;
        }
    }
}

// One folding key per character: folded code points, invalid bytes kept
// apart from every code point, labels separated.
std::u32string foldedName(const std::string& wire) {
    std::u32string key;
    std::size_t at = 0;
    while (at < wire.size()) {
        const std::size_t length = static_cast<std::uint8_t>(wire[at]);
        if (at + 1 + length > wire.size()) break;
        const std::string_view label(wire.data() + at + 1, length);
        for (std::size_t i = 0; i < label.size();) {
            const std::size_t start = i;
            // decodeUTF8 advances i past what it read, so i - start tells a lone byte from a
            // multi-byte sequence.
            const char32_t c = orvinta::text::decodeUTF8(label, i);
            // An ill-formed byte (read alone, as U+FFFD) stays apart from every code point.
            if (i == start + 1 && static_cast<std::uint8_t>(label[start]) >= 0x80)
                key += static_cast<char32_t>(0x110000 + static_cast<std::uint8_t>(label[start]));
            else
                key += orvinta::text::caseFolded(c);
        }
        // The separator keeps label boundaries in the key; without it the labels "a", "bc" and
        // "ab", "c" would compare equal.
        key += static_cast<char32_t>(0x120000);
        at += 1 + length;
    }
    return key;
}

}  // namespace

std::optional<dnsMessage> parseDNSMessage(std::span<const std::uint8_t> m) {
    if (m.size() < dnsHeaderLength) return std::nullopt;
    dnsMessage out;
    out.ID = read16(m, 0);
    out.Flags = read16(m, 2);
    const std::size_t questions = read16(m, 4);
    // Added as size_t, because three 16-bit counts can exceed 65535. No bound is needed up front:
    // nothing is allocated per record, and each pass uses at least 11 bytes or fails.
    const std::size_t records = std::size_t(read16(m, 6)) + read16(m, 8) + read16(m, 10);
    std::size_t pos = dnsHeaderLength;
    // Each question takes at least 5 bytes, so the count is bounded by the size.
    if (questions > (m.size() - pos) / 5) return std::nullopt;
    out.Questions.reserve(questions);
    for (std::size_t q = 0; q < questions; ++q) {
        dnsQuestion question;
        if (!readName(m, pos, &question.Name) || pos + 4 > m.size()) return std::nullopt;
        question.Type = read16(m, pos);
        question.Class = read16(m, pos + 2);
        pos += 4;
        out.Questions.push_back(std::move(question));
    }
    for (std::size_t r = 0; r < records; ++r) {
        if (!readName(m, pos, nullptr) || pos + 10 > m.size()) return std::nullopt;
        // Type, class and time to live fill the first 8 of the 10 fixed bytes; the data length is
        // the last two.
        const std::size_t dataLength = read16(m, pos + 8);
        pos += 10;
        if (pos + dataLength > m.size()) return std::nullopt;
        pos += dataLength;
    }
    // Bytes left over after the last counted record are accepted.
    return out;
}

// Returns the number of bytes written, or 0 with out untouched if the name is empty or too long or
// the buffer too small. The name must already be in wire form with its root byte, as readName
// produces it; it is copied unchecked.
std::size_t packDNSQuestionOnly(std::span<std::uint8_t> out, std::uint16_t id, std::uint16_t flags,
                                const dnsQuestion& question) {
    const std::size_t length = dnsHeaderLength + question.Name.size() + 4;
    if (question.Name.empty() || question.Name.size() > maxDNSNameLength || out.size() < length) return 0;
    // The question count is 1 and the three record counts are 0, whatever the message being
    // replaced contained.
    const std::uint8_t header[dnsHeaderLength] = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id),
                                                  static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags),
                                                  0, 1, 0, 0, 0, 0, 0, 0};
    std::memcpy(out.data(), header, dnsHeaderLength);
    std::memcpy(out.data() + dnsHeaderLength, question.Name.data(), question.Name.size());
    std::uint8_t* tail = out.data() + dnsHeaderLength + question.Name.size();
    tail[0] = static_cast<std::uint8_t>(question.Type >> 8);
    tail[1] = static_cast<std::uint8_t>(question.Type);
    tail[2] = static_cast<std::uint8_t>(question.Class >> 8);
    tail[3] = static_cast<std::uint8_t>(question.Class);
    return length;
}

bool sameQuestion(const dnsQuestion& a, const dnsQuestion& b) {
    if (a.Type != b.Type || a.Class != b.Class) return false;
    // Identical bytes settle the usual case without building two folded keys.
    if (a.Name == b.Name) return true;
    return foldedName(a.Name) == foldedName(b.Name);
}

}  // namespace orvinta::rushline::packetbridge
