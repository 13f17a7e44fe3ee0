/*
 * Formats one line of text about a step of a tunnel stop and hands it to a sink, or to syslog when
 * the sink is empty. The error is rethrown inside the formatter and cut down to a domain, a number
 * and a problem code, so its message text stays out of the log. Writing cannot throw, which lets a
 * stop report its progress without changing its own outcome.
 */
#include "Orvinta_For_Mac/StopDiagnostic.hpp"

#include <syslog.h>

#include <algorithm>
#include <array>

#include "OrvintaCore/API/HTTPTransport.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "platform/PlatformError.hpp"

namespace orvinta {
namespace {

// Compared whole and case-sensitively. A PlatformError from a domain not in this list is logged as
// "other" but keeps its own code.
constexpr std::array<std::string_view, 6> reportedDomains{
    "NEVPNErrorDomain",    "NEConfigurationErrorDomain", "NSCocoaErrorDomain",
    "NSOSStatusErrorDomain", "NSPOSIXErrorDomain",       "NSURLErrorDomain"};
constexpr std::array<std::string_view, 10> reportedProblems{
    "tunnel_response_timeout", "tunnel_stop_pending", "tunnel_unavailable", "not_found",
    "session_not_found",       "unauthorized",        "forbidden",          "device_revoked",
    "config_unsupported",      "dependency_unavailable"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

std::string stopLine(std::string_view phase, std::int64_t status, std::int64_t count, std::int64_t active,
                     std::int64_t flag, const std::exception_ptr& error) {
    std::string domain = "none";
    std::int64_t code = 0;
    std::string problem = "none";
    if (error) {
        // Values for an exception that no typed handler matches. An APIProblem leaves domain and
        // code as they are and sets only the problem, so "not_found" is logged as domain=other
        // code=1 problem=not_found.
        domain = "other";
        code = 1;
        try {
            std::rethrow_exception(error);
        } catch (const APIProblem& failure) {
            problem = listed(reportedProblems, failure.code) ? failure.code : "other";
        } catch (const platform::PlatformError& failure) {
            domain = listed(reportedDomains, failure.domain()) ? failure.domain() : "other";
            code = failure.code();
        } catch (const URLError& failure) {
            domain = "NSURLErrorDomain";
            code = static_cast<std::int64_t>(failure.code());
        } catch (...) {
        }
    }
    return "OrvintaStop phase=" + std::string(phase) + " status=" + std::to_string(status) +
           " count=" + std::to_string(count) + " active=" + std::to_string(active) + " flag=" + std::to_string(flag) +
           " domain=" + domain + " code=" + std::to_string(code) + " problem=" + problem;
}

void writeStopLine(const StopLineSink& sink, std::string_view phase, std::int64_t status, std::int64_t count,
                   std::int64_t active, std::int64_t flag, const std::exception_ptr& error) noexcept {
    // Both building the string and calling the sink may throw. An exception leaving a noexcept
    // function would end the process, so it is dropped here along with the line.
    try {
        const std::string line = stopLine(phase, status, count, active, flag, error);
        if (sink) {
            sink(line);
        } else {
            ::syslog(LOG_NOTICE, "%s", line.c_str());
        }
    } catch (...) {
    }
}

}  // namespace orvinta
