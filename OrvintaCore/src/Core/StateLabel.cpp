/*
 * Translates state keys into display labels. The Chinese label is the source string handed to
 * L10n, so rewording one also changes its translation key. An unknown key is returned unchanged,
 * which keeps new states visible instead of blank.
 */
#include "OrvintaCore/Core/StateLabel.hpp"

#include <array>
#include <utility>

#include "OrvintaCore/Core/L10n.hpp"

namespace orvinta::StateLabel {
namespace {

using Row = std::pair<std::string_view, std::string_view>;

constexpr std::array labels{
    Row{"paid", "已支付"},      Row{"pending", "待处理"},   Row{"refund_pending", "退款处理中"},
    Row{"refunded", "已退款"},  Row{"chargeback", "已拒付"}, Row{"available", "待激活"},
    Row{"activated", "已激活"}, Row{"revoked", "已撤销"},   Row{"expired", "已到期"},
    Row{"active", "使用中"},    Row{"closed", "已断开"},    Row{"failed", "失败"},
};

}  // namespace

std::string text(std::string_view key) {
    for (const auto& [candidate, label] : labels) {
        if (candidate == key) return L10n::text(label);
    }
    return std::string(key);
}

}  // namespace orvinta::StateLabel
