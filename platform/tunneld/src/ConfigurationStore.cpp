/*
 * Keeps each user's tunnel configurations and one VPN record in memory, backed by one JSON file
 * per uid. The constructor loads the files once; after that, lookups are answered from users_, and
 * a change edits users_ first and then rewrites the owner's whole file. If that write throws, the
 * copy taken beforehand goes back into users_ and the error goes on to the caller. Pointers and
 * references handed out point into users_, so they hold only until the next change.
 */
#include "tunneld/ConfigurationStore.hpp"

#include <sys/random.h>
#include <sys/stat.h>

#include <cstdio>
#include <system_error>

#include "platform/Files.hpp"
#include "tunneld/Log.hpp"
#include "OrvintaCoding/Base64.hpp"
#include "OrvintaCoding/JSONLimits.hpp"
#include "OrvintaCoding/TextRules.hpp"
#include "platform/netext/NEVPNError.hpp"

namespace orvinta::tunneld {
namespace fs = std::filesystem;
using nlohmann::json;
using platform::NEVPNErrorCode;

namespace {

constexpr long invalidCode = static_cast<long>(NEVPNErrorCode::configurationInvalid);
constexpr long readWriteCode = static_cast<long>(NEVPNErrorCode::configurationReadWriteFailed);

// Reverses the name that write() builds: "1000.json" gives 1000. Names such as "a.json", or
// "1000.json.damaged-1" from moveAside(), give nothing, so load() passes them over.
std::optional<uid_t> uidOfFileName(const std::string& name) {
    constexpr std::string_view suffix = ".json";
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return std::nullopt;
    }
    const std::string digits = name.substr(0, name.size() - suffix.size());
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    unsigned long value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    // Ten digits reach 9999999999, more than a 32-bit uid holds, and 4294967295 is (uid_t)-1,
    // which system calls reserve to mean "no uid". The largest value accepted is therefore
    // 4294967294.
    if (value > 0xFFFFFFFEul) return std::nullopt;
    return static_cast<uid_t>(value);
}

// Takes the first free name from .damaged-1 to .damaged-999, so an earlier damaged file is not
// overwritten: with 1000.json.damaged-1 present, the next becomes 1000.json.damaged-2. When all
// are taken, the file stays where it is.
void moveAside(const fs::path& file) {
    for (int n = 1; n < 1000; ++n) {
        fs::path aside = file;
        aside += ".damaged-" + std::to_string(n);
        std::error_code error;
        if (fs::exists(aside, error)) continue;
        fs::rename(file, aside, error);
        log(LogLevel::error, "configuration file " + file.string() + " does not parse; moved aside as " + aside.string());
        return;
    }
}

// The owner comes from the file's name, not from the entry. A missing "configuration" or
// "identifier" throws, and load() then sets the whole file aside instead of dropping the single
// entry.
StoredConfiguration readConfiguration(const json& entry, uid_t owner) {
    StoredConfiguration stored;
    stored.owner = owner;
    stored.configuration = entry.at("configuration");
    // Any case reads; kept in the one form that every lookup compares.
    const auto canonical = text::canonicalUUID(stored.configuration.at("identifier").get<std::string>());
    if (!canonical) throw std::invalid_argument("identifier is not a UUID");
    stored.identifier = *canonical;
    stored.configuration["identifier"] = stored.identifier;
    if (entry.contains("secrets")) stored.secrets = entry.at("secrets");
    checkSecrets(stored.secrets);
    return stored;
}

// Refuses a configuration whose JSON with its secrets is over the limit.
void checkSize(const json& configuration, const json* secrets) {
    // With the replace handler, bytes that are not valid UTF-8 are counted as replacement
    // characters instead of making dump() throw. The plain dump() in write() does throw on them,
    // which reaches the caller as a readWriteCode error.
    const std::size_t size =
        configuration.dump(-1, ' ', false, json::error_handler_t::replace).size() +
        (secrets ? secrets->dump(-1, ' ', false, json::error_handler_t::replace).size() : 0);
    if (size > ConfigurationStore::kMaxConfigurationBytes) {
        throw StoreError(invalidCode, "a configuration of " + std::to_string(size) + " bytes is over the limit of " +
                                          std::to_string(ConfigurationStore::kMaxConfigurationBytes));
    }
}

}  // namespace

