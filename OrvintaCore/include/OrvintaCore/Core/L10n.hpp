#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "OrvintaCoding/JSON.hpp"
#include "platform/Locale.hpp"
#include "platform/PreferenceStore.hpp"
#include "platform/ResourceBundle.hpp"

namespace orvinta {

// The user's language choice; declaration order is the order of allCases.
enum class AppLanguage {
    english,
    french,
    german,
    spanish,
    portuguese,
    system,
    simplifiedChinese,
    traditionalChinese,
    japanese,
    korean,
};

template <>
struct JSONEnumCases<AppLanguage> {
    static constexpr std::string_view name = "AppLanguage";
    static constexpr std::array cases{
        std::pair{AppLanguage::english, std::string_view("en")},
        std::pair{AppLanguage::french, std::string_view("fr")},
        std::pair{AppLanguage::german, std::string_view("de")},
        std::pair{AppLanguage::spanish, std::string_view("es")},
        std::pair{AppLanguage::portuguese, std::string_view("pt")},
        std::pair{AppLanguage::system, std::string_view("system")},
        std::pair{AppLanguage::simplifiedChinese, std::string_view("zh-Hans")},
        std::pair{AppLanguage::traditionalChinese, std::string_view("zh-Hant")},
        std::pair{AppLanguage::japanese, std::string_view("ja")},
        std::pair{AppLanguage::korean, std::string_view("ko")},
    };
};

namespace applanguages {
// All ten choices in declaration order.
std::array<AppLanguage, 10> allCases();
// The language's name in itself; only `system`'s is localised.
std::string nativeName(AppLanguage language);
// Turns a choice into a concrete language, given the preferred language identifiers.
AppLanguage resolved(AppLanguage choice, const std::vector<std::string>& preferredLanguages);
}  // namespace applanguages

namespace L10n {

inline constexpr std::string_view selectionKey = "app-language";
inline constexpr AppLanguage defaultSelection = AppLanguage::system;

// The preference store of the application's settings, chosen afresh at each
// call from the program's "OrvintaEnvironment" and "OrvintaDistributionChannel":
// the suite "group.<organization>.<env>" for dev and prod builds, the
// program's standard store for the website channel and every other case.
platform::PreferenceStore preferenceStore();

// A fault of the build's configuration or packaging found at start-up.
class StartupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Start-up check, once, before anything else: the preference store can be
// opened and the core library's string tables are installed. Throws
// StartupError; the program should stop. Later lookups never fail: a
// store or table gone missing afterwards reads as nothing stored / source text.
void verifyConfiguration();

// The core library's resource bundle (the folder of "<code>.lproj" folders):
// beside the program in ../share/orvinta/l10n, else the installed or the
// build tree's copy; nothing when none exists.
std::optional<platform::ResourceBundle> resourceBundle();
// Tests: look only in this folder (which may be missing) until cleared with nothing.
void setResourceFolderForTesting(std::optional<std::filesystem::path> folder);

// A printf-style argument: "%@" takes a text, "%d" an integer.
using FormatArgument = std::variant<std::string, std::int64_t>;

// The stored choice (`system` when none or an unknown one is stored).
AppLanguage selection();
// Stores the raw value under "app-language"; throws platform::PreferenceError
// when the store cannot be written.
void setSelection(AppLanguage language);

// The resolved language's raw value; never "system".
std::string localeIdentifier();
// The locale of the resolved language.
platform::Locale locale();

// The source text in the resolved language.
std::string text(std::string_view source);
// The looked-up format text with the arguments formatted in: "%@" (or "%s")
// takes the next argument as text, "%d" (also "%i", "%ld", "%lld") as an
// integer in the resolved locale's digits and grouping; "%1$@" names an
// argument by position and "%%" is a percent sign. A placeholder without a
// matching argument, or one not listed here, is left as written.
std::string format(std::string_view source, const std::vector<FormatArgument>& arguments);
// The same formatting on a format text already looked up (the window's
// translator has looked it up), with the resolved locale's digits.
std::string formatLookedUp(std::string_view lookedUp, const std::vector<FormatArgument>& arguments);
// The source text looked up in one language's table; the source text when absent.
std::string localizedText(std::string_view source, std::string_view languageCode);

}  // namespace L10n
}  // namespace orvinta
