// A preference suite's file as a root provider reads it from its user's
// group folder (through the user's file identity when run as root): any
// content reads without an exception, typed reads agree with the entries, and
// a write over it keeps what it could read and takes the new value.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "TempFolder.hpp"
#include "platform/PreferenceStore.hpp"

namespace fs = std::filesystem;
using orvinta::platform::PreferenceStore;
using orvinta::platform::PropertyValue;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // In memory where the machine has it: the files are synced on every write.
    if (std::getenv("TMPDIR") == nullptr && fs::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
    // As the tunnel provider: the user's folder, touched as the user.
    if (::geteuid() == 0) ::setenv("ORVINTA_GROUP_OWNER", "65534:65534", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const orvinta::testing::TempFolder group;
    const orvinta::testing::ScopedVariable groupVariable("ORVINTA_GROUP_DIR", group.path().string());
    fs::create_directories(group.path() / "Preferences");
    if (::geteuid() == 0 && (::chown(group.path().c_str(), 65534, 65534) != 0 ||
                             ::chown((group.path() / "Preferences").c_str(), 65534, 65534) != 0))
        std::abort();
    const PreferenceStore store = PreferenceStore::suite("group.com.orvinta.fuzz");
    if (store.problem()) std::abort();
    {
        std::ofstream file(store.path(), std::ios::binary);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    if (::geteuid() == 0 && ::chown(store.path().c_str(), 65534, 65534) != 0) std::abort();

    const PropertyValue::Dictionary entries = store.entries();
    for (const auto& [key, value] : entries) {
        const auto read = store.object(key);
        if (!read || !(*read == value)) std::abort();
        (void)store.string(key);
        (void)store.integer(key);
        (void)store.boolean(key);
        (void)store.real(key);
        (void)store.data(key);
        (void)store.stringArray(key);
    }
    try {
        store.set("fuzz.written", PropertyValue(std::string("value")));
    } catch (const std::exception&) {
        std::abort();
    }
    if (store.string("fuzz.written") != std::optional<std::string>("value")) std::abort();
    // What could be read survives the write.
    for (const auto& [key, value] : entries) {
        if (key == "fuzz.written") continue;
        const auto kept = store.object(key);
        if (!kept || !(*kept == value)) std::abort();
    }
    return 0;
}
