#include "CorvaneAppExtension/Transport/NEUDPSocket.hpp"

namespace corvane {

std::string NEUDPSocketKind::stateName(State state) {
    switch (state) {
    case State::invalid: return "invalid";
    case State::waiting: return "waiting";
    case State::preparing: return "preparing";
    case State::ready: return "ready";
    case State::failed: return "failed";
    case State::cancelled: return "cancelled";
    }
    return "???";
}

}  // namespace corvane
