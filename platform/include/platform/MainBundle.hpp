#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/PropertyValue.hpp"

namespace orvinta::platform::mainbundle {

// The running program's information property list. Each program compiles its
// values in (CMake: orvinta_info_plist), so they are fixed per build and
// nothing has to be found on disk at run time. A program without values has
// an empty list.

// The value of the key, or nothing when the key is missing.
std::optional<PropertyValue> infoObject(std::string_view key);
// The text of the key; nothing when missing or not a text.
std::optional<std::string> infoString(std::string_view key);

// Called by the program's generated registration, before main; a later pair
// of the same key wins.
bool installInfoDictionary(std::vector<std::pair<std::string, std::string>> values);

// The folder the running program's shared files lie under, told by where the
// program is: <prefix> for a program in <prefix>/bin or <prefix>/sbin, and
// for a provider in the providers folder <prefix>/lib/orvinta/providers; in
// a build tree, the folder above the program's. Nothing when the program's
// path cannot be read.
std::optional<std::filesystem::path> installPrefix();
// The same rule for a program at `program`.
std::filesystem::path installPrefixOf(const std::filesystem::path& program);

// Tests: replaces the list (any value kinds) until cleared with nothing.
void setInfoDictionaryForTesting(std::optional<PropertyValue::Dictionary> values);

}  // namespace orvinta::platform::mainbundle
