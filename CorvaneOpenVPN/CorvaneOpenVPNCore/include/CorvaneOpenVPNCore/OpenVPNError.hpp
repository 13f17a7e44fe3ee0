#pragma once

#include <exception>
#include <optional>
#include <string>

#include "CCorvaneOpenVPNProtocol/Errors.hpp"

namespace corvane {

// The errors that the OpenVPN protocol code throws. There is no equality: code
// that tells errors apart looks at the case.
class OpenVPNError : public std::exception {
public:
    enum class Case {
        controlChannel,
        native,
        negotiationTimeout,
        missingSessionId,
        sessionMismatch,
        badKey,
        wrongControlDataPrefix,
        badCredentials,
        malformedPushReply,
        failedLinkWrite,
        pingTimeout,
        staleSession,
        serverCompression,
        noRouting,
        serverShutdown,
    };

    static OpenVPNError controlChannel(std::string message) { return OpenVPNError(Case::controlChannel, std::move(message), {}); }
    static OpenVPNError native(OpenVPNErrorCode code) { return OpenVPNError(Case::native, {}, code); }
    static OpenVPNError negotiationTimeout() { return OpenVPNError(Case::negotiationTimeout); }
    static OpenVPNError missingSessionId() { return OpenVPNError(Case::missingSessionId); }
    static OpenVPNError sessionMismatch() { return OpenVPNError(Case::sessionMismatch); }
    static OpenVPNError badKey() { return OpenVPNError(Case::badKey); }
    static OpenVPNError wrongControlDataPrefix() { return OpenVPNError(Case::wrongControlDataPrefix); }
    static OpenVPNError badCredentials() { return OpenVPNError(Case::badCredentials); }
    static OpenVPNError malformedPushReply() { return OpenVPNError(Case::malformedPushReply); }
    static OpenVPNError failedLinkWrite() { return OpenVPNError(Case::failedLinkWrite); }
    static OpenVPNError pingTimeout() { return OpenVPNError(Case::pingTimeout); }
    static OpenVPNError staleSession() { return OpenVPNError(Case::staleSession); }
    static OpenVPNError serverCompression() { return OpenVPNError(Case::serverCompression); }
    static OpenVPNError noRouting() { return OpenVPNError(Case::noRouting); }
    static OpenVPNError serverShutdown() { return OpenVPNError(Case::serverShutdown); }

    Case kind() const { return kind_; }
    // The defect of a controlChannel error.
    const std::string& message() const { return message_; }
    // The code of a native error.
    std::optional<OpenVPNErrorCode> code() const { return code_; }

    const char* what() const noexcept override { return text_.c_str(); }

private:
    explicit OpenVPNError(Case kind) : OpenVPNError(kind, {}, {}) {}
    OpenVPNError(Case kind, std::string message, std::optional<OpenVPNErrorCode> code);

    Case kind_;
    std::string message_;
    std::optional<OpenVPNErrorCode> code_;
    std::string text_;
};

// native(code:) for an error object of the "CorvaneOpenVPN" domain, with its
// code as it is; nothing for any other error.
std::optional<OpenVPNError> asNativeOpenVPNError(const std::exception& error);
std::optional<OpenVPNError> asNativeOpenVPNError(const std::exception_ptr& error);

}  // namespace corvane
