#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "backend/ov_engine.h"

namespace orvinta::tunnel {

// A successful reply of the tunnel engine: a JSON object with "ok": true.
using EngineReply = nlohmann::json;

// Reads a reply text of the tunnel engine and releases it through
// `freeString` on every path (a null text has nothing to release). Throws
// APIProblem "engine_unavailable" for a null text, the parser's own error for
// text that is not JSON, and APIProblem with the engine's "error"."code" (or
// "engine_error" when there is none) for anything but a non-empty object with
// "ok": true.
EngineReply parseEngineReply(char* text, void (*freeString)(char*) = &ov_free_string);

// The "handle" of a start reply, a decimal text of an unsigned 64-bit number;
// APIProblem "engine_error" when it is missing or not such a number.
std::uint64_t parseEngineHandle(const EngineReply& reply);

}  // namespace orvinta::tunnel
