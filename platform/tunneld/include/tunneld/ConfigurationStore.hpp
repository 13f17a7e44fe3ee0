#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvinta::tunneld {

// A saved tunnel-provider configuration, the uid that saved it and the
// secrets saved with it (persistent reference in Base64 -> secret in Base64).
struct StoredConfiguration {
    std::string identifier;
    uid_t owner = 0;
    nlohmann::json configuration;  // as the client sent it, identifier filled in
    nlohmann::json secrets = nlohmann::json::object();
};

// The shared VPN manager record of one uid.
struct StoredVPNRecord {
    nlohmann::json configuration;
    nlohmann::json secrets = nlohmann::json::object();
};

// A request the store refuses; `code` is an NEVPNErrorCode.
class StoreError : public std::runtime_error {
public:
    StoreError(long code, const std::string& message) : std::runtime_error(message), code_(code) {}
    long code() const { return code_; }

private:
    long code_;
};

// The saved configurations of every uid, kept under
// <state folder>/configurations/<uid>.json (folder 0700, files 0600, written
// atomically). Readable by root only: the files hold the secrets.
class ConfigurationStore {
public:
    // What one uid may keep: this many configurations, each (with its
    // secrets) at most this long as JSON; the VPN record is held to the same
    // size. A real configuration is a few kilobytes.
    static constexpr std::size_t kMaxConfigurationsPerUser = 16;
    static constexpr std::size_t kMaxConfigurationBytes = 256 * 1024;
    // A user's file holds no more than that.
    static constexpr std::size_t kMaxUserFileBytes = (kMaxConfigurationsPerUser + 1) * (kMaxConfigurationBytes + 1024);

    // Reads every uid's file; a file that does not parse is moved aside as
    // <file>.damaged-<n> (and logged) so a later save starts afresh.
    explicit ConfigurationStore(std::filesystem::path stateFolder);

    // The configurations this uid saved, oldest first.
    std::vector<const StoredConfiguration*> list(uid_t uid) const;
    // The configuration with this identifier when `caller` may see it (its
    // owner or root), else nothing.
    const StoredConfiguration* find(uid_t caller, std::string_view identifier) const;

    // Saves a configuration for `caller`. An absent or empty identifier, or
    // one the caller may not see, gets a new UUID; saving over a
    // configuration keeps its owner and its place in the order. `secrets`
    // replace the saved ones when given. A new configuration past the count,
    // or one over the size, is refused and nothing is stored. Throws
    // StoreError.
    const StoredConfiguration& save(uid_t caller, nlohmann::json configuration, const nlohmann::json* secrets);
    // Removes it; false when the caller may not see it.
    bool remove(uid_t caller, std::string_view identifier);

    const StoredVPNRecord* vpn(uid_t uid) const;
    const StoredVPNRecord& saveVPN(uid_t uid, nlohmann::json configuration, const nlohmann::json* secrets);
    bool removeVPN(uid_t uid);

    const std::filesystem::path& folder() const { return folder_; }

private:
    struct UserFile {
        std::vector<StoredConfiguration> configurations;
        std::optional<StoredVPNRecord> vpn;
    };

    void load();
    void write(uid_t uid) const;
    StoredConfiguration* locate(uid_t caller, std::string_view identifier);

    std::filesystem::path folder_;
    std::map<uid_t, UserFile> users_;
};

// Checks the form of a secrets object: Base64 texts under Base64 keys.
// Throws StoreError (configurationInvalid).
void checkSecrets(const nlohmann::json& secrets);

// A fresh random UUID in lower case.
std::string makeUUID();

}  // namespace orvinta::tunneld
