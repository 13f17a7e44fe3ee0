#pragma once

// Where the programs find the files they install (the routing resources and
// the trust list among them): one lookup for the core and the engine.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace orvinta::datafiles {

// The folder a program's shared files lie under, told by where the program
// is: <prefix> for a program in <prefix>/bin or <prefix>/sbin, and for a
// provider in the providers folder <prefix>/lib/orvinta/providers; in a build
// tree, the folder above the program's.
std::filesystem::path installPrefixOf(const std::filesystem::path& program);
// The same for the running program; nothing when its path cannot be read.
std::optional<std::filesystem::path> installPrefix();

// The data folders, first match wins: <prefix>/<datadir>/orvinta with the
// program's own install prefix (when the configured data folder is
// relative), then the configured <datadir>/orvinta. A folder set for testing
// stands in for both.
std::vector<std::filesystem::path> folders();

// Routing resource N: N.json in the routing folder of the first data folder
// that exists, else N.json at that folder's top. Nothing when neither exists
// there (later folders are not searched).
std::optional<std::filesystem::path> locateRoutingFile(std::string_view name);

// Tests: the data folder (holding "routing/") to use instead, until cleared
// with nothing.
void setFolderForTesting(std::optional<std::filesystem::path> folder);

}  // namespace orvinta::datafiles
