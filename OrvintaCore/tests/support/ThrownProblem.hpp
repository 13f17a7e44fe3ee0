#pragma once

// Which APIProblem (or cancellation) a call threw, for tests.

#include <exception>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "OrvintaCore/Core/APIProblem.hpp"

namespace orvinta {

// How GoogleTest prints a problem in a failed expectation.
void PrintTo(const APIProblem& problem, std::ostream* out);

}  // namespace orvinta

namespace orvinta::testing {

// What `call` threw; a null pointer when it returned.
std::exception_ptr thrownBy(const std::function<void()>& call);

// The APIProblem `call` threw; none when it returned. Any other failure
// passes on to the test.
std::optional<APIProblem> problemOf(const std::function<void()>& call);

// The code of the APIProblem a caught failure holds: "<none>" for a null
// pointer, "<other: what>" for a failure of another type.
std::string problemCode(const std::exception_ptr& error);
// The same for what `call` threw ("<none>" when it returned).
std::string problemCode(const std::function<void()>& call);

// Whether a caught failure is the cancellation error of an awaited operation
// (boost::system::system_error with operation_aborted).
bool isOperationAborted(const std::exception_ptr& error);

}  // namespace orvinta::testing
