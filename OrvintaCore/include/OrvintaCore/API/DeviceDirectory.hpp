#pragma once

#include <optional>
#include <string>
#include <vector>

#include "OrvintaCore/Core/Device.hpp"

namespace orvinta {

// Devices that share a display name and platform, shown as one entry.
struct DeviceGroup {
    std::vector<Device> devices;  // never empty

    // The raw `id` of the first device.
    const std::string& id() const { return devices.front().id; }

    bool operator==(const DeviceGroup&) const = default;
};

// The account's device list as the devices screen shows it.
namespace DeviceDirectory {

// Active devices, one per identifier (compared trimmed and lower-cased), none
// whose identifier was ever revoked; this device first, then the most
// recently seen.
std::vector<Device> active(const std::vector<Device>& devices, const std::optional<std::string>& currentID);

// The active devices grouped by normalised platform and name, in order of
// first appearance; a device without name or platform forms its own group.
std::vector<DeviceGroup> groups(const std::vector<Device>& devices, const std::optional<std::string>& currentID);

}  // namespace DeviceDirectory
}  // namespace orvinta
