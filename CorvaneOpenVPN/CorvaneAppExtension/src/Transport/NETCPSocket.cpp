#include "CorvaneAppExtension/Transport/NETCPSocket.hpp"

namespace corvane {

std::string NETCPSocketKind::stateName(State state) {
    switch (state) {
    case State::invalid: return "invalid";
    case State::connecting: return "connecting";
    case State::waiting: return "waiting";
    case State::connected: return "connected";
    case State::disconnected: return "disconnected";
    case State::cancelled: return "cancelled";
    }
    return "???";
}

}  // namespace corvane
