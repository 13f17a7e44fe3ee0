/*
 * Decides whether a pass can be activated. Marketing gifts and referral rewards need just the
 * "available" status, while a purchase, or a pass without a source, must also have no reward and
 * match a paid order in the given list.
 */
#include "OrvintaCore/Core/Pass.hpp"

namespace orvinta {

bool Pass::isReferralReward() const { return source == "referral" && reward_id && !order_id; }

bool Pass::isMarketingGift() const { return source == "marketing" && !order_id && !reward_id; }

bool Pass::canActivate(std::span<const Order> orders) const {
    if (status != "available") return false;
    if (source) {
        if (isMarketingGift() || isReferralReward()) return true;
        if (*source != "purchase") return false;
    }
    if (reward_id || !order_id) return false;
    for (const auto& order : orders) {
        if (order.id == *order_id && order.status == "paid") return true;
    }
    return false;
}

}  // namespace orvinta
