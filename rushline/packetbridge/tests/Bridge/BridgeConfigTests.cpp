// Construction, configuration, host packet checks and our own resets, with
// packets written straight into the bridge and its answers read back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <span>
#include <algorithm>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lab/NetworkLab.hpp"
#include "rushline/engine/Errors.hpp"
#include "rushline/engine/packetbridge/Bridge.hpp"
#include "packet/Checksum.hpp"
#include "rushline/proxycore/Errors.hpp"
#include "support/HostPackets.hpp"

namespace {

using namespace orvinta::rushline;
using namespace std::chrono_literals;
using packetbridge::Bridge;

// A client whose dials all fail, so what the tests read back comes from the bridge and its kernel
// stack and not from a remote side.
class nullClient : public proxycore::Client {
public:
    void Close() override {}
    std::unique_ptr<proxycore::StreamConn> TCP(std::string_view) override { throw proxycore::DialError("none"); }
    std::unique_ptr<proxycore::HyUDPConn> UDP() override { throw proxycore::DialError("none"); }
};

// Adds a session flow limit to the failing client. The limit is a plain field, so one client can
// serve several bridges with a new value set before each is made.
class limitedClient : public nullClient, public packetbridge::SessionFlowLimiter {
public:
    std::uint64_t SessionFlowLimit() override { return limit; }
    std::uint64_t limit = 0;
};

// Reduces a call's outcome to one string: the error's code, "closed" for a ClosedError, or "ok"
// when nothing was thrown. Any other exception passes through and fails the test that made the
// call.
std::string codeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const RushlineError& e) {
        return e.Code;
    } catch (const proxycore::ClosedError&) {
        return "closed";
    }
    return "ok";
}

using orvinta::rushline::testing::get16;
using orvinta::rushline::testing::put16;
using orvinta::rushline::testing::get32;
using orvinta::rushline::testing::hostPacket;

// These refusals need no network lab, so this test has no skip. The MTUs 575 and 9001 are refused
// in an environment that is otherwise accepted, and "qa" is refused with the MTU 1280, so each
// case has one cause. The country variant gives the same code for a bad environment as for a bad
// MTU.
TEST(BridgeConstruction, VariantsRefuseTheirEnvironmentsAndMTUs) {
    auto client = std::make_shared<nullClient>();
    EXPECT_EQ(codeOf([&] { Bridge::New(client, "prod"); }), "rushline_environment_denied");
    EXPECT_EQ(codeOf([&] { Bridge::New(client, "staging"); }), "rushline_environment_denied");
    EXPECT_EQ(codeOf([&] { Bridge::NewAndroidSession(client, "local"); }), "rushline_environment_denied");
    EXPECT_EQ(codeOf([&] { Bridge::NewCountryDirect(client, "dev", 575); }), "routing_mode_unsupported");
    EXPECT_EQ(codeOf([&] { Bridge::NewCountryDirect(client, "dev", 9001); }), "routing_mode_unsupported");
    EXPECT_EQ(codeOf([&] { Bridge::NewCountryDirect(client, "qa", 1280); }), "routing_mode_unsupported");
}

// A process without the capabilities to make a namespace gets the stack's
// construction error, and the bridge is not made.
TEST(BridgeConstruction, WithoutTheRightToMakeANamespaceTheStackIsRefused) {
    const std::string reason = orvinta::lab::unavailableReason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    // Dropped capabilities do not come back, so the child drops them and reports through its exit
    // status, while the test process keeps its own for the tests that follow.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        // Version 3 of the capability header describes 64 capabilities in two 32-bit halves, hence
        // two elements. All zero clears the effective, permitted and inheritable sets.
        __user_cap_data_struct none[2]{};
        // _exit ends the child at once, without the exit handlers and buffered output it inherited
        // from the test process.
        if (::syscall(SYS_capset, &header, none) != 0) ::_exit(2);
        auto client = std::make_shared<nullClient>();
        const std::string code = codeOf([&] { Bridge::New(client, "dev"); });
        ::_exit(code == "rushline_stack_nic" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WEXITSTATUS means something only after a normal exit. A child killed by a signal stops the
    // test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another outcome than rushline_stack_nic, 2: capset failed";
}

// The process's stack source in place for one test, the default again after.
struct sourceInstalled {
    explicit sourceInstalled(packetbridge::StackSource source) { packetbridge::useStackSource(std::move(source)); }
    // An empty source makes kernelStack::create fall back to the one that builds the stack in this
    // process.
    ~sourceInstalled() { packetbridge::useStackSource({}); }
};

// A stack of stand-in descriptors, for the checks that only count them.
orvinta::netstack::PrivateStack standInStack(bool tun, bool listener4, bool listener6, bool ipv6) {
    using orvinta::netstack::Fd;
    orvinta::netstack::PrivateStack stack;
    // An eventfd is a valid descriptor that fails the TUN ioctls, so a kernelStack made from it
    // takes plain packets.
    if (tun) stack.tun = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (listener4) stack.listener4 = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listener6) stack.listener6 = Fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // The ports are made up and nothing is bound to them. They are nonzero exactly where a
    // listener exists, so a case fails for its missing descriptor and not for a port that
    // contradicts it.
    stack.port4 = listener4 ? 4000 : 0;
    stack.port6 = listener6 ? 6000 : 0;
    stack.ipv6 = ipv6;
    return stack;
}

