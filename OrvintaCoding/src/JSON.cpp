/*
 * Reads and writes JSON through light cursors over an nlohmann tree that a document owns. parse()
 * checks size and nesting before it builds the tree; a reader or writer then holds an untyped
 * pointer to one node and the keys that led there, so its errors name their place. Stepping to a
 * child gives a new cursor with a longer path. Cursors own nothing, so the document must outlive
 * them. serialize() checks the depth again, since writers can build a tree that parse() never saw.
 */
#include "OrvintaCoding/JSON.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "OrvintaCoding/JSONLimits.hpp"

namespace orvinta {
namespace {

using Json = nlohmann::json;

// The cast is unchecked: the pointer must have been taken from a Json node, as each cursor built
// in this file does.
const Json& node(const void* value) { return *static_cast<const Json*>(value); }
Json& node(void* value) { return *static_cast<Json*>(value); }

std::string joinPath(const std::vector<std::string>& path) {
    std::string out;
    for (const auto& key : path) {
        // The dot depends on the text so far, not on the position, so {"a", "b"} gives "a.b" while
        // {"", "b"} gives just "b". Dots inside keys are not escaped, so the result is for
        // reading, not for splitting again.
        if (!out.empty()) out += '.';
        out += key;
    }
    return out;
}

std::string kindName(DecodingError::Kind kind) {
    switch (kind) {
    case DecodingError::Kind::keyNotFound: return "keyNotFound";
    case DecodingError::Kind::valueNotFound: return "valueNotFound";
    case DecodingError::Kind::typeMismatch: return "typeMismatch";
    case DecodingError::Kind::dataCorrupted: return "dataCorrupted";
    }
    // Reached only when the value is none of the enumerators listed above.
    return "dataCorrupted";
}

std::vector<std::string> childPath(const std::vector<std::string>& path, std::string_view key) {
    std::vector<std::string> out = path;
    out.emplace_back(key);
    return out;
}

std::string typeName(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    case Json::value_t::number_float: return "a number with a fraction or exponent";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    default: return "an unsupported value";
    }
}

// The nesting of a tree, found without recursion; stops once above `limit`.
std::size_t treeDepth(const Json& root, std::size_t limit) {
    // Each entry pairs a node with the number of containers around it. For {"a":[1]} the object
    // counts as 1, the array as 2 and the number adds nothing, so the result is 2; a lone scalar
    // gives 0.
    std::vector<std::pair<const Json*, std::size_t>> pending{{&root, 0}};
    std::size_t deepest = 0;
    while (!pending.empty()) {
        const auto [value, level] = pending.back();
        pending.pop_back();
        if (!value->is_structured()) continue;
        const std::size_t inner = level + 1;
        if (inner > deepest) deepest = inner;
        // The early result is limit + 1, not the true depth, so callers may only compare it with
        // the limit.
        if (deepest > limit) return deepest;
        for (const auto& child : *value) pending.emplace_back(&child, inner);
    }
    return deepest;
}

// {"a":"x/y"} comes out as {"a":"x\/y"}. The strict handler throws a Json exception for a string
// that is not valid UTF-8, which serialize() turns into an EncodingError.
std::string dumpCompact(const Json& value) {
    // nlohmann keeps object keys sorted (std::map) and writes compactly; JSON
    // only carries "/" inside strings, so escaping every slash is exact.
    const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::strict);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

DecodingError::DecodingError(Kind kind, std::vector<std::string> codingPath, std::string description)
    : kind_(kind), codingPath_(std::move(codingPath)), description_(std::move(description)) {
    // The parameters have been moved from by now, so the text must be built from the members. The
    // result reads like "typeMismatch at a.b: Expected a string but found null instead.", without
    // the "at" part for an empty path.
    message_ = kindName(kind_);
    if (!codingPath_.empty()) message_ += " at " + joinPath(codingPath_);
    message_ += ": " + description_;
}

std::string DecodingError::pathText() const { return joinPath(codingPath_); }

EncodingError::EncodingError(std::vector<std::string> codingPath, std::string description)
    : codingPath_(std::move(codingPath)), description_(std::move(description)) {
    message_ = "invalidValue";
    if (!codingPath_.empty()) message_ += " at " + joinPath(codingPath_);
    message_ += ": " + description_;
}

// --- JSONReader ------------------------------------------------------------------

JSONReader::Type JSONReader::type() const {
    switch (node(value_).type()) {
    case Json::value_t::null: return Type::null;
    case Json::value_t::boolean: return Type::boolean;
    // Both stored integer kinds become one type here, so int64() and uint64() must look at the
    // node's signedness again before they convert.
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return Type::integer;
    case Json::value_t::number_float: return Type::floating;
    case Json::value_t::string: return Type::string;
    case Json::value_t::array: return Type::array;
    case Json::value_t::object: return Type::object;
    default: return Type::null;
    }
}

void JSONReader::fail(DecodingError::Kind kind, std::string description) const {
    throw DecodingError(kind, path_, std::move(description));
}

void JSONReader::typeMismatch(std::string_view expected) const {
    const Json& value = node(value_);
    // Null gets its own kind, so a caller can tell an empty value from one of the wrong type.
    if (value.is_null()) {
        fail(DecodingError::Kind::valueNotFound, "Expected " + std::string(expected) + " but found null instead.");
    }
    fail(DecodingError::Kind::typeMismatch,
         "Expected " + std::string(expected) + " but found " + typeName(value) + " instead.");
}

void JSONReader::requireType(Type wanted, std::string_view expected) const {
    if (type() != wanted) typeMismatch(expected);
}

std::string JSONReader::string() const {
    requireType(Type::string, "a string");
    return node(value_).get<std::string>();
}

bool JSONReader::boolean() const {
    requireType(Type::boolean, "a boolean");
    return node(value_).get<bool>();
}

std::int64_t JSONReader::int64() const {
    // nlohmann stores 1.0, 1e3 and integers too large for 64 bits as floats, so these already fail
    // here as type mismatches.
    requireType(Type::integer, "an integer");
    const Json& value = node(value_);
    // The parser stores integers without a minus sign as unsigned, so this is the usual branch for
    // parsed text. 9223372036854775807 passes; one more is refused, as the cast would turn it
    // negative.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            fail(DecodingError::Kind::dataCorrupted, "Parsed JSON number <" + std::to_string(v) + "> does not fit.");
        }
        return static_cast<std::int64_t>(v);
    }
    return value.get<std::int64_t>();
}

