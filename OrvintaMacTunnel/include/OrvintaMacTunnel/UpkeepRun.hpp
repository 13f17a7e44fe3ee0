#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/API/ServerSample.hpp"
#include "OrvintaCore/API/Sleeper.hpp"
#include "OrvintaCore/Core/VPNSession.hpp"

namespace orvinta::tunnel {

// What the upkeep of a run (lease renewal, the Rushline grant) reads of its
// runtime and asks of it. Every call is made on the runtime's strand.
struct UpkeepRun {
    // The continuous clock's now, in nanoseconds.
    std::function<std::int64_t()> now;
    // Whether the run of this generation is still in force (not stopped).
    std::function<bool(std::int64_t generation)> inForce;
    // The engine handle of the run, if one runs.
    std::function<std::optional<std::uint64_t>()> handle;
    // The session in force and the client it is upkept with.
    std::function<const std::optional<VPNSession>&()> session;
    std::function<std::shared_ptr<APIClient>()> api;
    // When the application last asked, in continuous nanoseconds.
    std::function<std::int64_t()> lastAppMessage;
    // Whether the country policy in force has reached its end by `now`.
    std::function<bool(std::int64_t now)> policyExpired;
    // The runtime's failure path.
    std::function<boost::asio::awaitable<void>(std::exception_ptr)> fail;
    // Hands a renewed lease to the country pipe, if one runs.
    std::function<boost::asio::awaitable<void>(const VPNSession&, const ServerSample&)> sendLease;
    // Puts a renewed session in force.
    std::function<void(const VPNSession&)> replaceSession;
    // Arms the session deadline for a session.
    std::function<void(const VPNSession&, const ServerSample&)> armDeadline;
    // The tunnel counts as unverified until data comes back.
    std::function<void()> dataUnverified;
    // The pauses of the upkeep loops.
    std::function<std::shared_ptr<Sleeper>()> pause;

    // Whether the run of `generation` with the session `sessionID` is in force.
    bool sessionInForce(std::int64_t generation, const std::string& sessionID) const {
        if (!inForce(generation)) return false;
        const std::optional<VPNSession>& current = session();
        return current && current->id == sessionID;
    }
};

}  // namespace orvinta::tunnel
