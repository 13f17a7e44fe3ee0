#pragma once

#include <cstddef>
#include <vector>

#include "rushline/proxycore/UDPMessage.hpp"

namespace orvinta::rushline::proxycore {

// Splits a message into fragments whose encodings fit into maxSize bytes.
// A message that fits comes back unchanged; one that cannot be split (no
// room for payload, or more than 255 fragments) gives an empty list. The
// fragments share the message's payload bytes and owner.
std::vector<UDPMessage> FragUDPMessage(const UDPMessage& message, std::size_t maxSize);

}  // namespace orvinta::rushline::proxycore
