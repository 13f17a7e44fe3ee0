/*
 * Keeps one pending connection as JSON under a fixed vault key, so a write replaces the previous
 * one. Reading treats undecodable data as absent, while vault errors reach the caller unless the
 * noexcept variants are used.
 */
#include "OrvintaCore/Connection/PendingConnection.hpp"

#include "OrvintaCore/Core/APIProblem.hpp"

namespace orvinta {
namespace {

const std::string& key() {
    static const std::string text(PendingConnection::vaultKey);
    return text;
}

std::optional<PendingConnection> decodedOrNone(const std::optional<Bytes>& data) {
    if (!data) return std::nullopt;
    try {
        return PendingConnection::decoded(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    } catch (const DecodingError&) {
        // Only decoding errors become "none"; anything else still propagates.
        return std::nullopt;
    }
}

}  // namespace

std::string PendingConnection::encoded() const { return JSON::encoder().encode(*this); }

PendingConnection PendingConnection::decoded(std::string_view json) {
    return JSON::decoder().decode<PendingConnection>(json);
}

bool PendingConnection::isStored(const Vault& vault) noexcept {
    try {
        // Looks only for stored bytes and does not decode them, so this can be true while read()
        // returns nothing.
        return vault.read(key()).has_value();
    } catch (...) {
        return false;
    }
}

std::optional<PendingConnection> PendingConnection::read(const Vault& vault) { return decodedOrNone(vault.read(key())); }

std::optional<PendingConnection> PendingConnection::readIgnoringFailure(const Vault& vault) noexcept {
    try {
        return read(vault);
    } catch (...) {
        return std::nullopt;
    }
}

void PendingConnection::write(Vault& vault) const {
    const std::string text = encoded();
    vault.write(Bytes(text.begin(), text.end()), key());
}

// Writing no value under the key is how the entry is cleared.
void PendingConnection::remove(Vault& vault) { vault.write(std::nullopt, key()); }

std::optional<PendingConnection> PendingConnection::reusable(const Vault& vault, const PendingConnectionTarget& target) {
    auto stored = read(vault);
    // A stored connection for another target is reported as busy rather than returned or
    // overwritten; with nothing stored the result is empty.
    if (stored && !stored->request.belongsTo(target)) throw APIProblem::local("device_busy");
    return stored;
}

}  // namespace orvinta
