#pragma once

// What a session does with one text message of the server: "AUTH_FAILED",
// "RESTART" and the parts of "PUSH_REPLY,".

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "CorvaneOpenVPNCore/Configuration.hpp"
#include "CorvaneOpenVPNProtocol/PushReply.hpp"
#include "CorvaneOpenVPNProtocol/StopMethod.hpp"

namespace corvane::OpenVPN {

// The parts of the session that the handling reads and drives. The session
// implements it; every call comes on the session's queue.
class ControlMessageSession {
public:
    virtual ~ControlMessageSession() = default;

    // Whether an authenticator exists and, if so, whether it sent the local options.
    virtual std::optional<bool> authenticatorWithLocalOptions() const = 0;
    // Sets the flag that the next authenticator copies.
    virtual void setWithLocalOptions(bool withLocalOptions) = 0;
    // Whether the negotiation key waits for the push reply (its control
    // state is preIfConfig).
    virtual bool negotiationKeyAwaitsPushReply() const = 0;
    // The collected head of a reply in several parts.
    virtual std::optional<std::string>& continuatedPushReplyMessage() = 0;
    virtual void setPushReply(PushReply reply) = 0;
    // The first step of every stop; only the first one counts.
    virtual void beginStop(StopMethod method, std::exception_ptr error) = 0;
    // Data-channel keys, authenticator reset, key switch.
    virtual void finishNegotiation() = 0;
    // The link's remote address and protocol text; no address without a link.
    virtual std::optional<std::string> linkRemoteAddress() const = 0;
    virtual std::optional<std::string> linkRemoteProtocol() const = 0;
    // Tells the delegate, when it still exists, that the session started.
    virtual void sessionDidStart(const std::string& remoteAddress, const std::optional<std::string>& remoteProtocol,
                                 const Configuration& options) = 0;
    virtual void scheduleNextPing() = 0;
};

void handleControlMessage(std::string_view message, ControlMessageSession& session);

}  // namespace corvane::OpenVPN