// Where the stack comes from is the process's choice (the provider asks the
// tunnel service); what goes wrong there reaches the bridge's maker as the
// stack's error code, and a stack without what its families need is none.
TEST(BridgeConstruction, AStackSourcesFailureIsTheBridgesErrorCode) {
    using orvinta::netstack::Fault;
    using orvinta::netstack::StackError;
    struct sourceCase {
        const char* name;
        packetbridge::StackSource source;
        const char* code;
    };
    // Gives a source that throws the fault instead of returning a stack, which takes create()
    // through its StackError branch.
    const auto failing = [](Fault fault) {
        return [fault](unsigned, bool) -> orvinta::netstack::PrivateStack { throw StackError(fault); };
    };
    // Gives a source that succeeds with an incomplete stack, so the refusal has to come from the
    // checks create() makes afterwards.
    const auto giving = [](bool tun, bool listener4, bool listener6, bool ipv6) {
        return [=](unsigned, bool) { return standInStack(tun, listener4, listener6, ipv6); };
    };
    const sourceCase cases[] = {
        {"no namespace", failing(Fault::nic), "rushline_stack_nic"},
        {"receive budget", failing(Fault::receiveBudget), "rushline_stack_receive_budget"},
        {"send budget", failing(Fault::sendBudget), "rushline_stack_send_budget"},
        {"routes", failing(Fault::promiscuous), "rushline_stack_promiscuous"},
        {"listeners", failing(Fault::spoofing), "rushline_stack_spoofing"},
        {"another exception", [](unsigned, bool) -> orvinta::netstack::PrivateStack { throw std::runtime_error("gone"); },
         "rushline_stack_nic"},
        {"nothing", giving(false, false, false, false), "rushline_stack_nic"},
        {"no TUN", giving(false, true, true, true), "rushline_stack_nic"},
        {"no IPv4 listener", giving(true, false, true, true), "rushline_stack_nic"},
        {"IPv6 without its listener", giving(true, true, false, true), "rushline_stack_nic"},
        {"an IPv6 listener without IPv6", giving(true, true, true, false), "rushline_stack_nic"},
    };
    auto client = std::make_shared<nullClient>();
    for (const auto& c : cases) {
        // Lives for one pass of the loop, so the default source is back before the next case
        // installs its own, and also after the last.
        sourceInstalled installed(c.source);
        EXPECT_EQ(codeOf([&] { Bridge::New(client, "dev"); }), c.code) << c.name;
    }
}

// TCP buffer settings the stack cannot write (/proc/sys read-only in a mount
// namespace of the child's own) refuse the bridge with the budget error.
TEST(BridgeConstruction, TCPBufferSettingsThatCannotBeWrittenAreRefused) {
    const std::string reason = orvinta::lab::unavailableReason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The order matters. Private propagation comes first, so that the later mounts do not
        // reach the parent's namespace. The bind then makes /proc/sys a mount of its own, because
        // only a mount can be remounted, and the last call sets that mount read-only. Files under
        // it can still be read, but a write fails.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("/proc/sys", "/proc/sys", nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
            ::mount(nullptr, "/proc/sys", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            ::_exit(2);
        auto client = std::make_shared<nullClient>();
        ::_exit(codeOf([&] { Bridge::New(client, "dev"); }) == "rushline_stack_receive_budget" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another outcome, 2: the mount could not be made";
}

// Fixture for the tests that need a real stack. A skip in SetUp also keeps the test body from
// running, so the bodies need no check of their own.
class BridgeRaw : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string reason = orvinta::lab::unavailableReason();
        if (!reason.empty()) GTEST_SKIP() << reason;
    }
    std::shared_ptr<nullClient> client = std::make_shared<nullClient>();
};

