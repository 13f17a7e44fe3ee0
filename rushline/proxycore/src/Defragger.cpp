/*
 * Rebuilds a fragmented UDP message, holding the pieces of one packet at a time: a fragment with
 * another packet ID or fragment count discards what was collected and starts over. The joined
 * message comes back from the call that fills the last empty slot, whatever the order of arrival.
 */
#include "rushline/proxycore/Defragger.hpp"

#include <algorithm>
#include <memory>

namespace orvinta::rushline::proxycore {

std::optional<UDPMessage> Defragger::Feed(const UDPMessage& message) {
    if (message.FragCount <= 1) return message;
    if (message.FragID >= message.FragCount) return std::nullopt;
    if (message.PacketID != pktID || message.FragCount != frags.size()) {
        pktID = message.PacketID;
        frags.assign(message.FragCount, std::nullopt);
        frags[message.FragID] = message;
        count = 1;
        size = message.Data.size();
        return std::nullopt;
    }
    auto& slot = frags[message.FragID];
    // A repeat doesn't advance count, not even after completion, as the slots stay filled.
    if (slot) return std::nullopt;
    slot = message;
    ++count;
    size += message.Data.size();
    if (count != frags.size()) return std::nullopt;

    auto joined = std::make_shared<std::vector<std::uint8_t>>();
    joined->reserve(size);
    for (const auto& fragment : frags) joined->insert(joined->end(), fragment->Data.begin(), fragment->Data.end());
    UDPMessage whole = message;
    whole.FragID = 0;
    whole.FragCount = 1;
    // Data is only a view, so owner has to carry the joined buffer along.
    whole.Data = std::span<const std::uint8_t>(joined->data(), joined->size());
    whole.owner = std::move(joined);
    return whole;
}

}  // namespace orvinta::rushline::proxycore
