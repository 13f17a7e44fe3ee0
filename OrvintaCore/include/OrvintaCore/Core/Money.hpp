#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "OrvintaCoding/JSON.hpp"

namespace orvinta {

// An amount: the decimal text of a whole number of minor units, its currency
// code and how many decimal digits the minor unit has. Never a binary float.
struct Money {
    std::string amount_minor;
    std::string currency;
    std::int64_t currency_minor_unit = 0;

    bool operator==(const Money&) const = default;

    // The amount in "en_US" currency style with exactly `currency_minor_unit`
    // fraction digits, whatever the chosen language; the localised
    // "金额不可用" for an amount that cannot be shown.
    std::string formatted() const;

    static constexpr auto codingFields() {
        return std::tuple{field("amount_minor", &Money::amount_minor), field("currency", &Money::currency),
                          field("currency_minor_unit", &Money::currency_minor_unit)};
    }
};

}  // namespace orvinta