TEST_F(BridgeRaw, ConfigurationCallsCheckTheirInputAndFreeze) {
    auto local = Bridge::New(client, "local");
    std::vector<std::string> many;
    // Builds 33 destinations, one more than the bridge takes. The pop_back below leaves 32, which
    // is accepted, so the two calls mark the limit from both sides.
    for (int i = 1; i <= 33; ++i) many.push_back("10.0.0." + std::to_string(i) + ":80");
    EXPECT_EQ(codeOf([&] { local->RestrictDestinations(many); }), "rushline_invalid_destinations");
    EXPECT_EQ(codeOf([&] { local->RestrictDestinations({}); }), "rushline_invalid_destinations");
    many.pop_back();
    EXPECT_EQ(codeOf([&] { local->RestrictDestinations(many); }), "ok");
    // Each accepted or refused call here leaves the bridge configurable. Only a packet ends that,
    // further down.
    EXPECT_EQ(codeOf([&] { local->RestrictDestinations({"10.0.0.1:0"}); }), "rushline_invalid_destination");
    EXPECT_EQ(codeOf([&] { local->RestrictDestinations({"example.com:80"}); }), "rushline_invalid_destination");
    EXPECT_EQ(codeOf([&] { local->RestrictDestinations({"[2001:db8::1]:443"}); }), "ok");
    using namespace std::string_literals;
    for (const std::string& host : {"10.0.0.1\0junk:80"s, "[2001:db8::1\0]:443"s, "[10.0.0.1]:80"s, "2001:db8::1:443"s}) {
        EXPECT_EQ(codeOf([&] { local->RestrictDestinations({host}); }), "rushline_invalid_destination") << host.size();
    }

    const std::map<std::string, std::string> good = {{"198.18.0.100:443", "127.0.0.1:8443"},
                                                     {"198.18.0.100:42420", "[::1]:42420"}};
    // Even a local bridge answers with this code when the map has one target where two are needed.
    EXPECT_EQ(codeOf([&] { local->SetLocalFixtureTargets({{"198.18.0.100:443", "127.0.0.1:8443"}}); }),
              "rushline_local_fixture_only");
    EXPECT_EQ(codeOf([&] {
                  local->SetLocalFixtureTargets({{"198.18.0.100:443", "127.0.0.1:1"}, {"198.18.0.1:42420", "127.0.0.1:2"}});
              }),
              "rushline_fixture_target_missing");
    EXPECT_EQ(codeOf([&] {
                  local->SetLocalFixtureTargets(
                      {{"198.18.0.100:443", "192.0.2.1:443"}, {"198.18.0.100:42420", "127.0.0.1:2"}});
              }),
              "rushline_fixture_loopback_required");
    EXPECT_EQ(codeOf([&] { local->SetLocalFixtureTargets(good); }), "ok");
    auto dev = Bridge::New(client, "dev");
    // The same map that the local bridge took, so the environment alone decides.
    EXPECT_EQ(codeOf([&] { dev->SetLocalFixtureTargets(good); }), "rushline_local_fixture_only");

    // The first well-formed packet freezes the configuration.
    local->WritePacket(hostPacket(false, 17, "10.77.0.2", "198.51.100.1", 4000, 9, 0, 0, 0, "x"));
    EXPECT_EQ(codeOf([&] { local->RestrictDestinations({"10.0.0.1:80"}); }), "rushline_configuration_frozen");
    EXPECT_EQ(codeOf([&] { local->SetLocalFixtureTargets(good); }), "rushline_configuration_frozen");
    EXPECT_EQ(codeOf([&] { local->ConfigureSessionDNS("9.9.9.9:53"); }), "rushline_configuration_frozen");
    // Freezing is per bridge: dev has taken no packet yet, so the call that local just refused
    // still works on it.
    EXPECT_EQ(codeOf([&] { dev->ConfigureSessionDNS("9.9.9.9:53"); }), "ok");
}

