#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Core/AppEnvironment.hpp"

namespace orvinta {

// The wholesale terms as the backend sends them ("/v1/wholesale/catalogue").
// Decoding refuses, with APIProblem "invalid_response", terms other than
// three tiers of strictly rising thresholds (100 to 99999999 minor units)
// and strictly falling pay shares (1 to 100 percent).
struct WholesaleCatalogue {
    struct Tier {
        std::string minimum_minor;
        std::int64_t pay_percent = 0;

        // `minimum_minor` as a number; meaningful on tiers of a decoded catalogue.
        std::int64_t minimumMinor() const;

        bool operator==(const Tier&) const = default;
        static constexpr auto codingFields() {
            return std::tuple{field("minimum_minor", &Tier::minimum_minor), field("pay_percent", &Tier::pay_percent)};
        }
    };
    struct Policy {
        std::string revision;
        bool enabled = false;
        std::vector<Tier> tiers;

        bool operator==(const Policy&) const = default;
        static constexpr auto codingFields() {
            return std::tuple{field("revision", &Policy::revision), field("enabled", &Policy::enabled),
                              field("tiers", &Policy::tiers)};
        }
    };

    Policy policy;
    bool payments_available = false;

    bool operator==(const WholesaleCatalogue&) const = default;

    static WholesaleCatalogue decodeJSON(const JSONReader& reader);
    void encodeJSON(JSONWriter& writer) const;
};

// The website's wholesale page in the user's language.
namespace WholesaleLink {
std::string url(AppEnvironment environment, const std::optional<std::string>& language);
}

// The website address that carries an invitation code; none for a code that
// is not 12 characters of the invitation alphabet (after trimming and upper-casing).
namespace InvitationLink {
std::optional<std::string> url(std::string_view code, AppEnvironment environment);
}

}  // namespace orvinta
