#pragma once

#include <string_view>

namespace corvane {

// Ends the process after writing `message` to standard error and the system log.
[[noreturn]] void fatalError(std::string_view message);

// A broken precondition: "Invalid parameter not satisfying: <condition>".
[[noreturn]] void preconditionFailure(std::string_view condition);

}  // namespace corvane

// Stops the process with the condition's text unless `condition` holds.
#define CORVANE_PRECONDITION(condition, text)    \
    do {                                         \
        if (!(condition)) {                      \
            ::corvane::preconditionFailure(text); \
        }                                        \
    } while (0)
