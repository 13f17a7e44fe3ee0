/*
 * Turns a signed token into a Grant and back into its JSON text. Verify drives the path: it splits
 * the token at its dot, decodes both halves from base64url, checks the Ed25519 signature over the
 * payload, parses that payload with UnmarshalJSON, applies Validate, and then re-encodes with
 * MarshalJSON. The re-encoded text must equal the signed payload byte for byte, so the encoder and
 * the strict Reader have to stay in step on member order, escapes and number form. Failures travel
 * as RushlineError exceptions raised through one helper.
 */
#include "rushline/engine/contract/Grant.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "OrvintaCoding/RushlineGrantRules.hpp"
#include "packet/IPAddress.hpp"
#include "rushline/engine/Errors.hpp"

namespace orvinta::rushline::contract {

// IsSession and Validate pair each of these with its own format and node engine, so a session
// format that names the proof engine matches neither pair and is refused.
const std::string_view SessionClientEngineID = ORVINTA_RUSH_ENGINE;
const std::string_view ProofClientEngineID = ORVINTA_RUSH_PROOF_ENGINE;

namespace {

// Callers depend on this never returning: they dereference an optional or iterator right after the
// failed check, and the catch block in Verify has no return of its own.
[[noreturn]] void fail(const char* code) { throw RushlineError(code); }

// --- UTF-8 -----------------------------------------------------------------

// The code point at text[i] and its length, or length 0 for an invalid or
// truncated sequence (overlong forms, surrogates and values above U+10FFFF
// included).
std::pair<char32_t, std::size_t> decodeRune(std::string_view text, std::size_t i) {
    // Plain char may be signed, in which case a byte such as 0xC3 would compare as negative and
    // slip under the ASCII test below.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) return {b0, 1};
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    // C0 and C1 could only begin overlong forms, and F5 upwards only values past U+10FFFF. They
    // reach the length-0 return together with stray continuation bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2, value = b0 & 0x1F, minimum = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3, value = b0 & 0x0F, minimum = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4, value = b0 & 0x07, minimum = 0x10000;
    } else {
        return {0, 0};
    }
    // Must come before the loop, which reads the continuation bytes without a bounds check of its
    // own.
    if (i + length > text.size()) return {0, 0};
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) return {0, 0};
        value = (value << 6) | (b & 0x3F);
    }
    // The minimum for each length catches overlong forms that the lead byte lets through: E0 80 80
    // decodes to 0, below 0x800. A good sequence such as E2 82 AC gives 2, then 0x82, then 0x20AC.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {0, 0};
    return {value, length};
}

// Does not check c, so callers must pass a code point that is neither a surrogate nor above
// U+10FFFF. Reader::string replaces lone surrogates first, and its pair formula cannot exceed
// U+10FFFF.
void appendUTF8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// --- Encoding --------------------------------------------------------------

void appendString(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            // The choice of escapes is part of the token format. Verify compares this output with
            // the signed bytes, so writing a character in another equally valid JSON form would
            // make it reject payloads that use the form chosen here.
            switch (b) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (b < 0x20 || b == '<' || b == '>' || b == '&') {
                    out += "\\u00";
                    out += hex[b >> 4];
                    out += hex[b & 0xF];
                } else {
                    out += static_cast<char>(b);
                }
            }
            ++i;
            continue;
        }
        const auto [rune, length] = decodeRune(text, i);
        // Each bad byte yields one escape, and decoding resumes at the very next byte, so a valid
        // character after it is kept. A U+FFFD already present in the text is valid UTF-8 and is
        // copied as its three bytes instead.
        if (length == 0) {
            out += "\\ufffd";
            ++i;
        } else if (rune == 0x2028 || rune == 0x2029) {
            out += rune == 0x2028 ? "\\u2028" : "\\u2029";
            i += length;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    out += '"';
}

template <class T>
void appendMember(std::string& out, std::string_view key, const T& value) {
    // The caller starts out with "{", so a size of 1 means that no member has been written yet and
    // no comma is due.
    if (out.size() > 1) out += ',';
    appendString(out, key);
    out += ':';
    // Integers come out in plain decimal without leading zeros or a plus sign, the one spelling
    // that survives the comparison in Verify.
    if constexpr (std::is_same_v<T, std::string>) {
        appendString(out, value);
    } else {
        out += std::to_string(value);
    }
}

