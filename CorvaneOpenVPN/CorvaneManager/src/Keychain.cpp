/*
 * Stores VPN passwords and public keys as items of a platform keychain store and reads them back
 * by name or by persistent reference. Password lookups by name start from the query that scope
 * builds, so the same username, context and access group reach the same item. A password's tag and
 * label live in a second item beside it, named by companion, and a lookup given a tag checks that
 * item before it answers. The object holds no state but the group and the store.
 */
#include "CorvaneManager/Keychain.hpp"

#include <nlohmann/json.hpp>

#include "platform/netext/NEProvider.hpp"
#include "OrvintaCoding/JSONLimits.hpp"

namespace corvane {

using orvinta::platform::KeychainAccessibility;
using orvinta::platform::KeychainAttributes;
using orvinta::platform::KeychainQuery;
using orvinta::platform::KeychainStatus;

namespace {

constexpr const char* attributesSuffix = "#attributes";
constexpr const char* publicKeyService = "com.orvinta.corvane.rsa-public-key";

// Decodes each sequence to its code point instead of checking bit patterns alone. For E2 82 AC the
// lead gives 2, then 0x82, then 0x20AC, which is in range for three bytes. Empty input counts as
// valid.
bool isUTF8(const Data& bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = bytes[i];
        std::size_t extra = 0;
        std::uint32_t value = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            value = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            value = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            value = lead & 0x07;
        } else {
            return false;
        }
        // Rejects a sequence cut off by the end of the data, and keeps the loop below from reading
        // past it: a lone C3 gives 0 + 1 >= 1.
        if (i + extra >= bytes.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
            value = (value << 6) | (bytes[i + k] & 0x3F);
        }
        static constexpr std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        // Refuses overlong forms, surrogates and values beyond Unicode. C0 80 decodes to 0, below
        // the two-byte minimum of 0x80, so it fails here although its bit patterns fit.
        if (value < minimum[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// Bytes that are not UTF-8 are reported as notFound, so callers cannot tell an unreadable item
// from an absent one.
std::string textOf(const Data& bytes) {
    if (!isUTF8(bytes)) throw CorvaneManagerError::keychain(KeychainError::notFound);
    return std::string(bytes.begin(), bytes.end());
}

// Only the service changes: a password under "ctx" has its attributes under "ctx#attributes" with
// the same account and group. The query is taken by value, so the caller's copy stays as it was.
KeychainQuery companion(KeychainQuery item) {
    item.service += attributesSuffix;
    return item;
}

}  // namespace

CorvaneManagerError::CorvaneManagerError(KeychainError error)
    : std::runtime_error(error == KeychainError::add        ? "CorvaneManagerError.keychain(add)"
                         : error == KeychainError::notFound ? "CorvaneManagerError.keychain(notFound)"
                                                            : "CorvaneManagerError.keychain(userCancelled)"),
      error_(error) {}

Keychain::Keychain(std::optional<std::string> group) : Keychain(std::move(group), orvinta::platform::Keychain::standard()) {}

Keychain::Keychain(std::optional<std::string> group, orvinta::platform::Keychain store)
    : accessGroup_(std::move(group)), store_(std::move(store)) {}

KeychainQuery Keychain::scope(const std::string& username, const std::string& context) const {
    KeychainQuery query;
    query.service = context;
    query.account = username;
    // The group and the data protection flag are set together, which keeps grouped items apart
    // from ungrouped ones of the same name.
    if (accessGroup_) {
        query.accessGroup = accessGroup_;
        query.useDataProtectionKeychain = true;
    } else {
        query.useDataProtectionKeychain = false;
    }
    return query;
}

// Gives nullopt when there is no companion item or its JSON is not an object. A field that is
// missing or not a string is left unset without failing the rest.
std::optional<Keychain::Attributes> Keychain::attributes(const KeychainQuery& item) const {
    const auto read = store_.read(companion(item));
    if (!read.ok() || !read.item) return std::nullopt;
    const auto document = orvinta::jsonlimits::parse<nlohmann::json>(std::string_view(reinterpret_cast<const char*>(read.item->data.data()), read.item->data.size()));
    if (!document.is_object()) return std::nullopt;
    Attributes attributes;
    if (document.contains("generic") && document["generic"].is_string()) attributes.userDefined = document["generic"];
    if (document.contains("label") && document["label"].is_string()) attributes.label = document["label"];
    return attributes;
}

// Without a tag any item matches and the companion is not read. With one, the companion must exist
// and hold an equal tag, so an item stored with only a label does not match.
bool Keychain::matches(const KeychainQuery& item, const std::optional<std::string>& userDefined) const {
    if (!userDefined) return true;
    const auto stored = attributes(item);
    return stored && stored->userDefined == userDefined;
}

std::string Keychain::password(const std::string& username, const std::string& context,
                               const std::optional<std::string>& userDefined) const {
    const auto item = scope(username, context);
    const auto read = store_.read(item);
    if (!read.ok() || !read.item || !matches(item, userDefined)) {
        throw CorvaneManagerError::keychain(KeychainError::notFound);
    }
    return textOf(read.item->data);
}

Data Keychain::passwordReference(const std::string& username, const std::string& context,
                                 const std::optional<std::string>& userDefined) const {
    const auto item = scope(username, context);
    const auto read = store_.read(item);
    if (!read.ok() || !read.item || !matches(item, userDefined)) {
        throw CorvaneManagerError::keychain(KeychainError::notFound);
    }
    return orvinta::platform::Keychain::persistentReference(item);
}

// A tag mismatch returns false before anything is deleted. The result speaks for the password item
// alone; the companion may well not exist, so its removal is not checked.
bool Keychain::removePassword(const std::string& username, const std::string& context,
                              const std::optional<std::string>& userDefined) const {
    const auto item = scope(username, context);
    if (!matches(item, userDefined)) return false;
    const bool removed = store_.remove(item).ok();
    store_.remove(companion(item));
    return removed;
}

// Keeps, replaces or creates the item. The store refuses to add over an existing item, so the old
// one has to be removed before the add.
Data Keychain::set(const std::string& password, const std::string& username, const std::string& context,
                   const std::optional<std::string>& userDefined, const std::optional<std::string>& label) const {
    try {
        const auto current = this->password(username, context, userDefined);
        // An equal password keeps the item and its reference. The companion is not rewritten on
        // this path, so a label passed here is not stored.
        if (current == password) return passwordReference(username, context, userDefined);
        removePassword(username, context, userDefined);
    } catch (const CorvaneManagerError& error) {
        // Other errors mean that no matching, readable password was found, and the add below
        // decides. If an item is there after all, say under another tag, the add fails and the old
        // item stays.
        if (error.keychainError() == KeychainError::userCancelled) throw;
    }
    const auto item = scope(username, context);
    KeychainAttributes attributes;
    attributes.data = Data(password.begin(), password.end());
    // Lets the item be read while the device is locked, once it has been unlocked after a boot,
    // and keeps it from moving to another device.
    attributes.accessible = KeychainAccessibility::afterFirstUnlockThisDeviceOnly;
    if (!store_.add(item, attributes).ok()) throw CorvaneManagerError::keychain(KeychainError::add);
    // A companion left by an earlier item would lend its tag and label to the new password, and
    // would block the add below.
    store_.remove(companion(item));
    if (userDefined || label) {
        nlohmann::json document = nlohmann::json::object();
        if (userDefined) document["generic"] = *userDefined;
        if (label) document["label"] = *label;
        const auto text = document.dump();
        KeychainAttributes extra;
        extra.data = Data(text.begin(), text.end());
        extra.accessible = KeychainAccessibility::afterFirstUnlockThisDeviceOnly;
        if (!store_.add(companion(item), extra).ok()) {
            // Takes the password back out, so that it does not stay behind without the tag that
            // later lookups ask for.
            store_.remove(item);
            throw CorvaneManagerError::keychain(KeychainError::add);
        }
    }
    return orvinta::platform::Keychain::persistentReference(item);
}

std::optional<std::string> Keychain::label(const std::string& username, const std::string& context) const {
    const auto stored = attributes(scope(username, context));
    return stored ? stored->label : std::nullopt;
}

std::string Keychain::passwordForReference(const Data& reference) {
    // The provider is asked first; the standard store is only read when it has no secret for the
    // reference.
    if (const auto secret = orvinta::platform::NEProvider::secretForPersistentReference(reference)) {
        return textOf(*secret);
    }
    return passwordForReference(reference, orvinta::platform::Keychain::standard());
}

std::string Keychain::passwordForReference(const Data& reference, const orvinta::platform::Keychain& store) {
    const auto query = orvinta::platform::Keychain::queryForPersistentReference(reference);
    if (!query) throw CorvaneManagerError::keychain(KeychainError::notFound);
    const auto read = store.read(*query);
    if (!read.ok() || !read.item) throw CorvaneManagerError::keychain(KeychainError::notFound);
    return textOf(read.item->data);
}

// Public keys share one service name and ignore the access group, so the identifier alone tells
// them apart. An identifier already in use fails with add and keeps its old key. The result is
// read back from the store.
PublicKeyReference Keychain::add(const std::string& publicKeyWithIdentifier, const Data& data) const {
    KeychainQuery item;
    item.service = publicKeyService;
    item.account = publicKeyWithIdentifier;
    item.useDataProtectionKeychain = false;
    KeychainAttributes attributes;
    attributes.data = data;
    if (!store_.add(item, attributes).ok()) throw CorvaneManagerError::keychain(KeychainError::add);
    return publicKey(publicKeyWithIdentifier);
}

PublicKeyReference Keychain::publicKey(const std::string& withIdentifier) const {
    KeychainQuery item;
    item.service = publicKeyService;
    item.account = withIdentifier;
    item.useDataProtectionKeychain = false;
    const auto read = store_.read(item);
    if (!read.ok() || !read.item) throw CorvaneManagerError::keychain(KeychainError::notFound);
    return {withIdentifier, read.item->data};
}

bool Keychain::remove(const std::string& publicKeyWithIdentifier) const {
    KeychainQuery item;
    item.service = publicKeyService;
    item.account = publicKeyWithIdentifier;
    item.useDataProtectionKeychain = false;
    return store_.remove(item).ok();
}

}  // namespace corvane
