/*
 * Builds the display text of an OpenVPN error and recovers native errors from caught exceptions.
 * The text is composed once, in the constructor, from the case name plus a message or code for the
 * two cases that carry one. The asNativeOpenVPNError overloads turn a platform error of the
 * matching domain into a native OpenVPNError and return nothing for other errors.
 */
#include "CorvaneOpenVPNCore/OpenVPNError.hpp"

#include "platform/PlatformError.hpp"

namespace corvane {
namespace {

std::string caseText(OpenVPNError::Case kind) {
    switch (kind) {
    case OpenVPNError::Case::controlChannel: return "controlChannel";
    case OpenVPNError::Case::native: return "native";
    case OpenVPNError::Case::negotiationTimeout: return "negotiationTimeout";
    case OpenVPNError::Case::missingSessionId: return "missingSessionId";
    case OpenVPNError::Case::sessionMismatch: return "sessionMismatch";
    case OpenVPNError::Case::badKey: return "badKey";
    case OpenVPNError::Case::wrongControlDataPrefix: return "wrongControlDataPrefix";
    case OpenVPNError::Case::badCredentials: return "badCredentials";
    case OpenVPNError::Case::malformedPushReply: return "malformedPushReply";
    case OpenVPNError::Case::failedLinkWrite: return "failedLinkWrite";
    case OpenVPNError::Case::pingTimeout: return "pingTimeout";
    case OpenVPNError::Case::staleSession: return "staleSession";
    case OpenVPNError::Case::serverCompression: return "serverCompression";
    case OpenVPNError::Case::noRouting: return "noRouting";
    case OpenVPNError::Case::serverShutdown: return "serverShutdown";
    }
    return "unknown";
}

}  // namespace

OpenVPNError::OpenVPNError(Case kind, std::string message, std::optional<OpenVPNErrorCode> code)
    : kind_(kind), message_(std::move(message)), code_(code), text_(caseText(kind)) {
    // Reads message_ because the parameter has already been moved from. A message "bad packet"
    // gives "controlChannel(message: bad packet)".
    if (kind_ == Case::controlChannel) text_ += "(message: " + message_ + ")";
    // A missing code is printed as 0, the value-initialized enum.
    if (kind_ == Case::native) text_ += "(code: " + std::to_string(static_cast<std::int64_t>(code_.value_or(OpenVPNErrorCode{}))) + ")";
}

std::optional<OpenVPNError> asNativeOpenVPNError(const std::exception& error) {
    // The pointer form of dynamic_cast gives null for other exception types instead of throwing.
    const auto* object = dynamic_cast<const orvinta::platform::PlatformError*>(&error);
    if (object == nullptr || object->domain() != OpenVPNErrorDomain) return std::nullopt;
    return OpenVPNError::native(static_cast<OpenVPNErrorCode>(object->code()));
}

std::optional<OpenVPNError> asNativeOpenVPNError(const std::exception_ptr& error) {
    // Rethrowing a null exception_ptr is undefined, so it is handled first.
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // Caught by reference, so the dynamic type survives for the cast in the other overload.
        return asNativeOpenVPNError(e);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace corvane
