/*
 * Chooses the app language, finds the string tables and turns source strings into localized,
 * formatted text. The stored selection is read from the preference store on each call and resolved
 * against the system's preferred languages, so a change takes effect on the next lookup. The
 * source string doubles as the table key and as the fallback when no translation is found.
 * Formatting works on text already looked up and uses the resolved language for its numbers. The
 * test folder override is the one piece of mutable state here, guarded by a mutex.
 */
#include "OrvintaCore/Core/L10n.hpp"

#include <algorithm>
#include <mutex>

#include "OrvintaCore/Core/BuildSettings.hpp"
#include "platform/MainBundle.hpp"
#include "platform/PreferredLanguages.hpp"

namespace orvinta {

namespace applanguages {

std::array<AppLanguage, 10> allCases() {
    std::array<AppLanguage, 10> out{};
    // Order comes from the enum's case table; cases beyond the array's fixed size would be left
    // out, so the two must grow together.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = JSONEnumCases<AppLanguage>::cases[i].first;
    return out;
}

std::string nativeName(AppLanguage language) {
    switch (language) {
    case AppLanguage::english: return "English";
    case AppLanguage::french: return "Français";
    case AppLanguage::german: return "Deutsch";
    case AppLanguage::spanish: return "Español";
    case AppLanguage::portuguese: return "Português";
    // Each real language is shown under its own name, but this entry is a description and so is
    // translated.
    case AppLanguage::system: return L10n::text("跟随系统");
    case AppLanguage::simplifiedChinese: return "简体中文";
    case AppLanguage::traditionalChinese: return "繁體中文";
    case AppLanguage::japanese: return "日本語";
    case AppLanguage::korean: return "한국어";
    }
    return {};
}

namespace {

// Splits on '-' or '_', lowercases ASCII letters and drops empty pieces: "zh-Hant_TW" becomes
// "zh", "hant", "tw".
std::vector<std::string> components(std::string_view identifier) {
    std::vector<std::string> out;
    std::string current;
    for (char c : identifier) {
        if (c == '_' || c == '-') {
            if (!current.empty()) out.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it must be cleared before reuse.
            current.clear();
        } else {
            current += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

std::optional<AppLanguage> match(std::string_view identifier) {
    const auto parts = components(identifier);
    if (parts.empty()) return std::nullopt;
    const std::string& first = parts.front();
    if (first == "en") return AppLanguage::english;
    if (first == "fr") return AppLanguage::french;
    if (first == "de") return AppLanguage::german;
    if (first == "es") return AppLanguage::spanish;
    if (first == "pt") return AppLanguage::portuguese;
    if (first == "ja") return AppLanguage::japanese;
    if (first == "ko") return AppLanguage::korean;
    if (first != "zh") return std::nullopt;
    auto has = [&](std::string_view part) { return std::find(parts.begin(), parts.end(), part) != parts.end(); };
    // The script outranks the region, so "zh-Hans-HK" is simplified. Without a script, "zh-TW" is
    // traditional and plain "zh" falls through to simplified.
    if (has("hant")) return AppLanguage::traditionalChinese;
    if (has("hans")) return AppLanguage::simplifiedChinese;
    if (has("tw") || has("hk") || has("mo")) return AppLanguage::traditionalChinese;
    return AppLanguage::simplifiedChinese;
}

}  // namespace

// An explicit choice wins outright. For system, the first preferred language with a match is
// taken: "it-IT", "fr-CA" gives French, and a list with no match gives English.
AppLanguage resolved(AppLanguage choice, const std::vector<std::string>& preferredLanguages) {
    if (choice != AppLanguage::system) return choice;
    for (const auto& identifier : preferredLanguages) {
        if (auto language = match(identifier)) return *language;
    }
    return AppLanguage::english;
}

}  // namespace applanguages

namespace L10n {
namespace {

// Guards resourceOverride, which tests may change while lookups run.
std::mutex resourceMutex;
std::optional<std::filesystem::path> resourceOverride;

AppLanguage resolvedLanguage() {
    return applanguages::resolved(selection(), platform::preferredlanguages::current());
}

std::string lookUp(std::string_view source) { return localizedText(source, rawValue(resolvedLanguage())); }

}  // namespace

// The website channel is tested first and uses the standard store whatever the environment says.
// Otherwise dev and prod each get their own suite, which keeps their settings apart; any other
// value shares the standard store.
platform::PreferenceStore preferenceStore() {
    const auto channel = platform::mainbundle::infoString("OrvintaDistributionChannel");
    if (channel == "website") return platform::PreferenceStore::standard();
    const auto environment = platform::mainbundle::infoString("OrvintaEnvironment");
    if (environment == "dev" || environment == "prod") {
        return platform::PreferenceStore::suite("group." + std::string(BuildSettings::organizationIdentifier) + "." +
                                                *environment);
    }
    return platform::PreferenceStore::standard();
}

void verifyConfiguration() {
    const auto store = preferenceStore();
    try {
        store.open();
    } catch (const platform::PreferenceError& error) {
        const std::string which = store.name().empty() ? "the standard preferences" : "the preference suite " + store.name();
        throw StartupError("cannot open " + which + ": " + error.what());
    }
    // Checked at startup because lookups do not report missing tables: localizedText would just
    // return the source strings.
    if (!resourceBundle()) throw StartupError("the core library's string tables are not installed");
}

std::optional<platform::ResourceBundle> resourceBundle() {
    {
        std::lock_guard lock(resourceMutex);
        // A set override is the sole candidate, so a wrong test folder yields no bundle instead of
        // falling back to the installed tables.
        if (resourceOverride) return platform::ResourceBundle::firstExisting({*resourceOverride});
    }
    // Order is priority: the folder beside the running installation, then the configured install
    // folder, then the build folder.
    std::vector<std::filesystem::path> candidates;
    if (const auto prefix = platform::mainbundle::installPrefix()) {
        candidates.push_back(*prefix / "share" / "orvinta" / "l10n");
    }
    candidates.emplace_back(ORVINTA_L10N_INSTALL_DIR);
    candidates.emplace_back(ORVINTA_L10N_BUILD_DIR);
    return platform::ResourceBundle::firstExisting(candidates);
}

void setResourceFolderForTesting(std::optional<std::filesystem::path> folder) {
    std::lock_guard lock(resourceMutex);
    resourceOverride = std::move(folder);
}

AppLanguage selection() {
    const auto stored = preferenceStore().string(selectionKey);
    if (!stored) return defaultSelection;
    // A stored value that names no known language is treated like a missing one.
    return fromRawValue<AppLanguage>(*stored).value_or(defaultSelection);
}

void setSelection(AppLanguage language) {
    preferenceStore().set(selectionKey, platform::PropertyValue(std::string(rawValue(language))));
}

std::string localeIdentifier() { return std::string(rawValue(resolvedLanguage())); }

platform::Locale locale() { return platform::Locale(localeIdentifier()); }

std::string text(std::string_view source) { return lookUp(source); }

// Falls back to the source text at each stage: no bundle, no table for the language, or no entry
// for the string.
std::string localizedText(std::string_view source, std::string_view languageCode) {
    const auto bundle = resourceBundle();
    if (!bundle) return std::string(source);
    const auto localization = bundle->localization(languageCode);
    if (!localization) return std::string(source);
    return localization->localizedString(source, "Localizable").value_or(std::string(source));
}

std::string format(std::string_view source, const std::vector<FormatArgument>& arguments) {
    return formatLookedUp(text(source), arguments);
}

// Expands a small printf-like syntax in one pass. Arguments are inserted as they are and not
// scanned again, so a '%' inside one is harmless. Explicit positions do not advance the running
// index: "%2$@ %@" with "a", "b" gives "b a".
std::string formatLookedUp(std::string_view lookedUp, const std::vector<FormatArgument>& arguments) {
    const AppLanguage language = resolvedLanguage();
    const std::string pattern(lookedUp);
    const platform::Locale numbers{std::string(rawValue(language))};

    std::string out;
    std::size_t nextArgument = 0;
    std::size_t i = 0;
    while (i < pattern.size()) {
        const char c = pattern[i];
        if (c != '%') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
            out += '%';
            i += 2;
            continue;
        }
        // %[n$][l|ll|q|h|hh]conversion
        std::size_t j = i + 1;
        std::optional<std::size_t> position;
        std::size_t digitsEnd = j;
        while (digitsEnd < pattern.size() && pattern[digitsEnd] >= '0' && pattern[digitsEnd] <= '9') ++digitsEnd;
        // At most three digits are taken as a position, which keeps stoul in range. Digits without
        // '$' are not a width: "%5d" comes out unchanged.
        if (digitsEnd > j && digitsEnd < pattern.size() && pattern[digitsEnd] == '$' && digitsEnd - j <= 3) {
            const std::size_t n = std::stoul(pattern.substr(j, digitsEnd - j));
            // "%0$" names no argument: an index past the end leaves it as written.
            position = n >= 1 ? n - 1 : arguments.size();
            j = digitsEnd + 1;
        }
        while (j < pattern.size() && (pattern[j] == 'l' || pattern[j] == 'h' || pattern[j] == 'q')) ++j;
        // The pattern ended before a conversion character, so the rest is copied as written.
        if (j >= pattern.size()) {
            out.append(pattern, i, std::string::npos);
            break;
        }
        const char conversion = pattern[j];
        const bool textual = conversion == '@' || conversion == 's';
        const bool integral = conversion == 'd' || conversion == 'i';
        const std::size_t index = position.value_or(nextArgument);
        // An unknown conversion or a missing argument stays visible in the output and uses up no
        // argument.
        if ((!textual && !integral) || index >= arguments.size()) {
            out.append(pattern, i, j + 1 - i);
            i = j + 1;
            continue;
        }
        const auto& argument = arguments[index];
        if (!position) ++nextArgument;
        // The argument's own type decides first, so a string is inserted even under %d. Integers
        // are plain digits under %@ and locale-formatted under %d.
        if (const auto* value = std::get_if<std::string>(&argument)) {
            out += *value;
        } else if (textual) {
            out += std::to_string(std::get<std::int64_t>(argument));
        } else {
            out += numbers.formatInteger(std::get<std::int64_t>(argument));
        }
        i = j + 1;
    }
    return out;
}

}  // namespace L10n
}  // namespace orvinta
