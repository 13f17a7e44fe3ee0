#pragma once

// The Rushline test node in a lab namespace, serving the sessions of a local
// backend: new Rushline sessions name it, and every grant the backend hands
// out becomes the authentication the node accepts.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "LocalBackend/LocalBackend.hpp"
#include "NodeProcess.hpp"
#include "lab/NetworkLab.hpp"

namespace orvinta::tunnel::testing {

class RushlineTestNode {
public:
    // The node on `address`:`port` inside `ns`, its files in `folder`.
    RushlineTestNode(const lab::Namespace& ns, const std::filesystem::path& folder, const std::string& address,
                     std::uint16_t port, std::vector<std::string> extra = {})
        : files_(folder, "no grant yet"), address_(address) {
        std::vector<std::string> arguments = {"--listen", address + ":" + std::to_string(port)};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        shared_->process = std::make_unique<rushline_node::testing::NodeProcess>(
            files_, std::move(arguments), std::vector<std::string>{"ip", "netns", "exec", ns.name()});
    }
    RushlineTestNode(const RushlineTestNode&) = delete;
    RushlineTestNode& operator=(const RushlineTestNode&) = delete;

    // Points the backend's new Rushline sessions at this node (endpoint and CA
    // filled in here, the other fields as given) and has the node accept each
    // grant the backend hands out from now on.
    void serve(tools::LocalBackend& backend, tools::LocalBackend::RushlineNode where) {
        where.endpointHost = address_;
        where.endpointPort = port();
        std::ifstream ca(files_.ca);
        std::stringstream text;
        text << ca.rdbuf();
        where.caPEM = text.str();
        backend.setRushlineNode(where);
        // The backend's observer shares the node: it may outlive this object.
        backend.onRushlineGrant([shared = shared_](const std::string& token) {
            shared->process->command("auth-text " + token);
            ++shared->grants;
        });
    }

    rushline_node::testing::NodeProcess& process() { return *shared_->process; }
    std::uint16_t port() const { return shared_->process->port(); }
    // Grants handed out by the backend since serve().
    int grants() const { return shared_->grants.load(); }

private:
    struct Shared {
        std::unique_ptr<rushline_node::testing::NodeProcess> process;
        std::atomic<int> grants{0};
    };
    rushline_node::testing::NodeFiles files_;
    std::string address_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace orvinta::tunnel::testing