TEST_F(BridgeRaw, CountersAndCapacities) {
    auto bridge = Bridge::New(client, "dev");
    EXPECT_EQ(packetbridge::counterNames.size(), 28u);
    EXPECT_EQ(packetbridge::counterNames[20], "tcp_pending_dropped");
    // Index 23 reads a capacity and not a running count. It depends on the variant: 16 for this
    // bridge, 30 for an Android session and 64 for the country bridge below.
    EXPECT_EQ(bridge->Counter(23), 16u);
    // The valid indexes are 0 to 27. An index past them reads 0 and does not throw, up to the
    // largest 64-bit value.
    EXPECT_EQ(bridge->Counter(28), 0u);
    EXPECT_EQ(bridge->Counter(static_cast<std::uint64_t>(-1)), 0u);
    EXPECT_EQ(Bridge::NewAndroidSession(client, "prod")->Counter(23), 30u);
    auto limited = std::make_shared<limitedClient>();
    // A client's limit of 128 is taken as the capacity, while 127 and 0 leave the session at its
    // usual 30.
    for (const auto& [limit, capacity] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{128, 128}, {127, 30}, {0, 30}}) {
        limited->limit = limit;
        EXPECT_EQ(Bridge::NewAndroidSession(limited, "dev")->Counter(23), capacity) << limit;
    }
    EXPECT_EQ(Bridge::NewCountryDirect(client, "prod", 1500)->Counter(23), 64u);
}

