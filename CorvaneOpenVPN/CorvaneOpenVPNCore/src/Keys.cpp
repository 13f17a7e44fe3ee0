/*
 * Parses key material from text, hands out the parts of a static key by role, and converts keys,
 * wraps and XOR settings to and from JSON. Text enters through StaticKey::fromFile, which splits
 * it for fromLines, or through TLSWrap::fromCryptV2PEM, and malformed text yields an empty
 * optional. JSON decoding reports bad input through the reader instead, so the two routes need
 * different handling by callers. A TLSWrap owns a StaticKey and nests that key's JSON inside its
 * own. The text parsers overwrite their working copies of the key before returning.
 */
#include <openssl/crypto.h>

#include "CorvaneOpenVPNCore/CryptoContainer.hpp"
#include "CorvaneOpenVPNCore/StaticKey.hpp"
#include "CorvaneOpenVPNCore/TLSWrap.hpp"
#include "CorvaneOpenVPNCore/XORMethod.hpp"
#include "CorvaneUtils/Fatal.hpp"
#include "OrvintaCoding/Unicode.hpp"

namespace corvane::OpenVPN {

namespace text = orvinta::text;

namespace {

constexpr std::string_view staticKeyBegin = "-----BEGIN OpenVPN Static key V1-----";
constexpr std::string_view staticKeyEnd = "-----END OpenVPN Static key V1-----";
constexpr std::string_view cryptV2Begin = "-----BEGIN OpenVPN tls-crypt-v2 client key-----";
constexpr std::string_view cryptV2End = "-----END OpenVPN tls-crypt-v2 client key-----";

// Both limits are inclusive and count decoded bytes, not base64 characters. With a 256-byte key in
// front, the smallest blob leaves 291 bytes for the wrapped part.
constexpr std::size_t cryptV2MinimumLength = 547;
constexpr std::size_t cryptV2MaximumLength = 1280;

// Wipes a text that held key material.
void wipe(std::string& text) {
    // The overwrite must come before clear(), which only resets the size and leaves the old
    // characters in memory. OPENSSL_cleanse is used because a compiler may drop a plain memset on
    // a buffer that is not read again.
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}
void wipe(Data& data) {
    if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
    data.clear();
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a character that isHexDigit accepts, since anything else falls through to the uppercase
// branch and gives a meaningless value. For example, 'c' gives 2 + 10 = 12.
std::uint8_t nibble(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    return static_cast<std::uint8_t>(c - 'A' + 10);
}

Data readMask(const orvinta::JSONReader& payload) {
    return orvinta::json::read<orvinta::Bytes>(payload.required("mask"));
}

}  // namespace

// --- CryptoContainer -----------------------------------------------------------

CryptoContainer::CryptoContainer(std::string_view text) {
    const std::size_t begin = text.find("-----BEGIN ");
    // Text before the first marker is dropped, while everything after it is kept, including
    // anything that follows the block. Without a marker the constructor does not assign pem.
    if (begin != std::string_view::npos) pem = std::string(text.substr(begin));
}

// --- StaticKey -----------------------------------------------------------------

StaticKey::StaticKey(ByteView data, std::optional<Direction> direction)
    : secureData_(nullptr), direction_(direction) {
    // The length is checked before the bytes are stored, because slice() divides the key into
    // quarters and relies on the full size.
    CORVANE_PRECONDITION(static_cast<std::int64_t>(data.size()) == length, "data.count == 256");
    secureData_ = Z(data);
}

// Works as a two-state scan: comment lines are skipped until the begin marker, then hex digits are
// gathered until the end marker. Lines after the end marker are not looked at. Each failing exit
// inside the block wipes the digits gathered so far.
std::optional<StaticKey> StaticKey::fromLines(const std::vector<std::string>& lines,
                                              std::optional<Direction> direction) {
    // Two hex digits encode one byte, so a 256-byte key needs exactly 512 digits.
    constexpr std::size_t digitCount = 2 * static_cast<std::size_t>(length);
    bool inBlock = false;
    std::string digits;
    for (const auto& line : lines) {
        if (!inBlock) {
            if (!line.empty() && line.front() == '#') continue;
            if (line != staticKeyBegin) return std::nullopt;
            inBlock = true;
            continue;
        }
        // This test also protects the front() call below, which is undefined on an empty string.
        // Blank lines in a file do not get this far, because fromFile drops empty pieces.
        if (line.empty()) {
            wipe(digits);
            return std::nullopt;
        }
        if (line.front() == '-') {
            if (line != staticKeyEnd) {
                wipe(digits);
                return std::nullopt;
            }
            break;
        }
        // Checking before the append keeps digits from ever growing past the expected count,
        // however long the input is.
        if (digits.size() + line.size() > digitCount) {
            wipe(digits);
            return std::nullopt;
        }
        digits += line;
    }
    bool valid = digits.size() == digitCount;
    for (char c : digits) valid = valid && isHexDigit(c);
    if (!valid) {
        wipe(digits);
        return std::nullopt;
    }
    auto data = ZCount(length);
    for (std::size_t i = 0; i < digitCount; i += 2) {
        // The first digit of a pair is the high half of the byte: "a7" becomes (10 << 4) | 7 =
        // 167. The checks above guarantee an even count and valid digits, so i + 1 stays in range.
        data->mutableBytes()[i / 2] = static_cast<std::uint8_t>((nibble(digits[i]) << 4) | nibble(digits[i + 1]));
    }
    wipe(digits);
    return StaticKey(std::move(data), direction);
}

std::optional<StaticKey> StaticKey::fromFile(std::string_view text, std::optional<Direction> direction) {
    // A line feed right after a carriage return does not split (CR LF stays inside a piece).
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' || (i > 0 && text[i - 1] == '\r')) continue;
        if (i > start) lines.emplace_back(text.substr(start, i - start));
        start = i + 1;
    }
    // Picks up a last line that has no line feed after it.
    if (start < text.size()) lines.emplace_back(text.substr(start));
    auto key = fromLines(lines, direction);
    // The pieces are copies of the key text, so they are wiped whether or not parsing succeeded.
    for (auto& line : lines) wipe(line);
    return key;
}

// Quarter runs from 0 to 3. With 256 bytes each part is 64 long, so quarter 3 covers bytes 192 to
// 255.
std::shared_ptr<ZeroingData> StaticKey::slice(int quarter) const {
    const std::int64_t size = secureData_->count() / 4;
    return secureData_->withOffset(quarter * size, size);
}

// Cipher keys need a direction. The server encrypts with quarter 0 and the client with quarter 2,
// and cipherDecryptKey swaps them, so one side's encrypt key is the other side's decrypt key.
std::shared_ptr<ZeroingData> StaticKey::cipherEncryptKey() const {
    CORVANE_PRECONDITION(direction_.has_value(), "direction");
    return slice(*direction_ == Direction::server ? 0 : 2);
}

std::shared_ptr<ZeroingData> StaticKey::cipherDecryptKey() const {
    CORVANE_PRECONDITION(direction_.has_value(), "direction");
    return slice(*direction_ == Direction::server ? 2 : 0);
}

std::shared_ptr<ZeroingData> StaticKey::hmacSendKey() const {
    // An empty direction compares unequal to client, so it selects quarter 1. hmacReceiveKey does
    // the same, which makes both HMAC keys identical when no direction is set.
    return slice(direction_ == Direction::client ? 3 : 1);
}

std::shared_ptr<ZeroingData> StaticKey::hmacReceiveKey() const {
    if (!direction_) return slice(1);
    return slice(*direction_ == Direction::server ? 3 : 1);
}

// Compares key bytes only; two keys that differ just in direction are equal.
bool StaticKey::operator==(const StaticKey& other) const { return secureData_->isEqualToData(other.secureData_->view()); }

std::optional<Data> StaticKey::serialized() const {
    try {
        const std::string json = orvinta::JSON::encoder().encode(*this);
        return Data(json.begin(), json.end());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

StaticKey StaticKey::deserialized(ByteView json) {
    const std::string_view text(reinterpret_cast<const char*>(json.data()), json.size());
    return orvinta::JSON::decoder().decode<StaticKey>(text);
}

void StaticKey::encodeJSON(orvinta::JSONWriter& writer) const {
    writer.emptyObject();
    writer.member("data").string(orvinta::base64::encode(secureData_->view()));
    // The member is left out when there is no direction, and decodeJSON reads an absent or null
    // "dir" back as none.
    if (direction_) writer.member("dir").int64(static_cast<std::int64_t>(*direction_));
}

StaticKey StaticKey::decodeJSON(const orvinta::JSONReader& reader) {
    if (reader.type() != orvinta::JSONReader::Type::object) reader.typeMismatch("an object");
    Data bytes = orvinta::json::read<orvinta::Bytes>(reader.required("data"));
    std::optional<Direction> direction;
    if (auto dir = reader.member("dir"); dir && !dir->isNull()) {
        const auto raw = dir->int64();
        if (raw != 0 && raw != 1) {
            // The decoded key is wiped before the failure is raised, since the wipe at the end of
            // the function is not reached on this path.
            wipe(bytes);
            dir->fail(orvinta::DecodingError::Kind::dataCorrupted,
                      "Cannot initialize Direction from invalid Int value " + std::to_string(raw));
        }
        direction = static_cast<Direction>(raw);
    }
    StaticKey key(Z(bytes), direction);
    wipe(bytes);
    return key;
}

// --- TLSWrap -------------------------------------------------------------------

std::string_view caseName(TLSWrap::Strategy strategy) {
    switch (strategy) {
    case TLSWrap::Strategy::auth: return "auth";
    case TLSWrap::Strategy::crypt: return "crypt";
    case TLSWrap::Strategy::cryptV2: return "cryptV2";
    }
    return "auth";
}

std::optional<TLSWrap> TLSWrap::fromCryptV2PEM(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t pos = 0;
    // decodeUTF8 moves pos past the character it reads, so here keeps the position where the line
    // ends. The lines are views into text and make no further copies of the key.
    while (pos < text.size()) {
        const std::size_t here = pos;
        const char32_t c = text::decodeUTF8(text, pos);
        if (!text::isLineBreak(c)) continue;
        if (here > start) lines.push_back(text.substr(start, here - start));
        // Treats CR LF as one break, so the next line does not start with the line feed.
        if (c == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
        start = pos;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    if (lines.size() < 2 || lines.front() != cryptV2Begin || lines.back() != cryptV2End) return std::nullopt;

    std::string encoded;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        // Caps the text before decoding at 4 * 1280 = 5120 characters. The largest accepted blob
        // needs only 1708 in padded base64, so valid input fits.
        if (encoded.size() + lines[i].size() > 4 * cryptV2MaximumLength) {
            wipe(encoded);
            return std::nullopt;
        }
        encoded += lines[i];
    }
    auto decoded = orvinta::base64::decode(encoded);
    wipe(encoded);
    if (!decoded) return std::nullopt;
    Data blob = std::move(*decoded);
    const auto keyLength = static_cast<std::size_t>(StaticKey::length);
    if (blob.size() < cryptV2MinimumLength || blob.size() > cryptV2MaximumLength) {
        wipe(blob);
        return std::nullopt;
    }
    // Cannot underflow, because the minimum length checked above exceeds the key length.
    const std::size_t wrappedLength = blob.size() - keyLength;
    // The last two bytes hold the wrapped part's length, high byte first, and that length includes
    // these two bytes. A 547-byte blob must end in 0x01 0x23, which is 291 = 547 - 256.
    const std::size_t declared = (static_cast<std::size_t>(blob[blob.size() - 2]) << 8) | blob[blob.size() - 1];
    if (declared != wrappedLength) {
        wipe(blob);
        return std::nullopt;
    }
    StaticKey key(ByteView(blob.data(), keyLength), StaticKey::Direction::client);
    Data wrapped(blob.begin() + static_cast<std::ptrdiff_t>(keyLength), blob.end());
    wipe(blob);
    return TLSWrap(Strategy::cryptV2, std::move(key), std::move(wrapped));
}

std::optional<Data> TLSWrap::serialized() const {
    try {
        const std::string json = orvinta::JSON::encoder().encode(*this);
        return Data(json.begin(), json.end());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

TLSWrap TLSWrap::deserialized(ByteView json) {
    const std::string_view text(reinterpret_cast<const char*>(json.data()), json.size());
    return orvinta::JSON::decoder().decode<TLSWrap>(text);
}

void TLSWrap::encodeJSON(orvinta::JSONWriter& writer) const {
    writer.emptyObject();
    writer.member("strategy").string(orvinta::rawValue(strategy_));
    orvinta::JSONWriter keySlot = writer.member("key");
    key_.encodeJSON(keySlot);
    if (wrappedClientKey_) writer.member("wrappedClientKey").string(orvinta::base64::encode(*wrappedClientKey_));
}

TLSWrap TLSWrap::decodeJSON(const orvinta::JSONReader& reader) {
    if (reader.type() != orvinta::JSONReader::Type::object) reader.typeMismatch("an object");
    const auto strategy = orvinta::json::read<Strategy>(reader.required("strategy"));
    StaticKey key = StaticKey::decodeJSON(reader.required("key"));
    std::optional<Data> wrapped;
    if (auto slot = reader.member("wrappedClientKey"); slot && !slot->isNull()) {
        wrapped = orvinta::json::read<orvinta::Bytes>(*slot);
    }
    return TLSWrap(strategy, std::move(key), std::move(wrapped));
}

// --- XORMethod -----------------------------------------------------------------

XORMethodNative XORMethod::native() const {
    switch (kind_) {
    case Kind::xormask: return XORMethodNativeMask;
    case Kind::xorptrpos: return XORMethodNativePtrPos;
    case Kind::reverse: return XORMethodNativeReverse;
    case Kind::obfuscate: return XORMethodNativeObfuscate;
    }
    return XORMethodNativeNone;
}

// Writes an object whose single key names the method and whose value is another object, holding
// the mask if there is one. A method without a mask becomes, for example, {"reverse":{}}.
void XORMethod::encodeJSON(orvinta::JSONWriter& writer) const {
    writer.emptyObject();
    const auto payload = [&](std::string_view key) {
        orvinta::JSONWriter slot = writer.member(key);
        slot.emptyObject();
        if (mask_) slot.member("mask").string(orvinta::base64::encode(*mask_));
    };
    switch (kind_) {
    case Kind::xormask: payload("xormask"); break;
    case Kind::xorptrpos: payload("xorptrpos"); break;
    case Kind::reverse: payload("reverse"); break;
    case Kind::obfuscate: payload("obfuscate"); break;
    }
}

XORMethod XORMethod::decodeJSON(const orvinta::JSONReader& reader) {
    if (reader.type() != orvinta::JSONReader::Type::object) reader.typeMismatch("an object");
    static constexpr std::pair<std::string_view, Kind> cases[] = {
        {"xormask", Kind::xormask}, {"xorptrpos", Kind::xorptrpos}, {"reverse", Kind::reverse},
        {"obfuscate", Kind::obfuscate}};
    std::optional<std::pair<orvinta::JSONReader, Kind>> found;
    int present = 0;
    for (const auto& [key, kind] : cases) {
        if (auto slot = reader.member(key)) {
            ++present;
            found.emplace(*slot, kind);
        }
    }
    // Exactly one known key must be present, so none or two are both rejected. This also ensures
    // that found holds a value when it is dereferenced below.
    if (present != 1) reader.fail(orvinta::DecodingError::Kind::typeMismatch, "Invalid number of keys found, expected one.");
    const auto& [payload, kind] = *found;
    if (payload.type() != orvinta::JSONReader::Type::object) payload.typeMismatch("an object");
    switch (kind) {
    case Kind::xormask: return xormask(readMask(payload));
    case Kind::xorptrpos: return xorptrpos();
    case Kind::reverse: return reverse();
    case Kind::obfuscate: return obfuscate(readMask(payload));
    }
    return reverse();
}

}  // namespace corvane::OpenVPN
