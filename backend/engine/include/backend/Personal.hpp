#pragma once

// Personal WireGuard tunnels: the document the host builds from an imported
// profile, its rules and the configuration lines that differ from a service
// tunnel's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/Documents.hpp"

namespace orvinta::backend {

struct PersonalConfig {
    std::optional<std::int64_t> tun_fd;
    std::string tun_name;
    std::string mode;
    std::string protocol;
    std::string private_key;
    Connection connection;
    std::string preshared_key;
    std::int64_t persistent_keepalive = 0;

    PersonalConfig() = default;
    PersonalConfig(const PersonalConfig&) = default;
    PersonalConfig& operator=(const PersonalConfig&) = default;
    // The keys are wiped with the document.
    ~PersonalConfig();

    // The start document its start rules are checked on (no lease).
    StartConfig startConfig() const;
};

inline constexpr std::size_t personalDocumentLimit = 131072;

// Both throw Error.
PersonalConfig ParsePersonal(std::string_view document);
void ValidatePersonal(const PersonalConfig& config);

// The keepalive and preshared-key lines applied to a service configuration text.
std::string personalizeConfiguration(std::string text, const PersonalConfig& config);
// The whole personal configuration text; throws Error.
std::string personalConfiguration(const std::string& endpoint, const PersonalConfig& config);

}  // namespace orvinta::backend
