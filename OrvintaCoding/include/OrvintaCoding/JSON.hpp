#pragma once

// The shared JSON coder. Records declare their fields once and are read and
// written through JSON::decoder() / JSON::encoder():
//
//   struct Device {
//       std::string id;
//       std::optional<Date> last_seen_at;
//       static constexpr auto codingFields() {
//           return std::tuple{field("id", &Device::id), field("last_seen_at", &Device::last_seen_at)};
//       }
//   };
//
// std::optional members are optional fields (absent or null read as absent;
// absent is left out when writing); every other member is required. Types
// that need their own rules provide
//   void encodeJSON(JSONWriter&) const;  static T decodeJSON(const JSONReader&);
// and enumerations with raw texts specialise JSONEnumCases.
//
// Output is compact with sorted keys and "/" escaped as "\/"; dates are
// RFC 3339 (read with or without a fraction, written in whole seconds with Z).

#include <array>
#include <concepts>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "OrvintaCoding/Base64.hpp"
#include "OrvintaCoding/Date.hpp"
#include "OrvintaCoding/JSONLimits.hpp"

namespace orvinta {

class DecodingError : public std::exception {
public:
    enum class Kind { keyNotFound, valueNotFound, typeMismatch, dataCorrupted };

    DecodingError(Kind kind, std::vector<std::string> codingPath, std::string description);

    Kind kind() const { return kind_; }
    const std::vector<std::string>& codingPath() const { return codingPath_; }
    const std::string& description() const { return description_; }
    // The coding path joined with ".", e.g. "items.Index 0.expires_at".
    std::string pathText() const;
    const char* what() const noexcept override { return message_.c_str(); }

private:
    Kind kind_;
    std::vector<std::string> codingPath_;
    std::string description_;
    std::string message_;
};

class EncodingError : public std::exception {
public:
    EncodingError(std::vector<std::string> codingPath, std::string description);
    const std::vector<std::string>& codingPath() const { return codingPath_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::vector<std::string> codingPath_;
    std::string description_;
    std::string message_;
};

// A read-only view of one value inside a parsed document, with its coding path.
// Valid while the document it came from lives (the decode call).
class JSONReader {
public:
    enum class Type { null, boolean, integer, floating, string, array, object };

    Type type() const;
    bool isNull() const { return type() == Type::null; }

    std::string string() const;
    bool boolean() const;
    // Integers must be JSON integers (no fraction or exponent) within range.
    std::int64_t int64() const;
    std::uint64_t uint64() const;
    template <std::integral I>
    I integer() const;
    // Any JSON number.
    double number() const;
    Date date() const;

    // Object access. `member` gives nothing for a missing key (a null value is
    // returned as a null reader); `required` fails for a missing or null value.
    std::optional<JSONReader> member(std::string_view key) const;
    JSONReader required(std::string_view key) const;
    std::vector<std::string> keys() const;

    // Array access.
    std::size_t count() const;
    JSONReader element(std::size_t index) const;

    // The value written back as compact JSON with sorted keys.
    std::string rawJSON() const;

    const std::vector<std::string>& codingPath() const { return path_; }
    [[noreturn]] void fail(DecodingError::Kind kind, std::string description) const;
    [[noreturn]] void typeMismatch(std::string_view expected) const;

private:
    friend class JSONDocument;
    JSONReader(const void* value, std::vector<std::string> path) : value_(value), path_(std::move(path)) {}
    void requireType(Type type, std::string_view expected) const;

    const void* value_;
    std::vector<std::string> path_;
};

// A writable slot in a document being built.
class JSONWriter {
public:
    void string(std::string_view text);
    void boolean(bool value);
    void int64(std::int64_t value);
    void uint64(std::uint64_t value);
    // Fails with EncodingError for a non-finite number.
    void number(double value);
    void date(Date value);
    void emptyObject();
    void emptyArray();
    // Makes this slot an object (if it is not one yet) and gives the slot of `key`.
    JSONWriter member(std::string_view key);
    // Makes this slot an array (if it is not one yet) and appends a slot.
    JSONWriter append();
    // Places already encoded JSON text here (it is parsed; malformed text fails).
    void rawJSON(std::string_view text);

    const std::vector<std::string>& codingPath() const { return path_; }

private:
    friend class JSONDocument;
    JSONWriter(void* value, std::vector<std::string> path) : value_(value), path_(std::move(path)) {}

