// The pipe against the tunnel engine's real country-routing device: the
// routing start document and its policy file, refused starts, policy
// replacement, close, and real packets between a client namespace and the
// device.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <set>

#include "CountryFixtures.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "Packets.hpp"
#include "lab/NetworkLab.hpp"
#include "support/RuntimeFixtures.hpp"

namespace orvinta::tunnel::countrytest {
namespace {

namespace packets = orvinta::testing::packets;
using Packet = std::vector<std::uint8_t>;

// The signing key and the device manager behind this fixture last for the whole program, so
// devices of earlier tests stay known to the manager. Tests stay apart because smartSession draws
// a fresh session id by default and the engine log is cleared around each test.
class CountryPipeDevice : public ::testing::Test {
protected:
    void SetUp() override {
        // This has to come before the first use of deviceEngine's functions: the first call
        // creates the manager they dereference, which is null until then, and points TMPDIR at the
        // folder policyFilesLeft counts in.
        signing = &programSigning();
        engineLog().reset();
    }
    // A test's inspect hook holds references to that test's local variables, which are gone by
    // now, so the hook must not survive into the next test.
    void TearDown() override { engineLog().reset(); }

    // The null first argument stands where CountryPipeLab passes its packet flow; the tests built
    // on this helper move no packets from a system. The default sample puts the server's clock at
    // offset 0 with a round trip of 0 ms.
    std::shared_ptr<CountryRoutingPipe> make(const VerifiedCountryRouting& routing, const VPNSession& session,
                                             const ServerSample& sample = serverSample()) {
        return CountryRoutingPipe::create(nullptr, routing, session, sample, deviceEngine());
    }

