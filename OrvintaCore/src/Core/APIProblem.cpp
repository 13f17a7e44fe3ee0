/*
 * Turns problem codes into user messages and looks for an API problem inside a captured exception.
 * A description is found by searching a compile-time table for the code, and the text found goes
 * through L10n. The exception helpers build on problemIn(), so a null pointer or an exception of
 * another type simply counts as no match.
 */
#include "OrvintaCore/Core/APIProblem.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "OrvintaCore/Core/L10n.hpp"

namespace orvinta {
namespace {

using Row = std::pair<std::string_view, std::string_view>;

// Shown for a code that has no row in the table, so a new code still gives a readable message.
constexpr std::string_view defaultMessage = "操作未能完成，请稍后重试。";

// Problem code and the source text of its user message.
constexpr std::array messages{
    Row{"verification_required", "请重新完成安全验证。"},
    Row{"verification_failed", "请重新完成安全验证。"},
    Row{"verification_expired", "请重新完成安全验证。"},
    Row{"email_activation_required", "请查收激活邮件，点击邮件中的链接激活账户后再登录。"},
    Row{"email_activation_unavailable", "激活邮件暂时无法发送，请稍后重试。"},
    Row{"email_activation_invalid", "激活链接无效或已过期，请重新发送激活邮件。"},
    Row{"verification_unavailable", "安全验证暂不可用，请重试。"},
    Row{"unauthenticated", "登录需要重新验证，请再次登录。"},
    Row{"refresh_uncertain", "登录需要重新验证，请再次登录。"},
    Row{"account_delete_uncertain", "删除结果尚未确认，请重新登录核实；若账户已删除，将无法登录。"},
    Row{"account_confirmation_required", "请确认当前账户的邮箱。"},
    Row{"logout_remote_uncertain", "本机已退出登录，但服务端撤销尚未确认。"},
    Row{"account_change_uncertain", "修改结果尚未确认，请重新登录核实。"},
    Row{"current_password_invalid", "当前密码不正确。"},
    Row{"email_unavailable", "新邮箱暂不可用，请使用其他邮箱。"},
    Row{"email_change_invalid", "验证码无效或已过期，请重新获取。"},
    Row{"email_change_unavailable", "邮箱验证暂不可用，请稍后重试。"},
    Row{"conflict", "信息已更新，请重试。"},
    Row{"account_exists", "此邮箱已注册，请登录或使用其他邮箱。"},
    Row{"invalid_credentials", "邮箱或密码不正确。"},
    Row{"password_reset_invalid", "重置码无效或已过期，请重新获取。"},
    Row{"password_reset_unavailable", "密码找回暂不可用，请稍后重试。"},
    Row{"referral_code_invalid", "邀请码无效，请检查后重试。"},
    Row{"device_revoked", "当前设备已被撤销，请重新登记设备。"},
    Row{"no_capacity", "所选地区暂时没有可用节点。"},
    Row{"no_nodes_available", "所选地区暂时没有可用节点。"},
    Row{"no_candidates", "所选地区暂时没有可用节点。"},
    Row{"routing_mode_unsupported", "当前连接不支持智能分流，请选择其他协议或全局 VPN。"},
    Row{"routing_country_unavailable", "请选择可用的直连国家或地区。"},
    Row{"routing_policy_unavailable", "分流规则暂不可用，请稍后重试。"},
    Row{"protocol_incompatible", "此客户端版本尚未与所选节点完成兼容验证。"},
    Row{"config_unsupported", "此客户端版本尚未与所选节点完成兼容验证。"},
    Row{"protocol_unavailable", "所选协议暂不可用，请更换协议或地区。"},
    Row{"entitlement_required", "需要有效通行证，请先手动激活。"},
    Row{"entitlement_expired", "需要有效通行证，请先手动激活。"},
    Row{"entitlement_active", "已有使用中的权益，不能叠加激活。"},
    Row{"device_limit_reached", "连接名额仍被占用，请等待旧授权安全释放。"},
    Row{"device_busy", "连接名额仍被占用，请等待旧授权安全释放。"},
    Row{"lease_expired", "授权已到期，隧道已停止。"},
    Row{"handshake_timeout", "节点已授权，但尚未验证真实握手和数据传输。"},
    Row{"refresh_in_progress", "正在刷新登录，请稍后重试。"},
    Row{"tunnel_start_timeout", "VPN 启动超时，请重试或切换协议。"},
    Row{"tunnel_unavailable", "系统 VPN 扩展当前不可用，请检查签名和授权条件。"},
    Row{"ikev2_connection_failed", "IKEv2 连接失败，请检查网络和 VPN 证书信任设置。"},
    Row{"vpn_environment_mismatch", "此 VPN 配置属于另一环境，请在系统设置中检查。"},
    Row{"tunnel_stop_pending", "系统正在停止旧隧道，请稍后再试。"},
    Row{"tunnel_response_timeout", "系统扩展未及时响应，请断开后重试。"},
    Row{"system_approval_pending", "系统扩展尚待授权，请在系统设置确认后重试。"},
    Row{"unsafe_endpoint", "主控地址需要 HTTPS；本地调试只允许环回 HTTP。"},
    Row{"ack_timeout", "节点尚未确认当前授权，请稍后重试。"},
    Row{"rate_limited", "操作过于频繁，请稍后重试。"},
};

// Scans from the top and compares the whole code, case included, so with a duplicate row the first
// would win. The returned view points at a string literal and stays valid for the whole run.
std::string_view sourceMessage(std::string_view code) {
    for (const auto& [candidate, message] : messages) {
        if (candidate == code) return message;
    }
    return defaultMessage;
}

}  // namespace

std::string APIProblem::errorDescription() const { return L10n::text(sourceMessage(code)); }

// A captured exception can be examined only by rethrowing it, so it is thrown and caught again
// right here. The caller gets a copy of the problem, independent of the exception.
std::optional<APIProblem> problemIn(const std::exception_ptr& error) {
    // Must come first: std::rethrow_exception requires a non-null pointer.
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const APIProblem& problem) {
        return problem;
    } catch (...) {
        return std::nullopt;
    }
}

bool holdsProblem(const std::exception_ptr& error, std::string_view code) {
    const auto problem = problemIn(error);
    return problem && problem->code == code;
}

// Stricter than the overload above: a "conflict" problem with status 409 does not match a query
// for "conflict" with 412.
bool holdsProblem(const std::exception_ptr& error, std::string_view code, std::int64_t status) {
    const auto problem = problemIn(error);
    return problem && problem->code == code && problem->status == status;
}

}  // namespace orvinta