TEST_F(BridgeRaw, MalformedHostPacketsAreCountedNeverFatal) {
    auto bridge = Bridge::New(client, "dev");
    struct row {
        const char* name;
        std::vector<std::uint8_t> packet;
        std::string code;
        // Index of the one counter that must rise by one. 28 lies past the last index and means
        // that no counter moves.
        std::size_t counter;
    };
    auto badIPv4 = hostPacket(false, 6, "10.77.0.2", "198.51.100.1", 4000, 80, 0x02, 1, 0);
    // Keeps the IPv4 header alone, then flips the low byte of its checksum. The packet is long
    // enough to be taken, so it is counted and not refused with an error.
    badIPv4.resize(20);
    badIPv4[11] ^= 0xFF;
    auto badTCP = hostPacket(false, 6, "10.77.0.2", "198.51.100.1", 4000, 80, 0x02, 1, 0);
    // Flipped after the checksum was computed, so the lengths and the IP header stay right and
    // only the TCP checksum fails.
    badTCP.back() ^= 0x01;
    auto badUDP = hostPacket(true, 17, "fd77::2", "2001:db8::1", 4000, 53, 0, 0, 0, "abc");
    badUDP.back() ^= 0x01;
    auto shortTotal = hostPacket(false, 17, "10.77.0.2", "198.51.100.1", 4000, 9, 0, 0, 0, "abc");
    shortTotal[3] = 60;  // total length beyond the packet
    auto udpLength = hostPacket(true, 17, "fd77::2", "2001:db8::1", 4000, 9, 0, 0, 0, "abc");
    // The UDP length field is at 40 + 4 = 44, behind the IPv6 header. A length of 4 is less than
    // the 8 bytes of the UDP header itself.
    put16(udpLength, 44, 4);
    auto tcpOffset = hostPacket(true, 6, "fd77::2", "2001:db8::1", 4000, 80, 0x02, 1, 0);
    // Byte 12 of the TCP header, at 40 + 12 = 52, holds the data offset in its upper half: 15
    // words, so a header of 60 bytes.
    tcpOffset[52] = 0xF0;
    auto fragment = hostPacket(false, 17, "10.77.0.2", "198.51.100.1", 4000, 9, 0, 0, 0, "abc");
    fragment[6] = 0x20;  // more fragments
    // The checksum covers its own field, so the field is zeroed before the sum is made again.
    // Without a valid checksum the packet would be counted as malformed and would not show how a
    // fragment is treated.
    fragment[10] = fragment[11] = 0;
    put16(fragment, 10, orvinta::packet::checksum({fragment.data(), 20}));
    auto extension = hostPacket(true, 6, "fd77::2", "2001:db8::1", 4000, 80, 0x02, 1, 0);
    extension[6] = 0;  // a hop-by-hop header, not walked
    const std::vector<row> rows = {
        {"IPv4 fragment", fragment, "ok", 28},
        {"IPv6 extension header", extension, "ok", 28},
        {"39-byte IPv6", std::vector<std::uint8_t>(39, 0x60), "rushline_invalid_packet", 9},
        {"IPv4 header only, bad checksum", badIPv4, "ok", 9},
        {"TCP checksum", badTCP, "ok", 7},
        {"UDP checksum over IPv6", badUDP, "ok", 8},
        {"IPv4 total length", shortTotal, "ok", 9},
        {"UDP length", udpLength, "ok", 9},
        {"TCP data offset", tcpOffset, "ok", 9},
    };
    std::uint64_t before[28];
    for (const auto& r : rows) {
        // A snapshot per row, because the counters keep rising over the life of the one bridge.
        // The loop below compares all 28, so a packet counted twice or under a second index fails
        // too.
        for (std::size_t i = 0; i < 28; ++i) before[i] = bridge->Counter(i);
        EXPECT_EQ(codeOf([&] { bridge->WritePacket(r.packet); }), r.code) << r.name;
        for (std::size_t i = 0; i < 28; ++i)
            EXPECT_EQ(bridge->Counter(i) - before[i], i == r.counter ? 1u : 0u) << r.name << " counter " << i;
    }
    // Three packets refused before any parsing of their contents matters: 19 bytes is less than an
    // IPv4 header, 1281 is one byte over the MTU of 1280, and 0x50 claims IP version 5.
    EXPECT_EQ(codeOf([&] { bridge->WritePacket(std::vector<std::uint8_t>(19, 0x45)); }), "rushline_invalid_packet");
    EXPECT_EQ(codeOf([&] { bridge->WritePacket(std::vector<std::uint8_t>(1281, 0x45)); }), "rushline_invalid_packet");
    EXPECT_EQ(codeOf([&] { bridge->WritePacket(std::vector<std::uint8_t>(40, 0x50)); }), "rushline_invalid_packet");
    // The same packets as one burst: each counted as alone, the refused ones
    // not taken and not ending the burst.
    const std::vector<std::uint8_t> tooShort(19, 0x45), tooLong(1281, 0x45), versionless(40, 0x50);
    // The spans only point at the packets, so the vectors behind them have to outlive the
    // WritePackets call.
    std::vector<std::span<const std::uint8_t>> burst{tooShort};
    std::size_t accepted = 0;
    for (const auto& r : rows) {
        burst.emplace_back(r.packet);
        burst.emplace_back(versionless);
        // Eight of the nine rows count as accepted, malformed ones included. The 39-byte IPv6
        // packet is not accepted, though it still raises counter 9.
        if (r.code == "ok") ++accepted;
    }
    burst.emplace_back(tooLong);
    for (std::size_t i = 0; i < 28; ++i) before[i] = bridge->Counter(i);
    EXPECT_EQ(bridge->WritePackets(burst), accepted);
    for (std::size_t i = 0; i < 28; ++i) {
        // Expected from the rows alone: five for counter 9, one each for 7 and 8, and none
        // elsewhere. The too short, too long and versionless packets must therefore add nothing.
        const auto expected = std::ranges::count_if(rows, [&](const row& r) { return r.counter == i; });
        EXPECT_EQ(bridge->Counter(i) - before[i], static_cast<std::uint64_t>(expected)) << "burst, counter " << i;
    }
    // None of them reached a flow or produced an answer.
    EXPECT_FALSE(bridge->ReadPacketContext(50ms).has_value());
}

