// libFuzzer target: making a profile from a file, and the extension's reading
// of a "bootstrap" start option. The first byte chooses which. A profile that
// is made must encode to an option that decodes to the same profile.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Tunnel/PersonalProfile.hpp"
#include "OrvintaCore/Tunnel/PersonalProviderBootstrap.hpp"
#include "OrvintaCore/Tunnel/PersonalVPNError.hpp"

using namespace orvinta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        if (data[0] % 2 == 0) {
            PersonalProfile profile("Fuzz", std::string(input));
            profile.username = "user";
            profile.password = "password";
            profile.dns = PersonalDNS::configuration;
            bool configurable = true;
            try {
                profile.validate(true);
            } catch (const PersonalVPNError& error) {
                // Only a file without DNS servers may refuse the configured mode.
                if (error.kind() != PersonalVPNError::Kind::invalid) std::abort();
                configurable = false;
            }
            if (!configurable) profile.dns = PersonalDNS::encrypted;
            const std::string option = PersonalProviderBootstrap::encode(profile);
            if (PersonalProviderBootstrap::decode(option, profile.id()) != profile) std::abort();
        } else {
            static const UUID expected = *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
            PersonalProviderBootstrap::decode(input, expected);
        }
    } catch (const PersonalVPNError&) {
    } catch (const APIProblem&) {
    } catch (const DecodingError&) {
    }
    return 0;
}
