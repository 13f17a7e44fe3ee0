// rushline-test-node: the QUIC proxy node for tests (switches in README.md).

#include <cstdio>
#include <string>
#include <vector>

#include "RushlineNode/Node.hpp"

namespace {

const char* const usage =
    "usage: rushline-test-node --cert FILE --key FILE --auth-file FILE [switches]\n"
    "A QUIC proxy node for tests (HTTP/3 authentication, TCP streams, UDP datagrams).\n"
    "  --listen HOST:PORT        UDP address (default 127.0.0.1:0)\n"
    "  --no-udp                  relay no datagrams\n"
    "  --rx auto|N               the Hysteria-CC-RX answer\n"
    "  --flow-profile V          an Orvinta-Flow-Profile header per use\n"
    "  --refuse-auth, --refuse-status N\n"
    "                            refuse every authentication (with status N)\n"
    "  --retry                   answer first Initials with a Retry\n"
    "  --version-negotiation     answer new connections with Version Negotiation\n"
    "  --after-auth CMD          a control command once a connection is authenticated\n"
    "  --drop-every N            drop every Nth packet in each direction\n"
    "  --delay-ms MS             hold every outgoing packet\n"
    "  --alpn P                  the only ALPN offered (default h3)\n"
    "  --refuse-migration        refuse connection migration\n"
    "  --keylog FILE             append TLS secrets in NSS key log format\n"
    "  --tls-priority P          appended to the TLS 1.3 priority\n"
    "  --max-streams N           client bidirectional streams at once (100)\n"
    "  --stream-window N, --connection-window N\n"
    "                            initial flow-control windows\n"
    "  --idle-timeout-ms MS      the node's idle timeout (30000)\n"
    "  --cid-limit N             the node's active_connection_id_limit\n"
    "  --report-new-cids         an event for each NEW_CONNECTION_ID of a client\n"
    "  --gso                     send runs of equal-sized packets as one GSO write\n"
    "  --verbose                 ngtcp2's log on standard error\n"
    "Control commands on standard input, events on standard output (see README.md).\n";

}  // namespace

int main(int argc, char** argv) {
    rushline_node::NodeOptions options;
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    // Help is looked for before parsing, so it wins over missing or wrong switches: "--cert a.pem
    // --help" prints the usage and returns 0 though --key is absent.
    for (const std::string& argument : arguments) {
        if (argument == "--help" || argument == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
    }
    // A returned value is the reason for refusal. It goes to standard error, because standard
    // output carries the node's events.
    if (auto problem = rushline_node::parseNodeOptions(arguments, options)) {
        std::fprintf(stderr, "rushline-test-node: %s\n", problem->c_str());
        return 2;
    }
    return rushline_node::runNode(options);
}
