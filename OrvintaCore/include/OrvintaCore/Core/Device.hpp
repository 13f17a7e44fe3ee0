/*
 * Describes one registered device as plain values mapped to JSON keys; the status text and the
 * optional dates are separate fields, and nothing here keeps them in step.
 */
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "OrvintaCoding/JSON.hpp"

namespace orvinta {

// A device registered to the account. Identified by `id`.
struct Device {
    std::string id;
    std::string name;
    std::string platform;
    std::optional<std::string> app_version;
    std::string status;
    std::optional<Date> created_at;
    std::optional<Date> last_seen_at;
    std::optional<Date> revoked_at;

    // Compares the whole record, not just `id`: the same device read twice with a newer
    // last_seen_at is unequal, so look a device up by `id`.
    bool operator==(const Device&) const = default;

    static constexpr auto codingFields() {
        return std::tuple{field("id", &Device::id),
                          field("name", &Device::name),
                          field("platform", &Device::platform),
                          field("app_version", &Device::app_version),
                          field("status", &Device::status),
                          field("created_at", &Device::created_at),
                          field("last_seen_at", &Device::last_seen_at),
                          field("revoked_at", &Device::revoked_at)};
    }
};

}  // namespace orvinta
