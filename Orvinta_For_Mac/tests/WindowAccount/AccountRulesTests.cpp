// The account screens' rules: the enabling limits and the normalisation.
#include <gtest/gtest.h>

#include <QString>

#include "ui/AccountRules.hpp"

namespace orvinta::ui::accountrules {
namespace {

// Checks when an account action may go ahead and how typed text and device data are normalised or
// labelled. The first three tests run tables in which accepted rows sit beside refused ones that
// each break a single condition, so a failure points at one rule. Each row's label is streamed
// into the failure message, and EXPECT lets the later rows run after one fails. Busy state,
// account and input are passed as plain arguments, so no window or backend is needed.
TEST(AccountRules, PasswordChangeNeedsEightCharactersAtMost1024BytesAndAMatch) {
    const QString eightWide = QString::fromUtf8("密码密码密码密码");  // 8 characters, 24 bytes
    // Each character is an e plus a combining accent, so 7 visible characters make 14 code points.
    // A rule that counted QString::size() would see 14 and wrongly accept them as 8 or more.
    const QString combining = QString::fromUtf8("e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301");  // 7 characters
    const QString bytes1024 = QString(1024, QLatin1Char('a'));
    const QString bytes1025 = QString(1025, QLatin1Char('a'));
    // Each character takes 3 bytes in UTF-8, so 342 is the smallest count above the limit: 341
    // give 1,023 bytes. The text is short in characters, which shows that the upper limit is
    // measured in bytes.
    const QString wide1026 = QString::fromUtf8("密").repeated(342);  // 342 characters, 1,026 bytes
    struct Case {
        const char* what;
        bool busy;
        QString current, password, confirmation;
        bool allowed;
    };
    // The row with a leading space has 8 characters only if the space counts; trimming would leave
    // 7 and refuse it.
    const Case cases[] = {
        {"7 characters", false, "old-secret", "1234567", "1234567", false},
        {"8 characters", false, "old-secret", "12345678", "12345678", true},
        {"8 multi-byte characters", false, "old-secret", eightWide, eightWide, true},
        {"7 grapheme clusters of 14 code points", false, "old-secret", combining, combining, false},
        {"1,024 bytes", false, "old-secret", bytes1024, bytes1024, true},
        {"1,025 bytes", false, "old-secret", bytes1025, bytes1025, false},
        {"342 characters over 1,024 bytes", false, "old-secret", wide1026, wide1026, false},
        {"same as the current one", false, "12345678", "12345678", "12345678", false},
        {"confirmation differs", false, "old-secret", "12345678", "12345679", false},
        {"no current password", false, "", "12345678", "12345678", false},
        {"spaces are not trimmed", false, "old-secret", " 1234567", " 1234567", true},
        {"while busy", true, "old-secret", "12345678", "12345678", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(passwordChangeAllowed(c.busy, c.current, c.password, c.confirmation), c.allowed) << c.what;
    }
}

TEST(AccountRules, DeletionComparesTheTrimmedLowerCasedAddressAndNeedsAPassword) {
    const std::optional<QString> account = QStringLiteral("Ada@Example.com");
    struct Case {
        const char* what;
        bool busy;
        std::optional<QString> account;
        QString email, password;
        bool allowed;
    };
    // Only the address is trimmed. A password of three spaces still counts as given, while an
    // empty one is refused. Without a signed-in account there is nothing to compare with, so the
    // answer is no.
    const Case cases[] = {
        {"as stored", false, account, "Ada@Example.com", "secret", true},
        {"other case, spaces and line breaks", false, account, " \n ADA@example.COM \t\n", "secret", true},
        {"a password of spaces", false, account, "ada@example.com", "   ", true},
        {"no password", false, account, "ada@example.com", "", false},
        {"another address", false, account, "bob@example.com", "secret", false},
        {"signed out", false, std::nullopt, "ada@example.com", "secret", false},
        {"busy", true, account, "ada@example.com", "secret", false},
    };
    for (const Case& c : cases) EXPECT_EQ(deletionAllowed(c.busy, c.account, c.email, c.password), c.allowed) << c.what;
}

TEST(AccountRules, EmailChangeNormalisesAddressAndCode) {
    EXPECT_EQ(normalisedEmail(QStringLiteral("  New@Example.COM \n")), QStringLiteral("new@example.com"));
    const std::optional<QString> account = QStringLiteral("ada@example.com");
    struct Request {
        const char* what;
        QString current, email;
        bool allowed;
    };
    const Request requests[] = {
        {"a new address", "secret", " New@Example.com ", true},
        {"no @", "secret", "new.example.com", false},
        {"no password", "", "new@example.com", false},
        {"the signed-in address in other case and spaces", "secret", "  ADA@example.com ", false},
    };
    for (const Request& r : requests) EXPECT_EQ(emailCodeRequestAllowed(r.current, r.email, account), r.allowed) << r.what;
    // The stored address is compared unchanged, so one stored in capitals never matches.
    EXPECT_TRUE(emailCodeRequestAllowed("secret", "ada@example.com", QStringLiteral("Ada@Example.com")));

    const QString code43(43, QLatin1Char('x'));
    struct Confirm {
        const char* what;
        QString current, code;
        bool allowed;
    };
    // The length is checked after trimming and must be exactly 43: two spaces, the code and a line
    // break make 46 characters and still pass, while 42 and 44 are refused.
    const Confirm confirms[] = {
        {"43 characters", "secret", code43, true},
        {"43 characters in spaces", "secret", "  " + code43 + "\n", true},
        {"42 characters", "secret", code43.left(42), false},
        {"44 characters", "secret", code43 + "x", false},
        {"no password", "", code43, false},
    };
    for (const Confirm& c : confirms) EXPECT_EQ(emailChangeConfirmAllowed(c.current, c.code), c.allowed) << c.what;
    EXPECT_EQ(normalisedCode("  " + code43 + "\n"), code43);
}

TEST(AccountRules, DeviceAndInvitationTexts) {
    EXPECT_EQ(platformLabel("ios"), "iOS");
    EXPECT_EQ(platformLabel("macos"), "macOS");
    EXPECT_EQ(platformLabel("iOS"), "iOS");
    // A platform without a label of its own comes back as it was given, so a new one still shows
    // some text.
    EXPECT_EQ(platformLabel("linux"), "linux");
    EXPECT_EQ(deviceSymbol("ios"), "iphone");
    // The symbol lookup is case-sensitive: IOS does not match ios and gets the same laptop symbol
    // as an unknown platform.
    EXPECT_EQ(deviceSymbol("IOS"), "laptopcomputer");
    EXPECT_EQ(deviceSymbol("linux"), "laptopcomputer");
    EXPECT_EQ(inviteeText("friend A***"), "friend A***");
    EXPECT_EQ(versionText(AppEnvironment::local, "1.2"), "Local 1.2");
    EXPECT_EQ(versionText(AppEnvironment::dev, "1.2"), "Dev 1.2");
    EXPECT_EQ(versionText(AppEnvironment::prod, "1.2"), "Release 1.2");
}

}  // namespace
}  // namespace orvinta::ui::accountrules
