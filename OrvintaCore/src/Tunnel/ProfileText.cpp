/*
 * Scans an unknown option name once, tracking the length of the current base64 run and whether it
 * holds a telling character.
 */
#include "ProfileText.hpp"

#include <string>

namespace orvinta::profiletext {
namespace {

bool base64Character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

}  // namespace

PersonalVPNError unknownOption(std::string_view name) {
    std::size_t run = 0;
    bool telling = false;
    for (const char c : name) {
        if (base64Character(c)) {
            ++run;
            telling = telling || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
            // Sixteen plain letters pass and are named in the error; a digit as the seventeenth
            // character turns the result into invalid.
            if (run >= 16 && telling) return PersonalVPNError::invalid();
        } else {
            run = 0;
            telling = false;
        }
    }
    return PersonalVPNError::unsupportedOption(std::string(name));
}

}  // namespace orvinta::profiletext
