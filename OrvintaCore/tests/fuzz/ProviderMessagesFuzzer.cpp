// libFuzzer target: what the packet-tunnel process reads from outside at its
// start and while it runs. The first byte chooses what the rest is:
//   0  a provider message (credentials for the running session, or "stats");
//   1  the start option "bootstrap";
//   2  the extension's answer to a credentials message, as the application reads it.
// Only the records' own errors (DecodingError, APIProblem) may escape; a record
// that decodes must encode to a text that decodes to the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Tunnel/ProviderBootstrap.hpp"
#include "OrvintaCore/Tunnel/ProviderCredentials.hpp"
#include "FuzzFixtures.hpp"

using namespace orvinta;
using fuzzing::check;
using fuzzing::mustHold;

namespace {

constexpr std::string_view runningSession = "5e55a0b1-0000-4000-8000-0000000000aa";

void providerMessage(std::string_view message) {
    if (message == ProviderCredentials::statsMessage || message.size() > ProviderCredentials::maximumMessageBytes) {
        return;
    }
    const auto credentials = JSON::decoder().decode<ProviderCredentials>(message);
    mustHold([&] {
        return JSON::decoder().decode<ProviderCredentials>(JSON::encoder().encode(credentials)) == credentials;
    });
    credentials.checkScope(std::string(runningSession));
    check(credentials.sessionID == runningSession);
}

void startOption(std::string_view option) {
    const ProviderBootstrap record = ProviderBootstrap::decodeStartOption(std::string(option));
    std::string encoded;
    mustHold([&] {
        encoded = JSON::encoder().encode(record);
        const ProviderBootstrap again = JSON::decoder().decode<ProviderBootstrap>(encoded);
        return JSON::encoder().encode(again) == encoded && again.credentials == record.credentials &&
               again.rushLineCredentials == record.rushLineCredentials &&
               again.bootstrap.startupSession == record.bootstrap.startupSession &&
               again.bootstrap.routing == record.bootstrap.routing;
    });
    // The record always matches the configuration it names itself.
    try {
        record.checkSavedConfiguration(record.bootstrap.apiURL, record.bootstrap.sessionID);
        check(record.bootstrap.startupSession.has_value());
    } catch (const APIProblem& problem) {
        check(problem.code == "credential_refresh_required" && !record.bootstrap.startupSession);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        switch (data[0] % 3) {
        case 0: providerMessage(input); break;
        case 1: startOption(input); break;
        default: ProviderCredentials::checkAnswer(input); break;
        }
    } catch (const APIProblem&) {
    } catch (const DecodingError&) {
    }
    return 0;
}
