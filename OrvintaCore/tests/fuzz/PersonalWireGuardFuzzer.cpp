// libFuzzer target: the WireGuard profile parser on arbitrary bytes. Any
// exception other than the parser's own errors, or a result outside the
// parser's promises, is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Tunnel/PersonalImport.hpp"
#include "OrvintaCore/Tunnel/PersonalVPNError.hpp"

using namespace orvinta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const PersonalWireGuard profile = PersonalImport::wireGuard(text);
        const bool sane = profile.endpointPort >= 1 && profile.endpointPort <= 65535 && profile.mtu >= 576 &&
                          profile.mtu <= 9000 && profile.keepalive >= 0 && profile.keepalive <= 65535 &&
                          !profile.addresses.empty() && profile.addresses.size() <= 2 && profile.routes.size() <= 16 &&
                          profile.dnsServers.size() <= 4;
        if (!sane) std::abort();
        const Connection connection = profile.connection(PersonalDNS::configuration);
        if (connection.tunnel_addresses.size() != profile.addresses.size()) std::abort();
        if (JSON::decoder().decode<PersonalWireGuard>(JSON::encoder().encode(profile)) != profile) std::abort();
    } catch (const PersonalVPNError&) {
    } catch (const APIProblem&) {
    }
    return 0;
}
