#pragma once

#include <filesystem>

namespace orvinta::platform {

// Creates `path` and every missing parent. Directories created here get mode
// 0700 whatever the umask; existing ones are left as they are. Throws
// std::filesystem::filesystem_error (with the errno of the failing step).
void createPrivateDirectories(const std::filesystem::path& path);

}  // namespace orvinta::platform
