/*
 * Formats integers, changes letter case and names regions through ICU, by the conventions of the
 * locale in identifier_. Each call builds its ICU locale afresh from that identifier. Text goes in
 * and comes out as UTF-8, converted to ICU's own strings in between.
 */
#include "platform/Locale.hpp"

#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/unistr.h>

namespace orvinta::platform {
namespace {

icu::Locale icuLocale(const std::string& identifier) {
    UErrorCode status = U_ZERO_ERROR;
    // A language tag is tried first; an identifier that fails to parse as one goes to the more
    // lenient canonicalisation.
    icu::Locale locale = icu::Locale::forLanguageTag(identifier, status);
    if (U_SUCCESS(status) && !locale.isBogus()) return locale;
    return icu::Locale::createCanonical(identifier.c_str());
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

// Tests the shape alone, in ASCII: "US", "us" and "419" pass, "USA" and "4a" do not.
bool isRegionCode(std::string_view code) {
    auto all = [&](auto predicate) {
        for (char c : code) {
            if (!predicate(c)) return false;
        }
        return true;
    };
    if (code.size() == 2) return all([](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
    if (code.size() == 3) return all([](char c) { return c >= '0' && c <= '9'; });
    return false;
}

}  // namespace

std::string Locale::formatInteger(std::int64_t value) const {
    UErrorCode status = U_ZERO_ERROR;
    const auto formatted =
        icu::number::NumberFormatter::withLocale(icuLocale(identifier_)).formatInt(value, status).toString(status);
    if (U_FAILURE(status)) return std::to_string(value);
    return utf8(formatted);
}

std::string Locale::uppercased(std::string_view text) const { return utf8(unicode(text).toUpper(icuLocale(identifier_))); }

std::string Locale::lowercased(std::string_view text) const { return utf8(unicode(text).toLower(icuLocale(identifier_))); }

std::optional<std::string> Locale::regionName(std::string_view regionCode) const {
    if (!isRegionCode(regionCode)) return std::nullopt;
    std::string code(regionCode);
    // Capitals are needed for the comparison with ICU's answer below, so "us" becomes "US".
    for (char& c : code) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    const icu::Locale region("", code.c_str());
    icu::UnicodeString name;
    region.getDisplayCountry(icuLocale(identifier_), name);
    const std::string text = utf8(name);
    // ICU answers with the code itself when it knows no name for the region, which counts here as
    // no name.
    if (text.empty() || text == code) return std::nullopt;
    return text;
}

}  // namespace orvinta::platform
