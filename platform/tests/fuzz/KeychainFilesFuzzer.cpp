// Keychain item files and persistent references as a root provider meets
// them: a reference of any bytes names a query or nothing, and a query's
// reference names it again; an item file of any content reads as an item or
// a decode error, and an item that read can be stored and read back the same.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TempFolder.hpp"
#include "platform/Keychain.hpp"

namespace fs = std::filesystem;
using namespace orvinta::platform;

namespace {

bool sameQuery(const KeychainQuery& a, const KeychainQuery& b) {
    return a.service == b.service && a.account == b.account && a.accessGroup == b.accessGroup &&
           a.useDataProtectionKeychain == b.useDataProtectionKeychain;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // In memory where the machine has it: the files are synced on every write.
    if (std::getenv("TMPDIR") == nullptr && fs::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte gives the reference's length; the rest is the item file.
    const std::size_t referenceSize = std::min<std::size_t>(data[0], size - 1);
    const std::vector<std::uint8_t> reference(data + 1, data + 1 + referenceSize);
    const std::uint8_t* file = data + 1 + referenceSize;
    const std::size_t fileSize = size - 1 - referenceSize;

    const orvinta::testing::TempFolder folder;
    const fs::path storeRoot = folder.path() / "keychain";
    const Keychain store(storeRoot);
    KeychainQuery query;
    query.service = "com.orvinta.fuzz";
    query.account = "account";
    if (const auto named = Keychain::queryForPersistentReference(reference)) {
        const auto again = Keychain::queryForPersistentReference(Keychain::persistentReference(*named));
        if (!again || !sameQuery(*again, *named)) std::abort();
        (void)store.read(*named);
        query = *named;
    }

    // Creates the store's folder.
    if (!store.add(query, KeychainAttributes{std::vector<std::uint8_t>{1}, std::nullopt}).ok()) std::abort();
    {
        std::ofstream out(store.itemPath(query), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file), static_cast<std::streamsize>(fileSize));
    }
    const KeychainReadResult read = store.read(query);
    if (read.ok() != read.item.has_value()) std::abort();
    if (!read.ok()) {
        if (read.status != KeychainStatus::decodeError) std::abort();
        return 0;
    }
    if (!store.remove(query).ok()) std::abort();
    KeychainAttributes attributes{read.item->data, read.item->accessible};
    if (!store.add(query, attributes).ok()) std::abort();
    const KeychainReadResult back = store.read(query);
    if (!back.ok() || back.item->data != read.item->data || back.item->accessible != read.item->accessible) std::abort();
    return 0;
}
