#include "CorvaneCore/AppGroup.hpp"

namespace corvane {
namespace {

std::mutex servicesLock;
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
