/*
 * Makes the whole process ignore SIGPIPE, so that writing to a connection the peer has closed
 * fails with EPIPE instead of ending the process.
 */
#include "OrvintaCore/API/ProcessSignalPolicy.hpp"

#include <csignal>
#include <cstring>

namespace orvinta::ProcessSignalPolicy {

void ignoreBrokenPipe() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace orvinta::ProcessSignalPolicy
