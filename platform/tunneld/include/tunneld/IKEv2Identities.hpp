#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace orvinta::tunneld {

// The IKEv2 device identities of every uid, the stand-in for keychain items:
// a private key under its label and a certificate under the identity's
// label, paired by a persistent reference. Kept in <state>/ikev2-identities.json
// (0600, written atomically), read by root only; the key leaves it only for
// charon's VICI socket.
class IKEv2Identities {
public:
    struct Identity {
        std::string reference;  // Base64 of the persistent reference
        std::string identityLabel;
        std::string keyLabel;
        std::string privateKeyPEM;   // empty once the key was deleted
        std::string certificatePEM;  // empty once the certificate was deleted
    };

    explicit IKEv2Identities(std::filesystem::path file);

    // Stores the pair and returns its persistent reference. An earlier item
    // under the same identity label goes first. Throws std::invalid_argument
    // for texts that are no PEM.
    std::string add(uid_t uid, const std::string& privateKeyPEM, const std::string& certificatePEM,
                    const std::string& identityLabel, const std::string& keyLabel);
    // The whole identity of this reference; nothing when either half is gone.
    std::optional<Identity> find(uid_t uid, const std::string& reference) const;
    // Deletes the certificates and keys under the label: how many items went.
    int deleteItems(uid_t uid, const std::string& label);
    // Deletes the keys under the label only.
    int deleteKey(uid_t uid, const std::string& label);

private:
    void load();
    void save() const;
    void prune(uid_t uid);
    // Clears the keys (and with `certificates` the certificates) under the label.
    int erase(uid_t uid, const std::string& label, bool certificates);

    std::filesystem::path file_;
    std::map<uid_t, std::vector<Identity>> users_;
};

}  // namespace orvinta::tunneld
