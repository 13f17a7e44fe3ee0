#pragma once

#include <cstdint>

#include "OrvintaCoding/Date.hpp"

namespace orvinta {

// The server's current time as estimated from the backend's latest "Date" header
// plus the uptime elapsed since, with that exchange's round trip.
struct ServerSample {
    Date serverTime;
    std::int64_t roundTripMS = 0;
};

}  // namespace orvinta
