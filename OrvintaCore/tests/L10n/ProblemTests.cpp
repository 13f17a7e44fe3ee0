/*
 * Checks how an APIProblem turns its code into user text, how StateLabel turns a state key into a
 * label, and how a problem is recognised inside a caught exception. Two tables hold the expected
 * Chinese source texts, and the tests that loop over them pick up a new row without further
 * change. The source text found for a code or key is in turn what the translation is looked up by.
 * Tests on L10nFixture therefore choose a language before they read any text, while the plain
 * APIProblem tests need none.
 */
#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <vector>

#include "Fixture.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/StateLabel.hpp"
#include "support/ThrownProblem.hpp"

using namespace orvinta;
using orvinta::testing::L10nFixture;

namespace {

// Expected for a code without a message of its own. It is compared as a whole string, so new
// wording in the core must be repeated here.
constexpr const char* defaultMessage = "操作未能完成，请稍后重试。";

// Pairs of problem code and expected source text. Codes may share a text, as no_capacity,
// no_nodes_available and no_candidates do, so a text does not identify its code.
const std::vector<std::pair<std::string, std::string>> messageTable{
        {"verification_required", "请重新完成安全验证。"},
        {"verification_failed", "请重新完成安全验证。"},
        {"verification_expired", "请重新完成安全验证。"},
        {"email_activation_required", "请查收激活邮件，点击邮件中的链接激活账户后再登录。"},
        {"email_activation_unavailable", "激活邮件暂时无法发送，请稍后重试。"},
        {"email_activation_invalid", "激活链接无效或已过期，请重新发送激活邮件。"},
        {"verification_unavailable", "安全验证暂不可用，请重试。"},
        {"unauthenticated", "登录需要重新验证，请再次登录。"},
        {"refresh_uncertain", "登录需要重新验证，请再次登录。"},
        {"account_delete_uncertain", "删除结果尚未确认，请重新登录核实；若账户已删除，将无法登录。"},
        {"account_confirmation_required", "请确认当前账户的邮箱。"},
        {"logout_remote_uncertain", "本机已退出登录，但服务端撤销尚未确认。"},
        {"account_change_uncertain", "修改结果尚未确认，请重新登录核实。"},
        {"current_password_invalid", "当前密码不正确。"},
        {"email_unavailable", "新邮箱暂不可用，请使用其他邮箱。"},
        {"email_change_invalid", "验证码无效或已过期，请重新获取。"},
        {"email_change_unavailable", "邮箱验证暂不可用，请稍后重试。"},
        {"conflict", "信息已更新，请重试。"},
        {"account_exists", "此邮箱已注册，请登录或使用其他邮箱。"},
        {"invalid_credentials", "邮箱或密码不正确。"},
        {"password_reset_invalid", "重置码无效或已过期，请重新获取。"},
        {"password_reset_unavailable", "密码找回暂不可用，请稍后重试。"},
        {"referral_code_invalid", "邀请码无效，请检查后重试。"},
        {"device_revoked", "当前设备已被撤销，请重新登记设备。"},
        {"no_capacity", "所选地区暂时没有可用节点。"},
        {"no_nodes_available", "所选地区暂时没有可用节点。"},
        {"no_candidates", "所选地区暂时没有可用节点。"},
        {"routing_mode_unsupported", "当前连接不支持智能分流，请选择其他协议或全局 VPN。"},
        {"routing_country_unavailable", "请选择可用的直连国家或地区。"},
        {"routing_policy_unavailable", "分流规则暂不可用，请稍后重试。"},
        {"protocol_incompatible", "此客户端版本尚未与所选节点完成兼容验证。"},
        {"config_unsupported", "此客户端版本尚未与所选节点完成兼容验证。"},
        {"protocol_unavailable", "所选协议暂不可用，请更换协议或地区。"},
        {"entitlement_required", "需要有效通行证，请先手动激活。"},
        {"entitlement_expired", "需要有效通行证，请先手动激活。"},
        {"entitlement_active", "已有使用中的权益，不能叠加激活。"},
        {"device_limit_reached", "连接名额仍被占用，请等待旧授权安全释放。"},
        {"device_busy", "连接名额仍被占用，请等待旧授权安全释放。"},
        {"lease_expired", "授权已到期，隧道已停止。"},
        {"handshake_timeout", "节点已授权，但尚未验证真实握手和数据传输。"},
        {"refresh_in_progress", "正在刷新登录，请稍后重试。"},
        {"tunnel_start_timeout", "VPN 启动超时，请重试或切换协议。"},
        {"tunnel_unavailable", "系统 VPN 扩展当前不可用，请检查签名和授权条件。"},
        {"ikev2_connection_failed", "IKEv2 连接失败，请检查网络和 VPN 证书信任设置。"},
        {"vpn_environment_mismatch", "此 VPN 配置属于另一环境，请在系统设置中检查。"},
        {"tunnel_stop_pending", "系统正在停止旧隧道，请稍后再试。"},
        {"tunnel_response_timeout", "系统扩展未及时响应，请断开后重试。"},
        {"system_approval_pending", "系统扩展尚待授权，请在系统设置确认后重试。"},
        {"unsafe_endpoint", "主控地址需要 HTTPS；本地调试只允许环回 HTTP。"},
        {"ack_timeout", "节点尚未确认当前授权，请稍后重试。"},
        {"rate_limited", "操作过于频繁，请稍后重试。"},
};

// Pairs of state key and expected source text.
const std::vector<std::pair<std::string, std::string>> labelTable{
        {"paid", "已支付"},
        {"pending", "待处理"},
        {"refund_pending", "退款处理中"},
        {"refunded", "已退款"},
        {"chargeback", "已拒付"},
        {"available", "待激活"},
        {"activated", "已激活"},
        {"revoked", "已撤销"},
        {"expired", "已到期"},
        {"active", "使用中"},
        {"closed", "已断开"},
        {"failed", "失败"},
};

}  // namespace

