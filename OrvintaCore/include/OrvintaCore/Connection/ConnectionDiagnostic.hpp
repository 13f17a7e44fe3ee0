#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace orvinta {

// The content of the connection controller's one-line diagnostic. Never stored.
class ConnectionDiagnostic {
public:
    enum class Kind { message, failure, cleanupFailure };

    // The format text of `cleanupFailure`; "%@" takes the error's description.
    static constexpr std::string_view cleanupFailureFormat =
        "本机已停止；主控撤销尚未确认，节点最迟在租约到期时停止。%@";

    // A progress or status line: a source text shown through the text lookup.
    static ConnectionDiagnostic message(std::string source) { return {Kind::message, std::move(source), {}}; }
    // Why the attempt failed.
    static ConnectionDiagnostic failure(std::exception_ptr error) { return {Kind::failure, {}, std::move(error)}; }
    // The local tunnel stopped, but the session's revocation is unconfirmed.
    static ConnectionDiagnostic cleanupFailure(std::exception_ptr error) {
        return {Kind::cleanupFailure, {}, std::move(error)};
    }

    Kind kind() const { return kind_; }
    // The source text of `message`; empty for the other cases.
    const std::string& source() const { return source_; }
    // The error of `failure` and `cleanupFailure`; null for `message`.
    std::exception_ptr error() const { return error_; }

    // The line in the language chosen now: the looked-up message, the error's
    // localized description, or the looked-up clean-up format filled with it.
    std::string text() const;

private:
    ConnectionDiagnostic(Kind kind, std::string source, std::exception_ptr error)
        : kind_(kind), source_(std::move(source)), error_(std::move(error)) {}

    Kind kind_;
    std::string source_;
    std::exception_ptr error_;
};

// The user-facing description of a failure in the language chosen now: an
// APIProblem's code message, a personal profile error's or a provider error's
// own text, else the exception's what(); the default problem message for a
// null pointer or an exception of no standard type.
std::string localizedDescription(const std::exception_ptr& error);

}  // namespace orvinta
