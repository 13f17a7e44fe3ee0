// The configuration store's file of one uid, as the service finds it at
// start: any content loads or is moved aside, without an exception, and what
// loaded survives a save and a fresh read unchanged.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tunneld/ConfigurationStore.hpp"
#include "tunneld/Log.hpp"
#include "TempFolder.hpp"

namespace fs = std::filesystem;
namespace tunneld = orvinta::tunneld;
using nlohmann::json;

namespace {

// Each configuration as its identifier and its JSON text (the form the file
// keeps; a number beyond a double's range is written as null, say).
std::vector<std::pair<std::string, std::string>> contents(const tunneld::ConfigurationStore& store, uid_t uid) {
    std::vector<std::pair<std::string, std::string>> all;
    for (const auto* stored : store.list(uid))
        all.emplace_back(stored->identifier, stored->configuration.dump(-1, ' ', false, json::error_handler_t::replace));
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // In memory where the machine has it: the files are synced on every write.
    if (std::getenv("TMPDIR") == nullptr && fs::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
    tunneld::setLogLevel(tunneld::LogLevel::error);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const orvinta::testing::TempFolder folder;
    const fs::path& state = folder.path();
    fs::create_directories(state / "configurations");
    {
        std::ofstream file(state / "configurations" / "1000.json", std::ios::binary);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const uid_t uid = 1000;
    std::vector<std::pair<std::string, std::string>> loaded;
    std::string added;
    {
        tunneld::ConfigurationStore store(state);
        loaded = contents(store, uid);
        for (const auto& [identifier, configuration] : loaded) {
            if (store.find(uid, identifier) == nullptr || store.find(uid + 1, identifier) != nullptr) std::abort();
        }
        json configuration = {{"localizedDescription", "fuzz"},
                              {"protocolConfiguration", {{"providerBundleIdentifier", "com.orvinta.fuzz"}}}};
        added = store.save(uid, configuration, nullptr).identifier;
    }
    tunneld::ConfigurationStore reread(state);
    auto now = contents(reread, uid);
    if (now.empty() || now.back().first != added) std::abort();
    now.pop_back();
    if (now != loaded) std::abort();
    return 0;
}
