#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <stdexcept>

#include "Orvinta_For_Mac/StopDiagnostic.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "platform/PlatformError.hpp"

namespace orvinta {
namespace {

TEST(StopLineTest, ErrorsAreReducedToDomainCodeAndProblem) {
    const struct {
        const char* label;
        std::exception_ptr error;
        const char* fields;
    } cases[] = {
        {"no error", nullptr, "domain=none code=0 problem=none"},
        {"listed problem", std::make_exception_ptr(APIProblem::local("tunnel_stop_pending")),
         "domain=other code=1 problem=tunnel_stop_pending"},
        {"problem with a status", std::make_exception_ptr(APIProblem("session_not_found", 404, "r1")),
         "domain=other code=1 problem=session_not_found"},
        {"unlisted problem", std::make_exception_ptr(APIProblem::local("lease_expired")),
         "domain=other code=1 problem=other"},
        {"listed platform domain", std::make_exception_ptr(platform::PlatformError("NEVPNErrorDomain", 1)),
         "domain=NEVPNErrorDomain code=1 problem=none"},
        {"POSIX domain", std::make_exception_ptr(platform::PlatformError("NSPOSIXErrorDomain", 13)),
         "domain=NSPOSIXErrorDomain code=13 problem=none"},
        {"other platform domain", std::make_exception_ptr(platform::PlatformError("NEVPNErrorDomainX", 7)),
         "domain=other code=7 problem=none"},
        {"cancellation",
         std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)),
         "domain=other code=1 problem=none"},
        {"any other error", std::make_exception_ptr(std::runtime_error("x")), "domain=other code=1 problem=none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(stopLine("authorization-cleanup", 401, 1, 0, 0, c.error),
                  std::string("OrvintaStop phase=authorization-cleanup status=401 count=1 active=0 flag=0 ") + c.fields);
    }
    EXPECT_EQ(stopLine("x", -1, -1, -1, -1, nullptr),
              "OrvintaStop phase=x status=-1 count=-1 active=-1 flag=-1 domain=none code=0 problem=none");
}

}  // namespace
}  // namespace orvinta
