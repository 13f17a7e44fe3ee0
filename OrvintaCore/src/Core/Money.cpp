/*
 * Turns an amount in minor units into currency text. The amount is handled as a decimal string
 * from start to finish: shiftedDecimal moves the point, then currencyText passes the digits to
 * ICU, so no floating-point rounding creeps in. Either step returns nothing on bad input, and
 * Money::formatted then shows a localized "unavailable" text instead of a wrong amount.
 */
#include "OrvintaCore/Core/Money.hpp"

#include <unicode/unum.h>
#include <unicode/ustring.h>

#include <memory>
#include <optional>

#include "OrvintaCore/Core/L10n.hpp"

namespace orvinta {
namespace {

// Together with the check for negatives in formatted(), this bounds the shift before it is cast to
// an unsigned size.
constexpr std::int64_t maximumMinorUnit = 6;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The amount divided by 10^minorUnit as plain decimal text ("-19.99"), worked
// on the digits alone. Nothing when the text is not a decimal number.
std::optional<std::string> shiftedDecimal(std::string_view text, std::int64_t minorUnit) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    std::string digits;
    while (i < text.size() && isDigit(text[i])) digits += text[i++];
    if (digits.empty()) return std::nullopt;
    std::size_t fractionDigits = 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && isDigit(text[i])) {
            digits += text[i++];
            ++fractionDigits;
        }
        // A point needs digits on both sides, so "5." and ".5" are refused.
        if (fractionDigits == 0) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;

    // digits × 10^-(fractionDigits + minorUnit)
    const std::size_t scale = fractionDigits + static_cast<std::size_t>(minorUnit);
    // Pads so that at least one digit is left before the point: "5" with two minor digits becomes
    // "005", giving "0.05".
    if (digits.size() <= scale) digits.insert(0, scale - digits.size() + 1, '0');
    const std::size_t point = digits.size() - scale;
    // Skips leading zeros but keeps the last digit before the point: "001999" with two minor
    // digits gives "19.99".
    std::size_t first = 0;
    while (first + 1 < point && digits[first] == '0') ++first;

    std::string out;
    // A zero amount loses its minus sign, so "-0" does not show as negative.
    if (negative && digits.find_first_not_of('0') != std::string::npos) out += '-';
    out.append(digits, first, point - first);
    if (scale > 0) {
        out += '.';
        out.append(digits, point, std::string::npos);
    }
    return out;
}

// Formats under en_US whatever the app language is. The decimal goes in as text, which avoids a
// conversion to double.
std::optional<std::string> currencyText(const std::string& decimal, const std::string& currency, int fractionDigits) {
    // ISO 4217 codes are three letters; anything else would leave the
    // formatter on the locale's own currency.
    if (currency.size() != 3) return std::nullopt;
    std::u16string code;
    for (char c : currency) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return std::nullopt;
        code += static_cast<char16_t>(c);
    }

    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UNumberFormat, decltype(&unum_close)> format(
        unum_open(UNUM_CURRENCY, nullptr, 0, "en_US", nullptr, &status), &unum_close);
    if (U_FAILURE(status) || !format) return std::nullopt;
    unum_setTextAttribute(format.get(), UNUM_CURRENCY_CODE, code.data(), static_cast<int32_t>(code.size()), &status);
    if (U_FAILURE(status)) return std::nullopt;
    // Equal minimum and maximum fix the number of decimals, so 5 with two digits keeps its ".00".
    unum_setAttribute(format.get(), UNUM_MIN_FRACTION_DIGITS, fractionDigits);
    unum_setAttribute(format.get(), UNUM_MAX_FRACTION_DIGITS, fractionDigits);

    const auto length = static_cast<int32_t>(decimal.size());
    std::u16string result(64, u'\0');
    int32_t needed = unum_formatDecimal(format.get(), decimal.data(), length, result.data(),
                                        static_cast<int32_t>(result.size()), nullptr, &status);
    // ICU reports the length it needs when 64 units are too few. The status must be reset before
    // the retry, because ICU calls do nothing when handed a failure status.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        result.assign(static_cast<std::size_t>(needed), u'\0');
        needed = unum_formatDecimal(format.get(), decimal.data(), length, result.data(),
                                    static_cast<int32_t>(result.size()), nullptr, &status);
    }
    if (U_FAILURE(status) || needed <= 0) return std::nullopt;
    result.resize(static_cast<std::size_t>(needed));

    int32_t utf8Length = 0;
    status = U_ZERO_ERROR;
    // Measures the UTF-8 length first; with no destination, a buffer overflow status is the
    // expected outcome and not an error.
    u_strToUTF8(nullptr, 0, &utf8Length, result.data(), needed, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    std::string utf8(static_cast<std::size_t>(utf8Length), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(utf8.data(), utf8Length, nullptr, result.data(), needed, &status);
    if (U_FAILURE(status)) return std::nullopt;
    return utf8;
}

}  // namespace

std::string Money::formatted() const {
    if (currency_minor_unit >= 0 && currency_minor_unit <= maximumMinorUnit) {
        if (auto decimal = shiftedDecimal(amount_minor, currency_minor_unit)) {
            if (auto text = currencyText(*decimal, currency, static_cast<int>(currency_minor_unit))) return *text;
        }
    }
    return L10n::text("金额不可用");
}

}  // namespace orvinta
