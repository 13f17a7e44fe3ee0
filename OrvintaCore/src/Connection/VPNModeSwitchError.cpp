/*
 * Turns a mode-switch error value into a static string, with a general name as the fallback.
 */
#include "OrvintaCore/Connection/VPNModeSwitchError.hpp"

namespace orvinta {

const char* VPNModeSwitchError::what() const noexcept {
    switch (value_) {
    case changedConnection: return "changedConnection";
    case stopPending: return "stopPending";
    }
    return "VPNModeSwitchError";
}

}  // namespace orvinta
