/*
 * Keeps one process-wide table of info values behind a mutex and answers lookups from it. A
 * testing table, while set, takes the place of the installed one. The install prefix questions go
 * straight to datafiles.
 */
#include "platform/MainBundle.hpp"

#include "OrvintaCoding/DataFiles.hpp"

#include <mutex>
#include <system_error>

namespace orvinta::platform::mainbundle {
namespace {

struct State {
    std::mutex mutex;
    PropertyValue::Dictionary program;
    std::optional<PropertyValue::Dictionary> testing;
};

State& state() {
    static State instance;
    return instance;
}

}  // namespace

std::optional<PropertyValue> infoObject(std::string_view key) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // The two tables are not merged: a key absent from the testing one is not found, even if
    // installed.
    const auto& values = s.testing ? *s.testing : s.program;
    const auto found = values.find(key);
    if (found == values.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> infoString(std::string_view key) {
    auto value = infoObject(key);
    // A value that is not text gives the same answer as a missing key.
    if (!value || !value->text()) return std::nullopt;
    return *value->text();
}

bool installInfoDictionary(std::vector<std::pair<std::string, std::string>> values) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Keys already present are overwritten, the others stay; of duplicates in the list, the last
    // wins.
    for (auto& [key, value] : values) s.program.insert_or_assign(key, PropertyValue(std::move(value)));
    return true;
}

void setInfoDictionaryForTesting(std::optional<PropertyValue::Dictionary> values) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.testing = std::move(values);
}

std::filesystem::path installPrefixOf(const std::filesystem::path& program) {
    return datafiles::installPrefixOf(program);
}

std::optional<std::filesystem::path> installPrefix() { return datafiles::installPrefix(); }

}  // namespace orvinta::platform::mainbundle
