#pragma once

// Test support: a strongSwan responder (charon with kernel-libipsec, driven
// by swanctl) in a namespace of the network lab, and device identities
// issued by a throw-away CA.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <ostream>

#include "lab/NetworkLab.hpp"
#include "ServiceHarness.hpp"
#include "TempFolder.hpp"

namespace orvinta::tunneld::testing {

struct DeviceIdentity {
    std::string privateKeyPEM;
    std::string certificatePEM;
};

struct IKEv2ResponderOptions {
    // The address charon answers on.
    std::string address = "192.0.2.2";
    std::string serverName = "vpn.test";
    // How the client authenticates: "pubkey" or "eap-mschapv2".
    std::string clientAuth = "pubkey";
    std::vector<std::pair<std::string, std::string>> eapUsers;
    std::string pool = "10.99.0.0/24";
    std::string dns = "10.99.0.53";
    // Child SA rekeying (swanctl's rekey_time), when set.
    std::optional<std::string> childRekey;
    // Further CAs (PEM) whose client certificates it takes besides its own.
    std::vector<std::string> clientCAs;
};

class IKEv2Responder {
public:
    // Why no responder can run here (no charon, no swanctl), or empty.
    static std::string unavailableReason();

    IKEv2Responder(lab::Namespace& node, IKEv2ResponderOptions options);
    ~IKEv2Responder();
    IKEv2Responder(const IKEv2Responder&) = delete;
    IKEv2Responder& operator=(const IKEv2Responder&) = delete;

    // The CA of the server's certificate, which a client must trust.
    const std::string& serverCAPEM() const { return serverCA_; }
    // A P-256 key and a client certificate for it from the CA the responder trusts.
    DeviceIdentity issueDevice(const std::string& commonName) const;

    // swanctl against this responder: its status and output.
    lab::CommandResult swanctl(std::vector<std::string> arguments) const;
    // The IKE SAs the responder holds, as swanctl lists them.
    std::string listSAs() const;
    // Kills charon: the server goes away without a word.
    void kill();

    const std::filesystem::path& folder() const { return folder_.path(); }

private:
    lab::Namespace& node_;
    IKEv2ResponderOptions options_;
    orvinta::testing::TempFolder folder_;
    std::string serverCA_;
    std::string clientCAKey_;
    std::string clientCA_;
    std::optional<lab::ChildProcess> charon_;
};

// The tunnel service with its own charon in one namespace, linked to a node
// namespace whose responder it trusts; the client library talks to this
// service. 198.51.100.1 answers inside the node.
class IKEv2Stand {
public:
    static constexpr const char* insideAddress = "198.51.100.1";

    // The namespaces linked; the responder and service started with `start`.
    IKEv2Stand();
    // Starts the responder with the options and the service trusting it.
    void start(IKEv2ResponderOptions options = {});
    // The service's, charon's and the responder's logs.
    void dumpLogs(std::ostream& out) const;

    std::optional<ServiceUnderTest> service;
    lab::Namespace node;
    std::optional<IKEv2Responder> responder;
    orvinta::testing::TempFolder trust;
    std::optional<orvinta::testing::ScopedVariable> socketVariable;
};

}  // namespace orvinta::tunneld::testing
