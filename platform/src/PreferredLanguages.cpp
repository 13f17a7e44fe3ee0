/*
 * Works out the user's preferred languages, best first, as hyphenated identifiers. The current
 * list comes from an override if one is set, otherwise from four locale variables read afresh on
 * each call. Each POSIX locale name is converted on its own, and names that give no language drop
 * out.
 */
#include "platform/PreferredLanguages.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace orvinta::platform::preferredlanguages {
namespace {

// Guards overrideList, which is read and replaced under this lock.
std::mutex overrideMutex;
std::optional<std::vector<std::string>> overrideList;

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::optional<std::string> identifier(std::string_view posixName) {
    // language[_territory][.codeset][@modifier]
    std::string_view name = posixName.substr(0, posixName.find_first_of(".@"));
    // The C and POSIX locales name no language, and "C.UTF-8" ends here too because its codeset is
    // already cut off. "de_AT.UTF-8@euro" is cut to "de_AT" and comes out as "de-AT".
    if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
    std::string out;
    for (char c : name) {
        if (c == '_') c = '-';
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!plain) return std::nullopt;
        out += c;
    }
    if (out.front() == '-') return std::nullopt;
    return out;
}

std::vector<std::string> fromSettings(const LocaleSettings& settings) {
    std::optional<std::string> messages;
    for (const auto* candidate : {&settings.lcAll, &settings.lcMessages, &settings.lang}) {
        // An empty variable counts as unset, so the search moves on to the next one.
        if (*candidate && !(*candidate)->empty()) {
            messages = **candidate;
            break;
        }
    }
    if (!messages) return {};
    const auto messageLanguage = identifier(*messages);
    // Without a language in the message locale the LANGUAGE list is ignored too, so LC_ALL=C gives
    // an empty result whatever LANGUAGE holds.
    if (!messageLanguage) return {};

    std::vector<std::string> out;
    auto add = [&](std::optional<std::string> id) {
        if (id && std::find(out.begin(), out.end(), *id) == out.end()) out.push_back(std::move(*id));
    };
    if (settings.language) {
        std::string_view list = *settings.language;
        while (!list.empty()) {
            const auto colon = list.find(':');
            add(identifier(list.substr(0, colon)));
            if (colon == std::string_view::npos) break;
            list.remove_prefix(colon + 1);
        }
    }
    // The message locale comes last, as the fallback. LANGUAGE "fr:de_AT" with LANG "de_AT.UTF-8"
    // gives "fr", "de-AT": add skips the repeat.
    add(messageLanguage);
    return out;
}

std::vector<std::string> current() {
    {
        std::lock_guard lock(overrideMutex);
        // An override holding an empty list still wins; only nullopt brings the environment back.
        if (overrideList) return *overrideList;
    }
    return fromSettings({variable("LANGUAGE"), variable("LC_ALL"), variable("LC_MESSAGES"), variable("LANG")});
}

void setForTesting(std::optional<std::vector<std::string>> languages) {
    std::lock_guard lock(overrideMutex);
    overrideList = std::move(languages);
}

}  // namespace orvinta::platform::preferredlanguages
