#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "rushline/proxycore/Client.hpp"
#include "rushline/proxycore/Config.hpp"

namespace orvinta::rushline::proxycore {

struct HandshakeInfo {
    std::string OrvintaFlowProfile;
    bool UDPEnabled = false;
    std::uint64_t Tx = 0;
    NetworkAddress ServerAddr;
    bool ECHAccepted = false;
};

struct NewClientResult {
    std::unique_ptr<proxycore::Client> Client;
    HandshakeInfo Info;
};

// Checks the configuration, connects to the node and authenticates. The
// configuration is shared with the client and not changed afterwards.
// Throws ConfigError, the factory's error, ConnectError or AuthError; on
// failure nothing stays open.
NewClientResult NewClient(std::shared_ptr<Config> config);

}  // namespace orvinta::rushline::proxycore
