#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace orvinta {

// "OrvintaStop phase=... status=... count=... active=... flag=... domain=...
// code=... problem=...", the error reduced to its domain, code and problem.
std::string stopLine(std::string_view phase, std::int64_t status, std::int64_t count, std::int64_t active,
                     std::int64_t flag, const std::exception_ptr& error);

}  // namespace orvinta
