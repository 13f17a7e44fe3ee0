/*
 * Produces the flag and the display name of a server region. Names come from the app's own
 * translated tables first, then from ICU's country names, and last from the region's own name.
 * Flags need a two-letter code that ICU lists as an ISO country.
 */
#include "OrvintaCore/Connection/RegionDisplay.hpp"

#include <unicode/uloc.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <array>
#include <set>
#include <utility>

#include "OrvintaCoding/Unicode.hpp"
#include "OrvintaCore/Core/L10n.hpp"

namespace orvinta {
namespace {

icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string utf8(const icu::UnicodeString& text) {
    std::string result;
    text.toUTF8String(result);
    return result;
}

bool isISORegion(const std::string& code) {
    // Built on the first call and then reused; initialization of a static local is thread-safe.
    static const std::set<std::string> regions = [] {
        std::set<std::string> all;
        for (const char* const* entry = uloc_getISOCountries(); *entry != nullptr; ++entry) all.insert(*entry);
        return all;
    }();
    return regions.contains(code);
}

// The locale's own name of an ISO region; nothing when its data has none.
std::optional<std::string> regionName(const std::string& regionCode, std::string_view localeIdentifier) {
    // The leading underscore leaves the language part empty, so ICU reads "_JP" as a country and
    // not as a language.
    const std::string region = "_" + regionCode;
    const std::string locale(localeIdentifier);
    // A name that does not fit makes ICU report an overflow error, which is treated below as
    // having no name.
    std::array<UChar, 256> buffer{};
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length =
        uloc_getDisplayCountry(region.c_str(), locale.c_str(), buffer.data(), buffer.size(), &status);
    // A default-locale or bare-code answer is not this locale's name.
    if (U_FAILURE(status) || status == U_USING_DEFAULT_WARNING || length <= 0) return std::nullopt;
    const std::string name = utf8(icu::UnicodeString(buffer.data(), length));
    if (name == regionCode) return std::nullopt;
    return name;
}

struct NameRow {
    std::string_view key;
    std::string_view source;
};

// Compared with the region code exactly as given, so "US-East" does not match. The Chinese text is
// the source string handed to the localization lookup.
constexpr std::array exactNames{
    NameRow{"us-east", "美国东部"},
    NameRow{"us-central", "美国中部"},
    NameRow{"us-west", "美国西部"},
};

// Keys must be upper case, since the code is upper-cased before the comparison; "jp" matches "JP".
constexpr std::array upperCaseNames{
    NameRow{"CN", "中国大陆"}, NameRow{"HK", "香港"}, NameRow{"SG", "新加坡"},
    NameRow{"TW", "台湾"},     NameRow{"JP", "日本"}, NameRow{"PH", "菲律宾"},
};

}  // namespace

namespace RegionDisplay {

std::optional<std::string> countryCode(std::string_view code, const std::optional<std::string>& countryCode) {
    std::string candidate = countryCode ? std::string(text::trim(*countryCode)) : std::string();
    // The region code is used only when the country code is missing or blank. With code "JP" and
    // country code "XYZ" the result is empty, not "JP".
    if (candidate.empty()) candidate = std::string(code);
    // Text that cannot be upper-cased becomes empty and fails the length check below.
    candidate = text::uppercased(candidate).value_or(std::string());
    if (candidate.size() != 2 || !isISORegion(candidate)) return std::nullopt;
    return candidate;
}

std::optional<std::string> flag(std::string_view code, const std::optional<std::string>& countryCode) {
    const auto iso = RegionDisplay::countryCode(code, countryCode);
    if (!iso) return std::nullopt;
    icu::UnicodeString symbols;
    const auto letters = unicode(*iso);
    for (int32_t index = 0; index < letters.length();) {
        const UChar32 scalar = letters.char32At(index);
        index += U16_LENGTH(scalar);
        // Shifts A to Z onto the regional indicator symbols, a pair of which is displayed as a
        // flag: "J" is 0x4A and gives 0x1F1EF, "P" is 0x50 and gives 0x1F1F5.
        const UChar32 indicator = scalar + 0x1F1A5;
        if (indicator <= 0x10FFFF) symbols.append(indicator);
    }
    return utf8(symbols);
}

}  // namespace RegionDisplay

std::string localizedName(const Region& region, std::string_view localeIdentifier) {
    // The table texts use the app language resolved from the locale, while ICU further down is
    // given the locale itself.
    const AppLanguage language = applanguages::resolved(AppLanguage::system, {std::string(localeIdentifier)});
    const std::string languageCode(rawValue(language));
    for (const auto& row : exactNames)
        if (region.code == row.key) return L10n::localizedText(row.source, languageCode);

    const std::string upper = text::uppercased(region.code).value_or(std::string());
    for (const auto& row : upperCaseNames)
        if (upper == row.key) return L10n::localizedText(row.source, languageCode);

    // The six codes in the table never get here, so their wording comes from the app and not from
    // ICU.
    if (isISORegion(upper))
        if (auto name = regionName(upper, localeIdentifier)) return *name;
    return region.name;
}

}  // namespace orvinta