    CountrySigning* signing = nullptr;
};

// Comparing whole key sets makes a test fail on a surplus field as well as on a lacking one.
std::set<std::string> keysOf(const json& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.insert(key);
    return keys;
}

// The policy file can be examined only while the start call is under way, so the inspect hook
// copies what it finds into locals and the expectations follow once the pipe exists.
TEST_F(CountryPipeDevice, StartDocumentCarriesTheSessionAndAPrivatePolicyFile) {
    const VerifiedCountryRouting routing = signing->verified();
    const std::string envelope(routing.envelope.begin(), routing.envelope.end());
    std::string fileName;
    std::string fileContents;
    mode_t fileMode = 0;
    bool regular = false;
    // noteDocument runs this hook on the calling thread, before the device gets the document, so
    // the descriptor is still open and unread. An ASSERT in here leaves only the lambda; the
    // locals then keep their initial values and the expectations below fail too.
    engineLog().inspect = [&](const json& document) {
        const int fd = document["routing"]["policy_fd"].get<int>();
        struct stat info {};
        ASSERT_EQ(::fstat(fd, &info), 0);
        regular = S_ISREG(info.st_mode);
        fileMode = info.st_mode & 0777;
        char target[4096] = {};
        // readlink writes no terminator. The zeroed buffer and the size reduced by one guarantee
        // that the target ends in a null byte.
        const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        ASSERT_GT(n, 0);
        fileName = std::filesystem::path(target).filename().string();
        std::string contents(static_cast<std::size_t>(info.st_size), '\0');
        // pread leaves the file offset alone, so the device, which reads the same descriptor next,
        // finds it as the pipe handed it over.
        ASSERT_EQ(::pread(fd, contents.data(), contents.size(), 0), static_cast<ssize_t>(contents.size()));
        fileContents = contents;
    };
    const VPNSession session = smartSession();
    // A round trip of 35 ms instead of the helper's 0 shows that round_trip_ms is taken from the
    // sample and not merely a default.
    const auto pipe = make(routing, session, ServerSample{serverAt(0), 35});
    ASSERT_EQ(engineLog().documents.size(), 1u);
    const json document = engineLog().documents.front();

    EXPECT_EQ(keysOf(document), (std::set<std::string>{"mode", "protocol", "session_id", "revision", "lease_expires_at",
                                                       "entitlement_expires_at", "server_time", "round_trip_ms",
                                                       "connection", "routing"}));
    EXPECT_EQ(document["mode"], "packet_bridge");
    EXPECT_EQ(document["protocol"], "wireguard");
    EXPECT_EQ(document["session_id"], session.id);
    EXPECT_EQ(document["revision"], "5");
    EXPECT_EQ(document["lease_expires_at"], serverText(300));
    EXPECT_EQ(document["entitlement_expires_at"], serverText(3600));
    EXPECT_EQ(document["server_time"], serverText(0));
    EXPECT_EQ(document["round_trip_ms"], 35);
    // The whole object is compared, so the session's endpoint_host and endpoint_port must not
    // appear in it. The extra parentheses keep the preprocessor from splitting the macro's
    // arguments at the commas within the braces.
    EXPECT_EQ(document["connection"], (json{{"mtu", 1400},
                                            {"tunnel_addresses", {"10.77.0.2/32"}},
                                            {"dns_servers", {"1.0.0.53"}},
                                            {"allowed_ips", {"0.0.0.0/0"}}}));
    EXPECT_EQ(keysOf(document["routing"]),
              (std::set<std::string>{"environment", "direct_country_code", "version", "policy_sha256", "policy_fd"}));
    EXPECT_EQ(document["routing"]["environment"], "local");
    EXPECT_EQ(document["routing"]["direct_country_code"], "DE");
    EXPECT_EQ(document["routing"]["version"], kVersion);
    EXPECT_EQ(document["routing"]["policy_sha256"], routing.selection.policy_sha256);

    // The device read the envelope exactly, from a private file that is gone now.
    EXPECT_TRUE(regular);
    EXPECT_EQ(fileMode, 0600u);
    EXPECT_TRUE(fileName.starts_with("orvinta-country-")) << fileName;
    // The prefix has 16 characters, so the full name has 52. Linux adds " (deleted)" to the link
    // target of an unlinked file, ten characters more, so this also shows that the file still had
    // its name when the start was called.
    EXPECT_EQ(fileName.size(), std::string("orvinta-country-").size() + 36) << fileName;
    EXPECT_EQ(fileContents, envelope);
    EXPECT_EQ(policyFilesLeft(), 0);

    EXPECT_NE(pipe->handle(), 0u);
    // deviceStats asks the manager directly, past the pipe and the engine log, so the answer is
    // the device's own and no command is recorded.
    EXPECT_EQ(deviceStats(pipe->handle())["state"], "running");
    EXPECT_EQ(deviceStats(pipe->handle())["routing_country"], "DE");
}

// An engine whose start answers without a usable handle.
char* startWithoutHandle(const char*, std::size_t, ov_protect_socket_fn, void*) {
    // The reply is a heap copy and not the literal, because engine replies are released by whoever
    // receives them, as deviceStats does with ov_free_string. The added 1 copies the terminator.
    const char* text = R"({"ok":true})";
    char* copy = static_cast<char*>(std::malloc(std::strlen(text) + 1));
    std::memcpy(copy, text, std::strlen(text) + 1);
    return copy;
}
// Here the reply does carry a handle, but as a JSON number. The pipe must refuse it just like a
// missing one, although "ok" is true.
char* startWithNumberHandle(const char*, std::size_t, ov_protect_socket_fn, void*) {
    const char* text = R"({"ok":true,"handle":5})";
    char* copy = static_cast<char*>(std::malloc(std::strlen(text) + 1));
    std::memcpy(copy, text, std::strlen(text) + 1);
    return copy;
}

// Each case spoils one thing in an otherwise valid start and names the problem code that must come
// out. The faults lie before the engine call as well as in its reply, and in both situations the
// policy file has to be gone afterwards.
TEST_F(CountryPipeDevice, RefusedStartsLeaveNoPolicyFile) {
    const VerifiedCountryRouting good = signing->verified();
    struct Case {
        const char* name;
        std::function<void(VerifiedCountryRouting&, VPNSession&, ServerSample&)> change;
        const EngineFunctions* engine;
        std::string expected;
    };
    // Only the start function is swapped. Commands still pass through loggedCountryCommand, so a
    // stop sent after such a reply would show in the count at the end. The table is static because
    // the cases keep a pointer to it.
    static const EngineFunctions noHandle = [] {
        EngineFunctions f = deviceEngine();
        f.countryStart = &startWithoutHandle;
        return f;
    }();
    static const EngineFunctions numberHandle = [] {
        EngineFunctions f = deviceEngine();
        f.countryStart = &startWithNumberHandle;
        return f;
    }();
    // Some cases sit on a boundary. The expiry case sets the server's time equal to expires_at, so
    // a policy is already refused at that very instant. The lease case ends 900 seconds after the
    // server's time, whereas the fixture's usual 300 seconds are accepted. In the mismatch case
    // the signed policy says DE and the selection FR.
    const std::vector<Case> cases = {
        {"session without connection", [](auto&, VPNSession& s, auto&) { s.connection.reset(); }, &deviceEngine(),
         "config_unsupported"},
        {"return path", [](auto&, VPNSession& s, auto&) { s.return_path = ReturnSessionPath{}; }, &deviceEngine(),
         "routing_mode_unsupported"},
        {"no direct country", [](VerifiedCountryRouting& r, auto&, auto&) { r.selection.direct_country_code.reset(); },
         &deviceEngine(), "routing_mode_unsupported"},
        {"country mismatch", [](VerifiedCountryRouting& r, auto&, auto&) { r.selection.direct_country_code = "FR"; },
         &deviceEngine(), "routing_mode_unsupported"},
        {"expired at the server's time",
         [](VerifiedCountryRouting& r, auto&, ServerSample& s) { s.serverTime = r.policy.expires_at; }, &deviceEngine(),
         "routing_mode_unsupported"},
        {"lease beyond the engine's bound", [](auto&, VPNSession& s, auto&) { s.lease_expires_at = serverAt(900); },
         &deviceEngine(), "invalid_lease"},
        {"start reply without a handle", [](auto&, auto&, auto&) {}, &noHandle, "engine_unavailable"},
        {"handle as a number", [](auto&, auto&, auto&) {}, &numberHandle, "engine_unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from fresh copies, so that one case's change cannot be the reason
        // another one is refused.
        VerifiedCountryRouting routing = good;
        VPNSession session = smartSession();
        ServerSample sample = serverSample();
        c.change(routing, session, sample);
        // problemCode gives "none" when nothing is thrown, so a start that wrongly succeeds fails
        // the comparison; its pipe is released at once.
        EXPECT_EQ(problemCode([&] { (void)CountryRoutingPipe::create(nullptr, routing, session, sample, *c.engine); }),
                  c.expected);
        EXPECT_EQ(policyFilesLeft(), 0);
    }
    // None of them sent a stop for a device it never had.
    EXPECT_EQ(engineLog().count(0), 0);
}

// A replacement passes only if its session has the revision of the lease the device holds and its
// policy a higher version than the one in force. The steps break one condition at a time, and the
// device has to keep running through every refusal.
TEST_F(CountryPipeDevice, ReplacementNeedsTheLeaseInForceAndANewerVersion) {
    const VPNSession session = smartSession();
    const auto pipe = make(signing->verified(), session);
    const VerifiedCountryRouting newer = signing->verified(kVersion + 1);

    // Another revision than the lease the device holds.
    VPNSession renewed = smartSession("6", session.id);
    // The device was started with revision 5 and this session says 6. The policy itself is fine,
    // as the same call shows after the lease update.
    EXPECT_EQ(problemCode([&] { (void)pipe->replacePolicy(newer, renewed, serverSample()); }), "lease_expired");
    // Once the lease went in (command 2) the same policy goes through.
    const std::string lease = encodeEngineMessage(LeaseUpdate::make(renewed, serverSample())).text();
    EXPECT_EQ(pipe->command(2, lease)["ok"], true);
    EXPECT_EQ(problemCode([&] { (void)pipe->replacePolicy(newer, renewed, serverSample()); }), "none");
    // The version in force is now the newer one: neither it nor the old one replace it again.
    EXPECT_EQ(problemCode([&] { (void)pipe->replacePolicy(newer, renewed, serverSample()); }), "routing_policy_unavailable");
    EXPECT_EQ(problemCode([&] { (void)pipe->replacePolicy(signing->verified(), renewed, serverSample()); }),
              "routing_policy_unavailable");
    // The version is higher than the one in force, so only the expiry can be the reason for
    // refusal. Just the parsed policy is altered; the signed envelope still carries the later
    // date.
    VerifiedCountryRouting expired = signing->verified(kVersion + 2);
    expired.policy.expires_at = serverAt(-10);
    EXPECT_EQ(problemCode([&] { (void)pipe->replacePolicy(expired, renewed, serverSample()); }), "routing_mode_unsupported");

    // In order: the replacement refused for its lease, the lease update, the accepted replacement,
    // then the two refused for their version. The expired policy adds no fifth 3, so the pipe
    // turned it down without asking the engine.
    EXPECT_EQ(engineLog().seen(), (std::vector<std::int32_t>{3, 2, 3, 3, 3}));
    // One start document and four replacements. Index 0 is the start and index 1 the refused first
    // attempt, which makes index 2 the accepted replacement with version kVersion + 1 and revision
    // 6.
    ASSERT_EQ(engineLog().documents.size(), 5u);
    for (const json& document : engineLog().documents) EXPECT_TRUE(document["routing"].contains("policy_fd"));
    EXPECT_EQ(engineLog().documents[2]["routing"]["version"], kVersion + 1);
    EXPECT_EQ(engineLog().documents[2]["revision"], "6");
    EXPECT_EQ(policyFilesLeft(), 0);
    EXPECT_EQ(deviceStats(pipe->handle())["state"], "running");
}

// After close, each call that needs the device must fail with tunnel_unavailable, and neither a
// second close nor a later start may send the stop command (0) again.
TEST_F(CountryPipeDevice, ClosingIsFinalAndStopsTheDeviceOnce) {
    const auto pipe = make(signing->verified(), smartSession());
    const std::uint64_t handle = pipe->handle();
    testing::IOThread io;
    pipe->start(io.executor(), [](Packet) -> boost::asio::awaitable<void> { co_return; });
    EXPECT_EQ(pipe->stats()["state"], "running");

    pipe->close();
    pipe->close();
    EXPECT_TRUE(pipe->isClosed());
    EXPECT_EQ(engineLog().count(0), 1);
    // The manager still answers for a stopped handle, so the state can be read here although the
    // pipe's own stats call now throws.
    EXPECT_EQ(deviceStats(handle)["state"], "stopped");

    EXPECT_EQ(problemCode([&] { (void)pipe->command(1, std::nullopt); }), "tunnel_unavailable");
    EXPECT_EQ(problemCode([&] { (void)pipe->stats(); }), "tunnel_unavailable");
    EXPECT_EQ(problemCode([&] { (void)pipe->replacePolicy(signing->verified(kVersion + 1), smartSession(), serverSample()); }),
              "tunnel_unavailable");
    std::exception_ptr written;
    // The flag is checked right after writePackets returns, without waiting: on a closed pipe the
    // completion has to run within the call.
    bool completed = false;
    pipe->writePackets({packets::ipv4Packet("9.9.9.9", "10.77.0.2", 17, packets::udpBody(1, 2, "x"))},
                       [&](std::exception_ptr error) {
                           completed = true;
                           written = error;
                       });
    EXPECT_TRUE(completed);
    EXPECT_EQ(problemCode(written), "tunnel_unavailable");
    // Installing a reader on a closed pipe is harmless.
    pipe->start(io.executor(), [](Packet) -> boost::asio::awaitable<void> { co_return; });
    EXPECT_EQ(engineLog().count(0), 1);
}

// The reader is never started here and close is never called, so the stop can come only from the
// release of the last reference. The handle is copied out first because the pipe is gone when the
// device is asked.
TEST_F(CountryPipeDevice, ReleasingAnOpenPipeStopsItsDevice) {
    std::uint64_t handle = 0;
    {
        const auto pipe = make(signing->verified(), smartSession());
        handle = pipe->handle();
    }
    EXPECT_EQ(engineLog().count(0), 1);
    EXPECT_EQ(deviceStats(handle)["state"], "stopped");
}

// Rewriting accepts only settings whose single IPv4 address is the session's tunnel address
// without its prefix. It then replaces routes, IPv6 and DNS, and keeps the remote address and the
// MTU.
TEST_F(CountryPipeDevice, SettingsAreRewrittenForCountryRouting) {
    VPNSession session = smartSession();
    session.connection->tunnel_addresses = {"10.77.0.2/32"};
    const auto pipe = make(signing->verified(), session);

    using platform::NEIPv4Settings;
    struct Case {
        const char* name;
        // No value means settings without an IPv4 part, while an empty list means an IPv4 part
        // without addresses. Both are refused, but they are different inputs.
        std::optional<std::vector<std::string>> addresses;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"bare address", std::vector<std::string>{"10.77.0.2"}, true},
        {"with its prefix", std::vector<std::string>{"10.77.0.2/32"}, false},
        {"one more", std::vector<std::string>{"10.77.0.2", "10.77.0.3"}, false},
        {"none", std::vector<std::string>{}, false},
        {"another address", std::vector<std::string>{"10.77.0.9"}, false},
        {"no IPv4 settings", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::NEPacketTunnelNetworkSettings settings("node-1.example.net");
        if (c.addresses) {
            NEIPv4Settings v4(*c.addresses, std::vector<std::string>(c.addresses->size(), "255.255.255.255"));
            // These routes, like the IPv6 and DNS values below, differ from the expected results
            // on purpose, so that a value merely passed through would be noticed.
            v4.includedRoutes = std::vector<platform::NEIPv4Route>{{"10.0.0.0", "255.0.0.0"}};
            v4.excludedRoutes = std::vector<platform::NEIPv4Route>{{"203.0.113.7", "255.255.255.255"}};
            settings.ipv4Settings = v4;
        }
        settings.ipv6Settings = platform::NEIPv6Settings({"fd00::5"}, {64});
        settings.dnsSettings = platform::NEDNSSettings({"9.9.9.9"});
        settings.mtu = 1400;
        if (!c.accepted) {
            EXPECT_EQ(problemCode([&] { (void)pipe->rewriteNetworkSettings(settings); }), "config_unsupported");
            continue;
        }
        const platform::NEPacketTunnelNetworkSettings rewritten = pipe->rewriteNetworkSettings(settings);
        EXPECT_EQ(rewritten.tunnelRemoteAddress, "node-1.example.net");
        EXPECT_EQ(rewritten.mtu, 1400);
        EXPECT_EQ(rewritten.ipv4Settings->addresses, *c.addresses);
        EXPECT_EQ(rewritten.ipv4Settings->subnetMasks, (std::vector<std::string>{"255.255.255.255"}));
        // The whole IPv4 space is routed in and nothing is excluded: the device has to see every
        // packet to decide between the direct way and the tunnel.
        EXPECT_EQ(rewritten.ipv4Settings->includedRoutes, (std::vector<platform::NEIPv4Route>{{"0.0.0.0", "0.0.0.0"}}));
        EXPECT_EQ(rewritten.ipv4Settings->excludedRoutes, std::vector<platform::NEIPv4Route>{});
        ASSERT_TRUE(rewritten.ipv6Settings);
        EXPECT_EQ(rewritten.ipv6Settings->addresses, (std::vector<std::string>{"fd7c:41e2:9a3b:5c00::2"}));
        EXPECT_EQ(rewritten.ipv6Settings->networkPrefixLengths, (std::vector<int>{128}));
        // The ::/0 route also brings IPv6 into the tunnel, where the policy's "ipv6": "block" can
        // apply, instead of leaving it a way around.
        EXPECT_EQ(rewritten.ipv6Settings->includedRoutes, (std::vector<platform::NEIPv6Route>{{"::", 0}}));
        ASSERT_TRUE(rewritten.dnsSettings);
        EXPECT_EQ(rewritten.dnsSettings->servers, (std::vector<std::string>{"1.0.0.53"}));
        EXPECT_EQ(rewritten.dnsSettings->matchDomains, (std::vector<std::string>{""}));
    }
}

// --- Real packets ------------------------------------------------------------

// A client namespace whose default route leads into a TUN read by the pipe,
// and a host namespace in which the device runs and a UDP echo listens on a
// direct-country address.
class CountryPipeLab : public CountryPipeDevice {
protected:
    // GTEST_SKIP returns from here before anything is built, yet TearDown still runs, which is why
    // it has to cope with a null pipe and null namespaces.
    void SetUp() override {
        const std::string reason = lab::unavailableReason();
        if (!reason.empty()) GTEST_SKIP() << reason;
        CountryPipeDevice::SetUp();
        net = std::make_unique<CountryNamespaces>();
    }
    // The pipe goes first because it works on net->flow and its device runs in the host namespace;
    // both must exist until it has stopped.
    void TearDown() override {
        if (pipe) pipe->close();
        pipe.reset();
        net.reset();
        CountryPipeDevice::TearDown();
    }

    void startPipe() {
        // A Linux socket belongs to the network namespace it was opened in, so the device is
        // started inside the host namespace, where the echo can be reached.
        pipe = net->host.run([&] {
            return CountryRoutingPipe::create(net->flow, signing->verified(), smartSession(), serverSample(), deviceEngine());
        });
        // The handler runs on the io thread while the test reads the list from its own, hence the
        // lock here and the copy made under it in vpnPackets.
        pipe->start(io.executor(), [this](Packet packet) -> boost::asio::awaitable<void> {
            std::lock_guard guard(mutex);
            vpnSide.push_back(std::move(packet));
            co_return;
        });
    }

    std::vector<Packet> vpnPackets() {
        std::lock_guard guard(mutex);
        return {vpnSide.begin(), vpnSide.end()};
    }

    std::unique_ptr<CountryNamespaces> net;
    testing::IOThread io;
    std::shared_ptr<CountryRoutingPipe> pipe;
    std::mutex mutex;
    std::deque<Packet> vpnSide;
};

TEST_F(CountryPipeLab, DirectCountryLeavesDirectlyAndTheRestGoesToTheVPNSide) {
    startPipe();
    // The socket stays in the client namespace after run returns, so the test can send and receive
    // on it from outside.
    const int socket = net->client.run([] { return boundUDP("10.77.0.2", 6000); });
    ASSERT_GE(socket, 0);

    // A direct-country address: answered by the echo through the device's own socket.
    sendUDP(socket, "1.0.0.10", 7001, "direct hello");
    EXPECT_EQ(receiveUDP(socket), "direct hello");
    EXPECT_EQ(net->echoed.load(), 1);

    // Anything else comes out on the VPN side, untouched.
    sendUDP(socket, "9.9.9.9", 5000, "through the tunnel");
    // The packet crosses other threads, so the test polls for it, and it searches the list because
    // the client's system may send packets of its own.
    ASSERT_TRUE(eventually([&] {
        for (const Packet& p : vpnPackets()) {
            if (destinedTo(p, "9.9.9.9") && packets::udpDataIn(p) == "through the tunnel") return true;
        }
        return false;
    }));
    // This is checked only after a later packet has come out; right after the echo, a list without
    // the direct packet would prove little.
    for (const Packet& p : vpnPackets()) EXPECT_FALSE(destinedTo(p, "1.0.0.10"));

    // And the VPN side's answers reach the system.
    Packet answer = packets::ipv4Packet("9.9.9.9", "10.77.0.2", 17, packets::udpBody(5000, 6000, "from the tunnel"));
    // A null pointer means success, so the variable starts with an error. If the completion did
    // not run within the call, the result would read "other: not completed" instead of "none".
    std::exception_ptr written = std::make_exception_ptr(std::runtime_error("not completed"));
    pipe->writePackets({answer}, [&](std::exception_ptr error) { written = error; });
    EXPECT_EQ(problemCode(written), "none");
    EXPECT_EQ(receiveUDP(socket), "from the tunnel");

    // The echo's answer and the tunnel's; counted just after the write.
    const auto outputs = [&] { return std::stoull(pipe->stats()["system_output_packets"].get<std::string>()); };
    EXPECT_TRUE(eventually([&] { return outputs() >= 2; }));
    // One snapshot serves all the checks below, since the sum of the IPv4 and IPv6 counters
    // matches the input counter only if they were read together.
    const json stats = pipe->stats();
    EXPECT_EQ(stats["state"], "running");
    for (const char* key : {"system_input_packets", "system_accepted_packets", "encrypted_output_packets",
                            "system_output_packets", "system_ipv4_packets", "system_ipv6_packets", "last_push_result"}) {
        ASSERT_TRUE(stats.contains(key) && stats[key].is_string()) << key;
    }
    // The test sent two IPv4 packets, of which one went to the VPN side, hence at least 2, 2 and
    // 1. They are lower bounds because the system may add traffic of its own.
    EXPECT_GE(std::stoull(stats["system_ipv4_packets"].get<std::string>()), 2u);
    EXPECT_GE(std::stoull(stats["system_accepted_packets"].get<std::string>()), 2u);
    EXPECT_GE(std::stoull(stats["encrypted_output_packets"].get<std::string>()), 1u);
    EXPECT_EQ(std::stoull(stats["system_input_packets"].get<std::string>()),
              std::stoull(stats["system_ipv4_packets"].get<std::string>()) +
                  std::stoull(stats["system_ipv6_packets"].get<std::string>()));
    ::close(socket);

    // Once closed, the system's traffic goes nowhere.
    const std::size_t before = vpnPackets().size();
    pipe->close();
    const int late = net->client.run([] { return boundUDP("10.77.0.2", 6001); });
    sendUDP(late, "9.9.9.9", 5000, "after close");
    // A packet that goes nowhere leaves no event: time alone shows it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(vpnPackets().size(), before);
    ::close(late);
}

}  // namespace
}  // namespace orvinta::tunnel::countrytest