// --- Decoding --------------------------------------------------------------

enum class Kind { String, Number, Other };

// For Kind::Other the text stays empty, so check kind before using it.
struct RawValue {
    Kind kind = Kind::Other;
    std::string text;  // the decoded string, or the number's literal
};

// A strict JSON reader of one top-level object whose member values are kept
// unparsed: strings decoded, numbers as written, anything else only checked.
class Reader {
public:
    // Only a view is kept, so the input must outlive the Reader. The members that object() returns
    // own their text.
    explicit Reader(std::string_view input) : in_(input) {}

    // The members (a later duplicate replaces an earlier one), or nothing when
    // the input does not start with a well-formed object.
    std::optional<std::map<std::string, RawValue>> object() {
        skipSpace();
        if (!consume('{')) return std::nullopt;
        std::map<std::string, RawValue> members;
        skipSpace();
        if (consume('}')) return members;
        for (;;) {
            skipSpace();
            std::string key;
            if (!string(key)) return std::nullopt;
            skipSpace();
            if (!consume(':')) return std::nullopt;
            skipSpace();
            RawValue value;
            if (!this->value(value, 0)) return std::nullopt;
            // A payload with a repeated name can be parsed here, but MarshalJSON writes each name
            // once, so Verify refuses it at the comparison.
            members.insert_or_assign(std::move(key), std::move(value));
            skipSpace();
            // Going round again demands another key, which is how a trailing comma as in {"a":1,}
            // is refused.
            if (consume(',')) continue;
            if (consume('}')) return members;
            return std::nullopt;
        }
    }

    // object() stops right after the closing brace and ignores what follows. This separate call
    // lets UnmarshalJSON report trailing text with a different error code from a malformed object.
    bool atEndAfterSpace() {
        skipSpace();
        return pos_ == in_.size();
    }

private:
    // Bounds the recursion of value(). Member values start at depth 0, so 64 containers may nest
    // inside the top-level object and the next one is refused; scalars are still read at depth 64.
    static constexpr int maxDepth = 64;

