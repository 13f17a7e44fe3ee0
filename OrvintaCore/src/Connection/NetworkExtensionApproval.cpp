/*
 * Decides when to show the extension approval prompt, remembering the last status prompted for so
 * that repeated readings do not reopen it.
 */
#include "OrvintaCore/Connection/NetworkExtensionApproval.hpp"

namespace orvinta {

void NetworkExtensionApproval::observe(Status status) {
    // Once a restart is required, later readings are ignored, even enabled.
    if (status_ == Status::restartRequired) return;
    status_ = status;
    switch (status) {
    case Status::unknown:
        return;
    case Status::enabled:
        isPromptPresented_ = false;
        // Forgetting the status lets the same problem prompt again later.
        lastPromptedStatus_.reset();
        return;
    case Status::notInstalled:
    case Status::approvalRequired:
    case Status::restartRequired:
    case Status::unavailable:
        if (lastPromptedStatus_ == status) return;
        lastPromptedStatus_ = status;
        isPromptPresented_ = true;
        return;
    }
}

void NetworkExtensionApproval::presentPrompt() {
    if (status_ == Status::enabled) return;
    lastPromptedStatus_ = status_;
    isPromptPresented_ = true;
}

}  // namespace orvinta
