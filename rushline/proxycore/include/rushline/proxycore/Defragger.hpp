#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "rushline/proxycore/UDPMessage.hpp"

namespace orvinta::rushline::proxycore {

// Reassembles fragmented messages of one session, one packet at a time: a
// fragment of another packet discards what was gathered. Not thread-safe.
class Defragger {
public:
    // The whole message once it is complete (a message that was never
    // fragmented at once), otherwise nothing.
    std::optional<UDPMessage> Feed(const UDPMessage& message);

private:
    std::uint16_t pktID = 0;
    std::vector<std::optional<UDPMessage>> frags;
    std::uint8_t count = 0;
    std::size_t size = 0;
};

}  // namespace orvinta::rushline::proxycore
