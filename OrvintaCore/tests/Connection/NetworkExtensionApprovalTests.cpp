#include "OrvintaCore/Connection/NetworkExtensionApproval.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace orvinta;
using Status = NetworkExtensionApproval::Status;

namespace {

enum class Step { presentPrompt, dismissPrompt };

struct Action {
    std::optional<Status> observed;
    std::optional<Step> step;
    Action(Status status) : observed(status) {}
    Action(Step step) : step(step) {}
};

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
    EXPECT_EQ(approval.status(), Status::unknown);
    EXPECT_FALSE(approval.allowsConnection());
    EXPECT_FALSE(approval.isPromptPresented());
    EXPECT_EQ(approval.lastPromptedStatus(), std::nullopt);
}

TEST(NetworkExtensionApproval, StatusesAndPromptSteps) {
    const struct {
        std::string name;
        std::vector<Action> actions;
        Status status;
        bool prompt;
        std::optional<Status> lastPrompted;
    } cases[] = {
        {"approval required prompts", {Status::approvalRequired}, Status::approvalRequired, true,
         Status::approvalRequired},
        {"dismissed prompt stays hidden for the same status",
         {Status::approvalRequired, Step::dismissPrompt, Status::approvalRequired}, Status::approvalRequired, false,
         Status::approvalRequired},
        {"another status brings the prompt back",
         {Status::approvalRequired, Step::dismissPrompt, Status::notInstalled, Step::dismissPrompt,
          Status::approvalRequired},
         Status::approvalRequired, true, Status::approvalRequired},
        {"enabled hides the prompt and forgets", {Status::approvalRequired, Status::enabled}, Status::enabled, false,
         std::nullopt},
        {"approval required after enabled prompts again",
         {Status::approvalRequired, Step::dismissPrompt, Status::enabled, Status::approvalRequired},
         Status::approvalRequired, true, Status::approvalRequired},
        {"restart required is final", {Status::restartRequired, Step::dismissPrompt, Status::enabled},
         Status::restartRequired, false, Status::restartRequired},
        {"restart required ignores unknown too", {Status::restartRequired, Status::unknown}, Status::restartRequired,
         true, Status::restartRequired},
        {"unknown keeps a shown prompt", {Status::approvalRequired, Status::unknown}, Status::unknown, true,
         Status::approvalRequired},
        {"unknown keeps a hidden prompt", {Status::approvalRequired, Step::dismissPrompt, Status::unknown},
         Status::unknown, false, Status::approvalRequired},
        {"unavailable prompts", {Status::enabled, Status::unavailable}, Status::unavailable, true,
         Status::unavailable},
        {"present while enabled does nothing", {Status::enabled, Step::presentPrompt}, Status::enabled, false,
         std::nullopt},
        {"present while unknown remembers unknown", {Step::presentPrompt}, Status::unknown, true, Status::unknown},
        {"present after a dismissal shows it again",
         {Status::notInstalled, Step::dismissPrompt, Step::presentPrompt}, Status::notInstalled, true,
         Status::notInstalled},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto approval = after(row.actions);
        EXPECT_EQ(approval.status(), row.status);
        EXPECT_EQ(approval.isPromptPresented(), row.prompt);
        EXPECT_EQ(approval.lastPromptedStatus(), row.lastPrompted);
        EXPECT_EQ(approval.allowsConnection(), row.status == Status::enabled);
    }
}

TEST(NetworkExtensionApproval, EqualityCoversAllThreeFields) {
    EXPECT_EQ(after({Status::approvalRequired}), after({Status::approvalRequired}));
    EXPECT_NE(after({Status::approvalRequired}), after({Status::approvalRequired, Step::dismissPrompt}));
    EXPECT_NE(after({Status::notInstalled, Status::unknown}), after({Status::unknown}));
}

}  // namespace
