/*
 * Accepts or refuses the node's answer to the authentication request, from its status and headers
 * alone.
 */
#include "rushline/proxycore/AuthResponseCheck.hpp"

#include <exception>
#include <stdexcept>
#include <string>

#include "rushline/proxycore/Errors.hpp"

namespace orvinta::rushline::proxycore {

AuthResponse checkAuthResponse(std::int64_t status, const HeaderMap& header) {
    if (status != authStatusOK) throw AuthError(status);
    AuthResponse response = AuthResponseFromHeader(header);
    // The parsed response holds one profile text, so repeats are counted here: even two equal
    // "bounded-v1" values are refused.
    const bool repeated = header.Values(headerFlowProfile).size() > 1;
    if (repeated || (response.FlowProfile != flowProfileDefault && response.FlowProfile != flowProfileBounded))
        throw ConnectError(std::make_exception_ptr(std::runtime_error(std::string(unsupportedFlowProfile))));
    return response;
}

}  // namespace orvinta::rushline::proxycore
