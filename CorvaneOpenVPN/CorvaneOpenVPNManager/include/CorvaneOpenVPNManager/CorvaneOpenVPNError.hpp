/*
 * Lists the ways a connection can fail and pairs each with a fixed text, so that an error can be
 * kept as a string and turned back into a value. The enum and the table are separate lists kept in
 * step by hand: a new enumerator needs its own pair, and the compiler accepts the table without
 * it.
 */
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "OrvintaCoding/JSON.hpp"

namespace corvane {

// The error that the provider publishes for a failed connection; its raw value
// is the case name.
enum class CorvaneOpenVPNError {
    dnsFailure,
    exhaustedEndpoints,
    socketActivity,
    authentication,
    tlsInitialization,
    tlsServerVerification,
    tlsHandshake,
    encryptionInitialization,
    encryptionData,
    lzo,
    serverCompression,
    timeout,
    linkError,
    routing,
    networkChanged,
    gatewayUnattainable,
    serverShutdown,
    unexpectedReply,
};

}  // namespace corvane

// The specialization has to be seen before the template is first used for this type, which is why
// it sits beside the enum.
template <>
struct orvinta::JSONEnumCases<corvane::CorvaneOpenVPNError> {
    using E = corvane::CorvaneOpenVPNError;
    static constexpr std::string_view name = "CorvaneOpenVPNError";
    // The array takes its length and element type from the pairs. The explicit string_view
    // matters: a bare literal would make the second half a const char pointer.
    static constexpr std::array cases{
        std::pair{E::dnsFailure, std::string_view("dnsFailure")},
        std::pair{E::exhaustedEndpoints, std::string_view("exhaustedEndpoints")},
        std::pair{E::socketActivity, std::string_view("socketActivity")},
        std::pair{E::authentication, std::string_view("authentication")},
        std::pair{E::tlsInitialization, std::string_view("tlsInitialization")},
        std::pair{E::tlsServerVerification, std::string_view("tlsServerVerification")},
        std::pair{E::tlsHandshake, std::string_view("tlsHandshake")},
        std::pair{E::encryptionInitialization, std::string_view("encryptionInitialization")},
        std::pair{E::encryptionData, std::string_view("encryptionData")},
        std::pair{E::lzo, std::string_view("lzo")},
        std::pair{E::serverCompression, std::string_view("serverCompression")},
        std::pair{E::timeout, std::string_view("timeout")},
        std::pair{E::linkError, std::string_view("linkError")},
        std::pair{E::routing, std::string_view("routing")},
        std::pair{E::networkChanged, std::string_view("networkChanged")},
        std::pair{E::gatewayUnattainable, std::string_view("gatewayUnattainable")},
        std::pair{E::serverShutdown, std::string_view("serverShutdown")},
        std::pair{E::unexpectedReply, std::string_view("unexpectedReply")},
    };
};
