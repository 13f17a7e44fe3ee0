#pragma once

// What the kit needs of an application group: its shared preference suite and
// its shared container. The embedding program installs the platform's services;
// until it does, no suite can be opened and no container is found.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/PropertyValue.hpp"

namespace corvane {

// One preference suite: typed values under text keys, each written whole.
class UserDefaults {
public:
    using Value = orvinta::platform::PropertyValue;
    virtual ~UserDefaults() = default;
    virtual std::optional<Value> object(std::string_view key) const = 0;
    virtual void set(std::string_view key, Value value) = 0;
    virtual void removeObject(std::string_view key) = 0;
};

class AppGroupServices {
public:
    virtual ~AppGroupServices() = default;
    // The suite of that name, or nullptr when it cannot be opened.
    virtual std::shared_ptr<UserDefaults> suite(std::string_view name) = 0;
    // The group's shared container, or nothing when it cannot be found.
    virtual std::optional<std::filesystem::path> containerURL(std::string_view group) = 0;
};

// Installs (or, with nullptr, removes) the process's services.
void setAppGroupServices(std::shared_ptr<AppGroupServices> services);
std::shared_ptr<AppGroupServices> appGroupServices();

// The suite of an application group, or nullptr when none can be opened.
std::shared_ptr<UserDefaults> appGroupSuite(std::string_view group);
std::optional<std::filesystem::path> appGroupContainer(std::string_view group);

// The platform's services: suites are the shared preference suites of the
// application group, and a group's container is the folder
// <group folder>/Containers/<group> (created 0700 on first use).
std::shared_ptr<AppGroupServices> makePlatformAppGroupServices();

// A suite held in memory.
class MemoryUserDefaults final : public UserDefaults {
public:
    std::optional<Value> object(std::string_view key) const override;
    void set(std::string_view key, Value value) override;
    void removeObject(std::string_view key) override;

private:
    mutable std::mutex lock_;
    std::map<std::string, Value, std::less<>> values_;
};

}  // namespace corvane
