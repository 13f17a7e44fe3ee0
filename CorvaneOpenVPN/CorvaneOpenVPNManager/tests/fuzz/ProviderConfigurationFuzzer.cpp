// A provider configuration read back from JSON or from a loosely typed
// dictionary: refused with an error or read back unchanged.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "CorvaneOpenVPNManager/ProviderConfiguration.hpp"
#include "CorvaneUtils/Dictionary.hpp"

using namespace corvane;
using namespace corvane::OpenVPN;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view json(reinterpret_cast<const char*>(data), size);
    try {
        const auto record = orvinta::JSON::decoder().decode<ProviderConfiguration>(json);
        PropertyDictionary dictionary;
        try {
            // A record that decodes from JSON may still have no dictionary form; that ends the run
            // without counting as a failure.
            dictionary = asDictionary(record);
        } catch (const orvinta::EncodingError&) {
            return 0;
        }
        // Aborting turns an unequal round trip into a crash that the fuzzer reports.
        if (!(fromDictionary<ProviderConfiguration>(dictionary) == record)) std::abort();
    } catch (const orvinta::DecodingError&) {
    }
    try {
        // Feeds the parsed values straight to the dictionary reader, so wrongly typed fields reach
        // it without passing the record decoder first.
        const PropertyValue value = propertyValueFromJSON(json);
        if (const auto* dictionary = value.get<PropertyDictionary>()) fromDictionary<ProviderConfiguration>(*dictionary);
    } catch (const PropertyJSONError&) {
    } catch (const orvinta::DecodingError&) {
    }
    return 0;
}