    void* value_;
    std::vector<std::string> path_;
};

// Owns one parsed or built JSON tree.
class JSONDocument {
public:
    JSONDocument();
    ~JSONDocument();
    JSONDocument(JSONDocument&&) noexcept;
    JSONDocument& operator=(JSONDocument&&) noexcept;

    // Parses strict JSON within the limits; fails with a data-corrupted
    // DecodingError (malformed, too long or nested too deeply).
    static JSONDocument parse(std::string_view bytes, jsonlimits::Limits limits = {});

    JSONReader reader() const;
    JSONWriter writer();
    // Compact, sorted keys, "/" written as "\/". Fails on invalid UTF-8 text
    // and on a tree nested deeper than the default limit.
    std::string serialize() const;

private:
    struct Tree;
    std::unique_ptr<Tree> tree_;
};

// --- Declaring records ---------------------------------------------------------

template <class Record, class Member>
struct JSONField {
    std::string_view key;
    Member Record::*member;
};

template <class Record, class Member>
constexpr JSONField<Record, Member> field(std::string_view key, Member Record::*member) {
    return {key, member};
}

// Specialise for an enumeration coded as its raw text:
//   template <> struct JSONEnumCases<VPNProtocol> {
//       static constexpr std::string_view name = "VPNProtocol";
//       static constexpr std::array cases{std::pair{VPNProtocol::wireguard, std::string_view("wireguard")}, ...};
//   };
template <class E>
struct JSONEnumCases;

template <class T>
concept JSONRecord = requires { T::codingFields(); };

template <class T>
concept JSONCustom = requires(const T& value, JSONWriter& writer, const JSONReader& reader) {
    value.encodeJSON(writer);
    { T::decodeJSON(reader) } -> std::same_as<T>;
};

template <class E>
concept JSONRawEnum = std::is_enum_v<E> && requires { JSONEnumCases<E>::cases; };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Raw text of an enumeration case, and the case of a raw text.
template <JSONRawEnum E>
constexpr std::string_view rawValue(E value) {
    for (const auto& [c, raw] : JSONEnumCases<E>::cases) {
        if (c == value) return raw;
    }
    return {};
}

template <JSONRawEnum E>
constexpr std::optional<E> fromRawValue(std::string_view raw) {
    for (const auto& [c, text] : JSONEnumCases<E>::cases) {
        if (text == raw) return c;
    }
    return std::nullopt;
}

namespace json {

template <class T>
void write(JSONWriter& writer, const T& value);
template <class T>
T read(const JSONReader& reader);

namespace detail {
template <class T>
struct Coding;

template <>
struct Coding<std::string> {
    static void write(JSONWriter& writer, const std::string& value) { writer.string(value); }
    static std::string read(const JSONReader& reader) { return reader.string(); }
};
template <>
struct Coding<bool> {
    static void write(JSONWriter& writer, bool value) { writer.boolean(value); }
    static bool read(const JSONReader& reader) { return reader.boolean(); }
};
template <std::integral I>
    requires(!std::same_as<I, bool>)
struct Coding<I> {
    static void write(JSONWriter& writer, I value) {
        if constexpr (std::is_signed_v<I>) {
            writer.int64(value);
        } else {
            writer.uint64(value);
        }
    }
    static I read(const JSONReader& reader) { return reader.integer<I>(); }
};
template <>
struct Coding<double> {
    static void write(JSONWriter& writer, double value) { writer.number(value); }
    static double read(const JSONReader& reader) { return reader.number(); }
};
template <>
struct Coding<Date> {
    static void write(JSONWriter& writer, Date value) { writer.date(value); }
    static Date read(const JSONReader& reader) { return reader.date(); }
};
template <>
struct Coding<Bytes> {
    static void write(JSONWriter& writer, const Bytes& value) { writer.string(base64::encode(value)); }
    static Bytes read(const JSONReader& reader) {
        auto bytes = base64::decode(reader.string());
        if (!bytes) reader.fail(DecodingError::Kind::dataCorrupted, "Encountered Data is not valid Base64.");
        return std::move(*bytes);
    }
};
template <class T>
struct Coding<std::vector<T>> {
    static void write(JSONWriter& writer, const std::vector<T>& value) {
        writer.emptyArray();
        for (const auto& element : value) {
            JSONWriter slot = writer.append();
            json::write(slot, element);
        }
    }
    static std::vector<T> read(const JSONReader& reader) {
        std::vector<T> out;
        const std::size_t count = reader.count();
        out.reserve(count);
        for (std::size_t i = 0; i < count; ++i) out.push_back(json::read<T>(reader.element(i)));
        return out;
    }
};
template <class T>
struct Coding<std::map<std::string, T>> {
    static void write(JSONWriter& writer, const std::map<std::string, T>& value) {
        writer.emptyObject();
        for (const auto& [key, element] : value) {
            JSONWriter slot = writer.member(key);
            json::write(slot, element);
        }
    }
    static std::map<std::string, T> read(const JSONReader& reader) {
        std::map<std::string, T> out;
        for (const auto& key : reader.keys()) out.emplace(key, json::read<T>(reader.required(key)));
        return out;
    }
};
}  // namespace detail

template <class T>
void write(JSONWriter& writer, const T& value) {
    if constexpr (JSONCustom<T>) {
        value.encodeJSON(writer);
    } else if constexpr (JSONRecord<T>) {
        writer.emptyObject();
        std::apply(
            [&](const auto&... fields) {
                (
                    [&] {
                        const auto& member = value.*(fields.member);
                        using M = std::remove_cvref_t<decltype(member)>;
                        if constexpr (IsOptional<M>::value) {
                            if (!member) return;
                            JSONWriter slot = writer.member(fields.key);
                            json::write(slot, *member);
                        } else {
                            JSONWriter slot = writer.member(fields.key);
                            json::write(slot, member);
                        }
                    }(),
                    ...);
            },
            T::codingFields());
    } else if constexpr (JSONRawEnum<T>) {
        writer.string(rawValue(value));
    } else {
        detail::Coding<T>::write(writer, value);
    }
}

template <class T>
T read(const JSONReader& reader) {
    if constexpr (JSONCustom<T>) {
        return T::decodeJSON(reader);
    } else if constexpr (JSONRecord<T>) {
        if (reader.type() != JSONReader::Type::object) reader.typeMismatch("an object");
        T value{};
        std::apply(
            [&](const auto&... fields) {
                (
                    [&] {
                        auto& member = value.*(fields.member);
                        using M = std::remove_cvref_t<decltype(member)>;
                        if constexpr (IsOptional<M>::value) {
                            auto slot = reader.member(fields.key);
                            if (slot && !slot->isNull()) member = json::read<typename M::value_type>(*slot);
                        } else {
                            member = json::read<M>(reader.required(fields.key));
                        }
                    }(),
                    ...);
            },
            T::codingFields());
        return value;
    } else if constexpr (JSONRawEnum<T>) {
        const std::string raw = reader.string();
        auto value = fromRawValue<T>(raw);
        if (!value) {
            reader.fail(DecodingError::Kind::dataCorrupted,
                        "Cannot initialize " + std::string(JSONEnumCases<T>::name) + " from invalid String value " + raw);
        }
        return *value;
    } else {
        return detail::Coding<T>::read(reader);
    }
}

}  // namespace json

template <std::integral I>
I JSONReader::integer() const {
    if constexpr (std::is_signed_v<I>) {
        const std::int64_t v = int64();
        if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max()) {
            fail(DecodingError::Kind::dataCorrupted, "Parsed JSON number <" + std::to_string(v) + "> does not fit.");
        }
        return static_cast<I>(v);
    } else {
        const std::uint64_t v = uint64();
        if (v > std::numeric_limits<I>::max()) {
            fail(DecodingError::Kind::dataCorrupted, "Parsed JSON number <" + std::to_string(v) + "> does not fit.");
        }
        return static_cast<I>(v);
    }
}

namespace JSON {

class Decoder {
public:
    // Decodes one value of type T from JSON bytes.
    Decoder() = default;
    explicit Decoder(jsonlimits::Limits limits) : limits_(limits) {}

    template <class T>
    T decode(std::string_view bytes) const {
        const JSONDocument document = JSONDocument::parse(bytes, limits_);
        return json::read<T>(document.reader());
    }

private:
    jsonlimits::Limits limits_;
};

class Encoder {
public:
    template <class T>
    std::string encode(const T& value) const {
        JSONDocument document;
        JSONWriter root = document.writer();
        json::write(root, value);
        return document.serialize();
    }
};

// A new coder for each use.
inline Decoder decoder() { return {}; }
inline Encoder encoder() { return {}; }

}  // namespace JSON
}  // namespace orvinta