    bool more() const { return pos_ < in_.size(); }
    // Needs more() to be true, since indexing a string_view at its end is undefined.
    char peek() const { return in_[pos_]; }
    bool consume(char c) {
        if (more() && peek() == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    void skipSpace() {
        while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
    }
    bool literal(std::string_view word) {
        // substr shortens the count near the end of input, so a cut-off word simply compares
        // unequal. What follows the word is left to the caller: "truex" fails there because x is
        // neither a comma nor a closing bracket.
        if (in_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    bool value(RawValue& out, int depth) {
        if (!more()) return false;
        const char c = peek();
        if (c == '"') {
            out.kind = Kind::String;
            return string(out.text);
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            out.kind = Kind::Number;
            return number(out.text);
        }
        out.kind = Kind::Other;
        if (c == 't') return literal("true");
        if (c == 'f') return literal("false");
        if (c == 'n') return literal("null");
        if (depth >= maxDepth) return false;
        if (c == '[') {
            ++pos_;
            skipSpace();
            if (consume(']')) return true;
            for (;;) {
                skipSpace();
                // Nested values are parsed only to check their syntax and are then dropped; the
                // outer value keeps Kind::Other.
                RawValue element;
                if (!value(element, depth + 1)) return false;
                skipSpace();
                if (consume(',')) continue;
                return consume(']');
            }
        }
        if (c == '{') {
            ++pos_;
            skipSpace();
            if (consume('}')) return true;
            for (;;) {
                skipSpace();
                std::string key;
                if (!string(key)) return false;
                skipSpace();
                if (!consume(':')) return false;
                skipSpace();
                RawValue member;
                if (!value(member, depth + 1)) return false;
                skipSpace();
                if (consume(',')) continue;
                return consume('}');
            }
        }
        return false;
    }

    bool digits() {
        const std::size_t start = pos_;
        while (more() && peek() >= '0' && peek() <= '9') ++pos_;
        return pos_ > start;
    }

    bool number(std::string& out) {
        const std::size_t start = pos_;
        // The result is ignored because the minus sign is optional, but at least one digit must
        // follow it.
        consume('-');
        // For 01 the number ends after the 0, and the caller then fails on the 1, where it expects
        // a comma or a closing bracket.
        if (consume('0')) {
            // no further integer digits after a leading zero
        } else if (!digits()) {
            return false;
        }
        if (consume('.') && !digits()) return false;
        if (more() && (peek() == 'e' || peek() == 'E')) {
            ++pos_;
            if (!consume('+')) consume('-');
            if (!digits()) return false;
        }
        // Keeps the spelling as written, since the target type is not known yet; integer() later
        // decides whether it fits the field.
        out.assign(in_.substr(start, pos_ - start));
        return true;
    }

    bool hex4(char32_t& out) {
        // Checked once for all four digits, so the loop can index freely. On a bad digit the
        // position is left part way, which is harmless because both calls abandon the whole parse.
        if (pos_ + 4 > in_.size()) return false;
        out = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = in_[pos_++];
            out <<= 4;
            if (c >= '0' && c <= '9') out |= static_cast<char32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') out |= static_cast<char32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') out |= static_cast<char32_t>(c - 'A' + 10);
            else return false;
        }
        return true;
    }

    // Invalid UTF-8 and lone surrogates become U+FFFD.
    bool string(std::string& out) {
        if (!consume('"')) return false;
        out.clear();
        for (;;) {
            if (!more()) return false;
            const auto b = static_cast<unsigned char>(peek());
            if (b == '"') {
                ++pos_;
                return true;
            }
            // Raw control characters, line breaks included, must be written as escapes inside a
            // JSON string.
            if (b < 0x20) return false;
            if (b == '\\') {
                ++pos_;
                if (!more()) return false;
                const char e = in_[pos_++];
                switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    char32_t unit = 0;
                    if (!hex4(unit)) return false;
                    if (unit >= 0xD800 && unit <= 0xDBFF && in_.substr(pos_, 2) == "\\u") {
                        const std::size_t mark = pos_;
                        pos_ += 2;
                        char32_t low = 0;
                        if (!hex4(low)) return false;
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            appendUTF8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                            break;
                        }
                        pos_ = mark;  // the second escape stands on its own
                    }
                    appendUTF8(out, unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : unit);
                    break;
                }
                default: return false;
                }
                continue;
            }
            if (b < 0x80) {
                out += static_cast<char>(b);
                ++pos_;
                continue;
            }
            const auto [rune, length] = decodeRune(in_, pos_);
            // Moves one byte at a time, as appendString does, so a truncated sequence gives one
            // U+FFFD for each of its bytes.
            if (length == 0) {
                appendUTF8(out, 0xFFFD);
                ++pos_;
            } else {
                out.append(in_.substr(pos_, length));
                pos_ += length;
            }
        }
    }

    std::string_view in_;
    std::size_t pos_ = 0;
};

