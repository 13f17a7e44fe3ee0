/*
 * Reports a fatal condition on both channels, then aborts.
 */
#include "CorvaneUtils/Fatal.hpp"

#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace corvane {

void fatalError(std::string_view message) {
    // The copy adds the terminating null that a string_view may lack and "%s" needs.
    const std::string text(message);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    syslog(LOG_CRIT, "%s", text.c_str());
    std::abort();
}

void preconditionFailure(std::string_view condition) {
    fatalError("Invalid parameter not satisfying: " + std::string(condition));
}

}  // namespace corvane
