#pragma once

#include <optional>

namespace orvinta {

// What is known of the tunnel service's approval, and whether the approval
// prompt is to be shown. A prompt the user dismissed does not come back for
// the same status.
class NetworkExtensionApproval {
public:
    enum class Status { unknown, notInstalled, approvalRequired, enabled, restartRequired, unavailable };

    NetworkExtensionApproval() = default;

    Status status() const { return status_; }
    bool isPromptPresented() const { return isPromptPresented_; }
    std::optional<Status> lastPromptedStatus() const { return lastPromptedStatus_; }

    // A tunnel may start only once the service is enabled.
    bool allowsConnection() const { return status_ == Status::enabled; }

    // Records a newly derived status. Once a restart is required nothing
    // changes any more.
    void observe(Status status);
    // Shows the prompt for the current status, unless the service is enabled.
    void presentPrompt();
    // Hides the prompt; observing the same status again keeps it hidden.
    void dismissPrompt() { isPromptPresented_ = false; }

    bool operator==(const NetworkExtensionApproval&) const = default;

private:
    Status status_ = Status::unknown;
    bool isPromptPresented_ = false;
    std::optional<Status> lastPromptedStatus_;
};

}  // namespace orvinta