TEST_F(L10nFixture, EveryCodeHasItsMessage) {
    L10n::setSelection(AppLanguage::simplifiedChinese);  // no table: source texts
    for (const auto& [code, message] : messageTable) {
        // One status and request ID serve all rows because the text has to follow from the code
        // alone; the streamed code names a failing row.
        EXPECT_EQ(APIProblem(code, 400, "req").errorDescription(), message) << code;
    }
}

TEST_F(L10nFixture, UnknownCodesGetTheDefaultMessage) {
    L10n::setSelection(AppLanguage::simplifiedChinese);
    // The first three are near misses of conflict and the fourth is empty: matching is exact,
    // without case folding or trimming. The others are well-formed codes that have no text of
    // their own.
    for (const char* code : {"Conflict", "CONFLICT", "conflict ", "", "http_500", "http_404", "credential_refresh_required",
                             "server_clock_unavailable", "login_in_progress", "network_unavailable", "invalid_response",
                             "return_path_not_ready", "engine_unavailable"}) {
        EXPECT_EQ(APIProblem::local(code).errorDescription(), defaultMessage) << code;
    }
}

TEST_F(L10nFixture, MessagesFollowTheChosenLanguage) {
    // The table is keyed by source text, not by code. It has no entry for the texts of
    // lease_expired and paid, so those two show the fallback to the source text.
    writeTable("ja", R"({"信息已更新，请重试。":"情報が更新されました。","操作未能完成，请稍后重试。":"完了できませんでした。","已退款":"返金済み"})");
    // Built once, before any language is chosen. The same object must then answer in two
    // languages, so its message cannot be fixed at construction.
    const APIProblem conflict("conflict", 409, "r-1");
    L10n::setSelection(AppLanguage::simplifiedChinese);
    EXPECT_EQ(conflict.errorDescription(), "信息已更新，请重试。");
    L10n::setSelection(AppLanguage::japanese);  // read anew on each call
    EXPECT_EQ(conflict.errorDescription(), "情報が更新されました。");
    EXPECT_EQ(APIProblem::local("whatever").errorDescription(), "完了できませんでした。");
    EXPECT_EQ(APIProblem::local("lease_expired").errorDescription(), "授权已到期，隧道已停止。");  // not translated
    EXPECT_EQ(StateLabel::text("refunded"), "返金済み");
    EXPECT_EQ(StateLabel::text("paid"), "已支付");
}

