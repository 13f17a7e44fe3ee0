/*
 * Holds one order as a plain value, compared member by member and tied to its JSON keys by
 * codingFields. The amount stays in three flat members, and price() gathers them into a Money when
 * asked.
 */
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Core/Money.hpp"

namespace orvinta {

// An order of the account. Identified by `id`.
struct Order {
    std::string id;
    std::string status;
    std::string amount_minor;
    std::string currency;
    std::int64_t currency_minor_unit = 0;
    std::int64_t quantity = 0;
    std::string provider;
    std::string environment;
    Date created_at;

    bool operator==(const Order&) const = default;

    // Fills Money by position, so the argument order must follow Money's member order; swapping
    // the two strings would still compile. For example "1999", "USD" and 2 give a Money worth
    // 19.99.
    Money price() const { return Money{amount_minor, currency, currency_minor_unit}; }

    static constexpr auto codingFields() {
        return std::tuple{field("id", &Order::id),
                          field("status", &Order::status),
                          field("amount_minor", &Order::amount_minor),
                          field("currency", &Order::currency),
                          field("currency_minor_unit", &Order::currency_minor_unit),
                          field("quantity", &Order::quantity),
                          field("provider", &Order::provider),
                          field("environment", &Order::environment),
                          field("created_at", &Order::created_at)};
    }
};

}  // namespace orvinta
