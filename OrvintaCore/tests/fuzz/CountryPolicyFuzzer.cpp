// libFuzzer target: the country policy a backend serves. The first byte
// chooses what the rest is:
//   0: the envelope bytes as the tunnel receives them ("country_rules");
//   1: a policy document, signed here, so that the checks after the signature run;
//   2: a DER public key (its length in the next two bytes) and a DER signature.
// Errors other than the verifier's own, or a verified policy that breaks its
// promises, are findings.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCoding/TextRules.hpp"
#include "OrvintaCore/Routing/CountryRoutingPolicy.hpp"
#include "OrvintaCore/Routing/RoutingEnvelope.hpp"
#include "FuzzFixtures.hpp"

using namespace orvinta;
using fuzzing::fuzzNow;

namespace {

// The selection a document names, so that the identity checks can pass.
RoutingSelection selectionFor(std::string_view payload, const std::string& digest) {
    RoutingSelection selection{"local", CountryRoutingPolicy::minimumVersion, digest, true, "DE"};
    try {
        const JSONDocument document = JSONDocument::parse(payload);
        const JSONReader reader = document.reader();
        if (reader.type() != JSONReader::Type::object) return selection;
        if (auto environment = reader.member("environment"); environment && environment->type() == JSONReader::Type::string)
            selection.environment = json::read<std::string>(*environment);
        if (auto country = reader.member("direct_country_code"); country && country->type() == JSONReader::Type::string)
            selection.direct_country_code = json::read<std::string>(*country);
        if (auto version = reader.member("version")) selection.version = json::read<std::uint64_t>(*version);
    } catch (const DecodingError&) {
    }
    return selection;
}

// What `verify` promises of an accepted policy.
void checkAccepted(const CountryRoutingPolicy& policy, const RoutingSelection& selection) {
    if (policy.environment != selection.environment || policy.version != selection.version ||
        policy.version < CountryRoutingPolicy::minimumVersion || policy.direct_ipv4_ranges.empty())
        std::abort();
    std::uint64_t previousLast = 0;
    for (std::size_t i = 0; i < policy.direct_ipv4_ranges.size(); ++i) {
        const auto& range = policy.direct_ipv4_ranges[i];
        if (range.size() != 2 || range[0] > range[1] || range[1] > 4'294'967'295ULL) std::abort();
        if (i > 0 && range[0] <= previousLast + 1) std::abort();
        if (!policy.contains(range[0]) || !policy.contains(range[1])) std::abort();
        if (range[0] > 0 && policy.contains(range[0] - 1)) std::abort();
        previousLast = range[1];
    }
    if (policy.contains(4'294'967'296ULL)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto& key = fuzzing::policySigningKey();
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        switch (data[0] % 3) {
        case 0: {
            const Bytes envelopeBytes(input.begin(), input.end());
            std::string digest;
            try {
                digest = JSON::decoder().decode<RoutingEnvelope>(input).sha256;
            } catch (const DecodingError&) {
            }
            const RoutingSelection selection{"local", CountryRoutingPolicy::minimumVersion, digest, true, "DE"};
            const auto verified = VerifiedCountryRouting::prepared(envelopeBytes, selection, fuzzNow, 0);
            if (verified.envelope != envelopeBytes) std::abort();
            checkAccepted(verified.policy, selection);
            break;
        }
        case 1: {
            const RoutingEnvelope envelope{"fuzz-key", base64::encode(input), text::sha256Hex(input),
                                           base64::encode(key.sign(input))};
            const RoutingSelection selection = selectionFor(input, envelope.sha256);
            checkAccepted(CountryRoutingPolicy::verify(envelope, selection, fuzzNow, 0), selection);
            break;
        }
        default: {
            if (input.size() < 2) return 0;
            const std::size_t keyLength =
                std::min<std::size_t>(input.size() - 2, (std::uint8_t(input[0]) << 8) | std::uint8_t(input[1]));
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(input.data()) + 2;
            const std::span<const std::uint8_t> publicKey(bytes, keyLength);
            const std::span<const std::uint8_t> signature(bytes + keyLength, input.size() - 2 - keyLength);
            const std::string_view message = "fuzz";
            const std::span<const std::uint8_t> messageBytes(reinterpret_cast<const std::uint8_t*>(message.data()),
                                                             message.size());
            (void)policysignature::verify(publicKey, signature, messageBytes);
            // The harness's own key with the fuzzed signature.
            (void)policysignature::verify(key.publicKeyDER(), signature, messageBytes);
            break;
        }
        }
    } catch (const APIProblem&) {
    } catch (const DecodingError&) {
    } catch (const SignatureFormatError&) {
    }
    return 0;
}