TEST_F(BridgeRaw, SegmentsOfNoFlowAndRefusedSYNsGetOurReset) {
    auto bridge = Bridge::New(client, "dev");
    bridge->RestrictDestinations({"198.51.100.1:80"});
    // A bare ACK of no connection: RST with the segment's acknowledgment as
    // its sequence number.
    bridge->WritePacket(hostPacket(false, 6, "10.77.0.2", "198.51.100.1", 40000, 80, 0x10, 1000, 777777));
    auto rst = bridge->ReadPacketContext(1s);
    ASSERT_TRUE(rst.has_value());
    ASSERT_EQ(rst->size(), 40u);
    // The flags are byte 13 of the TCP header, at 20 + 13 = 33 behind an IPv4 header without
    // options. 0x04 is RST alone, without ACK.
    EXPECT_EQ((*rst)[33], 0x04);
    EXPECT_EQ(get32(*rst, 24), 777777u);
    // The ports are swapped against the packet sent, since the reset speaks for the destination.
    EXPECT_EQ(get16(*rst, 20), 80);
    EXPECT_EQ(get16(*rst, 22), 40000);
    // A sum over a header that includes its own correct checksum comes out as 0.
    EXPECT_EQ(orvinta::packet::checksum({rst->data(), 20}), 0);
    // An IPv6 SYN outside the allow-list: RST|ACK acknowledging the SYN.
    bridge->WritePacket(hostPacket(true, 6, "fd77::2", "2001:db8::1", 40001, 443, 0x02, 5000, 0));
    rst = bridge->ReadPacketContext(1s);
    ASSERT_TRUE(rst.has_value());
    ASSERT_EQ(rst->size(), 60u);
    // Behind the 40-byte IPv6 header the flags are at 40 + 13 = 53, and 0x14 is RST|ACK. The
    // acknowledgment number at 40 + 8 = 48 is 5000 + 1, because a SYN takes up one sequence
    // number.
    EXPECT_EQ((*rst)[53], 0x14);
    EXPECT_EQ(get32(*rst, 48), 5001u);
    // Both counters stand at 1 after two packets: the refused SYN was counted, the bare ACK was
    // not.
    EXPECT_EQ(bridge->Counter(5), 1u);
    EXPECT_EQ(bridge->Counter(0), 1u);
    // A RST of no connection is not answered.
    bridge->WritePacket(hostPacket(false, 6, "10.77.0.2", "198.51.100.1", 40002, 80, 0x04, 1, 0));
    EXPECT_FALSE(bridge->ReadPacketContext(100ms).has_value());
}

// A resend of a refused SYN (same ports, same initial sequence number) gets
// the reset again and is no new attempt; another sequence number is one. Of
// the refusals the latest 256 are remembered.
TEST_F(BridgeRaw, AResentRefusedSYNIsRefusedAgainWithoutANewAttempt) {
    auto bridge = Bridge::New(client, "dev");
    bridge->RestrictDestinations({"198.51.100.1:80"});
    // Whether the SYN got the reset that acknowledges it.
    const auto refused = [&](std::uint16_t port, std::uint32_t seq) {
        bridge->WritePacket(hostPacket(false, 6, "10.77.0.2", "198.51.100.2", port, 80, 0x02, seq, 0));
        const auto rst = bridge->ReadPacketContext(1s);
        return rst && rst->size() == 40 && (*rst)[33] == 0x14 && get16(*rst, 22) == port && get32(*rst, 28) == seq + 1;
    };
    struct step {
        std::uint16_t port;
        std::uint32_t seq;
        std::uint64_t started;  // attempts counted so far
        const char* what;
    };
    // One sequence number is remembered per host port. The fifth step returns to 1000 after 2000
    // took its place, so it counts as a new attempt, while a new port starts an entry of its own.
    const std::vector<step> steps = {
        {30000, 1000, 1, "first"},
        {30000, 1000, 1, "resent"},
        {30000, 1000, 1, "resent again"},
        {30000, 2000, 2, "another sequence number"},
        {30000, 1000, 3, "the first number, replaced by the second"},
        {30001, 1000, 4, "another host port"},
        {30001, 1000, 4, "resent on it"},
    };
    for (const auto& s : steps) {
        EXPECT_TRUE(refused(s.port, s.seq)) << s.what;
        EXPECT_EQ(bridge->Counter(0), s.started) << s.what;
        EXPECT_EQ(bridge->Counter(5), s.started) << s.what;
    }
    // 255 more refusals: the oldest remembered one (30000) gives way.
    for (std::uint16_t port = 30002; port < 30257; ++port) ASSERT_TRUE(refused(port, 7)) << port;
    // 4 attempts from the steps and 255 from the loop make 259.
    EXPECT_EQ(bridge->Counter(0), 259u);
    // Ports 30000 to 30256 are 257 entries for 256 places, so 30000 is gone and 30001 is now the
    // oldest one kept. It is checked before 30000, whose new refusal would be remembered in turn
    // and could push it out.
    EXPECT_TRUE(refused(30001, 1000));
    EXPECT_EQ(bridge->Counter(0), 259u);
    EXPECT_TRUE(refused(30256, 7));
    EXPECT_EQ(bridge->Counter(0), 259u);
    // Forgotten, so the same SYN is refused as a new attempt and both counters go to 260.
    EXPECT_TRUE(refused(30000, 1000));
    EXPECT_EQ(bridge->Counter(0), 260u);
    EXPECT_EQ(bridge->Counter(5), 260u);
}

