/*
 * Supplies the steps shared by both policy verifiers, with require turning a failed condition into
 * an exception so that callers need no error paths. Both policies thus get the same base64, hash,
 * trust lookup and time window rules.
 */
#include "EnvelopeSteps.hpp"

#include <string_view>

#include "OrvintaCoding/TextRules.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"

namespace orvinta::routing {

void unavailable() { throw APIProblem::local("routing_policy_unavailable"); }

void require(bool condition) {
    if (!condition) unavailable();
}

Bytes decodeBase64(std::string_view text) {
    auto bytes = base64::decode(text);
    if (!bytes) unavailable();
    return std::move(*bytes);
}

bool isLowerHexDigest(std::string_view text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string sha256Hex(const Bytes& bytes) {
    return text::sha256Hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Date policyDate(const JSONReader& reader) {
    const std::string text = reader.string();
    auto date = rfc3339::parse(text, rfc3339::Fraction::forbidden);
    if (!date) reader.fail(DecodingError::Kind::dataCorrupted, "Expected date string to be ISO8601-formatted.");
    return *date;
}

RoutingTrustEntry trustEntry(const Bytes& trustList, const std::string& environment) {
    const auto list = JSON::decoder().decode<RoutingTrustList>(
        std::string_view(reinterpret_cast<const char*>(trustList.data()), trustList.size()));
    const auto entry = list.find(environment);
    require(entry != list.end() && entry->second.environment == environment);
    return entry->second;
}

void checkValidity(Date issuedAt, Date expiresAt, Date now) {
    // The 300 seconds tolerate a clock that runs behind the issuer's: at 12:00 a policy issued at
    // 12:04 passes and one issued at 12:06 fails. Expiry has no such margin; at the very moment of
    // expires_at the policy no longer counts.
    require(issuedAt <= now.addingSeconds(300));
    require(expiresAt > now);
    require(expiresAt > issuedAt);
    require(expiresAt.secondsSince(issuedAt) <= 2'592'000);
}

}  // namespace orvinta::routing
