#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Connection/SessionCreateStored.hpp"
#include "OrvintaCore/Core/Vault.hpp"

namespace orvinta {

// The session-creation request in flight, its tunnel private key and, once the
// backend answered, the session's id. Kept in the vault under `vaultKey` from
// just before the create call until nothing about its outcome is open.
struct PendingConnection {
    static constexpr std::string_view vaultKey = "pending-connection";

    // Base64 X25519 key, PKCS#8 PEM of the device key, or empty for EAP.
    std::string privateKey;
    SessionCreateStored request;
    std::optional<std::string> sessionID = std::nullopt;

    bool operator==(const PendingConnection&) const = default;

    // UTF-8 JSON with the shared encoder (sorted keys, absent optionals left out).
    std::string encoded() const;
    // Shared decoder rules; fails with DecodingError.
    static PendingConnection decoded(std::string_view json);

    // --- The vault item --------------------------------------------------------

    // True when the item holds data (decodable or not); false when it holds
    // nothing or the read fails.
    static bool isStored(const Vault& vault) noexcept;
    // The stored record; nothing when the item is empty or does not decode. A
    // failed read throws the vault's error.
    static std::optional<PendingConnection> read(const Vault& vault);
    // As `read`, with a failed read counted as nothing.
    static std::optional<PendingConnection> readIgnoringFailure(const Vault& vault) noexcept;
    // Encodes and stores the record, replacing the item; failures are thrown.
    void write(Vault& vault) const;
    // Deletes the item (no error when it is absent); a vault failure is thrown.
    static void remove(Vault& vault);

    // The record a new attempt for `target` goes on with: the stored one when it
    // decodes and belongs to `target`; nothing when the item is empty or does
    // not decode (the attempt makes a new record and overwrites it). A stored
    // record of another request fails with APIProblem "device_busy" (status 0)
    // and stays in place; a failed read throws the vault's error.
    static std::optional<PendingConnection> reusable(const Vault& vault, const PendingConnectionTarget& target);

    static constexpr auto codingFields() {
        return std::tuple{field("privateKey", &PendingConnection::privateKey),
                          field("request", &PendingConnection::request),
                          field("sessionID", &PendingConnection::sessionID)};
    }
};

}  // namespace orvinta
