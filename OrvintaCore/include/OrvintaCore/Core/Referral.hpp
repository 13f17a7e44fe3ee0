/*
 * Two independent value types describe a user's referrals: one carries the code with its totals
 * and reward terms, the other a single invitation. Both are compared member by member and map
 * their members to JSON keys in codingFields.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "OrvintaCoding/JSON.hpp"

namespace orvinta {

// The user's referral standing.
struct ReferralSummary {
    std::string code;
    // The zero initialisers matter: without them a default-initialised summary would hold
    // indeterminate integers, and comparing it would read them.
    std::int64_t successful_invites = 0;
    std::int64_t pending_invites = 0;
    std::int64_t rewarded_passes = 0;
    std::int64_t reward_duration_seconds = 0;
    std::int64_t reward_device_limit = 0;
    std::string qualification;

    bool operator==(const ReferralSummary&) const = default;

    static constexpr auto codingFields() {
        return std::tuple{field("code", &ReferralSummary::code),
                          field("successful_invites", &ReferralSummary::successful_invites),
                          field("pending_invites", &ReferralSummary::pending_invites),
                          field("rewarded_passes", &ReferralSummary::rewarded_passes),
                          field("reward_duration_seconds", &ReferralSummary::reward_duration_seconds),
                          field("reward_device_limit", &ReferralSummary::reward_device_limit),
                          field("qualification", &ReferralSummary::qualification)};
    }
};

// One invitation made with the user's code. Identified by `id`.
struct ReferralInvitation {
    std::string id;
    std::string status;
    std::string invitee_hint;
    Date created_at;
    // An empty optional is distinct from any date, so two invitations that differ only in having
    // this date compare unequal.
    std::optional<Date> qualified_at;

    bool operator==(const ReferralInvitation&) const = default;

    // A member left out of this list would still count in == but would have no JSON key here.
    static constexpr auto codingFields() {
        return std::tuple{field("id", &ReferralInvitation::id), field("status", &ReferralInvitation::status),
                          field("invitee_hint", &ReferralInvitation::invitee_hint),
                          field("created_at", &ReferralInvitation::created_at),
                          field("qualified_at", &ReferralInvitation::qualified_at)};
    }
};

}  // namespace orvinta