std::uint64_t JSONReader::uint64() const {
    requireType(Type::integer, "an integer");
    const Json& value = node(value_);
    // is_number_integer() is true for both integer kinds, so the second test is what leaves only
    // signed values. A signed value need not be negative: JSONWriter::int64(5) stores one.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        const auto v = value.get<std::int64_t>();
        if (v < 0) {
            fail(DecodingError::Kind::dataCorrupted, "Parsed JSON number <" + std::to_string(v) + "> does not fit.");
        }
        return static_cast<std::uint64_t>(v);
    }
    return value.get<std::uint64_t>();
}

// Integers are accepted too, but those beyond 2^53 may be rounded by the conversion.
double JSONReader::number() const {
    const Type t = type();
    if (t != Type::integer && t != Type::floating) typeMismatch("a number");
    return node(value_).get<double>();
}

Date JSONReader::date() const {
    const std::string text = string();
    if (auto date = rfc3339::parseEither(text)) return *date;
    fail(DecodingError::Kind::dataCorrupted, "Invalid RFC3339 timestamp");
}

// An empty result means only that the key is absent. A key that holds null still gives a reader,
// and required() builds on that difference.
std::optional<JSONReader> JSONReader::member(std::string_view key) const {
    requireType(Type::object, "an object");
    const Json& object = node(value_);
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    return JSONReader(&*it, childPath(path_, key));
}

JSONReader JSONReader::required(std::string_view key) const {
    auto slot = member(key);
    if (!slot) fail(DecodingError::Kind::keyNotFound, "No value associated with key \"" + std::string(key) + "\".");
    if (slot->isNull()) {
        // Thrown directly and not through fail(), because the path must include the key. For a
        // missing key, fail() above reports the path of the enclosing object instead.
        throw DecodingError(DecodingError::Kind::valueNotFound, slot->path_,
                            "Expected a value for key \"" + std::string(key) + "\" but found null instead.");
    }
    return *slot;
}

// The keys come in sorted order, not in the order of the text, because the object is a std::map.
std::vector<std::string> JSONReader::keys() const {
    requireType(Type::object, "an object");
    std::vector<std::string> out;
    for (const auto& item : node(value_).items()) out.push_back(item.key());
    return out;
}

std::size_t JSONReader::count() const {
    requireType(Type::array, "an array");
    return node(value_).size();
}

JSONReader JSONReader::element(std::size_t index) const {
    requireType(Type::array, "an array");
    const Json& array = node(value_);
    // Must come before the indexing, since nlohmann does not check the bounds of a const array.
    // With two elements, index 2 is the first to fail.
    if (index >= array.size()) fail(DecodingError::Kind::valueNotFound, "Unkeyed container is at end.");
    return JSONReader(&array[index], childPath(path_, "Index " + std::to_string(index)));
}

