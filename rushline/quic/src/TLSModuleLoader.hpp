#pragma once

// Finding and loading the TLS module (rushline-tls.so) from a fixed place:
// only a file and folder of root's (or of this user's) that nobody else may
// change are loaded.

#include <filesystem>
#include <string>
#include <vector>

#include "../module/TLSModule.hpp"

namespace orvinta::rushline::quic::tlsmodule {

// Where programs look, first match wins: <prefix>/lib/orvinta beside the
// program's install prefix, the configured install folder, the build tree.
std::vector<std::filesystem::path> places();

struct Loaded {
    const Entry* entry = nullptr;  // nothing when refused
    std::string failure;           // why, when refused
};

// The module at the first of `places` that exists. One found but refused is
// the answer: no later place is tried.
Loaded loadFirst(const std::vector<std::filesystem::path>& places);

// The module the process's handshakes run on, loaded once from places();
// throws Error when it is missing or refused.
const Entry& module();

}  // namespace orvinta::rushline::quic::tlsmodule
