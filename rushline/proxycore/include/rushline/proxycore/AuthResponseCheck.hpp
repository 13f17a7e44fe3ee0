#pragma once

#include <cstdint>

#include "rushline/proxycore/HeaderMap.hpp"
#include "rushline/proxycore/Protocol.hpp"

namespace orvinta::rushline::proxycore {

// The node's answer to the authentication request. Throws AuthError for a
// status other than 233 (close the connection with 0x101 and no reason), and
// ConnectError around "unsupported flow profile" when the flow-profile header
// repeats or holds neither the default nor the bounded profile (close with
// 0x101 and that reason).
AuthResponse checkAuthResponse(std::int64_t status, const HeaderMap& header);

}  // namespace orvinta::rushline::proxycore
