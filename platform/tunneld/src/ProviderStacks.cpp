/*
 * Judges a stack request before it is granted: an empty result lets it through, a string says in
 * words why not, with the MTU checked first.
 */
#include "tunneld/ProviderStacks.hpp"

#include "OrvintaCoding/ConnectionLimits.hpp"

namespace orvinta::tunneld {

std::optional<std::string> stackRequestRefusal(const ProviderStackRequest& request, std::size_t held) {
    if (!connectionlimits::mtuInRange(request.mtu)) {
        return "an MTU of " + std::to_string(request.mtu) + " (" + std::to_string(connectionlimits::minMTU) + " to " +
               std::to_string(connectionlimits::maxMTU) + " allowed)";
    }
    // held does not count the requested stack, so reaching the limit already refuses.
    if (held >= kStacksPerRun) return "a run holds " + std::to_string(kStacksPerRun) + " stacks at most";
    return std::nullopt;
}

}  // namespace orvinta::tunneld
