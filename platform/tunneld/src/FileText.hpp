#pragma once

// The whole of a small file the service keeps or edits, as text.

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace orvinta::tunneld {

// The file's bytes; nothing when it cannot be opened (absent, say).
inline std::optional<std::string> readWhole(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace orvinta::tunneld
