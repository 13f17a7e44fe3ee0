#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "tunneld/Log.hpp"

namespace orvinta::tunneld {

struct ServiceOptions {
    std::filesystem::path socketPath = "/run/orvinta/tunneld.sock";
    std::filesystem::path stateFolder = "/var/lib/orvinta";
    std::filesystem::path providersFolder = "/usr/lib/orvinta/providers";
    // The mark of the provider's own sockets and the tunnel's routing table.
    std::uint32_t fwmark = 0x4f52;
    std::uint32_t table = 20522;
    LogLevel logLevel = LogLevel::info;
    // The system user the providers run as (made by the install's
    // sysusers.d entry); "root" runs them as root, with every capability.
    std::string providerUser = "orvinta-provider";
    // How long a provider has to exit after it was asked to stop.
    std::chrono::milliseconds stopGrace{10'000};
    // Who may control tunnels besides root: the members of this group (a
    // name, or a number for a gid). A group that does not exist admits no one.
    std::string controlGroup = "orvinta";
    // How long a client has to send its first frame, and each frame once
    // begun.
    std::chrono::milliseconds clientTimeout{10'000};
    // Connections one uid other than root may hold at once (a process of
    // the client library holds one).
    std::size_t connectionsPerUser = 4;
    // A listening socket handed over by socket activation, or -1.
    int listeningSocket = -1;
    // The IKEv2 client: the charon program the service runs, the CA
    // certificates it trusts, and (0 = defaults) the dead-peer delay of the
    // high rate and charon's retransmission tries and timeout in seconds.
    std::filesystem::path charonProgram = "/usr/sbin/charon-systemd";
    std::filesystem::path ikev2TrustFolder = "/etc/swanctl/x509ca";
    std::uint32_t ikev2DeadPeerSeconds = 0;
    std::uint32_t ikev2RetransmitTries = 0;
    std::uint32_t ikev2RetransmitTimeout = 0;
};

struct CommandLineHelp {
    std::string text;
};
struct CommandLineError {
    std::string message;
};

// --socket PATH, --state-dir DIR, --providers DIR, --provider-user NAME, --fwmark N, --table N
// (decimal or 0x hexadecimal, not 0), --log-level error|warning|info|debug,
// --group NAME|GID, --client-timeout SECONDS,
// --charon PATH, --ikev2-trust DIR, --ikev2-dpd-seconds N,
// --ikev2-retransmit-tries N, --ikev2-retransmit-timeout N, --help.
std::variant<ServiceOptions, CommandLineHelp, CommandLineError> parseCommandLine(const std::vector<std::string>& arguments);

}  // namespace orvinta::tunneld
