#pragma once

#include <cstdint>
#include <string>

#include "OrvintaCoding/Date.hpp"
#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/API/ServerSample.hpp"
#include "OrvintaCore/Core/VPNSession.hpp"

namespace orvinta {

// An acknowledged session with a sample of the backend's clock and the
// application's clock readings at the same moment, so that the extension can
// take the session over and rebuild the backend's time from its own clocks.
class TunnelStartupSession {
public:
    // Validates the session at the sample's time (runtime native; its error
    // passes through), then fails with "config_unsupported" for a round trip
    // outside 0...30,000 ms, an uptime that is negative or not finite, or a
    // wall or server time that is not finite.
    TunnelStartupSession(std::string apiURL, VPNSession session, ServerSample sample, double uptime, Date wallTime);

    const std::string& apiURL() const { return apiURL_; }
    const VPNSession& session() const { return session_; }
    double serverEpochSeconds() const { return serverEpochSeconds_; }
    std::int64_t roundTripMS() const { return roundTripMS_; }
    double capturedUptime() const { return capturedUptime_; }
    double capturedWallEpochSeconds() const { return capturedWallEpochSeconds_; }
    // The receiving side's take-over is the API client's adoptStartupSession.

    bool operator==(const TunnelStartupSession&) const = default;

    void encodeJSON(JSONWriter& writer) const;
    // Checks keys and types only.
    static TunnelStartupSession decodeJSON(const JSONReader& reader);

private:
    TunnelStartupSession() = default;

    std::string apiURL_;
    VPNSession session_;
    double serverEpochSeconds_ = 0;
    std::int64_t roundTripMS_ = 0;
    double capturedUptime_ = 0;
    double capturedWallEpochSeconds_ = 0;
};

}  // namespace orvinta
