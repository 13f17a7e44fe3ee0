#include "OrvintaCore/Tunnel/ConnectionState.hpp"

#include "OrvintaCore/Core/L10n.hpp"

namespace orvinta::connectionstates {

std::string_view titleSource(ConnectionState state) {
    switch (state) {
    case ConnectionState::disconnected: return "尚未连接";
    case ConnectionState::checking: return "检查账户权益";
    case ConnectionState::authorizing: return "申请节点授权";
    case ConnectionState::provisioning: return "等待节点确认";
    case ConnectionState::connecting: return "验证隧道与数据";
    case ConnectionState::connected: return "已验证连接";
    case ConnectionState::disconnecting: return "正在断开";
    case ConnectionState::reconnecting: return "网络恢复中";
    case ConnectionState::expired: return "授权已到期";
    case ConnectionState::failed: return "连接未完成";
    }
    return "";
}

std::string title(ConnectionState state) { return L10n::text(titleSource(state)); }

}  // namespace orvinta::connectionstates
