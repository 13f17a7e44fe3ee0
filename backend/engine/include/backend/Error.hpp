#pragma once

#include <stdexcept>
#include <string>

namespace orvinta::backend {

// A refusal the engine reports to its host: a stable code and a fixed message,
// both carried unchanged into the reply envelope.
class Error : public std::runtime_error {
public:
    Error(std::string code, std::string message)
        : std::runtime_error(message), code_(std::move(code)), message_(std::move(message)) {}

    const std::string& code() const { return code_; }
    const std::string& message() const { return message_; }

private:
    std::string code_;
    std::string message_;
};

}  // namespace orvinta::backend
