#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/Documents.hpp"
#include "backend/Error.hpp"
#include "backend/Personal.hpp"

// Outside input must end in a document or an engine Error, nothing else.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        (void)orvinta::backend::ParseLease(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const orvinta::backend::Error&) {
    }
    return 0;
}
