#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "OrvintaCore/Core/UUID.hpp"
#include "OrvintaCore/Tunnel/ConnectionState.hpp"
#include "OrvintaCore/Tunnel/PersonalProfile.hpp"

namespace orvinta {

// What the system runs of this deployment's service tunnel: its session
// identifier (packet tunnels only) and a signature that changes with each run.
struct OfficialTunnelSignature {
    std::optional<std::string> sessionID;
    std::optional<std::string> signature;
};

// What the app model uses of the model of the user's own servers. Belongs to
// the main executor, like the app model.
class PersonalServers {
public:
    virtual ~PersonalServers() = default;

    // The profile whose tunnel is active.
    virtual std::optional<UUID> active() const = 0;
    // The state of the personal tunnel.
    virtual ConnectionState state() const = 0;
    // Counts the starts and stops of personal tunnels.
    virtual std::int64_t generation() const = 0;
    virtual std::vector<PersonalProfile> profiles() const = 0;
    virtual void setError(std::optional<std::string> error) = 0;

    // Reloads the profiles and what the system runs. Never fails.
    virtual boost::asio::awaitable<void> load() = 0;
    // Stops the personal tunnel of `expected`: false while busy, when another
    // profile runs or when the stop failed; true when none runs afterwards.
    virtual boost::asio::awaitable<bool> disconnect(std::optional<UUID> expected) = 0;
    // Starts the profile's tunnel; returns once it runs.
    virtual boost::asio::awaitable<void> connect(PersonalProfile profile) = 0;
    // Both absent when the system holds no service tunnel of this deployment.
    virtual boost::asio::awaitable<OfficialTunnelSignature> officialTunnelSignature() = 0;
};

}  // namespace orvinta
