#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvinta::platform {

// A folder of resources. Localised string tables live in one "<code>.lproj"
// folder per language, each table a JSON object from source text to
// translation in "<table>.json" (for example "ja.lproj/Localizable.json").
class ResourceBundle {
public:
    explicit ResourceBundle(std::filesystem::path folder) : folder_(std::move(folder)) {}

    // The first candidate that is an existing folder.
    static std::optional<ResourceBundle> firstExisting(const std::vector<std::filesystem::path>& candidates);

    const std::filesystem::path& folder() const { return folder_; }

    // The bundle of a language's "lproj" folder; nothing when it is missing or
    // the code could leave this folder.
    std::optional<ResourceBundle> localization(std::string_view languageCode) const;

    // The table's value for the key; nothing when the table is missing or
    // damaged, or the key is missing or has no text value. Tables are parsed
    // once and read again only when their file changes.
    std::optional<std::string> localizedString(std::string_view key, std::string_view table) const;

private:
    std::filesystem::path folder_;
};

}  // namespace orvinta::platform
