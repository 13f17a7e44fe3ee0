/*
 * Keeps the identity of this device in the vault and registers the device with the server when
 * none fits. An identity fits only for the same user, build and API origin. It is stored twice,
 * under a key made from origin and user and in one shared older slot, which lookups try second.
 * Registration first saves a pending record with its idempotency key, so a repeated attempt sends
 * the same request, and removes it after the identity is stored.
 */
#include "APIClientImpl.hpp"
#include "APIClientSupport.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/API/ClientBuildLabels.hpp"
#include "OrvintaCore/Core/Device.hpp"

namespace orvinta {

using boost::asio::awaitable;
using namespace apiclient;

namespace {

// One slot for all users and origins, so its content has to be checked for both before use.
constexpr const char* legacyKey = "device";

// A registration kept in the vault before its request is sent, so that every
// attempt repeats it with the same idempotency key.
struct DeviceRegistration {
    // Passed to send as the idempotency key; the other members rebuild the same request body on a
    // repeat.
    std::string key;
    std::string name;
    std::string platform;
    std::string build;
    static constexpr auto codingFields() {
        return std::tuple{field("key", &DeviceRegistration::key), field("name", &DeviceRegistration::name),
                          field("platform", &DeviceRegistration::platform),
                          field("build", &DeviceRegistration::build)};
    }
};

// The stored build goes out under the name app_version.
struct DeviceRegistrationRequest {
    std::string name;
    std::string platform;
    std::string app_version;
    static constexpr auto codingFields() {
        return std::tuple{field("name", &DeviceRegistrationRequest::name),
                          field("platform", &DeviceRegistrationRequest::platform),
                          field("app_version", &DeviceRegistrationRequest::app_version)};
    }
};

DeviceIdentity decodeIdentity(const Bytes& data) { return JSON::decoder().decode<DeviceIdentity>(toText(data)); }

APIProblem idempotencyStorage() { return APIProblem::local("idempotency_storage"); }

}  // namespace

// Hashes origin and user together, so the same user ID on two servers gets two separate entries.
std::string APIClient::Impl::deviceIdentityKey(std::string_view userID) const {
    return "device-identity:" + sha256Hex(origin + ":" + std::string(userID));
}

// The build is part of the key, so a new build starts a registration of its own instead of
// repeating an older build's.
std::string APIClient::Impl::pendingRegistrationKey(std::string_view userID) const {
    return deviceIdentityKey(userID) + ":pending:" + std::string(clientbuildlabels::version);
}

std::optional<DeviceIdentity> APIClient::Impl::storedDeviceIdentity(const std::string& userID) {
    for (const std::string& key : {deviceIdentityKey(userID), std::string(legacyKey)}) {
        const auto data = vault->read(key);
        if (!data) continue;
        const DeviceIdentity identity = decodeIdentity(*data);
        // An identity without an origin is accepted only from the shared slot; under the per-user
        // key the origin must be present and equal.
        const bool sameOrigin = identity.apiOrigin ? *identity.apiOrigin == origin : key == legacyKey;
        // After a change of build no stored identity matches, which leads bindDevice to register
        // the device again.
        if (identity.userID == userID && identity.build == clientbuildlabels::version && sameOrigin) return identity;
    }
    return std::nullopt;
}

awaitable<std::optional<DeviceIdentity>> APIClient::device() {
    co_return co_await impl_->onStrand([this]() -> awaitable<std::optional<DeviceIdentity>> {
        const auto session = co_await storedSession();
        if (!session) co_return std::nullopt;
        co_return impl_->storedDeviceIdentity(session->user.id);
    });
}

// Copies an identity from the shared slot to its per-user key and marks it with this origin.
// Identities of another build or origin are left as they are.
void APIClient::Impl::migrateLegacyDeviceIdentity() {
    const auto data = vault->read(legacyKey);
    if (!data) return;
    DeviceIdentity legacy = decodeIdentity(*data);
    if (legacy.build != clientbuildlabels::version) return;
    if (legacy.apiOrigin && *legacy.apiOrigin != origin) return;
    legacy.apiOrigin = origin;
    const Bytes migrated = toBytes(JSON::encoder().encode(legacy));
    vault->update(deviceIdentityKey(legacy.userID), [&](std::optional<Bytes> present) -> std::optional<Bytes> {
        // An entry that is already there wins over the older slot.
        if (present) return present;
        return migrated;
    });
    // Writes the origin back as well, so that a client for another server no longer matches this
    // identity.
    vault->write(migrated, legacyKey);
}

void APIClient::Impl::storeDeviceIdentity(const DeviceIdentity& identity) {
    const Bytes encoded = toBytes(JSON::encoder().encode(identity));
    vault->write(encoded, deviceIdentityKey(identity.userID));
    vault->write(encoded, legacyKey);
}

void APIClient::Impl::forgetDeviceIdentity(const DeviceIdentity& identity) {
    vault->write(std::nullopt, deviceIdentityKey(identity.userID));
    vault->write(std::nullopt, pendingRegistrationKey(identity.userID));
    const auto data = vault->read(legacyKey);
    if (!data) return;
    const DeviceIdentity legacy = decodeIdentity(*data);
    // The shared slot may hold another user's or device's identity by now, so it is cleared only
    // when it describes the one being forgotten.
    if (legacy.userID == identity.userID && legacy.deviceID == identity.deviceID &&
        (!legacy.apiOrigin || *legacy.apiOrigin == origin))
        vault->write(std::nullopt, legacyKey);
}

awaitable<DeviceIdentity> APIClient::Impl::registerDevice(std::string userID, std::string deviceName) {
    co_return co_await onStrand([&]() -> awaitable<DeviceIdentity> {
        const std::string pendingKey = pendingRegistrationKey(userID);
        const Bytes fresh = toBytes(JSON::encoder().encode(
            DeviceRegistration{randomUUID(), deviceName, std::string(clientbuildlabels::platform),
                               std::string(clientbuildlabels::version)}));
        // A registration that is already pending wins, with its own key and name.
        vault->update(pendingKey, [&](std::optional<Bytes> present) -> std::optional<Bytes> {
            if (present) return present;
            return fresh;
        });
        // Read back because the update may have kept an earlier record. Without a stored record no
        // request is sent, since a repeat could not reuse its key.
        const auto pending = vault->read(pendingKey);
        if (!pending) throw idempotencyStorage();
        const auto registration = JSON::decoder().decode<DeviceRegistration>(toText(*pending));
        if (registration.build != clientbuildlabels::version || registration.platform != clientbuildlabels::platform)
            throw idempotencyStorage();

        if (auto identity = storedDeviceIdentity(userID)) co_return *identity;

        // Built from the stored record and not from deviceName, so a repeat under the same key
        // carries the same body even if the name has changed since.
        const std::string body = JSON::encoder().encode(
            DeviceRegistrationRequest{registration.name, registration.platform, registration.build});
        const NativeSession session = co_await client.refresh(false);
        std::optional<HTTPExchange> exchange;
        try {
            exchange = co_await send("/v1/devices", "POST", body, session.access_token, registration.key);
        } catch (const APIProblem& failure) {
            // Only a 401 leads to a second attempt, with a renewed token but the same body and
            // key. A 401 on that attempt goes to the caller.
            if (failure.status != 401) throw;
        }
        if (!exchange) {
            const NativeSession renewed = co_await client.refresh(true);
            exchange = co_await send("/v1/devices", "POST", body, renewed.access_token, registration.key);
        }

        const Device registered = decodeAPIAnswer<Device>(exchange->body);
        const DeviceIdentity identity{userID, registered.id, std::string(clientbuildlabels::version), origin};
        // Stored before the pending record is removed: if this write throws, the record remains
        // and the next attempt repeats the request with the same key.
        storeDeviceIdentity(identity);
        vault->write(std::nullopt, pendingKey);
        co_return identity;
    });
}

}  // namespace orvinta
