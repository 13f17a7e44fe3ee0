/*
 * Holds the account screens' input rules and display texts as functions without stored state.
 * AccountAdapter passes in the model's values and the typed texts. The normalising functions serve
 * both the checks here and the operations there, so what was checked is also what is sent.
 */
#include "AccountRules.hpp"

#include <QList>
#include <QTextBoundaryFinder>

#include "OrvintaCore/Core/L10n.hpp"

namespace orvinta::ui::accountrules {
namespace {

QString localized(const char* source) { return QString::fromStdString(L10n::text(source)); }

}  // namespace

QString trimmed(const QString& text) { return text.trimmed(); }

// Counts characters as a reader sees them: "e" followed by a combining accent counts once. The
// finder starts at 0 and returns -1 past the end, so empty text gives 0.
int characterCount(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() > 0) ++count;
    return count;
}

bool passwordChangeAllowed(bool busy, const QString& current, const QString& password, const QString& confirmation) {
    if (busy || current.isEmpty()) return false;
    if (characterCount(password) < 8) return false;
    // The lower limit counts visible characters, the upper one UTF-8 bytes: 300 emoji of 4 bytes
    // each make 1200 bytes and are refused.
    if (password.toUtf8().size() > 1024) return false;
    return password != current && password == confirmation;
}

bool deletionAllowed(bool busy, const std::optional<QString>& accountEmail, const QString& typedEmail,
                     const QString& password) {
    if (busy || !accountEmail) return false;
    // Spaces around the typed address and differences in case do not matter.
    if (trimmed(typedEmail).toLower() != accountEmail->toLower()) return false;
    return !password.isEmpty();
}

QString normalisedEmail(const QString& email) { return trimmed(email).toLower(); }
QString normalisedCode(const QString& code) { return trimmed(code); }

bool emailCodeRequestAllowed(const QString& current, const QString& email, const std::optional<QString>& accountEmail) {
    if (current.isEmpty()) return false;
    const QString address = normalisedEmail(email);
    if (!address.contains(QLatin1Char('@'))) return false;
    return !accountEmail || address != *accountEmail;
}

bool emailChangeConfirmAllowed(const QString& current, const QString& code) {
    // Counts code points after trimming, and only exactly 43 pass; a character outside the basic
    // plane counts once, not as two UTF-16 units.
    return !current.isEmpty() && normalisedCode(code).toUcs4().size() == 43;
}

QString platformLabel(const QString& platform) {
    if (platform == QLatin1String("ios")) return QStringLiteral("iOS");
    if (platform == QLatin1String("macos")) return QStringLiteral("macOS");
    return platform;
}

QString deviceSymbol(const QString& platform) {
    return platform == QLatin1String("ios") ? QStringLiteral("iphone") : QStringLiteral("laptopcomputer");
}

// Swaps the English prefix for the localised wording: "Friend 12" keeps "12" and becomes "好友12" in
// the source language. Other hints are returned unchanged.
QString inviteeText(const QString& hint) {
    static const QString prefix = QStringLiteral("Friend ");
    if (!hint.startsWith(prefix)) return hint;
    return QString::fromStdString(L10n::format("好友%@", {hint.mid(prefix.size()).toStdString()}));
}

QString invitationStatusText(const QString& status) {
    if (status == QLatin1String("rewarded")) return localized("双方奖励已发放");
    if (status == QLatin1String("qualified")) return localized("奖励发放中");
    if (status == QLatin1String("revoked")) return localized("奖励已撤销");
    // Any other status, including an unknown one, is shown as waiting for the first payment.
    return localized("等待首次付款");
}

// Joins the build label and the version, so prod with "1.2" gives "Release 1.2". The labels are
// not localised.
QString versionText(AppEnvironment environment, const QString& version) {
    QString label;
    switch (environment) {
        case AppEnvironment::local: label = QStringLiteral("Local"); break;
        case AppEnvironment::dev: label = QStringLiteral("Dev"); break;
        case AppEnvironment::prod: label = QStringLiteral("Release"); break;
    }
    return label + QLatin1Char(' ') + version;
}

}  // namespace orvinta::ui::accountrules