// A JSON integer literal that fits T; fractions, exponents and a sign on an
// unsigned type do not.
template <class T>
std::optional<T> integer(std::string_view literal) {
    if (literal.empty()) return std::nullopt;
    if (std::is_unsigned_v<T> && literal.front() == '-') return std::nullopt;
    if (literal.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
    T value{};
    const auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    // Requiring the whole literal to be consumed rejects trailing characters, and the error code
    // catches overflow: 65536 does not fit a 16-bit field. A signed "-0" does parse, as 0, but
    // would be re-encoded as 0 and so fail in Verify.
    if (error != std::errc() || end != literal.data() + literal.size()) return std::nullopt;
    return value;
}

// Digits only, no leading zero, within 64 bits.
std::optional<std::uint64_t> canonicalRevision(std::string_view text) {
    // "0" passes here while "007" does not. A revision of zero is refused later, by Validate.
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    for (const char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    return integer<std::uint64_t>(text);
}

// --- Rules -----------------------------------------------------------------

bool isIdentifier(std::string_view text) {
    // Accepts the hyphenated 8-4-4-4-12 layout in lower-case hex only. Upper-case digits are
    // refused, so an identifier has just one accepted spelling.
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

bool isRegionCode(std::string_view text) {
    // Two lower-case letters, then any number of hyphen-led groups of lower-case letters or
    // digits: "de" and "us-east-1" pass, while "us-" and "us--1" fail on the empty group.
    if (text.size() < 2 || text[0] < 'a' || text[0] > 'z' || text[1] < 'a' || text[1] > 'z') return false;
    std::size_t i = 2;
    while (i < text.size()) {
        if (text[i] != '-') return false;
        const std::size_t start = ++i;
        while (i < text.size() && ((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= '0' && text[i] <= '9'))) ++i;
        if (i == start) return false;
    }
    return true;
}

bool isServerName(std::string_view text) {
    if (text.empty() || text.size() > 253) return false;
    // The explicit length 6 is needed because the set contains a NUL; without it the view would
    // end there and the line breaks after it would be allowed.
    return text.find_first_of(std::string_view(" /\\\0\n\r", 6)) == std::string_view::npos;
}

struct ParsedEndpoint {
    bool v4 = false;
    std::array<std::uint8_t, 16> addr{};  // v4 uses the first four bytes
    std::uint16_t port = 0;
};

std::optional<ParsedEndpoint> parseEndpoint(std::string_view text) {
    ParsedEndpoint out;
    std::string_view portText;
    if (!text.empty() && text.front() == '[') {
        // For "[::1]:443" close is 4, so the address is the three characters from index 1 and the
        // port text starts at index 6.
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        const auto address = packet::IPAddress::parse(text.substr(1, close - 1));
        if (!address || !address->isV6 || !address->zone.empty()) return std::nullopt;
        out.addr = address->bytes;
        portText = text.substr(close + 2);
        // An IPv4-mapped address is judged as the IPv4 address it carries.
        static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::equal(std::begin(mapped), std::end(mapped), out.addr.begin())) {
            out.v4 = true;
            std::copy(out.addr.begin() + 12, out.addr.end(), out.addr.begin());
        }
    } else {
        // Splitting at the last colon means an unbracketed "::1:443" leaves "::1", which is then
        // refused as IPv6: that family must be written in brackets.
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        const auto address = packet::IPAddress::parse(text.substr(0, colon));
        if (!address || address->isV6) return std::nullopt;
        out.addr = address->bytes;
        portText = text.substr(colon + 1);
        out.v4 = true;
    }
    if (portText.empty() || portText.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    // The 16-bit type enforces the upper limit, so 65536 fails. Port 0 still parses and is left
    // for validEndpoint to refuse.
    const auto port = integer<std::uint16_t>(portText);
    if (!port) return std::nullopt;
    out.port = *port;
    return out;
}

// classify fills these flags by position, so a change of order here must be made in both of its
// return statements.
struct AddressClass {
    bool unspecified, multicast, loopback, linkLocal, priv, broadcast;
};

AddressClass classify(const ParsedEndpoint& e) {
    const auto& a = e.addr;
    if (e.v4) {
        // The mask in the 172 test keeps the high four bits of the second byte, so 172.16 to
        // 172.31 count as private: 20 & 0xF0 is 16, but 32 & 0xF0 is 32.
        return {a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0,
                (a[0] & 0xF0) == 0xE0,
                a[0] == 127,
                a[0] == 169 && a[1] == 254,
                a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168),
                a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255};
    }
    // The first fifteen bytes are shared by :: and ::1, and the last byte tells them apart. IPv6
    // has no broadcast address, hence the fixed false at the end.
    bool zero = true;
    for (std::size_t i = 0; i < 15; ++i) zero = zero && a[i] == 0;
    return {zero && a[15] == 0,
            a[0] == 0xFF,
            zero && a[15] == 1,
            a[0] == 0xFE && (a[1] & 0xC0) == 0x80,
            (a[0] & 0xFE) == 0xFC,
            false};
}

// --- base64url -------------------------------------------------------------

std::optional<std::vector<std::uint8_t>> decodeBase64URL(std::string_view text) {
    // One leftover character carries only six bits, too few for a byte. Padding is not accepted
    // either, since '=' is outside the alphabet below.
    if (text.size() % 4 == 1) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '-') v = 62;
        else if (c == '_') v = 63;
        else return std::nullopt;
        // Older bits may run off the top of the buffer, because at most 13 low bits are still
        // pending at any time. For "TWE" the values 19 and 22 give 1238, and 1238 >> 4 is 77, 'M';
        // adding 4 then yields 'a'.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(buffer >> bits));
        }
    }
    return out;
}

