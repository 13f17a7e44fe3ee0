#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/PropertyValue.hpp"

namespace orvinta::platform {

// A failure to write a preference store (folder, lock or file).
class PreferenceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A key-value preference store kept in one JSON file.
//
// The standard store of a process lives in $XDG_CONFIG_HOME/orvinta/<program>.json
// (default ~/.config); a suite shared by the programs of the application group
// lives in <group folder>/Preferences/<suite>.json, the group folder being
// $ORVINTA_GROUP_DIR or, by default, $XDG_DATA_HOME/orvinta (~/.local/share/orvinta).
// A root process given ORVINTA_GROUP_OWNER=<uid>:<gid> with the folder (the
// tunnel provider, which writes into its user's folder) touches the suite's
// files with that user's file identity only, so that what the user controls
// there cannot steer root's reads or writes elsewhere.
//
// Every read looks at the file afresh, so values written by another process are
// seen at once: a file whose inode, size and modification and change times are
// those of the last read, and were over two seconds old then, is not parsed
// again. Reads never fail (an unreadable or damaged file reads as empty).
// Writes lock the store against other writers, then replace the file
// atomically (temp file, fsync, rename); files are 0600 and created folders 0700.
// A write never replaces a file it could not read (it fails), and moves a file
// that does not parse as a JSON object aside to "<file>.damaged-XXXXXX"
// (logged) before it starts the store afresh.
class PreferenceStore {
public:
    // The running program's own store.
    static PreferenceStore standard();
    // The shared suite of that name. A name that cannot be a file name, or no
    // usable group folder, gives a store that is not usable (see `usable`).
    static PreferenceStore suite(std::string_view name);
    // A store kept in the given file (tests, tools).
    static PreferenceStore atPath(std::filesystem::path file);

    // The suite name; empty for the standard store.
    const std::string& name() const { return name_; }
    // The file; empty when no location could be determined.
    const std::filesystem::path& path() const { return path_; }
    // Why the store cannot be used, or nothing when it can.
    const std::optional<std::string>& problem() const { return problem_; }

    // Makes sure the store can be written: its folder exists (created 0700)
    // and is writable. Throws PreferenceError otherwise.
    void open() const;

    std::optional<PropertyValue> object(std::string_view key) const;
    // Each typed read gives nothing when the key is missing or of another kind.
    std::optional<std::string> string(std::string_view key) const;
    std::optional<std::int64_t> integer(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<double> real(std::string_view key) const;
    std::optional<PropertyValue::Data> data(std::string_view key) const;
    // Nothing unless the value is an array made only of texts.
    std::optional<std::vector<std::string>> stringArray(std::string_view key) const;
    // Every entry that the file holds.
    PropertyValue::Dictionary entries() const;

    // Throws PreferenceError when the store cannot be written, and
    // std::invalid_argument for a non-finite real number anywhere in the value.
    void set(std::string_view key, const PropertyValue& value) const;
    void remove(std::string_view key) const;

private:
    struct Owner {
        std::uint32_t uid = 0;
        std::uint32_t gid = 0;
    };

    PreferenceStore(std::string name, std::filesystem::path path, std::optional<std::string> problem,
                    std::optional<Owner> owner = std::nullopt)
        : name_(std::move(name)), path_(std::move(path)), problem_(std::move(problem)), owner_(owner) {}
    void update(std::string_view key, const PropertyValue* value) const;
    void openFolder() const;
    nlohmann::json readDocument() const;

    std::string name_;
    std::filesystem::path path_;
    std::optional<std::string> problem_;
    std::optional<Owner> owner_;
};

}  // namespace orvinta::platform
