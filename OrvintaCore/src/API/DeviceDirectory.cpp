/*
 * Turns the account's raw device list into what can be shown: first one entry per active device in
 * a fixed order, then groups of entries that look like the same machine. `groups` takes its input
 * from `active`, so filtering and order carry over to it. Identifiers are compared in normalised
 * form throughout, while the returned devices keep their original text.
 */
#include "OrvintaCore/API/DeviceDirectory.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "OrvintaCoding/Unicode.hpp"

namespace orvinta {
namespace {

// Lower case by the root locale's rules; text that is not UTF-8 stays as it is.
std::string lowercased(std::string_view value) { return text::lowercased(value).value_or(std::string(value)); }

// Makes " AB-1 " and "ab-1" the same device.
std::string normalisedID(std::string_view id) { return lowercased(text::trim(id)); }

// Trimmed, with every inner run of white space as one space.
std::string collapsedName(std::string_view name) {
    std::string out;
    for (const auto word : text::words(text::trim(name))) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

// Absent dates count as the distant past.
bool later(const std::optional<Date>& a, const std::optional<Date>& b) {
    // Equal dates, or two absent ones, give false in both directions, which `ranksBefore` reads as
    // a tie.
    if (!a) return false;
    if (!b) return true;
    return *b < *a;
}

// Keeps the normalised identifier beside the device, so that sorting need not compute it for each
// comparison.
struct Chosen {
    Device device;
    std::string key;
};

// Most recently seen first, then most recently created, then by key. The key makes the order
// independent of the input order, as keys are unique once duplicates are merged.
bool ranksBefore(const Chosen& a, const Chosen& b) {
    if (later(a.device.last_seen_at, b.device.last_seen_at)) return true;
    if (later(b.device.last_seen_at, a.device.last_seen_at)) return false;
    if (later(a.device.created_at, b.device.created_at)) return true;
    if (later(b.device.created_at, a.device.created_at)) return false;
    return a.key < b.key;
}

}  // namespace

std::vector<Device> DeviceDirectory::active(const std::vector<Device>& devices,
                                            const std::optional<std::string>& currentID) {
    // Revocations are collected in a pass of their own because a revoked record may come after an
    // active one with the same identifier. One such record removes them all, and a revocation date
    // counts even when the status says "active".
    std::set<std::string> revoked;
    for (const auto& device : devices) {
        if (device.status == "revoked" || device.revoked_at) revoked.insert(normalisedID(device.id));
    }
    std::vector<Chosen> chosen;
    std::map<std::string, std::size_t> byKey;
    for (const auto& device : devices) {
        if (device.status != "active") continue;
        std::string key = normalisedID(device.id);
        if (key.empty() || revoked.contains(key)) continue;
        Chosen candidate{device, key};
        if (auto found = byKey.find(key); found != byKey.end()) {
            // Of several records for one device the better ranked stays. On a full tie neither
            // ranks before the other, so the earlier one is kept.
            if (ranksBefore(candidate, chosen[found->second])) chosen[found->second] = std::move(candidate);
        } else {
            // Stores the position and not a pointer, since the vector may move its elements as it
            // grows.
            byKey.emplace(key, chosen.size());
            chosen.push_back(std::move(candidate));
        }
    }
    const std::optional<std::string> current = currentID ? std::optional(normalisedID(*currentID)) : std::nullopt;
    std::sort(chosen.begin(), chosen.end(), [&current](const Chosen& a, const Chosen& b) {
        if (current) {
            // The current device sorts ahead of all others. The comparison with b keeps the order
            // strict: an element must not sort before itself, or std::sort has undefined
            // behaviour.
            if (a.key == *current) return b.key != *current;
            if (b.key == *current) return false;
        }
        return ranksBefore(a, b);
    });
    std::vector<Device> result;
    result.reserve(chosen.size());
    for (auto& entry : chosen) result.push_back(std::move(entry.device));
    return result;
}

std::vector<DeviceGroup> DeviceDirectory::groups(const std::vector<Device>& devices,
                                                 const std::optional<std::string>& currentID) {
    std::vector<DeviceGroup> result;
    std::map<std::pair<std::string, std::string>, std::size_t> byKey;
    for (auto& device : active(devices, currentID)) {
        const std::string platform = lowercased(text::trim(device.platform));
        const std::string name = lowercased(collapsedName(device.name));
        // Devices group by platform and name only when both are known; otherwise the identifier is
        // the key, so that unnamed devices are not lumped together. "Linux" with "My  Laptop" and
        // "linux" with "my laptop" share a group.
        std::pair<std::string, std::string> key =
            !platform.empty() && !name.empty() ? std::pair{platform, name} : std::pair{std::string("id"), normalisedID(device.id)};
        if (auto found = byKey.find(key); found != byKey.end()) {
            result[found->second].devices.push_back(std::move(device));
        } else {
            byKey.emplace(std::move(key), result.size());
            // Groups appear in the order of their first device, so the group holding the current
            // device comes first.
            result.push_back(DeviceGroup{{std::move(device)}});
        }
    }
    return result;
}

}  // namespace orvinta
