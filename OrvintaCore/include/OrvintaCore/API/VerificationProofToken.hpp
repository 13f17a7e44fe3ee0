#pragma once

#include <string>

namespace orvinta {

// A human-verification token as a sign-in or registration request takes it:
// the token, the action it was issued for and the system uptime (seconds) at
// which it arrived. It is accepted for the same action for less than 240 s.
struct VerificationProofToken {
    std::string token;
    std::string action;
    double issuedUptime = 0;
};

}  // namespace orvinta
