#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "backend/Error.hpp"
#include "backend/RoutingStart.hpp"

// A routing start document from outside ends in a document, an engine Error
// or the plain policy failure, nothing else.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        (void)orvinta::backend::ParseRoutingStart(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const orvinta::backend::Error&) {
    } catch (const orvinta::backend::RoutingPolicyUnavailable&) {
    }
    return 0;
}