TEST_F(BridgeRaw, AdmittedSYNIsAnsweredByTheKernelFromTheOriginalPort) {
    for (const bool v6 : {false, true}) {
        // A new bridge for each family, so that counter 15 below starts from 0 both times.
        auto bridge = Bridge::New(client, "dev");
        const std::string src = v6 ? "fd77::2" : "10.77.0.2", dst = v6 ? "2001:db8::5" : "198.51.100.5";
        bridge->WritePacket(hostPacket(v6, 6, src, dst, 41000, 8080, 0x02, 9000, 0));
        const auto synAck = bridge->ReadPacketContext(2s);
        ASSERT_TRUE(synAck.has_value()) << v6;
        const std::size_t ip = v6 ? 40 : 20;
        // 0x12 is SYN|ACK. The acknowledgment of 9001 below is the SYN's 9000 plus one.
        EXPECT_EQ((*synAck)[ip + 13], 0x12) << v6;
        EXPECT_EQ(get16(*synAck, ip), 8080) << v6;
        EXPECT_EQ(get16(*synAck, ip + 2), 41000) << v6;
        EXPECT_EQ(get32(*synAck, ip + 8), 9001u) << v6;
        // The rewritten port left a checksum that still verifies.
        const std::size_t addresses = v6 ? 8 : 12, length = v6 ? 16 : 4;
        const std::span<const std::uint8_t> bytes(*synAck);
        EXPECT_EQ(orvinta::packet::transportChecksum(bytes.subspan(addresses, length), bytes.subspan(addresses + length, length),
                                                     6, bytes.subspan(ip)),
                  0)
            << v6;
        EXPECT_EQ(bridge->Counter(15), 1u);
    }
}

TEST_F(BridgeRaw, SmallMTUCountryBridgeRefusesIPv6Itself) {
    // IPv6 needs a link MTU of at least 1280, so at 1000 the kernel stack cannot carry it.
    auto bridge = Bridge::NewCountryDirect(client, "dev", 1000);
    bridge->WritePacket(hostPacket(true, 6, "fd77::2", "2001:db8::1", 40001, 443, 0x02, 5000, 0));
    const auto rst = bridge->ReadPacketContext(1s);
    ASSERT_TRUE(rst.has_value());
    EXPECT_EQ((*rst)[53], 0x14);
    // This counter rises to 1 for a SYN that the kernel answers, so 0 here shows that the SYN
    // never got that far.
    EXPECT_EQ(bridge->Counter(15), 0u);
}

// Each variant asks its source for its own MTU, and only "local" for
// loopback destinations.
TEST_F(BridgeRaw, EachVariantAsksTheStackSourceForItsMTUAndLoopback) {
    // Declared before the source that refers to it, so the source is uninstalled before the list
    // is destroyed.
    std::vector<std::pair<unsigned, bool>> asked;
    sourceInstalled installed([&](unsigned mtu, bool allowLoopback) {
        asked.emplace_back(mtu, allowLoopback);
        // Records the request and then builds a real stack, since each bridge needs a working one
        // to be constructed.
        return orvinta::netstack::build(mtu, allowLoopback).stack;
    });
    Bridge::New(client, "local")->Close();
    Bridge::New(client, "dev")->Close();
    Bridge::NewAndroidSession(client, "prod")->Close();
    Bridge::NewCountryDirect(client, "local", 1000)->Close();
    Bridge::NewCountryDirect(client, "prod", 1500)->Close();
    EXPECT_EQ(asked, (std::vector<std::pair<unsigned, bool>>{{1280, true}, {1280, false}, {1280, false}, {1000, true}, {1500, false}}));
}

