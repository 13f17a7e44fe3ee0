#pragma once

#include <string>

#include "CorvaneOpenVPNCore/Configuration.hpp"

namespace corvane::OpenVPN {

// The options a server pushed for this connection.
struct PushReply {
    // The message from its first "PUSH_REPLY," on (the parts joined for a
    // reply in several parts).
    std::string original;
    // What the parser made of it.
    Configuration options;

    PushReply(std::string original, Configuration options)
        : original(std::move(original)), options(std::move(options)) {}

    // `original` with every auth-token option reduced to its directive word.
    std::string description() const;
};

}  // namespace corvane::OpenVPN
