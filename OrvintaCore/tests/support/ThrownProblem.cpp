/*
 * Turns thrown exceptions into values that tests can compare. thrownBy captures whatever a call
 * throws, and the other helpers look inside the captured pointer for an APIProblem, a printable
 * code or a cancellation.
 */
#include "support/ThrownProblem.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <ostream>

namespace orvinta {

void PrintTo(const APIProblem& problem, std::ostream* out) {
    *out << "APIProblem(\"" << problem.code << "\", " << problem.status << ", \"" << problem.requestID << "\")";
}

}  // namespace orvinta

namespace orvinta::testing {

std::exception_ptr thrownBy(const std::function<void()>& call) {
    try {
        call();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

std::optional<APIProblem> problemOf(const std::function<void()>& call) {
    const std::exception_ptr error = thrownBy(call);
    const auto problem = problemIn(error);
    // An unexpected type is thrown again, so it cannot pass for a call that returned normally.
    if (error && !problem) std::rethrow_exception(error);
    return problem;
}

std::string problemCode(const std::exception_ptr& error) {
    if (!error) return "<none>";
    if (const auto problem = problemIn(error)) return problem->code;
    try {
        // Rethrowing is how the type behind an exception_ptr is found; one not derived from
        // std::exception has no what() to show.
        std::rethrow_exception(error);
    } catch (const std::exception& other) {
        return std::string("<other: ") + other.what() + ">";
    } catch (...) {
        return "<other>";
    }
}

std::string problemCode(const std::function<void()>& call) { return problemCode(thrownBy(call)); }

bool isOperationAborted(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& failure) {
        // System errors with a different code are failures, not cancellations.
        return failure.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

}  // namespace orvinta::testing
