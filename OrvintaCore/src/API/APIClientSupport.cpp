/*
 * Converts between raw bytes, text and the few formats the API client handles: digests, UUIDs,
 * HTTP dates, URLs and slash-trimmed paths. The functions share no state and can be called in any
 * order. The two parsers report unusable input as an empty optional, while the digest and the UUID
 * throw, because there a failure lies in the crypto library and not in the input. The date parser
 * builds on the small helpers of the unnamed namespace.
 */
#include "APIClientSupport.hpp"

#include <openssl/rand.h>

#include <array>
#include <boost/url/parse.hpp>
#include <cstdint>
#include <stdexcept>

#include "OrvintaCoding/TextRules.hpp"
#include "OrvintaCoding/Unicode.hpp"

namespace orvinta::apiclient {

Bytes toBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string toText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

bool isUTF8(const Bytes& bytes) {
    return text::isValidUTF8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string sha256Hex(std::string_view data) {
    std::string digest = text::sha256Hex(data);
    // An empty digest is how the text helper's failure is recognised here; throwing keeps callers
    // from using an empty string as a hash.
    if (digest.empty()) throw std::runtime_error("SHA-256 failed");
    return digest;
}

std::string randomUUID() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::runtime_error("no random bytes");
    // The version goes into the high half of byte 6 and the variant into the top two bits of byte
    // 8, so a random 0xFF becomes 0x4F and 0xBF. The other 122 bits stay random.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the groups 8-4-4-4-12, which with 32 digits
        // make the 36 characters reserved above.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 0x0F];
    }
    return out;
}

namespace {

// Reads exactly `count` decimal digits with no sign or space allowed. It does no bounds check, so
// the caller must have checked the length of the text first.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

int indexOf(std::string_view name, const std::string_view* names, int count) {
    for (int i = 0; i < count; ++i) {
        if (names[i] == name) return i;
    }
    return -1;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so that a leap day is the last day of its year. For
    // 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
    // 719468 is 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

std::optional<Date> parseHTTPDate(std::string_view text) {
    // "EEE, dd MMM yyyy HH:mm:ss zzz"
    static constexpr std::string_view days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (text.size() != 29) return std::nullopt;
    if (text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' || text[19] != ':' ||
        text[22] != ':' || text[25] != ' ')
        return std::nullopt;
    // The weekday must be a known name, but it is not compared with the date itself.
    if (indexOf(text.substr(0, 3), days, 7) < 0) return std::nullopt;
    // A name that is not found gives -1, so 0 here means an unknown month.
    const int month = indexOf(text.substr(8, 3), months, 12) + 1;
    if (month == 0) return std::nullopt;
    const std::string_view zone = text.substr(26, 3);
    if (zone != "GMT" && zone != "UTC") return std::nullopt;
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (!digits(text, 5, 2, day) || !digits(text, 12, 4, year) || !digits(text, 17, 2, hour) ||
        !digits(text, 20, 2, minute) || !digits(text, 23, 2, second))
        return std::nullopt;
    static constexpr int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int monthLength = lengths[month - 1] + (month == 2 && leap(year) ? 1 : 0);
    // The day is checked against the real length of the month: 29 February passes in 2000 but not
    // in 1900. A leap second written as 60 is refused.
    if (day < 1 || day > monthLength || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    const std::int64_t seconds = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                                 hour * 3600 + minute * 60 + second;
    return Date::fromEpochSeconds(static_cast<double>(seconds));
}

std::optional<URLParts> parseAbsoluteURL(std::string_view text) {
    // This grammar requires a scheme, so a relative reference such as "/v1/x" gives no result.
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return std::nullopt;
    const boost::urls::url_view& url = *parsed;
    URLParts parts;
    parts.scheme = std::string(url.scheme());
    parts.hasHost = url.has_authority() && !url.encoded_host().empty();
    parts.host = std::string(url.encoded_host_address());
    parts.hasUserInfo = url.has_userinfo();
    parts.hasQuery = url.has_query();
    parts.hasFragment = url.has_fragment();
    return parts;
}

std::string trimSlashes(std::string_view text) {
    const auto first = text.find_first_not_of('/');
    // Text that is empty or made of slashes alone has no first character to keep. Otherwise inner
    // slashes stay: "//a/b/" gives "a/b".
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of('/');
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace orvinta::apiclient
