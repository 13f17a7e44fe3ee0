#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Core/Order.hpp"

namespace orvinta {

// A unit of service time. Identified by `id`.
struct Pass {
    std::string id;
    std::optional<std::string> order_id;
    std::optional<std::string> source;
    std::optional<std::string> reward_id;
    std::optional<std::string> entitlement_id;
    std::string status;
    std::int64_t duration_seconds = 0;
    std::int64_t device_limit = 0;
    std::optional<Date> activated_at;

    bool operator==(const Pass&) const = default;

    // Source "referral" with a reward and no order.
    bool isReferralReward() const;
    // Source "marketing" with neither an order nor a reward.
    bool isMarketingGift() const;
    // Whether the user may activate the pass, given the account's orders.
    bool canActivate(std::span<const Order> orders) const;

    static constexpr auto codingFields() {
        return std::tuple{field("id", &Pass::id),
                          field("order_id", &Pass::order_id),
                          field("source", &Pass::source),
                          field("reward_id", &Pass::reward_id),
                          field("entitlement_id", &Pass::entitlement_id),
                          field("status", &Pass::status),
                          field("duration_seconds", &Pass::duration_seconds),
                          field("device_limit", &Pass::device_limit),
                          field("activated_at", &Pass::activated_at)};
    }
};

}  // namespace orvinta