// Secrets map a Base64 reference to a Base64 text, as in {"AQ==": "AgM="}. The same check runs on
// what a caller hands in and on what load() reads back.
void checkSecrets(const json& secrets) {
    if (!secrets.is_object()) throw StoreError(invalidCode, "secrets must be an object");
    for (const auto& [reference, secret] : secrets.items()) {
        if (reference.empty() || !base64::decode(reference)) throw StoreError(invalidCode, "a secret's reference is not Base64");
        if (!secret.is_string() || !base64::decode(secret.get_ref<const std::string&>())) {
            throw StoreError(invalidCode, "a secret is not Base64 text");
        }
    }
}

std::string makeUUID() {
    unsigned char bytes[16];
    // getrandom may be interrupted by a signal, so the loop retries on EINTR and goes on after the
    // bytes it already has.
    for (std::size_t got = 0; got < sizeof bytes;) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        got += static_cast<std::size_t>(n);
    }
    // Sets the version (4) and variant bits of a random UUID and keeps the other bits: 0xff
    // becomes 0x4f in byte 6 and 0xbf in byte 8.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    // 32 hexadecimal digits, 4 hyphens and the terminating zero.
    char textForm[37];
    std::snprintf(textForm, sizeof textForm, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return textForm;
}

ConfigurationStore::ConfigurationStore(fs::path stateFolder) : folder_(std::move(stateFolder) / "configurations") {
    platform::files::makeFolders(folder_);
    // The folders exist already when an earlier run made them: insist on 0700.
    ::chmod(folder_.parent_path().c_str(), 0700);
    ::chmod(folder_.c_str(), 0700);
    load();
}

// Each file stands alone: one that cannot be read is logged and left in place, one that does not
// parse is moved aside, and the loop goes on with the next user.
void ConfigurationStore::load() {
    for (const auto& entry : fs::directory_iterator(folder_)) {
        const auto uid = uidOfFileName(entry.path().filename().string());
        if (!uid || !entry.is_regular_file()) continue;
        std::string contents;
        if (platform::files::readFile(entry.path(), contents) != platform::files::ReadStatus::ok) {
            log(LogLevel::error, "cannot read " + entry.path().string());
            continue;
        }
        try {
            // The limits are checked on the raw text, before the parser builds anything from it.
            if (auto refusal = jsonlimits::check(contents, {.maxBytes = kMaxUserFileBytes})) throw std::invalid_argument(*refusal);
            const json document = json::parse(contents);
            // Filled apart from users_ and moved in only at the end, so a bad third entry does not
            // leave the first two loaded from a file that is then moved aside.
            UserFile file;
            for (const auto& item : document.at("configurations")) file.configurations.push_back(readConfiguration(item, *uid));
            if (document.contains("vpn")) {
                StoredVPNRecord record;
                record.configuration = document.at("vpn").at("configuration");
                if (document.at("vpn").contains("secrets")) record.secrets = document.at("vpn").at("secrets");
                checkSecrets(record.secrets);
                file.vpn = std::move(record);
            }
            ::chmod(entry.path().c_str(), 0600);
            users_[*uid] = std::move(file);
        } catch (const std::exception&) {
            moveAside(entry.path());
        }
    }
}

