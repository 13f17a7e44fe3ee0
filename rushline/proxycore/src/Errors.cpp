/*
 * Builds the texts of the proxy core's exceptions and keeps their causes reachable. ConnectError
 * and ClosedError store the exception_ptr they wrap, and unwrap hands it back, so a caller can
 * follow a chain of causes one step at a time.
 */
#include "rushline/proxycore/Errors.hpp"

#include <utility>

namespace orvinta::rushline::proxycore {

namespace {

// An exception_ptr can only be looked into by rethrowing it. Null gives an empty text, and a
// thrown value not derived from std::exception gives the fixed one.
std::string messageOf(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown error";
}

std::string closedText(const std::exception_ptr& error) {
    if (!error) return "connection closed";
    return "connection closed: " + messageOf(error);
}

}  // namespace

ConfigError::ConfigError(std::string field, std::string reason)
    : Error("invalid config: " + field + ": " + reason), Field(std::move(field)), Reason(std::move(reason)) {}

// The base class is initialized first, so messageOf still sees err before it is moved into Err.
ConnectError::ConnectError(std::exception_ptr err) : Error("connect error: " + messageOf(err)), Err(std::move(err)) {}

AuthError::AuthError(std::int64_t statusCode)
    : Error("authentication error, HTTP status code: " + std::to_string(statusCode)), StatusCode(statusCode) {}

DialError::DialError(std::string message) : Error("dial error: " + message), Message(std::move(message)) {}

ClosedError::ClosedError(std::exception_ptr err) : Error(closedText(err)), Err(std::move(err)) {}

ProtocolError::ProtocolError(std::string message) : Error("protocol error: " + message), Message(std::move(message)) {}

namespace errors {

std::exception_ptr unwrap(const std::exception& error) {
    if (const auto* connect = dynamic_cast<const ConnectError*>(&error)) return connect->Err;
    if (const auto* closed = dynamic_cast<const ClosedError*>(&error)) return closed->Err;
    return nullptr;
}

}  // namespace errors

}  // namespace orvinta::rushline::proxycore
