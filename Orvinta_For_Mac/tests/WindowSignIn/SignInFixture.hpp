#pragma once

// The window on the sign-in screen, with helpers to type into its fields and
// reach its form, and the local web origin that serves the verification pages.

#include <memory>
#include <string>

#include "WindowFixture.hpp"
#include "ui/InlineAuthVerification.hpp"
#include "ui/SignInForm.hpp"

namespace orvinta::testing {

class SignInTest : public WindowTest {
protected:
    ~SignInTest() override;

    // Disclosure accepted, window shown, the sign-in screen up.
    void showSignIn();
    // Replaces the field's text as a user would (one input-method commit).
    void type(const char* objectName, const QString& text);
    ui::SignInForm* form() const;
    ui::InlineAuthVerification* verification() const;
    ui::LoginDraft& draft() const { return *runtime->controller().loginDraft(); }
    bool enabled(const char* objectName) const;
    // Serves the verification pages on the local web origin and requires them.
    void serveVerification(tools::LocalBackend::VerificationPage page);
    bool waitForPhase(const char* phase, int milliseconds = 15000);

    std::unique_ptr<tools::LocalBackend> web;
};

}  // namespace orvinta::testing
