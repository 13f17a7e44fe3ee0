#pragma once

// strongSwan's VICI wire format: packets of a 32-bit big-endian length, a
// packet type, a name for the named types, and a message of sections,
// key/value pairs and lists.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvinta::tunneld::vici {

// Packets larger than this are refused both ways.
inline constexpr std::size_t kMaxPacketBytes = 512 * 1024;
// Sections and lists nested deeper than this are refused.
inline constexpr std::size_t kMaxDepth = 32;

class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
class EncodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Element;

// A message, or a section inside one: its elements in wire order.
struct Section {
    std::vector<Element> elements;

    // Adders; they return *this (or the new section) for chaining.
    Section& set(std::string name, std::string value);
    Section& list(std::string name, std::vector<std::string> items);
    Section& section(std::string name);

    // The first element of this name and kind, or nothing.
    const std::string* value(std::string_view name) const;
    const std::vector<std::string>* items(std::string_view name) const;
    const Section* child(std::string_view name) const;
    // value(name) or the fallback.
    std::string text(std::string_view name, std::string_view fallback = {}) const;

    bool operator==(const Section&) const;
};

struct Element {
    enum class Kind { value, list, section };
    Kind kind = Kind::value;
    std::string name;
    std::string value;               // Kind::value
    std::vector<std::string> items;  // Kind::list
    Section section;                 // Kind::section

    bool operator==(const Element&) const = default;
};

enum class PacketType : std::uint8_t {
    cmdRequest = 0,
    cmdResponse = 1,
    cmdUnknown = 2,
    eventRegister = 3,
    eventUnregister = 4,
    eventConfirm = 5,
    eventUnknown = 6,
    event = 7,
};

// Whether packets of this type carry a name.
bool isNamed(PacketType type);

struct Packet {
    PacketType type = PacketType::cmdRequest;
    std::string name;  // named types only
    Section message;

    bool operator==(const Packet&) const = default;
};

// The message's bytes. Throws EncodeError for a name longer than 255 bytes,
// a value longer than 65535 bytes or nesting deeper than kMaxDepth.
std::string encodeMessage(const Section& message);
// Throws DecodeError for anything that is not exactly one well-formed message.
Section decodeMessage(std::string_view bytes);

// The packet with its length prefix. Throws EncodeError as above and for a
// packet over kMaxPacketBytes.
std::string encodePacket(const Packet& packet);
// One packet from its bytes after the length prefix. Throws DecodeError.
Packet decodePacket(std::string_view payload);

// Splits a byte stream into packet payloads.
class PacketReader {
public:
    void append(std::string_view bytes) { buffer_.append(bytes); }
    // The next whole payload, or nothing until more bytes came. Throws
    // DecodeError for a length of 0 or over kMaxPacketBytes.
    std::optional<std::string> next();
    // Bytes still needed for the packet in progress (4 before a length).
    std::size_t needed() const;

private:
    std::string buffer_;
};

}  // namespace orvinta::tunneld::vici
