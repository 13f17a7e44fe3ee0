#pragma once

#include <string>

namespace corvane {

// A compact duration: whole seconds split into hours, minutes and seconds, each
// non-zero part as its number and "h", "m" or "s" ("1h2m5s"); 0, fractions below
// one second and negative values give the empty text. A value that is not finite
// or lies outside the signed 64-bit range stops the process.
std::string asTimeString(double seconds);

}  // namespace corvane
