#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace orvinta {

// The one error value of the API, vault, routing, tunnel and connection layers:
// HTTP status (0 when raised without a response), snake-case problem code and
// the backend's request identifier (empty when there is none).
class APIProblem : public std::exception {
public:
    APIProblem(std::string code, std::int64_t status, std::string requestID)
        : status(status), code(std::move(code)), requestID(std::move(requestID)) {}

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

}  // namespace orvinta
