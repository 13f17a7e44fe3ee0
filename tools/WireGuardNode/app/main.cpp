// wireguard-test-node: the WireGuard/Hushveil node for tests (switches in
// README.md).

#include <cstdio>
#include <string>
#include <vector>

#include "WireGuardNode/Node.hpp"

int main(int argc, char** argv) {
    wireguard_node::NodeOptions options;
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (auto problem = wireguard_node::parseNodeOptions(arguments, options)) {
        std::fprintf(stderr, "wireguard-test-node: %s\n", problem->c_str());
        return 2;
    }
    return wireguard_node::runNode(options);
}
