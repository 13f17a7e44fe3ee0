#pragma once

#include <exception>
#include <optional>

#include "OrvintaCoding/Date.hpp"

namespace orvinta {

// How one connection attempt ended. Never stored.
class ConnectionAttemptResult {
public:
    enum class Kind { rollover, failed, finished };

    // The session had to be replaced; `credentialExpiry` is the end of the
    // IKEv2 EAP credentials that forced it.
    static ConnectionAttemptResult rollover(Date credentialExpiry) { return {Kind::rollover, credentialExpiry, {}}; }
    // The attempt ended with `error` (not null).
    static ConnectionAttemptResult failed(std::exception_ptr error) { return {Kind::failed, std::nullopt, error}; }
    // The attempt ended and nothing follows from it.
    static ConnectionAttemptResult finished() { return {Kind::finished, std::nullopt, {}}; }

    Kind kind() const { return kind_; }
    // The rollover's time point; nothing for the other cases.
    std::optional<Date> rolloverDate() const { return date_; }
    // The failure; null for the other cases.
    std::exception_ptr error() const { return error_; }

private:
    ConnectionAttemptResult(Kind kind, std::optional<Date> date, std::exception_ptr error)
        : kind_(kind), date_(date), error_(std::move(error)) {}

    Kind kind_;
    std::optional<Date> date_;
    std::exception_ptr error_;
};

}  // namespace orvinta
