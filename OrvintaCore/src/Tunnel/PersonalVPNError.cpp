/*
 * Gives each import error two texts: a fixed summary built once in the constructor, and a
 * localized description looked up on each call. Only the unsupported-option kind carries the
 * option's name into them.
 */
#include "OrvintaCore/Tunnel/PersonalVPNError.hpp"

#include "OrvintaCore/Core/L10n.hpp"

namespace orvinta {
namespace {

std::string_view caseName(PersonalVPNError::Kind kind) {
    switch (kind) {
    case PersonalVPNError::Kind::unsupportedOption: return "unsupportedOption";
    case PersonalVPNError::Kind::invalid: return "invalid";
    case PersonalVPNError::Kind::unsupported: return "unsupported";
    case PersonalVPNError::Kind::fullTunnel: return "fullTunnel";
    case PersonalVPNError::Kind::credentials: return "credentials";
    }
    // Reached only if kind holds a value outside the enumeration; it then reads as invalid.
    return "invalid";
}

}  // namespace

PersonalVPNError::PersonalVPNError(Kind kind, std::string option) : kind_(kind), option_(std::move(option)) {
    summary_ = std::string(caseName(kind_));
    // For the option "Table" the summary becomes "unsupportedOption(Table)".
    if (kind_ == Kind::unsupportedOption) summary_ += "(" + option_ + ")";
}

std::string PersonalVPNError::errorDescription() const {
    switch (kind_) {
    case Kind::unsupportedOption: return L10n::format("此配置选项暂不支持：%@。请查看导入说明。", {option_});
    case Kind::invalid: return L10n::text("配置文件无效，请检查密钥、证书和服务器地址。");
    case Kind::unsupported: return L10n::text("配置包含暂不支持的选项，请查看自有服务器导入说明。");
    case Kind::fullTunnel: return L10n::text("目前仅支持全隧道配置，请将 IPv4 路由设为 0.0.0.0/0。");
    case Kind::credentials: return L10n::text("请填写此服务器的用户名和密码。");
    }
    return L10n::text("配置文件无效，请检查密钥、证书和服务器地址。");
}

}  // namespace orvinta