// Writes the user's state as a whole, so users_ must already hold the change. A user with neither
// configurations nor a VPN record gets no file: the old one is removed, which also covers the
// empty entries that users_[uid] creates.
void ConfigurationStore::write(uid_t uid) const {
    const auto found = users_.find(uid);
    const fs::path file = folder_ / (std::to_string(uid) + ".json");
    try {
        if (found == users_.end() || (found->second.configurations.empty() && !found->second.vpn)) {
            std::error_code ignored;
            fs::remove(file, ignored);
            return;
        }
        json document;
        document["configurations"] = json::array();
        for (const auto& stored : found->second.configurations) {
            document["configurations"].push_back({{"configuration", stored.configuration}, {"secrets", stored.secrets}});
        }
        if (found->second.vpn) {
            document["vpn"] = {{"configuration", found->second.vpn->configuration}, {"secrets", found->second.vpn->secrets}};
        }
        platform::files::writeAtomically(file, document.dump());
    } catch (const std::exception& e) {
        throw StoreError(readWriteCode, std::string("cannot write the configurations: ") + e.what());
    }
}

// The pointers lead into the user's vector; adding or removing a configuration can move its
// elements and leave them dangling.
std::vector<const StoredConfiguration*> ConfigurationStore::list(uid_t uid) const {
    std::vector<const StoredConfiguration*> result;
    const auto found = users_.find(uid);
    if (found == users_.end()) return result;
    for (const auto& stored : found->second.configurations) result.push_back(&stored);
    return result;
}

// Uid 0 searches the configurations of all users, another caller only its own. Null stands for a
// malformed identifier, an unknown one and someone else's alike, so the caller cannot tell these
// apart.
StoredConfiguration* ConfigurationStore::locate(uid_t caller, std::string_view identifier) {
    const auto canonical = text::canonicalUUID(identifier);
    if (!canonical) return nullptr;
    for (auto& [uid, file] : users_) {
        if (caller != 0 && caller != uid) continue;
        for (auto& stored : file.configurations) {
            if (stored.identifier == *canonical) return &stored;
        }
    }
    return nullptr;
}

// The const_cast only lets both forms share one search: locate() changes nothing, and the result
// is const again.
const StoredConfiguration* ConfigurationStore::find(uid_t caller, std::string_view identifier) const {
    return const_cast<ConfigurationStore*>(this)->locate(caller, identifier);
}

// All checks come before the first change to a stored configuration, so a refused one leaves the
// old as it was. A null `secrets` keeps those already stored; a given object replaces them as a
// whole, without merging.
const StoredConfiguration& ConfigurationStore::save(uid_t caller, json configuration, const json* secrets) {
    if (!configuration.is_object()) throw StoreError(invalidCode, "a configuration must be an object");
    if (!configuration.contains("protocolConfiguration") || !configuration["protocolConfiguration"].is_object()) {
        throw StoreError(invalidCode, "a configuration needs a protocol configuration");
    }
    const auto& protocol = configuration["protocolConfiguration"];
    if (!protocol.contains("providerBundleIdentifier") || !protocol["providerBundleIdentifier"].is_string()) {
        throw StoreError(invalidCode, "a configuration needs a provider bundle identifier");
    }
    for (const char* flag : {"isEnabled", "isOnDemandEnabled"}) {
        if (configuration.contains(flag) && !configuration[flag].is_boolean()) {
            throw StoreError(invalidCode, std::string(flag) + " must be a boolean");
        }
    }
    if (secrets) checkSecrets(*secrets);
    std::string identifier;
    if (configuration.contains("identifier")) {
        if (!configuration["identifier"].is_string()) throw StoreError(invalidCode, "identifier must be a text");
        identifier = configuration["identifier"].get<std::string>();
    }
    StoredConfiguration* existing = identifier.empty() ? nullptr : locate(caller, identifier);
    if (existing == nullptr) {
        // A new one; an identifier of someone else's configuration is not
        // taken over (and its existence not revealed): it gets a fresh one.
        identifier = makeUUID();
        while (locate(0, identifier) != nullptr) identifier = makeUUID();
    } else {
        // Takes the stored spelling, so the identifier keeps its canonical form however the caller
        // wrote it.
        identifier = existing->identifier;
    }
    configuration["identifier"] = identifier;
    // Counts the secrets that will be kept: the new ones when given, otherwise those already
    // stored. A change to the configuration alone can therefore still go over the limit.
    checkSize(configuration, secrets ? secrets : existing ? &existing->secrets : nullptr);

    // A configuration stays with its owner even when uid 0 changes it. The count is checked for
    // new ones only, so a user at the limit can still edit what is there.
    const uid_t owner = existing ? existing->owner : caller;
    if (!existing && users_[owner].configurations.size() >= kMaxConfigurationsPerUser) {
        throw StoreError(readWriteCode, "a user may keep at most " + std::to_string(kMaxConfigurationsPerUser) +
                                            " tunnel configurations; remove one first");
    }
    // Copied before the change, as `existing` points into this same entry and is edited in place.
    UserFile before = users_[owner];
    if (existing) {
        existing->configuration = std::move(configuration);
        if (secrets) existing->secrets = *secrets;
    } else {
        StoredConfiguration stored;
        stored.identifier = identifier;
        stored.owner = owner;
        stored.configuration = std::move(configuration);
        if (secrets) stored.secrets = *secrets;
        users_[owner].configurations.push_back(std::move(stored));
    }
    try {
        write(owner);
    } catch (...) {
        users_[owner] = std::move(before);
        throw;
    }
    // Looked up again, because push_back may have moved the vector's elements.
    return *locate(owner, identifier);
}