// The stack's TUN carries the virtio-net header the bridge joins and splits
// with; a TUN whose header has another size is no stack, whatever its source.
TEST_F(BridgeRaw, TheStacksTUNCarriesTheVirtioHeaderAndAnotherSizeIsRefused) {
    EXPECT_TRUE(packetbridge::kernelStack::create(1280, false)->vnetHeader());
    // Calls the constructor directly, past the checks in create(). The eventfd does not answer
    // TUNGETIFF, so the stack reports plain packets and does not throw.
    EXPECT_FALSE(packetbridge::kernelStack(standInStack(true, true, false, false)).vnetHeader()) << "not a TUN";
    sourceInstalled installed([](unsigned mtu, bool allowLoopback) {
        auto stack = orvinta::netstack::build(mtu, allowLoopback).stack;
        // The kernel accepts 12 as a header length, so the source succeeds and the refusal comes
        // from the size comparison in the kernelStack constructor.
        int size = 12;
        if (::ioctl(stack.tun.get(), TUNSETVNETHDRSZ, &size) != 0) ADD_FAILURE() << "the header size was not set";
        return stack;
    });
    EXPECT_EQ(codeOf([&] { Bridge::New(client, "dev"); }), "rushline_stack_nic");
}

TEST_F(BridgeRaw, CloseIsFinal) {
    auto bridge = Bridge::New(client, "dev");
    bridge->Close();
    // A second Close must do no harm.
    bridge->Close();
    EXPECT_EQ(codeOf([&] {
                  bridge->WritePacket(hostPacket(false, 17, "10.77.0.2", "198.51.100.1", 4000, 9, 0, 0, 0, "x"));
              }),
              "closed");
    // Kept in a variable because the span in the burst does not own the bytes. A temporary packet
    // would be gone before the call.
    const auto datagram = hostPacket(false, 17, "10.77.0.2", "198.51.100.1", 4000, 9, 0, 0, 0, "x");
    const std::vector<std::span<const std::uint8_t>> burst{datagram};
    EXPECT_EQ(codeOf([&] { (void)bridge->WritePackets(burst); }), "closed");
    EXPECT_EQ(codeOf([&] { (void)bridge->ReadPacketContext(10ms); }), "closed");
    // After Close, configuration calls answer as frozen, while the packet calls answer as closed.
    EXPECT_EQ(codeOf([&] { bridge->RestrictDestinations({"10.0.0.1:80"}); }), "rushline_configuration_frozen");
}

TEST_F(BridgeRaw, OneHostPortToTwoPortsOfOneAddressIsRemappedForTheKernel) {
    // Both connections share the host port and the remote address and differ only in the remote
    // port. The stack has a single IPv4 listener port, so with the host port kept the kernel could
    // not tell them apart.
    auto bridge = Bridge::New(client, "dev");
    bridge->WritePacket(hostPacket(false, 6, "10.77.0.2", "198.51.100.5", 41000, 8080, 0x02, 100, 0));
    bridge->WritePacket(hostPacket(false, 6, "10.77.0.2", "198.51.100.5", 41000, 8081, 0x02, 200, 0));
    // A set, because the two answers may come in either order.
    std::set<std::pair<std::uint16_t, std::uint32_t>> answers;
    for (int i = 0; i < 2; ++i) {
        const auto synAck = bridge->ReadPacketContext(2s);
        ASSERT_TRUE(synAck.has_value());
        EXPECT_EQ((*synAck)[33], 0x12);
        // The host must see the port it used, whatever port stood in for it towards the kernel.
        EXPECT_EQ(get16(*synAck, 22), 41000);
        answers.emplace(get16(*synAck, 20), get32(*synAck, 28));
    }
    // Each remote port is paired with its own SYN's number plus one, 100 + 1 and 200 + 1, so
    // answers mixed up between the two connections would fail.
    const std::set<std::pair<std::uint16_t, std::uint32_t>> expected = {{8080, 101}, {8081, 201}};
    EXPECT_EQ(answers, expected);
    EXPECT_EQ(bridge->Counter(15), 2u);
}

}  // namespace
