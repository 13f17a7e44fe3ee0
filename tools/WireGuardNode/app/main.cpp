// wireguard-test-node: the WireGuard/Hushveil node for tests (switches in
// README.md).

#include <cstdio>
#include <string>
#include <vector>

#include "WireGuardNode/Node.hpp"

namespace {

// Printed whole to standard output for --help. The parsing itself is done by parseNodeOptions, so
// a switch or default changed there has to be changed in this text too.
const char* const usage =
    "usage: wireguard-test-node --key-file FILE --peer KEY --allowed-ip PREFIX [switches]\n"
    "A WireGuard/Hushveil node for tests; run it inside a network namespace.\n"
    "  --key-file FILE           the node's private key, Base64 on one line\n"
    "  --peer KEY                a peer's public key (Base64); repeatable\n"
    "  --allowed-ip PREFIX       a prefix routed to the last --peer; repeatable\n"
    "  --listen-port N           UDP port (default 0: any free port)\n"
    "  --tun NAME, --tun-address PREFIX, --mtu N\n"
    "                            the TUN device (default wgn0, no address, 1420)\n"
    "  --hushveil-file FILE      speak Hushveil with the parameters of the file\n"
    "  --drop-initiations N      drop the first N handshake initiations\n"
    "  --cookies                 answer messages without a valid cookie MAC with a cookie reply\n"
    "  --under-load N            handshake messages per second above which it is under load (200)\n"
    "  --silent                  start silent: receive and send nothing\n"
    "  --no-offload              a plain TUN without segmentation offload\n"
    "Control commands on standard input, events on standard output (see README.md).\n";

}  // namespace

// Returns 0 after the help text, 2 for arguments that do not parse, and otherwise whatever runNode
// returns.
int main(int argc, char** argv) {
    wireguard_node::NodeOptions options;
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    // The whole command line is searched for help before anything is parsed, so --help works even
    // beside a wrong or incomplete switch. It also matches where another switch expects its value.
    for (const std::string& argument : arguments) {
        if (argument == "--help" || argument == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
    }
    // The parser hands back a message on failure and nothing on success, so the node starts only
    // with options that parsed.
    if (auto problem = wireguard_node::parseNodeOptions(arguments, options)) {
        std::fprintf(stderr, "wireguard-test-node: %s\n", problem->c_str());
        return 2;
    }
    return wireguard_node::runNode(options);
}
