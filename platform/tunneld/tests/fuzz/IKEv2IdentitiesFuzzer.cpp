// The IKEv2 identities' file as the service finds it at start: any content
// loads (damage is skipped) without an exception, and an identity added to
// it can be found again after a fresh read.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tunneld/IKEv2Identities.hpp"
#include "tunneld/Log.hpp"
#include "TempFolder.hpp"

namespace fs = std::filesystem;
namespace tunneld = orvinta::tunneld;

namespace {

const char* const keyPEM = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
const char* const certificatePEM = "-----BEGIN CERTIFICATE-----\nBBBB\n-----END CERTIFICATE-----\n";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // In memory where the machine has it: the files are synced on every write.
    if (std::getenv("TMPDIR") == nullptr && fs::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
    tunneld::setLogLevel(tunneld::LogLevel::error);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const orvinta::testing::TempFolder folder;
    const fs::path file = folder.path() / "ikev2-identities.json";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::string reference;
    {
        tunneld::IKEv2Identities identities(file);
        (void)identities.find(1000, "AAAA");
        (void)identities.deleteKey(1001, "device");
        reference = identities.add(1000, keyPEM, certificatePEM, "fuzz identity", "");
        if (!identities.find(1000, reference)) std::abort();
    }
    const auto found = tunneld::IKEv2Identities(file).find(1000, reference);
    if (!found || found->privateKeyPEM != keyPEM || found->certificatePEM != certificatePEM) std::abort();
    return 0;
}
