#pragma once

#include <QString>
#include <optional>
#include <string>

#include "OrvintaCore/Core/AppEnvironment.hpp"

// The account screens' rules with values: what enables a button, how a typed
// text is normalised, how a record reads. The screens bind to these through
// AccountAdapter.
namespace orvinta::ui::accountrules {

// White space and line breaks removed at both ends.
QString trimmed(const QString& text);
// User-perceived characters (grapheme clusters).
int characterCount(const QString& text);

// The password change's save button: not busy, a current password, a new one
// of 8 to (in UTF-8) 1,024 bytes that differs from the current one and equals
// its confirmation. Nothing is trimmed.
bool passwordChangeAllowed(bool busy, const QString& current, const QString& password, const QString& confirmation);

// The deletion's submit button: not busy, signed in, the typed address
// (trimmed, lower-cased) equal to the account's (lower-cased), a password.
bool deletionAllowed(bool busy, const std::optional<QString>& accountEmail, const QString& typedEmail,
                     const QString& password);

// The e-mail change: the new address trimmed and lower-cased, the code trimmed.
QString normalisedEmail(const QString& email);
QString normalisedCode(const QString& code);
// A current password, an address with "@" that is not the signed-in one as stored.
bool emailCodeRequestAllowed(const QString& current, const QString& email, const std::optional<QString>& accountEmail);
// A current password and a code of exactly 43 characters after trimming.
bool emailChangeConfirmAllowed(const QString& current, const QString& code);

// Devices: "iOS" / "macOS" for the exact raw values, else the text unchanged.
QString platformLabel(const QString& platform);
QString deviceSymbol(const QString& platform);

// Referrals: "Friend <rest>" becomes the localised "好友%@", anything else as it is.
QString inviteeText(const QString& hint);
// The status word of an invitation, localised.
QString invitationStatusText(const QString& status);

// About: "Local", "Dev" or "Release", a space and the version.
QString versionText(AppEnvironment environment, const QString& version);

}  // namespace orvinta::ui::accountrules
