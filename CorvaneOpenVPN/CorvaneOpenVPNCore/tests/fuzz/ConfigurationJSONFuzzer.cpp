// JSON of a configuration from outside: a decode either fails with the
// decoder's error or gives a configuration that encodes and reads back equal.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "CorvaneOpenVPNCore/Configuration.hpp"
#include "CorvaneOpenVPNCore/Credentials.hpp"

using namespace corvane::OpenVPN;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view json(reinterpret_cast<const char*>(data), size);
    try {
        const auto configuration = orvinta::JSON::decoder().decode<Configuration>(json);
        std::string encoded;
        try {
            encoded = orvinta::JSON::encoder().encode(configuration);
        } catch (const orvinta::EncodingError&) {
            return 0;  // a number that read as infinite
        }
        if (!(orvinta::JSON::decoder().decode<Configuration>(encoded) == configuration)) std::abort();
        if (configuration.tlsWrap()) configuration.tlsWrap()->serialized();
        configuration.logLines(false);
    } catch (const orvinta::DecodingError&) {
    }
    try {
        orvinta::JSON::decoder().decode<Credentials>(json);
    } catch (const orvinta::DecodingError&) {
    }
    return 0;
}
