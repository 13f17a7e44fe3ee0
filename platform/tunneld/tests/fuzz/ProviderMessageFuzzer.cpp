// A provider's control frames as the service reads them: any body decodes to
// one message or a refusal without throwing, the settings a message carries
// go through the settings decoder the service applies them with, and a stack
// request passes the service's check only with an MTU in range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "tunneld/ProviderMessage.hpp"
#include "tunneld/ProviderStacks.hpp"
#include "platform/netext/NEPacketTunnelNetworkSettings.hpp"

namespace tunneld = orvinta::tunneld;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const tunneld::ProviderMessage message = tunneld::decodeProviderMessage(body);
    if (const auto* malformed = std::get_if<tunneld::ProviderMalformed>(&message)) {
        if (malformed->why.empty()) std::abort();
    } else if (const auto* started = std::get_if<tunneld::ProviderStarted>(&message)) {
        if (started->error && (started->badError || !tunneld::isErrorObject(*started->error))) std::abort();
    } else if (const auto* cancel = std::get_if<tunneld::ProviderCancel>(&message)) {
        if (cancel->error && !tunneld::isErrorObject(*cancel->error)) std::abort();
    } else if (const auto* request = std::get_if<tunneld::ProviderSettings>(&message)) {
        if (!request->id.is_number_integer()) std::abort();
        if (!request->settings.is_null()) {
            try {
                (void)orvinta::platform::decodeNetworkSettings(
                    request->settings.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            } catch (const std::exception&) {
                // Refused settings are answered with an error.
            }
        }
    } else if (const auto* stack = std::get_if<tunneld::ProviderStackRequest>(&message)) {
        // A stack is made only for an MTU in range.
        if (!tunneld::stackRequestRefusal(*stack, 0) && (stack->mtu < 576 || stack->mtu > 9000)) std::abort();
    }
    return 0;
}
