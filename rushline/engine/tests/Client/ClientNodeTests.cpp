// The Rushline client against the Rushline test node (ngtcp2) on loopback:
// grant checks, the trusted certificates, the flow profile and the socket
// protection of the connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "NodeProcess.hpp"
#include "rushline/engine/Errors.hpp"
#include "rushline/engine/client/RushlineClient.hpp"
#include "rushline/proxycore/Errors.hpp"
#include "support/RushlineFixtures.hpp"

namespace orvinta::rushline::client {
namespace {

using namespace std::chrono_literals;
using rushline_node::testing::NodeFiles;
using rushline_node::testing::NodeProcess;
using rushline_node::testing::TcpEcho;
using testing::TestIssuer;
using testing::tokenFor;

// Binding to port 0 lets the kernel pick an unused loopback port, and getsockname reads back which
// one it was. The number is no longer reserved once the socket closes, so the node tests assert
// node.port() == port before they rely on it.
std::uint16_t freeUDPPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The zeroed struct leaves sin_port at 0, which is the request for a port of the kernel's
    // choice.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), length);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A file that cannot be opened gives an empty string, not an error. As CA text that ends in
// rushline_invalid_ca, the code BuildErrors expects for empty text.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A folder of its own per test.
std::filesystem::path testFolder() {
    // GoogleTest has a current test only while one runs. The fixture is constructed within its
    // test, so the pointer is set when the folder member is initialised.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test name separates tests of one process, and the process id separates runs of the
    // binary that go on at the same time.
    auto folder = std::filesystem::temp_directory_path() /
                  ("rushline-client-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    return folder;
}

// The members initialise in the order of declaration, and each builds on those above it: the port
// goes into the grant's endpoint, the grant into the token, the token into the node's files, and
// those give the CA text. Moving a member above one it reads would use that one before it is
// constructed.
struct ClientNode : ::testing::Test {
    TestIssuer issuer;
    std::uint16_t port = freeUDPPort();
    // The client is given no address apart from the token, so the endpoint signed here has to be
    // the one the node listens on.
    contract::Grant grant = testing::proofGrant(testing::wallSeconds(), "127.0.0.1:" + std::to_string(port));
    std::string token = tokenFor(issuer, grant);
    std::filesystem::path folder = testFolder();
    NodeFiles files{folder, token};
    std::string ca = readFile(files.ca);

    ~ClientNode() override { std::filesystem::remove_all(folder); }
    std::vector<std::string> listen(std::vector<std::string> extra = {}) {
        // The address goes in front of the extra arguments, so a test passes just the flags that
        // matter to it.
        extra.insert(extra.begin(), {"--listen", "127.0.0.1:" + std::to_string(port)});
        return extra;
    }
};

// Sends the text over one connection and collects the echo. A stream may return it in several
// pieces, so the loop counts bytes up to the length sent and doesn't take one Read for the whole
// answer.
std::string roundTrip(proxycore::Client& client, const std::string& address, const std::string& text) {
    auto conn = client.TCP(address);
    conn->Write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    std::string got;
    std::vector<std::uint8_t> buffer(4096);
    while (got.size() < text.size()) {
        const std::size_t n = conn->Read(buffer);
        got.append(reinterpret_cast<const char*>(buffer.data()), n);
    }
    conn->Close();
    return got;
}

TEST_F(ClientNode, TheFlowLimitFollowsTheNodesFlowProfile) {
    TcpEcho echo;
    // Two nodes run one after the other on the same port, since each NodeProcess ends with its
    // pass of the loop. With bounded-v1 the client must report 128 flows, and without the flag 30.
    for (const auto& [profile, limit] : std::vector<std::pair<std::string, std::uint64_t>>{{"bounded-v1", 128}, {"", 30}}) {
        SCOPED_TRACE(profile);
        NodeProcess node(files, listen(profile.empty() ? std::vector<std::string>{}
                                                       : std::vector<std::string>{"--flow-profile", profile}));
        ASSERT_EQ(node.port(), port);
        auto client = Client::newWithFactory(token, issuer.publicKey, ca, nullptr);
        EXPECT_EQ(client->SessionFlowLimit(), limit);
        EXPECT_EQ(client->Grant(), grant);
        EXPECT_EQ(roundTrip(*client, echo.address(), "through the node"), "through the node");
        client->Close();
        EXPECT_TRUE(client->closed());
        // closed() shows just the client's own state. This wait shows that the node noticed the
        // close too.
        EXPECT_TRUE(node.waitFor("peer-closed").has_value());
    }
}

TEST_F(ClientNode, BuildErrors) {
    NodeProcess node(files, listen());
    ASSERT_EQ(node.port(), port);
    // Shifting the times by -700 and -100 keeps a validity of 600 s that ended 100 s before the
    // original issue time, so the length of the grant is not what gets it refused.
    contract::Grant expired = grant;
    expired.IssuedAt = grant.IssuedAt - 700;
    expired.ExpiresAt = grant.IssuedAt - 100;
    // A CA of its own that did not sign the node's certificate.
    std::filesystem::create_directories(folder / "other");
    const NodeFiles strangers(folder / "other", "x");
    struct row {
        const char* name;
        std::string token;
        std::string ca;
        const char* code;
    };
    // Each row starts from the working token and CA and spoils one of them, so the code can be
    // tied to that input.
    const std::vector<row> rows = {
        {"no certificate in the CA text", token, "-----BEGIN NOTHING-----\n", "rushline_invalid_ca"},
        {"empty CA text", token, "", "rushline_invalid_ca"},
        {"untrusted node certificate", token, readFile(strangers.ca), "rushline_handshake_failed"},
        {"expired grant", tokenFor(issuer, expired), ca, "rushline_invalid_grant"},
        {"grant of another issuer", tokenFor(TestIssuer(), grant), ca, "rushline_invalid_grant"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        try {
            Client::newWithFactory(r.token, issuer.publicKey, r.ca, nullptr);
            ADD_FAILURE() << "built";
        } catch (const RushlineError& e) {
            EXPECT_EQ(e.Code, r.code);
        }
    }
    // A node that refuses the authentication.
    node.command("auth refuse");
    // The node must have confirmed the switch before the next client dials, or the client could
    // still be let in under the earlier setting.
    ASSERT_TRUE(node.waitFor("ok auth").has_value());
    try {
        Client::newWithFactory(token, issuer.publicKey, ca, nullptr);
        ADD_FAILURE() << "built";
    } catch (const RushlineError& e) {
        // A refused login carries the same code as an untrusted certificate, so callers can't tell
        // the two apart by code.
        EXPECT_EQ(e.Code, "rushline_handshake_failed");
    }
}

TEST_F(ClientNode, TheProtectorSeesEverySocketBeforeItIsBound) {
    NodeProcess node(files, listen());
    ASSERT_EQ(node.port(), port);
    std::vector<int> seen;
    // The protector reads this at each call, so changing it later affects the second factory
    // without a new lambda.
    std::atomic<bool> answer{true};
    auto protector = [&](int fd) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        // A socket without a local address reports port 0. Any other value would mean it was bound
        // before the protector saw it.
        EXPECT_EQ(local.sin_port, 0);  // not bound yet
        seen.push_back(fd);
        return answer.load();
    };
    auto client = Client::newWithFactory(token, issuer.publicKey, ca, std::make_shared<protectedFactory>(protector));
    EXPECT_EQ(seen.size(), 1u);
    client->Close();

    answer = false;
    try {
        Client::newWithFactory(token, issuer.publicKey, ca, std::make_shared<protectedFactory>(protector));
        ADD_FAILURE() << "built on an unprotected socket";
    } catch (const RushlineError& e) {
        // The factory's own refusal is rushline_socket_protection_required, as the last test
        // shows. Through the client it comes out as a failed handshake.
        EXPECT_EQ(e.Code, "rushline_handshake_failed");
    }
    // One call per build: the refusal did not make the client try a second socket.
    EXPECT_EQ(seen.size(), 2u);
}

// The protector records the family of each socket it is shown, which is then compared with what
// the returned socket reports. An IPv4 address written in mapped IPv6 form must get an IPv4
// socket, hence AF_INET twice.
TEST(ProtectedFactory, SocketsFamiliesAndRefusals) {
    std::vector<int> domains;
    protectedFactory factory([&](int fd) {
        int domain = 0;
        socklen_t length = sizeof domain;
        ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length);
        domains.push_back(domain);
        return true;
    });
    for (const char* ip : {"192.0.2.1", "::ffff:192.0.2.1", "2001:db8::1"}) {
        const auto socket = factory.New(*proxycore::NetworkAddress::FromIPPort(ip, 443));
        EXPECT_TRUE(socket.valid()) << ip;
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&local), &length);
        EXPECT_EQ(local.ss_family, domains.back()) << ip;
    }
    EXPECT_EQ(domains, (std::vector<int>{AF_INET, AF_INET, AF_INET6}));

    struct row {
        const char* name;
        protectedFactory factory;
        proxycore::NetworkAddress address;
        const char* code;
    };
    std::vector<row> rows;
    // A null protector counts as a refusal; the factory does not fall back to an unprotected
    // socket.
    rows.push_back({"no protector", protectedFactory(nullptr), *proxycore::NetworkAddress::FromIPPort("192.0.2.1", 1),
                    "rushline_socket_protection_required"});
    // This protector agrees to everything, so the refusal can come only from the default-built
    // address.
    rows.push_back({"not an IP address", protectedFactory([](int) { return true; }), proxycore::NetworkAddress{},
                    "rushline_invalid_transport_address"});
    rows.push_back({"protector says no", protectedFactory([](int) { return false; }),
                    *proxycore::NetworkAddress::FromIPPort("192.0.2.1", 1), "rushline_socket_protection_required"});
    for (auto& r : rows) {
        try {
            r.factory.New(r.address);
            ADD_FAILURE() << r.name;
        } catch (const RushlineError& e) {
            EXPECT_EQ(e.Code, r.code) << r.name;
        }
    }
}

}  // namespace
}  // namespace orvinta::rushline::client
