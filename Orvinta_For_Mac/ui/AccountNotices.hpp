#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvinta::ui::accountnotices {

// The notice files in the order the notices page lists them: the six of the
// program's own components, then those of the libraries, fonts and icons it
// ships with (each "<name>.txt").
const std::vector<std::string>& names();

struct Notice {
    std::string name;
    std::string text;
};

// Where the notices live: beside the program in ../share/orvinta/notices,
// else the installed folder, else the build tree's copy.
std::optional<std::filesystem::path> folder();

// The notices of the folder that can be read as UTF-8 text, in list order;
// a missing or unreadable file, or one that is not UTF-8, is left out.
std::vector<Notice> read(const std::optional<std::filesystem::path>& folder);

}  // namespace orvinta::ui::accountnotices
