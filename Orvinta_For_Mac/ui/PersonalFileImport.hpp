#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace orvinta::ui {

// What reading a chosen profile file gave: its text, or the text to show.
struct PersonalFileRead {
    std::optional<std::string> text;
    std::string error;
    // The file's last path component and that name without its extension,
    // cut to the profile name's 80 characters.
    std::string fileName;
    std::string suggestedName;
};

inline constexpr std::size_t personalFileLimit = 262144;

// Reads a ".conf" or ".ovpn" file (any case) of at most 262,144 bytes of
// UTF-8. Only a regular file is read; it is opened without blocking, so a
// FIFO or device under such a name is refused instead of waited on, and read
// in a loop to the limit plus one byte, so that a short read never passes
// for the whole file. Blocks on the disk: call it off the GUI thread.
PersonalFileRead readPersonalFile(const std::string& path);

}  // namespace orvinta::ui
