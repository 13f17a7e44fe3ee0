/*
 * Gives each timing milestone a fixed text and a way back from that text. The enum holds the
 * order, and the JSONEnumCases table holds the one pairing of case and text that the lookup at the
 * end relies on. The std::hash specialisation lets a stage serve as a key in unordered containers.
 * Nothing here keeps state or takes a time.
 */
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Tunnel/RawTextHash.hpp"

namespace orvinta {

// The milestones of one connect attempt, in the order an attempt passes them.
// The raw text of each case is its name.
enum class ConnectionTimingStage {
    // Values follow declaration order from 0 (attempt) to 14 (dataReady), so a case inserted
    // midway renumbers the later ones but leaves their texts alone.
    attempt,
    rulesBegin,
    rulesReady,
    stopBegin,
    stopReady,
    entitlementBegin,
    entitlementReady,
    selectionBegin,
    selectionReady,
    authorizationBegin,
    authorizationReady,
    // Has no Begin partner, and neither does dataReady.
    nodeACKReady,
    systemBegin,
    systemReady,
    dataReady,
};

template <>
struct JSONEnumCases<ConnectionTimingStage> {
    static constexpr std::string_view name = "ConnectionTimingStage";
    // The array's size is deduced from the pairs, so a new enum case left out here still compiles
    // but its text is not found.
    static constexpr std::array cases{
        std::pair{ConnectionTimingStage::attempt, std::string_view("attempt")},
        std::pair{ConnectionTimingStage::rulesBegin, std::string_view("rulesBegin")},
        std::pair{ConnectionTimingStage::rulesReady, std::string_view("rulesReady")},
        std::pair{ConnectionTimingStage::stopBegin, std::string_view("stopBegin")},
        std::pair{ConnectionTimingStage::stopReady, std::string_view("stopReady")},
        std::pair{ConnectionTimingStage::entitlementBegin, std::string_view("entitlementBegin")},
        std::pair{ConnectionTimingStage::entitlementReady, std::string_view("entitlementReady")},
        std::pair{ConnectionTimingStage::selectionBegin, std::string_view("selectionBegin")},
        std::pair{ConnectionTimingStage::selectionReady, std::string_view("selectionReady")},
        std::pair{ConnectionTimingStage::authorizationBegin, std::string_view("authorizationBegin")},
        std::pair{ConnectionTimingStage::authorizationReady, std::string_view("authorizationReady")},
        std::pair{ConnectionTimingStage::nodeACKReady, std::string_view("nodeACKReady")},
        std::pair{ConnectionTimingStage::systemBegin, std::string_view("systemBegin")},
        std::pair{ConnectionTimingStage::systemReady, std::string_view("systemReady")},
        std::pair{ConnectionTimingStage::dataReady, std::string_view("dataReady")},
    };
};

namespace connectiontimingstages {

// The stage of an exact raw text, or nothing.
constexpr std::optional<ConnectionTimingStage> fromRawValue(std::string_view raw) {
    // The orvinta:: qualifier is needed: unqualified, the name would find this non-template
    // function, which hides the outer template.
    return orvinta::fromRawValue<ConnectionTimingStage>(raw);
}

}  // namespace connectiontimingstages
}  // namespace orvinta

template <>
struct std::hash<orvinta::ConnectionTimingStage> : orvinta::RawTextHash<orvinta::ConnectionTimingStage> {};
