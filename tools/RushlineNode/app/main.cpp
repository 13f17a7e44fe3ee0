// rushline-test-node: the QUIC proxy node for tests (switches in README.md).

#include <cstdio>
#include <string>
#include <vector>

#include "RushlineNode/Node.hpp"

int main(int argc, char** argv) {
    rushline_node::NodeOptions options;
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (auto problem = rushline_node::parseNodeOptions(arguments, options)) {
        std::fprintf(stderr, "rushline-test-node: %s\n", problem->c_str());
        return 2;
    }
    return rushline_node::runNode(options);
}
