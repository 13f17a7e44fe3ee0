#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The TLS client of the OpenVPN control channel. These class operations open
// passphrase-protected private keys for the profile assembly.
class TLSBox {
public:
    // The key of the PEM text decrypted with the passphrase, written back as
    // unencrypted PEM; nothing when it cannot be read or written.
    static std::optional<std::string> decryptedPrivateKeyFromPEM(std::string_view pem, std::string_view passphrase);
    // The same for a key file.
    static std::optional<std::string> decryptedPrivateKeyFromPath(const std::filesystem::path& path,
                                                                  std::string_view passphrase);
};

}  // namespace corvane
