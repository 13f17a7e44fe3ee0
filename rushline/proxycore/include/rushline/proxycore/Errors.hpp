#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

namespace orvinta::rushline::proxycore {

// Base of the proxy core's own errors.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ConfigError : public Error {
public:
    ConfigError(std::string field, std::string reason);
    std::string Field;
    std::string Reason;
};

// Wraps the failure of a connection attempt; errorAs looks through it.
class ConnectError : public Error {
public:
    explicit ConnectError(std::exception_ptr err);
    std::exception_ptr Err;
};

class AuthError : public Error {
public:
    explicit AuthError(std::int64_t statusCode);
    std::int64_t StatusCode;
};

class DialError : public Error {
public:
    explicit DialError(std::string message);
    std::string Message;
};

// The connection is gone; Err may be absent. errorAs looks through it.
class ClosedError : public Error {
public:
    explicit ClosedError(std::exception_ptr err = nullptr);
    std::exception_ptr Err;
};

class ProtocolError : public Error {
public:
    explicit ProtocolError(std::string message);
    std::string Message;
};

namespace errors {

// The inner error of a ConnectError or ClosedError, or none.
std::exception_ptr unwrap(const std::exception& error);

}  // namespace errors

// The first error of kind T in the chain that starts at error and goes
// through ConnectError and ClosedError; nullptr when there is none. The
// result lives as long as the outermost error.
template <class T>
const T* errorAs(const std::exception& error) {
    if (const auto* match = dynamic_cast<const T*>(&error)) return match;
    const std::exception_ptr inner = errors::unwrap(error);
    if (!inner) return nullptr;
    try {
        std::rethrow_exception(inner);
    } catch (const std::exception& next) {
        return errorAs<T>(next);
    } catch (...) {
    }
    return nullptr;
}

template <class T>
bool errorIs(const std::exception& error) {
    return errorAs<T>(error) != nullptr;
}

// The same over an exception_ptr (false for an empty one).
template <class T>
bool errorIs(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return errorIs<T>(e);
    } catch (...) {
    }
    return false;
}

}  // namespace orvinta::rushline::proxycore
