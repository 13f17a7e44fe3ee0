#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvinta {

// The one error value of the API, vault, routing, tunnel and connection layers:
// HTTP status (0 when raised without a response), snake-case problem code and
// the backend's request identifier (empty when there is none).
class APIProblem : public std::exception {
public:
    APIProblem(std::string code, std::int64_t status, std::string requestID)
        : status(status), code(std::move(code)), requestID(std::move(requestID)) {}

    // A problem raised on this machine, without a response: status 0, no request identifier.
    static APIProblem local(std::string code) { return APIProblem(std::move(code), 0, ""); }

    std::int64_t status;
    std::string code;
    std::string requestID;

    // The code's user message in the language chosen now.
    std::string errorDescription() const;
    // The problem code (never a user text), for logs and diagnostics.
    const char* what() const noexcept override { return code.c_str(); }

    bool operator==(const APIProblem& other) const {
        return status == other.status && code == other.code && requestID == other.requestID;
    }
};

// The APIProblem a caught failure holds; none for a null pointer or a failure
// of another type.
std::optional<APIProblem> problemIn(const std::exception_ptr& error);
// Whether a caught failure is an APIProblem with this code (and this status).
bool holdsProblem(const std::exception_ptr& error, std::string_view code);
bool holdsProblem(const std::exception_ptr& error, std::string_view code, std::int64_t status);

}  // namespace orvinta
