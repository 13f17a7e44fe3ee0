// libFuzzer target: the OpenVPN profile import on arbitrary bytes. Besides
// crashes and foreign exceptions, an accepted profile whose normalised text
// does not import again to the same text is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Tunnel/PersonalImport.hpp"
#include "OrvintaCore/Tunnel/PersonalVPNError.hpp"

using namespace orvinta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const PersonalOpenVPN profile = PersonalImport::openVPN(text);
        if (profile.remoteCount < 1 || profile.remoteCount > 32 || profile.startupTimeout() > 180) std::abort();
        const PersonalOpenVPN again = PersonalImport::openVPN(profile.configuration);
        if (again.configuration != profile.configuration || again.endpointHost != profile.endpointHost ||
            again.dnsServers != profile.dnsServers || again.needsCredentials != profile.needsCredentials) {
            std::abort();
        }
    } catch (const PersonalVPNError&) {
    } catch (const APIProblem&) {
    }
    return 0;
}