bool verifyEd25519(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest argument is null because Ed25519 does its own hashing, and for the same reason
    // the message goes in through the one-shot call below.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // Gives OpenSSL a valid pointer when a span is empty, as its data() may be null.
    static const std::uint8_t none = 0;
    // Compare with 1 exactly: OpenSSL may return a negative value for an error, which would count
    // as true in a plain boolean test.
    return EVP_DigestVerify(ctx.get(), signature.empty() ? &none : signature.data(), signature.size(),
                            message.empty() ? &none : message.data(), message.size()) == 1;
}

}  // namespace

bool validEndpoint(std::string_view endpoint, std::string_view environment) {
    const auto parsed = parseEndpoint(endpoint);
    if (!parsed || parsed->port == 0) return false;
    const AddressClass c = classify(*parsed);
    if (c.unspecified || c.multicast) return false;
    if (environment == "local") return c.loopback;
    if (environment == "dev") return !c.loopback;
    if (environment == "prod") return !c.broadcast && !c.priv && !c.loopback && !c.linkLocal;
    return false;
}

// All three fields must agree. The JSON methods look at Format alone, so they can handle a grant
// that would fail this test.
bool Grant::IsSession() const {
    return Format == sessionFormat && ClientEngine == SessionClientEngineID && NodeEngine == sessionNodeEngine;
}

std::string Grant::RevisionString() const { return std::to_string(Revision); }

void Grant::Validate(std::int64_t now) const {
    if (Protocol != rushlinegrant::protocol) fail(errInvalidGrant);
    const bool session = IsSession();
    const bool proof = Format == proofFormat && ClientEngine == ProofClientEngineID && NodeEngine == proofNodeEngine;
    if (!session && !proof) fail(errInvalidGrant);
    // Production accepts session grants only; a proof grant is confined to local and dev.
    if (Environment != "local" && Environment != "dev" && !(Environment == "prod" && session)) fail(errInvalidGrant);
    for (const std::string* id : {&AccountID, &DeviceID, &SessionID, &NodeID, &NodeEpoch})
        if (!isIdentifier(*id)) fail(errInvalidGrant);
    if (!isRegionCode(Region) || Revision == 0 || MaxConnections != rushlinegrant::maxConnections) fail(errInvalidGrant);
    if (!validEndpoint(Endpoint, Environment)) fail(errInvalidGrant);
    if (!isServerName(ServerName)) fail(errInvalidGrant);
    // No token is issued before 1970.
    if (IssuedAt < 1 || !rushlinegrant::timesHold(IssuedAt, ExpiresAt, now)) fail(errInvalidGrant);
}

std::string Grant::MarshalJSON() const {
    std::string out = "{";
    // The order and names of the members are fixed by the signed payload. Moving or renaming one
    // makes Verify reject tokens written in the present order.
    appendMember(out, "format", Format);
    appendMember(out, "protocol", Protocol);
    appendMember(out, "environment", Environment);
    appendMember(out, "client_engine", ClientEngine);
    appendMember(out, "node_engine", NodeEngine);
    appendMember(out, "account_id", AccountID);
    appendMember(out, "device_id", DeviceID);
    appendMember(out, "session_id", SessionID);
    appendMember(out, "node_id", NodeID);
    appendMember(out, "node_epoch", NodeEpoch);
    appendMember(out, "region_code", Region);
    appendMember(out, "endpoint", Endpoint);
    appendMember(out, "server_name", ServerName);
    // Revision 7 is written as "7" in quotes for the session format and as a bare 7 otherwise.
    // UnmarshalJSON makes the same distinction and must change together with this.
    if (Format == sessionFormat) {
        appendMember(out, "revision", RevisionString());
    } else {
        appendMember(out, "revision", Revision);
    }
    appendMember(out, "issued_at", IssuedAt);
    appendMember(out, "expires_at", ExpiresAt);
    appendMember(out, "max_connections", MaxConnections);
    out += '}';
    return out;
}

