/*
 * Turns a wholesale policy from JSON into a checked WholesaleCatalogue and builds two web
 * addresses, one for the wholesale account page and one for an invitation. Decoding fills
 * RawCatalogue first and tests the policy before the public object is made, so a broken rule ends
 * in an exception and not in a half-valid catalogue. Minimum amounts stay as text in the tiers,
 * and the same strict parser reads them during decoding and on later access.
 */
#include "OrvintaCore/API/WebLinks.hpp"

#include <charconv>
#include <memory>
#include <stdexcept>

#include "OrvintaCoding/Unicode.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"

namespace orvinta {
namespace {

struct RawCatalogue {
    WholesaleCatalogue::Policy policy;
    bool payments_available = false;
    static constexpr auto codingFields() {
        return std::tuple{field("policy", &RawCatalogue::policy),
                          field("payments_available", &RawCatalogue::payments_available)};
    }
};

// One or more ASCII digits, the first not "0", within the signed 64-bit range.
std::optional<std::int64_t> canonicalPositiveInteger(std::string_view text) {
    if (text.empty() || text.front() == '0') return std::nullopt;
    // std::from_chars would accept a leading minus sign, so "-5" is turned away here; a value past
    // the 64-bit range passes this loop and fails in the conversion below.
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
    return value;
}

constexpr std::string_view invitationAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

}  // namespace

// Gives 0 for text that does not parse, which cannot be mistaken for a real minimum because the
// parser refuses zero.
std::int64_t WholesaleCatalogue::Tier::minimumMinor() const { return canonicalPositiveInteger(minimum_minor).value_or(0); }

WholesaleCatalogue WholesaleCatalogue::decodeJSON(const JSONReader& reader) {
    RawCatalogue raw = json::read<RawCatalogue>(reader);
    const APIProblem invalid = APIProblem::local("invalid_response");
    if (!canonicalPositiveInteger(raw.policy.revision)) throw invalid;
    if (raw.policy.tiers.size() != 3) throw invalid;
    const Tier* previous = nullptr;
    std::int64_t previousMinimum = 0;
    for (const auto& tier : raw.policy.tiers) {
        const auto minimum = canonicalPositiveInteger(tier.minimum_minor);
        if (!minimum || *minimum < 100 || *minimum > 99999999) throw invalid;
        if (tier.pay_percent < 1 || tier.pay_percent > 100) throw invalid;
        // Minimums must rise strictly while percentages fall strictly: 500 at 90 followed by 1000
        // at 80 passes, but 1000 at 90 is refused because the percentage did not drop.
        if (previous && (*minimum <= previousMinimum || tier.pay_percent >= previous->pay_percent)) throw invalid;
        previous = &tier;
        previousMinimum = *minimum;
    }
    return WholesaleCatalogue{std::move(raw.policy), raw.payments_available};
}

void WholesaleCatalogue::encodeJSON(JSONWriter& writer) const { json::write(writer, RawCatalogue{policy, payments_available}); }

std::string WholesaleLink::url(AppEnvironment environment, const std::optional<std::string>& language) {
    std::string out = appenvironments::webOrigin(environment);
    if (language) {
        static constexpr std::string_view plain[] = {"en", "de", "es", "fr", "pt", "ja", "ko"};
        if (*language == "zh-Hans") {
            out += "zh-cn/";
        } else if (*language == "zh-Hant") {
            out += "zh-tw/";
        } else {
            // A language outside this list adds no folder, so "it" gives the same address as no
            // language.
            for (const auto folder : plain) {
                if (*language == folder) out += std::string(folder) + "/";
            }
        }
    }
    return out + "#account/wholesale";
}

std::optional<std::string> InvitationLink::url(std::string_view code, AppEnvironment environment) {
    const std::string normalised = text::uppercased(text::trim(code)).value_or("");
    // A failed uppercasing has become an empty string and is refused here as well.
    if (normalised.size() != 12) return std::nullopt;
    for (const char c : normalised) {
        if (invitationAlphabet.find(c) == std::string_view::npos) return std::nullopt;
    }
    // The alphabet needs no percent-encoding in a query.
    return appenvironments::webOrigin(environment) + "?ref=" + normalised;
}

}  // namespace orvinta