TEST(APIProblem, EqualityAndFields) {
    const APIProblem problem("conflict", 409, "req-1");
    EXPECT_EQ(problem.status, 409);
    EXPECT_EQ(problem.code, "conflict");
    EXPECT_EQ(problem.requestID, "req-1");
    // The exception text is the bare code, not the message meant for users.
    EXPECT_STREQ(problem.what(), "conflict");
    EXPECT_EQ(problem, APIProblem("conflict", 409, "req-1"));
    // Each line departs from the original in a single field, so code, status and request ID all
    // count, as does the letter case of the code.
    EXPECT_NE(problem, APIProblem("conflict", 409, "req-2"));
    EXPECT_NE(problem, APIProblem("conflict", 409, ""));
    EXPECT_NE(problem, APIProblem("conflict", 400, "req-1"));
    EXPECT_NE(problem, APIProblem("Conflict", 409, "req-1"));

    // A local problem has status 0 and an empty request ID; equality sees no other mark of its
    // origin.
    const APIProblem local = APIProblem::local("device_busy");
    EXPECT_EQ(local.code, "device_busy");
    EXPECT_EQ(local.status, 0);
    EXPECT_EQ(local.requestID, "");
    EXPECT_EQ(local, APIProblem("device_busy", 0, ""));
}

TEST(APIProblem, FoundInACaughtFailure) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        std::optional<APIProblem> expected;
    };
    // A null pointer and a thrown value that is no APIProblem must both give an empty result. The
    // runtime_error says not_found and the int is 404, so neither a matching message nor a
    // matching number may pass for a problem.
    const std::vector<Case> cases{
        {"no failure", nullptr, std::nullopt},
        {"a problem", std::make_exception_ptr(APIProblem("not_found", 404, "req-7")),
         APIProblem("not_found", 404, "req-7")},
        {"a local problem", std::make_exception_ptr(APIProblem::local("device_busy")), APIProblem::local("device_busy")},
        {"another exception", std::make_exception_ptr(std::runtime_error("not_found")), std::nullopt},
        {"no exception type", std::make_exception_ptr(404), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(problemIn(c.error), c.expected) << c.name;

    const auto notFound = std::make_exception_ptr(APIProblem("not_found", 404, "req-7"));
    // Without a status argument the code alone decides. A 0 that is passed is compared like
    // another status, so it does not match the 404 here.
    EXPECT_TRUE(holdsProblem(notFound, "not_found"));
    EXPECT_TRUE(holdsProblem(notFound, "not_found", 404));
    EXPECT_FALSE(holdsProblem(notFound, "not_found", 0));
    EXPECT_FALSE(holdsProblem(notFound, "Not_Found"));
    EXPECT_FALSE(holdsProblem(notFound, "not_found ", 404));
    EXPECT_FALSE(holdsProblem(std::make_exception_ptr(std::runtime_error("not_found")), "not_found"));
    // A null pointer holds no problem, even when asked for an empty code and status 0.
    EXPECT_FALSE(holdsProblem(nullptr, ""));
    EXPECT_FALSE(holdsProblem(nullptr, "", 0));
}

TEST_F(L10nFixture, StatusLabels) {
    L10n::setSelection(AppLanguage::simplifiedChinese);
    for (const auto& [key, label] : labelTable) EXPECT_EQ(StateLabel::text(key), label) << key;
    // An unknown key comes back as it is, not as a default text; letter case and the underscore
    // count.
    for (const char* key : {"suspended", "", "PAID", "refund-pending"}) EXPECT_EQ(StateLabel::text(key), key);

    // An unknown key is not looked up, even when a table has it.
    writeTable("en", R"({"suspended":"Suspended","退款处理中":"Refund pending"})");
    // Translation takes two steps: refund_pending first gives 退款处理中, and that text is then
    // searched in the table.
    L10n::setSelection(AppLanguage::english);
    EXPECT_EQ(StateLabel::text("suspended"), "suspended");
    EXPECT_EQ(StateLabel::text("refund_pending"), "Refund pending");
}

// The shipped English table covers every message and label of the core.
TEST_F(L10nFixture, ShippedEnglishTableTranslatesAll) {
    // Drops the test folder so that the lookup uses the shipped tables.
    L10n::setResourceFolderForTesting(std::nullopt);
    L10n::setSelection(AppLanguage::english);
    for (const auto& [code, message] : messageTable) {
        const auto text = APIProblem::local(code).errorDescription();
        // A text without a translation falls back to its source text, so equality with the Chinese
        // message reveals a missing entry. The wording of the translation is not checked.
        EXPECT_NE(text, message) << code;
    }
    // The default message is not in messageTable and needs a check of its own.
    EXPECT_NE(APIProblem::local("unknown").errorDescription(), defaultMessage);
    for (const auto& [key, label] : labelTable) EXPECT_NE(StateLabel::text(key), label) << key;
}
