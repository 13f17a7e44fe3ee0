#include "OrvintaCore/Tunnel/IPPrefix.hpp"

#include <cstdint>
#include <utility>

#include "OrvintaCore/Core/APIProblem.hpp"

namespace orvinta {

IPPrefix::IPPrefix(std::string_view text) {
    auto parsed = packet::IPPrefix::parse(text, packet::IPPrefix::Length::integer);
    if (!parsed) throw APIProblem::local("config_unsupported");
    parsed_ = std::move(*parsed);
    address_ = std::string(text.substr(0, text.find('/')));
}

std::string IPPrefix::mask() const {
    const int bits = parsed_.bits > 32 ? 32 : parsed_.bits;
    const std::uint32_t value = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
    return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 255) + "." +
           std::to_string((value >> 8) & 255) + "." + std::to_string(value & 255);
}

}  // namespace orvinta