// False means the caller has no such configuration, and nothing is written then. Uid 0 may remove
// another user's, and it is that owner's file that gets rewritten.
bool ConfigurationStore::remove(uid_t caller, std::string_view identifier) {
    StoredConfiguration* stored = locate(caller, identifier);
    if (stored == nullptr) return false;
    const uid_t owner = stored->owner;
    // A copy, since `stored` points into the vector that erase_if is about to shift.
    const std::string id = stored->identifier;
    UserFile before = users_[owner];
    auto& list = users_[owner].configurations;
    std::erase_if(list, [&](const StoredConfiguration& item) { return item.identifier == id; });
    try {
        write(owner);
    } catch (...) {
        users_[owner] = std::move(before);
        throw;
    }
    return true;
}

// Uses find() instead of users_[uid], so that asking creates no entry.
const StoredVPNRecord* ConfigurationStore::vpn(uid_t uid) const {
    const auto found = users_.find(uid);
    if (found == users_.end() || !found->second.vpn) return nullptr;
    return &*found->second.vpn;
}

// Works on the given uid alone: unlike save(), it does not search other users, not even for uid 0.
// The configuration only has to be an object within the size limit; as in save(), null `secrets`
// keeps the stored ones.
const StoredVPNRecord& ConfigurationStore::saveVPN(uid_t uid, json configuration, const json* secrets) {
    if (!configuration.is_object()) throw StoreError(invalidCode, "a configuration must be an object");
    if (secrets) checkSecrets(*secrets);
    const StoredVPNRecord* kept = vpn(uid);
    checkSize(configuration, secrets ? secrets : kept ? &kept->secrets : nullptr);
    UserFile before = users_[uid];
    auto& slot = users_[uid].vpn;
    // The first save creates the record; a later one reuses it, which is how secrets that were not
    // given again survive.
    if (!slot) slot.emplace();
    slot->configuration = std::move(configuration);
    if (secrets) slot->secrets = *secrets;
    try {
        write(uid);
    } catch (...) {
        users_[uid] = std::move(before);
        throw;
    }
    return *users_[uid].vpn;
}

// With no record it returns false and leaves the file alone. Otherwise write() rewrites the file,
// or deletes it when the user has no tunnel configurations either.
bool ConfigurationStore::removeVPN(uid_t uid) {
    const auto found = users_.find(uid);
    if (found == users_.end() || !found->second.vpn) return false;
    UserFile before = found->second;
    found->second.vpn.reset();
    try {
        write(uid);
    } catch (...) {
        users_[uid] = std::move(before);
        throw;
    }
    return true;
}

}  // namespace orvinta::tunneld