void Grant::UnmarshalJSON(std::string_view json) {
    if (json.size() > maxTokenLength) fail(errInvalidGrant);
    Reader reader(json);
    auto members = reader.object();
    if (!members) fail(errInvalidGrant);
    const auto format = members->find("format");
    if (format == members->end() || format->second.kind != Kind::String) fail(errInvalidGrant);
    if (format->second.text == sessionFormat) {
        const auto revision = members->find("revision");
        if (revision == members->end() || revision->second.kind != Kind::String) fail(errInvalidGrant);
        const auto number = canonicalRevision(revision->second.text);
        if (!number) fail(errInvalidGrant);
        // Rewritten as a number so that the shared member loop below can read revision the same
        // way for both formats.
        revision->second = RawValue{Kind::Number, std::to_string(*number)};
    }
    if (!reader.atEndAfterSpace()) fail(errInvalidMetadata);

    // Filled separately and moved into *this only at the end, so a throw leaves the object as it
    // was. Members absent from the JSON keep the values of a new Grant.
    Grant decoded;
    const auto text = [](const RawValue& v, std::string& field) {
        if (v.kind != Kind::String) fail(errInvalidMetadata);
        field = v.text;
    };
    const auto number = [](const RawValue& v, auto& field) {
        using T = std::remove_reference_t<decltype(field)>;
        // T is the type of the field itself, so each number is checked against the range of the
        // member that receives it.
        const auto parsed = v.kind == Kind::Number ? integer<T>(v.text) : std::nullopt;
        if (!parsed) fail(errInvalidMetadata);
        field = *parsed;
    };
    // An unknown name is an error rather than being skipped, so adding a member to the format
    // means extending this chain as well as MarshalJSON.
    for (const auto& [key, value] : *members) {
        if (key == "format") text(value, decoded.Format);
        else if (key == "protocol") text(value, decoded.Protocol);
        else if (key == "environment") text(value, decoded.Environment);
        else if (key == "client_engine") text(value, decoded.ClientEngine);
        else if (key == "node_engine") text(value, decoded.NodeEngine);
        else if (key == "account_id") text(value, decoded.AccountID);
        else if (key == "device_id") text(value, decoded.DeviceID);
        else if (key == "session_id") text(value, decoded.SessionID);
        else if (key == "node_id") text(value, decoded.NodeID);
        else if (key == "node_epoch") text(value, decoded.NodeEpoch);
        else if (key == "region_code") text(value, decoded.Region);
        else if (key == "endpoint") text(value, decoded.Endpoint);
        else if (key == "server_name") text(value, decoded.ServerName);
        else if (key == "revision") number(value, decoded.Revision);
        else if (key == "issued_at") number(value, decoded.IssuedAt);
        else if (key == "expires_at") number(value, decoded.ExpiresAt);
        else if (key == "max_connections") number(value, decoded.MaxConnections);
        else fail(errInvalidMetadata);
    }
    *this = std::move(decoded);
}

Grant Verify(std::span<const std::uint8_t> issuerKey, std::string_view token, std::int64_t now) {
    try {
        // Every RushlineError raised in this block is caught below and replaced by
        // errInvalidGrant, so the finer code from UnmarshalJSON does not reach the caller. Other
        // exceptions pass through unchanged.
        if (issuerKey.size() != 32 || token.size() > maxTokenLength) fail(errInvalidGrant);
        const auto dot = token.find('.');
        if (dot == std::string_view::npos || token.find('.', dot + 1) != std::string_view::npos)
            fail(errInvalidGrant);
        const auto payload = decodeBase64URL(token.substr(0, dot));
        const auto signature = decodeBase64URL(token.substr(dot + 1));
        if (!payload || !signature) fail(errInvalidGrant);
        // The signature covers the decoded payload bytes, not their base64url text, and is checked
        // before any of the JSON is parsed.
        if (!verifyEd25519(issuerKey, *payload, *signature)) fail(errInvalidGrant);
        const std::string_view json(reinterpret_cast<const char*>(payload->data()), payload->size());
        Grant grant;
        grant.UnmarshalJSON(json);
        grant.Validate(now);
        // Leaves one accepted encoding per grant: extra whitespace, reordered, repeated or missing
        // members and alternative escapes all parse or may parse above, but differ from the
        // re-encoded text.
        if (grant.MarshalJSON() != json) fail(errInvalidGrant);
        return grant;
    } catch (const RushlineError&) {
        fail(errInvalidGrant);
    }
}

}  // namespace orvinta::rushline::contract
