/*
 * One process-wide services pointer, guarded by a mutex, answers the lookups of suites and
 * containers. Each lookup copies the pointer under the lock and calls the services after releasing
 * it, and gives an empty result when none are installed. Two kinds of suite are implemented: a
 * locked in-memory map, and an adapter over the platform's preference store, which the platform
 * services open by name.
 */
#include "CorvaneCore/AppGroup.hpp"

namespace corvane {
namespace {

std::mutex servicesLock;
// Hands out a reference to the shared pointer itself, so callers must hold servicesLock while they
// use it.
std::shared_ptr<AppGroupServices>& installed() {
    static std::shared_ptr<AppGroupServices> services;
    return services;
}

}  // namespace

void setAppGroupServices(std::shared_ptr<AppGroupServices> services) {
    std::lock_guard guard(servicesLock);
    installed() = std::move(services);
}

std::shared_ptr<AppGroupServices> appGroupServices() {
    std::lock_guard guard(servicesLock);
    return installed();
}

std::shared_ptr<UserDefaults> appGroupSuite(std::string_view group) {
    // The local copy keeps the services alive through the call even if another thread replaces
    // them meanwhile.
    auto services = appGroupServices();
    return services ? services->suite(group) : nullptr;
}

std::optional<std::filesystem::path> appGroupContainer(std::string_view group) {
    auto services = appGroupServices();
    if (!services) return std::nullopt;
    return services->containerURL(group);
}

std::optional<UserDefaults::Value> MemoryUserDefaults::object(std::string_view key) const {
    std::lock_guard guard(lock_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    // The value is copied out while the guard is still held, so a later set() cannot disturb it.
    return it->second;
}

void MemoryUserDefaults::set(std::string_view key, Value value) {
    std::lock_guard guard(lock_);
    values_.insert_or_assign(std::string(key), std::move(value));
}

void MemoryUserDefaults::removeObject(std::string_view key) {
    std::lock_guard guard(lock_);
    if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
}

}  // namespace corvane

#include "platform/Directories.hpp"
#include "platform/PreferenceStore.hpp"

namespace corvane {
namespace {

class PreferenceSuite final : public UserDefaults {
public:
    explicit PreferenceSuite(orvinta::platform::PreferenceStore store) : store_(std::move(store)) {}
    std::optional<Value> object(std::string_view key) const override { return store_.object(key); }
    void set(std::string_view key, Value value) override { store_.set(key, value); }
    void removeObject(std::string_view key) override { store_.remove(key); }

private:
    orvinta::platform::PreferenceStore store_;
};

class PlatformAppGroupServices final : public AppGroupServices {
public:
    std::shared_ptr<UserDefaults> suite(std::string_view name) override {
        auto store = orvinta::platform::PreferenceStore::suite(name);
        // A store that reports a problem is dropped here, so no PreferenceSuite is built on one.
        if (store.problem()) return nullptr;
        return std::make_shared<PreferenceSuite>(std::move(store));
    }

    std::optional<std::filesystem::path> containerURL(std::string_view group) override {
        // The suite's file lives in <group folder>/Preferences/; its name check
        // also keeps the group name a plain file name.
        const auto store = orvinta::platform::PreferenceStore::suite(group);
        if (store.problem()) return std::nullopt;
        const auto folder = store.path().parent_path().parent_path() / "Containers" / std::string(group);
        try {
            orvinta::platform::createPrivateDirectories(folder);
        } catch (const std::filesystem::filesystem_error&) {
            // A folder that cannot be created counts as not found; exceptions of other types still
            // reach the caller.
            return std::nullopt;
        }
        return folder;
    }
};

}  // namespace

std::shared_ptr<AppGroupServices> makePlatformAppGroupServices() { return std::make_shared<PlatformAppGroupServices>(); }

}  // namespace corvane
