#pragma once

#include <string_view>

#include "OrvintaCore/Connection/VPNActivitySnapshot.hpp"
#include "OrvintaCore/Connection/VPNConnectionTarget.hpp"
#include "OrvintaCore/Core/UUID.hpp"

namespace orvinta {

class VPNModeCoordinator;

// The question put to the user before an active VPN is torn down. Made only
// by the coordinator; the answer quotes `id`.
class VPNSwitchConfirmation {
public:
    const UUID& id() const { return id_; }
    const VPNConnectionTarget& target() const { return target_; }
    // The activity when the question was asked.
    const VPNActivitySnapshot& source() const { return source_; }
    // The source text of the question, for the text lookup.
    std::string_view messageKey() const;

private:
    friend class VPNModeCoordinator;
    VPNSwitchConfirmation(UUID id, VPNConnectionTarget target, VPNActivitySnapshot source)
        : id_(id), target_(std::move(target)), source_(std::move(source)) {}

    UUID id_;
    VPNConnectionTarget target_;
    VPNActivitySnapshot source_;
};

}  // namespace orvinta
