/*
 * Turns an exception into a PlatformError that carries only known problem codes. Both sanitized
 * overloads end in make, which joins the numeric code, the problem code and a text for the user.
 * The code of an APIProblem is kept only if allowRows lists it; otherwise a general code takes its
 * place.
 */
#include "OrvintaCore/Tunnel/TunnelProviderError.hpp"

#include <array>
#include <unordered_map>
#include <utility>

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/API/HTTPTransport.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/Cancellation.hpp"

namespace orvinta {
namespace TunnelProviderError {
namespace {

using Row = std::pair<std::string_view, Code>;

// Problem codes that pass through, with the code they are reported under.
constexpr std::array<Row, 23> allowRows{
    Row{"tunnel_unavailable", Code::unavailable},
    Row{"engine_unavailable", Code::unavailable},
    Row{"control_app_unavailable", Code::unavailable},
    Row{"config_unsupported", Code::configuration},
    Row{"protocol_incompatible", Code::configuration},
    Row{"unsafe_endpoint", Code::configuration},
    Row{"unauthenticated", Code::credentials},
    Row{"refresh_uncertain", Code::credentials},
    Row{"refresh_in_progress", Code::credentials},
    Row{"credential_refresh_required", Code::credentials},
    Row{"credential_scope_invalid", Code::credentials},
    Row{"keychain_unavailable", Code::keychain},
    Row{"lease_expired", Code::leaseExpired},
    Row{"handshake_timeout", Code::handshakeTimeout},
    Row{"tunnel_start_timeout", Code::startTimeout},
    Row{"tunnel_response_timeout", Code::responseTimeout},
    Row{"tunnel_stop_pending", Code::stopPending},
    Row{"protocol_unavailable", Code::protocolUnavailable},
    Row{"device_revoked", Code::deviceUnavailable},
    Row{"device_busy", Code::deviceUnavailable},
    Row{"entitlement_required", Code::entitlementUnavailable},
    Row{"entitlement_expired", Code::entitlementUnavailable},
    Row{"ack_timeout", Code::acknowledgementTimeout},
};

// Built once (thread-safe static initialisation), read-only afterwards.
const std::unordered_map<std::string_view, Code>& allowList() {
    // The keys are views of string literals, which live as long as the program, so the table can
    // hold them without copies.
    static const std::unordered_map<std::string_view, Code> table(allowRows.begin(), allowRows.end());
    return table;
}

std::string userText(std::string_view problemCode) {
    return APIProblem::local(std::string(problemCode)).errorDescription();
}

// The problem code appears twice: in the message, as in "error N (lease_expired)", and under
// problemCodeKey, where it can be read without parsing the message.
platform::PlatformError make(Code code, std::string_view problemCode, std::string description) {
    const auto number = static_cast<std::int64_t>(code);
    std::string message = std::string(domain) + " error " + std::to_string(number) + " (" + std::string(problemCode) + ")";
    return platform::PlatformError(std::string(domain), number, message,
                                   {{std::string(platform::PlatformError::localizedDescriptionKey), std::move(description)},
                                    {std::string(problemCodeKey), std::string(problemCode)}});
}

}  // namespace

// A number outside 1 to 16 gives no code, so 0 and 17 are both refused; the bounds have to follow
// the enum when it grows.
std::optional<Code> codeFromRawValue(std::int64_t number) {
    if (number < 1 || number > 16) return std::nullopt;
    return static_cast<Code>(number);
}

std::optional<Code> allowedCode(std::string_view problemCode) {
    const auto& table = allowList();
    const auto found = table.find(problemCode);
    if (found == table.end()) return std::nullopt;
    return found->second;
}

// The order of the checks decides the result: cancellation comes first, so an error that counts as
// cancelled is not reported as a network or decoding failure.
platform::PlatformError sanitized(const std::exception& error) noexcept {
    if (isCancellation(error)) return make(Code::cancelled, "cancelled", std::string(cancelledDescription));
    // The details of a decoding error are dropped; the user gets the config_unsupported text while
    // the problem code says decoding_failed.
    if (dynamic_cast<const DecodingError*>(&error)) {
        return make(Code::decoding, "decoding_failed", userText("config_unsupported"));
    }
    if (const auto* problem = dynamic_cast<const APIProblem*>(&error)) {
        // A listed code such as lease_expired passes with its own text, whereas an unlisted one
        // falls through to the checks below.
        if (const auto code = allowedCode(problem->code)) return make(*code, problem->code, userText(problem->code));
    }
    if (dynamic_cast<const URLError*>(&error)) {
        return make(Code::networkUnavailable, "network_unavailable", userText("tunnel_unavailable"));
    }
    return make(Code::unavailable, "tunnel_unavailable", userText("tunnel_unavailable"));
}

platform::PlatformError sanitized(std::exception_ptr error) noexcept {
    try {
        // A null pointer throws nothing and so reaches the final return, as does an exception not
        // derived from std::exception.
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return sanitized(caught);
    } catch (...) {
    }
    return make(Code::unavailable, "tunnel_unavailable", userText("tunnel_unavailable"));
}

}  // namespace TunnelProviderError
}  // namespace orvinta