std::string JSONReader::rawJSON() const { return dumpCompact(node(value_)); }

// --- JSONWriter ------------------------------------------------------------------

void JSONWriter::string(std::string_view text) { node(value_) = std::string(text); }
// Each setter replaces the whole node. If it held a container, its children are destroyed and
// writers made for them must not be used again.
void JSONWriter::boolean(bool value) { node(value_) = value; }
void JSONWriter::int64(std::int64_t value) { node(value_) = value; }
void JSONWriter::uint64(std::uint64_t value) { node(value_) = value; }

void JSONWriter::number(double value) {
    // JSON has no form for NaN or infinity, and nlohmann would silently write null for them.
    if (!std::isfinite(value)) throw EncodingError(path_, "Unable to encode a non-finite number.");
    node(value_) = value;
}

void JSONWriter::date(Date value) { string(rfc3339::format(value)); }
void JSONWriter::emptyObject() { node(value_) = Json::object(); }
void JSONWriter::emptyArray() { node(value_) = Json::array(); }

JSONWriter JSONWriter::member(std::string_view key) {
    Json& object = node(value_);
    // A new node is null and becomes an object at its first member. A scalar or array already
    // there is discarded in the same way.
    if (!object.is_object()) object = Json::object();
    // Adds a null for a new key and finds the existing value for a known one. Map entries do not
    // move, so writers for other keys stay valid as more are added.
    Json& slot = object[std::string(key)];
    return JSONWriter(&slot, childPath(path_, key));
}

JSONWriter JSONWriter::append() {
    Json& array = node(value_);
    if (!array.is_array()) array = Json::array();
    // The null is a placeholder for the returned writer to fill. Growing the array may move its
    // elements, so finish with one element's writer before appending the next.
    array.push_back(nullptr);
    return JSONWriter(&array.back(), childPath(path_, "Index " + std::to_string(array.size() - 1)));
}

void JSONWriter::rawJSON(std::string_view text) {
    if (auto refusal = jsonlimits::check(text)) throw EncodingError(path_, *refusal);
    try {
        // The assignment happens only after the whole text has parsed, so a failure leaves the
        // node as it was.
        node(value_) = Json::parse(text);
    } catch (const Json::exception&) {
        throw EncodingError(path_, "The given text was not valid JSON.");
    }
}

// --- JSONDocument ----------------------------------------------------------------

struct JSONDocument::Tree {
    // Starts as null. It lives on the heap, so moving the document keeps its address and existing
    // cursors stay valid.
    Json root;
};

JSONDocument::JSONDocument() : tree_(std::make_unique<Tree>()) {}
// The destructor and moves are defined here because unique_ptr needs the complete Tree to delete
// it. A moved-from document has no tree and may only be destroyed or assigned to.
JSONDocument::~JSONDocument() = default;
JSONDocument::JSONDocument(JSONDocument&&) noexcept = default;
JSONDocument& JSONDocument::operator=(JSONDocument&&) noexcept = default;

JSONDocument JSONDocument::parse(std::string_view bytes, jsonlimits::Limits limits) {
    // Runs before the parser, so a refused text never costs the memory of a tree.
    if (auto refusal = jsonlimits::check(bytes, limits)) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, {}, "The given data was not valid JSON: " + *refusal + ".");
    }
    JSONDocument document;
    try {
        document.tree_->root = Json::parse(bytes.begin(), bytes.end());
    } catch (const Json::exception&) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, {}, "The given data was not valid JSON.");
    }
    return document;
}

JSONReader JSONDocument::reader() const { return JSONReader(&tree_->root, {}); }
JSONWriter JSONDocument::writer() { return JSONWriter(&tree_->root, {}); }

std::string JSONDocument::serialize() const {
    // A tree built by hand is bounded like a parsed one: the writer recurses.
    if (treeDepth(tree_->root, jsonlimits::defaultMaxDepth) > jsonlimits::defaultMaxDepth) {
        // The default limit applies even to a document that was parsed with a larger one.
        throw EncodingError({}, "The value is nested deeper than " + std::to_string(jsonlimits::defaultMaxDepth) + " levels.");
    }
    // JSONWriter::string() stores its bytes unchecked, so ill-formed UTF-8 first shows here, where
    // its path is no longer known.
    try {
        return dumpCompact(tree_->root);
    } catch (const Json::exception&) {
        throw EncodingError({}, "A text is not valid UTF-8.");
    }
}

}  // namespace orvinta
