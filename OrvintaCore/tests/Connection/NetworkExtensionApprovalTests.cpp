/*
 * Follows a network extension's approval status and the prompt that goes with it. Observed
 * statuses and prompt steps act on one value in order, and what a new status does depends on the
 * status the prompt was last shown for. A helper replays a list of such actions on a fresh value,
 * so each case is a short history with the state it must end in. Connecting is allowed in the
 * enabled status alone.
 */
#include "OrvintaCore/Connection/NetworkExtensionApproval.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace orvinta;
using ApprovalStatus = NetworkExtensionApproval::Status;

namespace {

enum class Step { presentPrompt, dismissPrompt };

// Exactly one of the two optionals is set, depending on the constructor. The constructors are
// deliberately usable as implicit conversions: the braced lists below mix statuses and steps.
struct Action {
    std::optional<ApprovalStatus> observed;
    std::optional<Step> step;
    Action(ApprovalStatus status) : observed(status) {}
    Action(Step step) : step(step) {}
};

// Starts from a new value each time, so histories cannot influence one another. The actions are
// applied strictly in list order.
NetworkExtensionApproval after(const std::vector<Action>& actions) {
    NetworkExtensionApproval approval;
    for (const auto& action : actions) {
        if (action.observed) approval.observe(*action.observed);
        else if (action.step == Step::presentPrompt) approval.presentPrompt();
        else approval.dismissPrompt();
    }
    return approval;
}

TEST(NetworkExtensionApproval, NewValueNeitherAllowsNorPrompts) {
    const NetworkExtensionApproval approval;
    EXPECT_EQ(approval.status(), ApprovalStatus::unknown);
    EXPECT_FALSE(approval.allowsConnection());
    EXPECT_FALSE(approval.isPromptPresented());
    // No remembered status is different from remembering unknown: presenting the prompt on a new
    // value records unknown here.
    EXPECT_EQ(approval.lastPromptedStatus(), std::nullopt);
}

// The remembered status keeps a dismissed prompt hidden. Seeing approvalRequired again after a
// dismissal matches the memory and shows nothing. With notInstalled in between, the memory is
// replaced, so the next approvalRequired prompts again. Enabled clears the memory, with the same
// effect.
TEST(NetworkExtensionApproval, StatusesAndPromptSteps) {
    const struct {
        std::string name;
        std::vector<Action> actions;
        // Once restartRequired has been seen, later observations leave the status alone, even
        // enabled. An unknown reading otherwise replaces the status but touches neither the prompt
        // nor the memory.
        ApprovalStatus status;
        // Presenting by hand works from unknown and after a dismissal, but does nothing while
        // enabled.
        bool prompt;
        std::optional<ApprovalStatus> lastPrompted;
    } cases[] = {
        {"approval required prompts", {ApprovalStatus::approvalRequired}, ApprovalStatus::approvalRequired, true,
         ApprovalStatus::approvalRequired},
        {"dismissed prompt stays hidden for the same status",
         {ApprovalStatus::approvalRequired, Step::dismissPrompt, ApprovalStatus::approvalRequired}, ApprovalStatus::approvalRequired, false,
         ApprovalStatus::approvalRequired},
        {"another status brings the prompt back",
         {ApprovalStatus::approvalRequired, Step::dismissPrompt, ApprovalStatus::notInstalled, Step::dismissPrompt,
          ApprovalStatus::approvalRequired},
         ApprovalStatus::approvalRequired, true, ApprovalStatus::approvalRequired},
        {"enabled hides the prompt and forgets", {ApprovalStatus::approvalRequired, ApprovalStatus::enabled}, ApprovalStatus::enabled, false,
         std::nullopt},
        {"approval required after enabled prompts again",
         {ApprovalStatus::approvalRequired, Step::dismissPrompt, ApprovalStatus::enabled, ApprovalStatus::approvalRequired},
         ApprovalStatus::approvalRequired, true, ApprovalStatus::approvalRequired},
        {"restart required is final", {ApprovalStatus::restartRequired, Step::dismissPrompt, ApprovalStatus::enabled},
         ApprovalStatus::restartRequired, false, ApprovalStatus::restartRequired},
        {"restart required ignores unknown too", {ApprovalStatus::restartRequired, ApprovalStatus::unknown}, ApprovalStatus::restartRequired,
         true, ApprovalStatus::restartRequired},
        {"unknown keeps a shown prompt", {ApprovalStatus::approvalRequired, ApprovalStatus::unknown}, ApprovalStatus::unknown, true,
         ApprovalStatus::approvalRequired},
        {"unknown keeps a hidden prompt", {ApprovalStatus::approvalRequired, Step::dismissPrompt, ApprovalStatus::unknown},
         ApprovalStatus::unknown, false, ApprovalStatus::approvalRequired},
        {"unavailable prompts", {ApprovalStatus::enabled, ApprovalStatus::unavailable}, ApprovalStatus::unavailable, true,
         ApprovalStatus::unavailable},
        {"present while enabled does nothing", {ApprovalStatus::enabled, Step::presentPrompt}, ApprovalStatus::enabled, false,
         std::nullopt},
        {"present while unknown remembers unknown", {Step::presentPrompt}, ApprovalStatus::unknown, true, ApprovalStatus::unknown},
        {"present after a dismissal shows it again",
         {ApprovalStatus::notInstalled, Step::dismissPrompt, Step::presentPrompt}, ApprovalStatus::notInstalled, true,
         ApprovalStatus::notInstalled},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto approval = after(row.actions);
        EXPECT_EQ(approval.status(), row.status);
        EXPECT_EQ(approval.isPromptPresented(), row.prompt);
        EXPECT_EQ(approval.lastPromptedStatus(), row.lastPrompted);
        // Derived from the expected status instead of being a column of its own: a visible or
        // hidden prompt has no influence on whether connecting is allowed.
        EXPECT_EQ(approval.allowsConnection(), row.status == ApprovalStatus::enabled);
    }
}

// The second pair has the same status and memory and differs in the visible prompt. In the third
// pair both end in unknown, but only the first still remembers notInstalled.
TEST(NetworkExtensionApproval, EqualityCoversAllThreeFields) {
    EXPECT_EQ(after({ApprovalStatus::approvalRequired}), after({ApprovalStatus::approvalRequired}));
    EXPECT_NE(after({ApprovalStatus::approvalRequired}), after({ApprovalStatus::approvalRequired, Step::dismissPrompt}));
    EXPECT_NE(after({ApprovalStatus::notInstalled, ApprovalStatus::unknown}), after({ApprovalStatus::unknown}));
}

}  // namespace
