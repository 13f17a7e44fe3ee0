#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvinta::platform::preferredlanguages {

// The user's preferred language identifiers ("pt-BR", "zh-TW", "en"), in the
// user's order: the entries of LANGUAGE, then the message locale (LC_ALL, else
// LC_MESSAGES, else LANG). As with gettext, LANGUAGE counts only when the
// message locale is a real one: under "C" or "POSIX" (or none) the list is empty.

struct LocaleSettings {
    std::optional<std::string> language;  // LANGUAGE
    std::optional<std::string> lcAll;
    std::optional<std::string> lcMessages;
    std::optional<std::string> lang;
};

// The identifier of a POSIX locale name ("pt_BR.UTF-8" -> "pt-BR"); nothing for
// "C", "POSIX", an empty or malformed name.
std::optional<std::string> identifier(std::string_view posixName);

std::vector<std::string> fromSettings(const LocaleSettings& settings);

// The list of this process, read from its environment at each call, or the
// list a test set.
std::vector<std::string> current();

// Tests: a fixed list until cleared with nothing.
void setForTesting(std::optional<std::vector<std::string>> languages);

}  // namespace orvinta::platform::preferredlanguages
