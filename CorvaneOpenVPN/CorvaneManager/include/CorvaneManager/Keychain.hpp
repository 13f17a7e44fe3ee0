#pragma once

// Passwords of OpenVPN users as generic-password items of the platform's
// secret store, keyed by user name (account) and context (service), with
// persistent references that a tunnel configuration carries in place of the
// password; and RSA public keys by application tag.
//
// The store keeps only an item's bytes, so an item's user-defined tag and
// label live in a companion item beside it.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "CorvaneUtils/Data.hpp"
#include "platform/Keychain.hpp"

namespace corvane {

enum class KeychainError { add, notFound, userCancelled };

// The manager module's error.
class CorvaneManagerError : public std::runtime_error {
public:
    static CorvaneManagerError keychain(KeychainError error) { return CorvaneManagerError(error); }
    KeychainError keychainError() const { return error_; }
    bool operator==(const CorvaneManagerError& other) const { return error_ == other.error_; }

private:
    explicit CorvaneManagerError(KeychainError error);
    KeychainError error_;
};

// A stored public key: its identifier and bytes.
struct PublicKeyReference {
    std::string identifier;
    Data data;
};

class Keychain {
public:
    // The user's standard store.
    explicit Keychain(std::optional<std::string> group);
    Keychain(std::optional<std::string> group, orvinta::platform::Keychain store);

    const std::optional<std::string>& accessGroup() const { return accessGroup_; }

    // Stores the password (nothing is written when the same one is stored)
    // and gives the item's persistent reference.
    Data set(const std::string& password, const std::string& username, const std::string& context,
             const std::optional<std::string>& userDefined = std::nullopt,
             const std::optional<std::string>& label = std::nullopt) const;
    std::string password(const std::string& username, const std::string& context,
                         const std::optional<std::string>& userDefined = std::nullopt) const;
    Data passwordReference(const std::string& username, const std::string& context,
                           const std::optional<std::string>& userDefined = std::nullopt) const;
    // True when an item was deleted.
    bool removePassword(const std::string& username, const std::string& context,
                        const std::optional<std::string>& userDefined = std::nullopt) const;

    // The password behind a persistent reference. In a provider process the
    // secrets the tunnel service handed over with the start are looked up
    // first, then the standard store.
    static std::string passwordForReference(const Data& reference);
    static std::string passwordForReference(const Data& reference, const orvinta::platform::Keychain& store);

    PublicKeyReference add(const std::string& publicKeyWithIdentifier, const Data& data) const;
    PublicKeyReference publicKey(const std::string& withIdentifier) const;
    bool remove(const std::string& publicKeyWithIdentifier) const;

    // The label and user-defined tag stored with a password item, if any.
    std::optional<std::string> label(const std::string& username, const std::string& context) const;

private:
    // The scope (service, account, access group) stays private: the
    // platform's query has no generic attribute, the user-defined tag lives
    // in the companion item and is checked by `matches`, so a public call
    // that writes the scope into a caller's query could not carry the tag.
    // Callers go through the password operations, which apply both.
    orvinta::platform::KeychainQuery scope(const std::string& username, const std::string& context) const;
    struct Attributes {
        std::optional<std::string> userDefined;
        std::optional<std::string> label;
    };
    std::optional<Attributes> attributes(const orvinta::platform::KeychainQuery& item) const;
    bool matches(const orvinta::platform::KeychainQuery& item, const std::optional<std::string>& userDefined) const;

    std::optional<std::string> accessGroup_;
    orvinta::platform::Keychain store_;
};

}  // namespace corvane
