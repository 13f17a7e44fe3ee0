/*
 * Converts between Section trees and VICI bytes, and cuts an incoming byte stream into packets.
 * Outgoing, encodePacket writes the type, an optional name and the message from putSection, then
 * puts a length prefix in front. Incoming, PacketReader::next strips that prefix and hands out one
 * payload, which decodePacket takes apart, with readSection rebuilding the tree through a Cursor.
 * Size and depth limits are checked in both directions, with EncodeError on one side and
 * DecodeError on the other.
 */
#include "tunneld/ViciMessage.hpp"

#include <algorithm>

namespace orvinta::tunneld::vici {

namespace {

// These numbers are the tag bytes on the wire, so they must match what the peer uses.
enum ElementType : std::uint8_t {
    sectionStart = 1,
    sectionEnd = 2,
    keyValue = 3,
    listStart = 4,
    listItem = 5,
    listEnd = 6,
};

// A name has a single length byte in front, hence the limit of 255.
void putName(std::string& out, std::string_view name) {
    if (name.size() > 255) throw EncodeError("a VICI name is longer than 255 bytes");
    out.push_back(static_cast<char>(name.size()));
    out.append(name);
}

// A value has a two-byte length in front, high byte first: 300 bytes give 0x01 0x2c.
void putValue(std::string& out, std::string_view value) {
    if (value.size() > 0xffff) throw EncodeError("a VICI value is longer than 65535 bytes");
    out.push_back(static_cast<char>(value.size() >> 8));
    out.push_back(static_cast<char>(value.size() & 0xff));
    out.append(value);
}

// depth counts the containers already open, with 0 for the message itself. A list takes up a level
// too, although it can hold only plain items, and readSection counts the same way. On a throw, out
// keeps a partial encoding and must be dropped.
void putSection(std::string& out, const Section& section, std::size_t depth) {
    for (const auto& element : section.elements) {
        switch (element.kind) {
        case Element::Kind::value:
            out.push_back(static_cast<char>(keyValue));
            putName(out, element.name);
            putValue(out, element.value);
            break;
        case Element::Kind::list:
            if (depth + 1 > kMaxDepth) throw EncodeError("VICI nesting too deep");
            out.push_back(static_cast<char>(listStart));
            putName(out, element.name);
            for (const auto& item : element.items) {
                out.push_back(static_cast<char>(listItem));
                putValue(out, item);
            }
            out.push_back(static_cast<char>(listEnd));
            break;
        case Element::Kind::section:
            if (depth + 1 > kMaxDepth) throw EncodeError("VICI nesting too deep");
            out.push_back(static_cast<char>(sectionStart));
            putName(out, element.name);
            putSection(out, element.section, depth + 1);
            out.push_back(static_cast<char>(sectionEnd));
            break;
        }
    }
}

// Reads forward through bytes it does not own, so the viewed buffer must outlive it. offset_ never
// passes the end; strings are handed out as copies.
class Cursor {
public:
    explicit Cursor(std::string_view bytes) : bytes_(bytes) {}
    bool done() const { return offset_ == bytes_.size(); }
    std::uint8_t byte() {
        if (done()) throw DecodeError("VICI message cut short");
        return static_cast<std::uint8_t>(bytes_[offset_++]);
    }
    std::string take(std::size_t length) {
        // Comparing with the bytes left, rather than adding length to offset_, cannot wrap around,
        // because offset_ is at most the size.
        if (bytes_.size() - offset_ < length) throw DecodeError("VICI message cut short");
        std::string out(bytes_.substr(offset_, length));
        offset_ += length;
        return out;
    }
    std::string name() { return take(byte()); }
    std::string value() {
        // Two statements fix the order of the reads; within a single expression the operands of |
        // could be evaluated in either order. 0x01 then 0x2c gives 256 + 44 = 300.
        const std::size_t high = byte();
        const std::size_t low = byte();
        return take(high << 8 | low);
    }

private:
    std::string_view bytes_;
    std::size_t offset_ = 0;
};

// Reads elements into `into` until the section's end (depth > 0) or the end
// of the bytes (depth 0).
void readSection(Cursor& cursor, Section& into, std::size_t depth) {
    for (;;) {
        if (cursor.done()) {
            if (depth > 0) throw DecodeError("VICI section not closed");
            return;
        }
        const auto type = cursor.byte();
        switch (type) {
        case sectionStart: {
            if (depth + 1 > kMaxDepth) throw DecodeError("VICI nesting too deep");
            Element element;
            element.kind = Element::Kind::section;
            element.name = cursor.name();
            // The nested call consumes the matching sectionEnd, so this loop goes on with the next
            // sibling.
            readSection(cursor, element.section, depth + 1);
            into.elements.push_back(std::move(element));
            break;
        }
        case sectionEnd:
            if (depth == 0) throw DecodeError("VICI section end without a start");
            return;
        case keyValue: {
            // kind stays at its default, which has to be Kind::value for Section::value to find
            // the element; Section::set relies on this too.
            Element element;
            element.name = cursor.name();
            element.value = cursor.value();
            into.elements.push_back(std::move(element));
            break;
        }
        case listStart: {
            if (depth + 1 > kMaxDepth) throw DecodeError("VICI nesting too deep");
            Element element;
            element.kind = Element::Kind::list;
            element.name = cursor.name();
            for (;;) {
                // Lists cut short end here as well, since byte() throws at the end of the input.
                const auto inner = cursor.byte();
                if (inner == listEnd) break;
                if (inner != listItem) throw DecodeError("VICI list holds something other than items");
                element.items.push_back(cursor.value());
            }
            into.elements.push_back(std::move(element));
            break;
        }
        default:
            throw DecodeError("unknown VICI element type " + std::to_string(type));
        }
    }
}

template <class Predicate>
const Element* findElement(const Section& section, std::string_view name, Predicate kind) {
    // Name and kind must both match, and the first match wins. The pointer leads into
    // section.elements, so it must not be used after the section is changed or destroyed.
    const auto found = std::find_if(section.elements.begin(), section.elements.end(),
                                    [&](const Element& element) { return element.name == name && kind(element); });
    return found == section.elements.end() ? nullptr : &*found;
}

}  // namespace

// Appends without looking for an existing name: after set("a", "1").set("a", "2") both are
// encoded, and text("a") returns "1".
Section& Section::set(std::string name, std::string value) {
    Element element;
    element.name = std::move(name);
    element.value = std::move(value);
    elements.push_back(std::move(element));
    return *this;
}

Section& Section::list(std::string name, std::vector<std::string> items) {
    Element element;
    element.kind = Element::Kind::list;
    element.name = std::move(name);
    element.items = std::move(items);
    elements.push_back(std::move(element));
    return *this;
}

// Unlike set and list, this returns the new child and not *this. The reference points into
// elements, so fill the child before adding siblings, which may move it.
Section& Section::section(std::string name) {
    Element element;
    element.kind = Element::Kind::section;
    element.name = std::move(name);
    elements.push_back(std::move(element));
    return elements.back().section;
}

const std::string* Section::value(std::string_view name) const {
    const auto* found = findElement(*this, name, [](const Element& e) { return e.kind == Element::Kind::value; });
    return found ? &found->value : nullptr;
}

const std::vector<std::string>* Section::items(std::string_view name) const {
    const auto* found = findElement(*this, name, [](const Element& e) { return e.kind == Element::Kind::list; });
    return found ? &found->items : nullptr;
}

const Section* Section::child(std::string_view name) const {
    const auto* found = findElement(*this, name, [](const Element& e) { return e.kind == Element::Kind::section; });
    return found ? &found->section : nullptr;
}

// The fallback also applies when the name exists only as a list or a section.
std::string Section::text(std::string_view name, std::string_view fallback) const {
    const auto* found = value(name);
    return found ? *found : std::string(fallback);
}

bool Section::operator==(const Section& other) const { return elements == other.elements; }

// Encoder and decoder both ask this function whether a name follows the type byte, which keeps
// their layouts in step.
bool isNamed(PacketType type) {
    return type == PacketType::cmdRequest || type == PacketType::eventRegister || type == PacketType::eventUnregister ||
           type == PacketType::event;
}

std::string encodeMessage(const Section& message) {
    std::string out;
    // The outermost section gets no start or end tag; the end of the bytes closes it, and an empty
    // message encodes to nothing.
    putSection(out, message, 0);
    return out;
}

Section decodeMessage(std::string_view bytes) {
    Cursor cursor(bytes);
    Section message;
    readSection(cursor, message, 0);
    return message;
}

std::string encodePacket(const Packet& packet) {
    std::string payload;
    payload.push_back(static_cast<char>(packet.type));
    if (isNamed(packet.type)) putName(payload, packet.name);
    payload += encodeMessage(packet.message);
    if (payload.size() > kMaxPacketBytes) throw EncodeError("VICI packet too large");
    std::string out;
    // The prefix counts the type, name and message but not its own four bytes. A cmdRequest named
    // "version" with an empty message has 1 + 1 + 7 = 9 payload bytes, so 13 go out.
    const auto length = static_cast<std::uint32_t>(payload.size());
    out.push_back(static_cast<char>(length >> 24));
    out.push_back(static_cast<char>(length >> 16 & 0xff));
    out.push_back(static_cast<char>(length >> 8 & 0xff));
    out.push_back(static_cast<char>(length & 0xff));
    out += payload;
    return out;
}

// Expects the payload without its length prefix, as PacketReader::next returns it.
Packet decodePacket(std::string_view payload) {
    if (payload.empty()) throw DecodeError("empty VICI packet");
    if (payload.size() > kMaxPacketBytes) throw DecodeError("VICI packet too large");
    const auto type = static_cast<std::uint8_t>(payload[0]);
    // This bound works only while event is the highest PacketType value and there are no gaps
    // below it.
    if (type > static_cast<std::uint8_t>(PacketType::event)) throw DecodeError("unknown VICI packet type " + std::to_string(type));
    Packet packet;
    packet.type = static_cast<PacketType>(type);
    std::size_t offset = 1;
    if (isNamed(packet.type)) {
        // Checked first so that the subtraction of 2 below cannot wrap around.
        if (payload.size() < 2) throw DecodeError("VICI packet name cut short");
        const std::size_t length = static_cast<std::uint8_t>(payload[1]);
        if (payload.size() - 2 < length) throw DecodeError("VICI packet name cut short");
        packet.name = std::string(payload.substr(2, length));
        offset = 2 + length;
    }
    // offset may equal the payload size, as with nine bytes and a name of seven; substr then
    // yields an empty view and the message has no elements.
    packet.message = decodeMessage(payload.substr(offset));
    return packet;
}

namespace {

// The length prefix at the start of the buffer (which holds at least 4 bytes).
std::size_t lengthPrefix(const std::string& buffer) {
    // Each byte goes through uint8_t first, because a signed char of 0x80 or more would spread its
    // sign into the higher bits.
    return static_cast<std::size_t>(static_cast<std::uint8_t>(buffer[0])) << 24 |
           static_cast<std::size_t>(static_cast<std::uint8_t>(buffer[1])) << 16 |
           static_cast<std::size_t>(static_cast<std::uint8_t>(buffer[2])) << 8 |
           static_cast<std::size_t>(static_cast<std::uint8_t>(buffer[3]));
}

}  // namespace

// Returns nothing, and leaves the buffer alone, until a whole packet has arrived. Bytes behind
// that packet stay for the next call.
std::optional<std::string> PacketReader::next() {
    if (buffer_.size() < 4) return std::nullopt;
    const std::size_t length = lengthPrefix(buffer_);
    // Judged as soon as the prefix is there, so an oversized length fails at once instead of
    // making the caller buffer towards it. The bad prefix is not removed, so later calls throw
    // again.
    if (length == 0 || length > kMaxPacketBytes) throw DecodeError("VICI packet length out of range");
    if (buffer_.size() - 4 < length) return std::nullopt;
    std::string payload = buffer_.substr(4, length);
    buffer_.erase(0, 4 + length);
    return payload;
}

// Counts in two stages, since the payload length is unknown until the prefix is complete. For a
// nine-byte payload it gives 4 on an empty buffer, 9 after the prefix, 3 with ten bytes buffered
// and 0 at thirteen.
std::size_t PacketReader::needed() const {
    if (buffer_.size() < 4) return 4 - buffer_.size();
    const std::size_t length = lengthPrefix(buffer_);
    return buffer_.size() - 4 >= length ? 0 : length - (buffer_.size() - 4);
}

}  // namespace orvinta::tunneld::vici
