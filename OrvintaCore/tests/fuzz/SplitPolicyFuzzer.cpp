// libFuzzer target: the IPv4 split policy file of the resource bundle. The
// first byte chooses what the rest is:
//   0: the whole file (dev-policy.json);
//   1: a policy document, signed here and put in an envelope, so that the
//      checks after the signature (the partition above all) run.
// Errors other than the loader's own, or an accepted policy whose ranges do
// not partition the IPv4 space, are findings.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCoding/TextRules.hpp"
#include "OrvintaCore/Routing/RoutingEnvelope.hpp"
#include "OrvintaCore/Routing/RoutingPolicy.hpp"
#include "FuzzFixtures.hpp"

using namespace orvinta;
using fuzzing::fuzzNow;

namespace {

std::uint64_t documentVersion(std::string_view payload) {
    try {
        const JSONDocument document = JSONDocument::parse(payload);
        const JSONReader reader = document.reader();
        if (reader.type() == JSONReader::Type::object) {
            if (auto version = reader.member("version")) return json::read<std::uint64_t>(*version);
        }
    } catch (const DecodingError&) {
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto& key = fuzzing::policySigningKey();
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        RoutingSelection selection{"dev", 0, "", true, std::nullopt};
        if (data[0] % 2 == 0) {
            key.write("dev-policy", input);
            try {
                const auto envelope = JSON::decoder().decode<RoutingEnvelope>(input);
                selection.policy_sha256 = envelope.sha256;
                const auto payload = base64::decode(envelope.payload);
                if (payload) {
                    selection.version =
                        documentVersion({reinterpret_cast<const char*>(payload->data()), payload->size()});
                }
            } catch (const DecodingError&) {
            }
        } else {
            const RoutingEnvelope envelope{"fuzz-key", base64::encode(input), text::sha256Hex(input),
                                           base64::encode(key.sign(input))};
            key.write("dev-policy", JSON::encoder().encode(envelope));
            selection.policy_sha256 = envelope.sha256;
            selection.version = documentVersion(input);
        }
        const RoutingPolicy policy = RoutingPolicy::bundled(selection, fuzzNow);
        if (policy.version != selection.version || policy.environment != "dev") std::abort();
        // An accepted policy partitions the space: checking it again passes,
        // and the DNS server routes go after the tunnel blocks.
        RoutingPolicy::validatePartition(policy.direct_ipv4, policy.tunnel_ipv4);
        const auto routes = policy.protectedIPv4Routes({"10.8.0.1"});
        if (routes.size() != policy.tunnel_ipv4.size() + 1 || routes.back() != "10.8.0.1/32") std::abort();
    } catch (const APIProblem&) {
    } catch (const DecodingError&) {
    } catch (const SignatureFormatError&) {
    }
    return 0;
}
