#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvinta::platform {

// A locale of the platform's locale services (ICU), made from a language
// identifier such as "zh-Hant", "pt" or "en_US".
class Locale {
public:
    explicit Locale(std::string identifier) : identifier_(std::move(identifier)) {}

    const std::string& identifier() const { return identifier_; }

    // The integer with this locale's digits and grouping ("1,234", "1.234").
    std::string formatInteger(std::int64_t value) const;
    // Case mapping by this locale's rules; invalid UTF-8 becomes U+FFFD.
    std::string uppercased(std::string_view text) const;
    std::string lowercased(std::string_view text) const;
    // The name of a region code ("FR", "419") in this locale's language;
    // nothing for a code the locale services do not know.
    std::optional<std::string> regionName(std::string_view regionCode) const;

    bool operator==(const Locale& other) const { return identifier_ == other.identifier_; }

private:
    std::string identifier_;
};

}  // namespace orvinta::platform
