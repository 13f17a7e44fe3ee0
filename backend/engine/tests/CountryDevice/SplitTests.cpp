// The country split on its own: the policy file, the split's refusals, the
// per-packet decision and the direct dialer with its failure classes, flows
// and generations.
#include <sys/stat.h>

#include <condition_variable>
#include <cstring>
#include <system_error>

#include "CountryLab.hpp"
#include "backend/Error.hpp"
#include "packet/Checksum.hpp"
#include "backend/RoutingStart.hpp"
#include "rushline/engine/packetbridge/Bridge.hpp"
#include "rushline/proxycore/Errors.hpp"
#include "rushline/quic/Errors.hpp"

namespace orvinta::backend::countrytest {
namespace {

using namespace std::chrono_literals;

// Builds a gate on the virtual clock, so a test can expire it by advancing time. The deadline lies
// one second short of the lease: the default 60 s gives now + 59'000'000'000 ns, and advancing the
// clock by 60 s is sure to pass it.
std::shared_ptr<LeaseGate> openGate(const testing::VirtualClock& clock, std::chrono::seconds lease = 60s) {
    auto gate = std::make_shared<LeaseGate>(clock.function());
    gate->replace(nullptr, GateState{false, clock.now() + std::chrono::nanoseconds(lease).count() - 1'000'000'000, true});
    return gate;
}

// The protection callback for tests in which protection is not the subject: it accepts whatever
// descriptor number it gets.
Protect always() {
    return [](int) { return true; };
}

TEST(CountryPolicyFile, SizeKindAndOffsetRules) {
    {
        // The largest size accepted is 3 * 1024 * 1024 = 3'145'728 bytes. The descriptor is then
        // moved to offset 100, so a reader that started from the current position would come back
        // 100 bytes short.
        PolicyFile full(std::string(3'145'728, 'x'));
        ::lseek(full.fd(), 100, SEEK_SET);
        EXPECT_EQ(readCountryFD(full.fd()).size(), 3'145'728u);
        // The host's descriptor stays open and keeps its offset.
        EXPECT_EQ(::lseek(full.fd(), 0, SEEK_CUR), 100);
    }
    // One byte over the limit is an error, not a cut: a shortened policy is never handed back.
    PolicyFile over(std::string(3'145'729, 'x'));
    EXPECT_THROW(readCountryFD(over.fd()), RoutingPolicyUnavailable);
    PolicyFile empty("");
    EXPECT_THROW(readCountryFD(empty.fd()), RoutingPolicyUnavailable);
    // Opening a directory read-only succeeds, so the descriptor is valid and the refusal has to
    // come from its kind.
    const int directory = ::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_THROW(readCountryFD(directory), RoutingPolicyUnavailable);
    ::close(directory);
    EXPECT_THROW(readCountryFD(-1), RoutingPolicyUnavailable);
    // The pipe holds two bytes, so it is not refused for being empty. Its write end stays open
    // during the call, so a reader that waited for the end of the data would hang here.
    int pipeFDs[2];
    ASSERT_EQ(::pipe(pipeFDs), 0);
    (void)!::write(pipeFDs[1], "{}", 2);
    EXPECT_THROW(readCountryFD(pipeFDs[0]), RoutingPolicyUnavailable);
    ::close(pipeFDs[0]);
    ::close(pipeFDs[1]);
}

// Refusals before the direct bridge is made.
TEST(CountrySplitStart, RefusalTable) {
    PolicySigner signer;
    PolicySigner stranger;
    testing::VirtualClock clock;
    // Turns each outcome into one string the table can compare: code and message for an Error, a
    // fixed word for a policy refusal, "made" when nothing was thrown. An exception of another
    // type passes through and fails the test.
    const auto adapter = [](const std::function<void()>& run) {
        try {
            run();
        } catch (const Error& error) {
            return error.code() + " " + error.message();
        } catch (const RoutingPolicyUnavailable&) {
            return std::string("routing_policy_unavailable");
        }
        // Wrapped in std::string because the lambda's return type is deduced, and all its returns
        // must agree on one type.
        return std::string("made");
    };
    // Anchors and protection are inputs of CountrySplit::create beside the document, so a row can
    // break one of them and leave the document valid.
    struct Case {
        const char* name;
        std::function<std::unique_ptr<SignedStart>()> make;
        AnchorSource anchors;
        Protect protect;
        std::string expected;
    };
    // The valid document. Rows start from it or from a variant with one change, so a refusal can
    // be traced to that change.
    const auto plain = [&] { return std::make_unique<SignedStart>(signer); };
    const std::vector<Case> cases = {
        {"no protection", plain, signer.anchors(), {},
         "routing_mode_unsupported Country forwarding requires the Android protected adapter"},
        {"tun_fd mode",
         [&] {
             auto s = plain();
             // Protection is supplied in this row, so the mode alone leads to the refusal, with
             // the same text as when protection is missing.
             s->document["mode"] = "tun_fd";
             return s;
         },
         signer.anchors(), always(), "routing_mode_unsupported Country forwarding requires the Android protected adapter"},
        {"no anchor for the environment", plain, [](std::string_view) { return std::optional<countryrouting::AnchorKey>(); },
         always(), "routing_policy_unavailable"},
        {"signed by another key", [&] { return std::make_unique<SignedStart>(stranger); }, signer.anchors(), always(),
         "routing_policy_unavailable"},
        {"policy for another country",
         [&] { return std::make_unique<SignedStart>(signer, policyPayload(policyVersion, 86400, "FR")); },
         signer.anchors(), always(), "routing_policy_unavailable"},
        {"expires within the round trip",
         [&] {
             // The policy lasts 5 s and the round trip is given as 5000 ms, so the whole lifetime
             // may have gone by on the way. Equal is already too late.
             auto s = std::make_unique<SignedStart>(signer, policyPayload(policyVersion, 5));
             s->document["round_trip_ms"] = 5000;
             return s;
         },
         signer.anchors(), always(), "routing_policy_unavailable"},
        {"newer policy than the selection names",
         [&] { return std::make_unique<SignedStart>(signer, policyPayload(policyVersion + 1), policyVersion); },
         signer.anchors(), always(), "routing_policy_unavailable"},
        {"IPv6 DNS server",
         [&] {
             auto s = plain();
             s->document["connection"]["dns_servers"] = {"2001:db8::1"};
             return s;
         },
         signer.anchors(), always(), "routing_policy_unavailable"},
    };
    for (const auto& c : cases) {
        auto start = c.make();
        StartConfig config;
        // Decoding has to succeed in every row, which places the refusal in CountrySplit::create
        // and not in the parser.
        ASSERT_TRUE(DecodeStart(start->text(), config)) << c.name;
        const auto gate = openGate(clock);
        EXPECT_EQ(adapter([&] { (void)CountrySplit::create(gate, c.protect, config, c.anchors); }), c.expected) << c.name;
    }
    // Without a selection there is no split and no failure.
    StartConfig none;
    ASSERT_TRUE(DecodeStart(plain()->text(), none));
    none.routing.reset();
    // A null split is a regular result that means no country routing was asked for. Callers have
    // to tell it from the exceptions above.
    EXPECT_EQ(CountrySplit::create(openGate(clock), always(), none, signer.anchors()), nullptr);
}

// SetUp() prepares a namespace with three local addresses, and a test then calls make() before it
// touches gate or split, which are null until then. The members are ordered for teardown: split
// goes first, then the gate, the namespace and the clock that the gate reads.
class CountrySplitTest : public ::testing::Test {
protected:
    void SetUp() override {
        COUNTRY_NEEDS_LAB();
        host = std::make_unique<lab::Namespace>();
        // Loopback is down in a new network namespace, and nothing could connect to the addresses
        // below until it is up.
        host->ip({"link", "set", "lo", "up"});
        // With these on loopback, the servers can bind to country addresses and the traffic never
        // leaves the namespace.
        for (const char* address : {"1.0.0.10/32", "1.0.0.11/32", "1.0.0.12/32"}) host->ip({"addr", "add", address, "dev", "lo"});
    }
    // Creates the split inside the host namespace and keeps the gate, so that a test can close it
    // or let it run out while the split is in use. Options such as short timeouts have to be given
    // here, before the client exists.
    void make(Protect protect = always(), CountryClient::Options options = {}) {
        StartConfig config;
        ASSERT_TRUE(DecodeStart(doc.text(), config));
        gate = openGate(clock);
        split = host->run([&] { return CountrySplit::create(gate, protect, config, signer.anchors(), options); });
        ASSERT_NE(split, nullptr);
    }
    // Runs in the host namespace, where the direct sockets live.
    template <class F>
    auto inHost(F&& f) {
        return host->run(std::forward<F>(f));
    }
    std::uint64_t failures(DialFailure kind) { return split->client().failures(kind); }

    PolicySigner signer;
    SignedStart doc{signer};
    testing::VirtualClock clock;
    std::unique_ptr<lab::Namespace> host;
    std::shared_ptr<LeaseGate> gate;
    std::unique_ptr<CountrySplit> split;
};

TEST_F(CountrySplitTest, MatchTable) {
    make();
    struct Case {
        const char* name;
        std::vector<std::uint8_t> packet;
        bool direct;
    };
    // Byte 3 is the low byte of the IPv4 total length. Adding 1 makes the header claim one byte
    // more than the buffer holds.
    auto lengthMismatch = ipv4Packet({});
    lengthMismatch[3] += 1;
    auto shortHeader = ipv4Packet({});
    // 0x44 means version 4 with a header of 4 words, 16 bytes, which is below the 20 bytes that
    // IPv4 requires.
    shortHeader[0] = 0x44;
    auto withOptions = ipv4Packet({.payload = 12});
    withOptions[0] = 0x46;  // 24-byte header; the ports then sit 4 bytes later
    // With a 24-byte header the destination port sits in bytes 26 and 27, and 0x1b59 is 7001.
    // Ports read at the fixed offset 22 would be the wrong bytes.
    withOptions[26] = 0x1b;
    withOptions[27] = 0x59;
    // Cut to 27 bytes, which leaves 7 after the 20-byte header, one less than a UDP header needs.
    // The length field is set to 27 as well, so this packet is not refused for a length mismatch.
    auto truncated = ipv4Packet({.payload = 0});
    truncated.resize(27);
    truncated[3] = 27;
    std::vector<std::uint8_t> v6(48, 0);
    v6[0] = 0x60;
    // In the fragment field 0x2000 is "more fragments" and the low 13 bits are the offset; both
    // mark a partial packet, which stays in the tunnel. 0x4000 only forbids fragmenting, so that
    // packet is whole and may go directly. The 19-byte row is filled with 0x45, so its first byte
    // looks like a good IPv4 header and its size decides.
    const std::vector<Case> cases = {
        {"UDP to the country", ipv4Packet({}), true},
        {"TCP to the country", ipv4Packet({.protocol = 6, .destinationPort = 443}), true},
        {"ICMP", ipv4Packet({.protocol = 1}), false},
        {"port 53", ipv4Packet({.destinationPort = 53}), false},
        {"TCP port 53", ipv4Packet({.protocol = 6, .destinationPort = 53}), false},
        {"the DNS server", ipv4Packet({.destination = "1.0.0.53", .destinationPort = 443}), false},
        {"outside the country", ipv4Packet({.destination = "8.8.8.8"}), false},
        {"gap between ranges", ipv4Packet({.destination = "1.0.1.1"}), false},
        {"other source", ipv4Packet({.source = "10.77.0.3"}), false},
        {"more fragments", ipv4Packet({.fragment = 0x2000}), false},
        {"fragment offset", ipv4Packet({.fragment = 0x0001}), false},
        {"don't fragment only", ipv4Packet({.fragment = 0x4000}), true},
        {"total length differs", lengthMismatch, false},
        {"header below 20 bytes", shortHeader, false},
        {"options, ports after them", withOptions, true},
        {"no room for the ports", truncated, false},
        {"IPv6", v6, false},
        {"19 bytes", std::vector<std::uint8_t>(19, 0x45), false},
    };
    for (const auto& c : cases) EXPECT_EQ(split->match(c.packet), c.direct) << c.name;
    // Once the gate closes nothing goes directly.
    gate->disable();
    // The same packet as the first row, which matched while the gate was open.
    EXPECT_FALSE(split->match(ipv4Packet({})));
}

TEST_F(CountrySplitTest, TargetRules) {
    make();
    const auto& client = split->client();
    EXPECT_EQ(client.target("1.0.0.10:80"), std::make_pair(ip("1.0.0.10"), std::uint16_t{80}));
    // The refusals cover the DNS port, port 0, the DNS server's address, an IPv4-mapped IPv6 form,
    // a gap between ranges, an address outside the country, a missing port, a port one above
    // 65535, a host name and empty text. Only a literal IPv4 address with a port gets through, so
    // no name is looked up here.
    for (const char* refused : {"1.0.0.10:53", "1.0.0.10:0", "1.0.0.53:80", "[::ffff:1.0.0.10]:80", "1.0.1.1:80",
                                "8.8.8.8:443", "1.0.0.10", "1.0.0.10:65536", "host:80", ""}) {
        EXPECT_THROW((void)client.target(refused), RoutingPolicyUnavailable) << refused;
    }
}

TEST_F(CountrySplitTest, TCPDialsCountTheirFailureClass) {
    make();
    auto echo = inHost([] { return std::make_unique<TCPEcho>("1.0.0.10", 7000); });
    auto& client = split->client();
    inHost([&] {
        auto conn = client.TCP("1.0.0.10:7000");
        const std::string text = "direct";
        conn->Write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        std::vector<std::uint8_t> buffer(64);
        // A stream read may return fewer bytes than were sent, so the loop collects until all six
        // are there.
        std::size_t got = 0;
        while (got < text.size()) got += conn->Read(std::span(buffer).subspan(got));
        EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got)), text);
        conn->Close();
        // Refused by policy, so it goes under policyRejected and not under a network failure.
        EXPECT_THROW(client.TCP("8.8.8.8:443"), RoutingPolicyUnavailable);
        EXPECT_ANY_THROW(client.TCP("1.0.0.11:7000"));
        EXPECT_ANY_THROW(client.TCP("1.0.0.200:7000"));
    });
    EXPECT_EQ(client.txBytes(), 6u);
    EXPECT_EQ(client.rxBytes(), 6u);
    EXPECT_EQ(failures(DialFailure::policyRejected), 1u);
    EXPECT_EQ(failures(DialFailure::refused), 1u);
    EXPECT_EQ(failures(DialFailure::unreachable), 1u);
    EXPECT_EQ(failures(DialFailure::other), 0u);
    // A UDP send outside the country is refused without a count.
    inHost([&] {
        auto flow = client.UDP();
        const std::uint8_t byte = 1;
        EXPECT_THROW(flow->Send({&byte, 1}, "8.8.8.8:443"), RoutingPolicyUnavailable);
    });
    // Still the one from the TCP dial to 8.8.8.8. A flow's per-datagram refusal does not add to
    // the dial failures.
    EXPECT_EQ(failures(DialFailure::policyRejected), 1u);
}

TEST_F(CountrySplitTest, AnUnansweredDialTimesOut) {
    CountryClient::Options options;
    // Short, because the test really waits this long: the virtual clock drives the gate, not the
    // connect.
    options.connectTimeout = std::chrono::milliseconds(300);
    make(always(), options);
    // SYNs to 1.0.0.99 leave through a link that reaches nowhere.
    host->addLink("nowhere0");
    host->ip({"route", "add", "1.0.0.99/32", "dev", "nowhere0"});
    inHost([&] { EXPECT_THROW(split->client().TCP("1.0.0.99:7000"), DirectTimeout); });
    EXPECT_EQ(failures(DialFailure::timeout), 1u);
}

// A peer on a TUN link that answers a SYN with a SYN of its own (a crossed
// open, which puts the dialling socket into SYN-RECEIVED) and the dialler's
// SYN-ACK with a reset: the kernel fails that connect with ECONNRESET, where
// a reset to the first SYN would be ECONNREFUSED.
class ResettingPeer {
public:
    explicit ResettingPeer(lab::Fd tun) : tun_(std::move(tun)) {
        // Started in the constructor body, after all members are initialised, because serve() uses
        // tun_ and stop_ straight away.
        thread_ = std::thread([this] { serve(); });
    }
    // Sets the flag before joining; serve() looks at it at least every 50 ms when the link is
    // idle. The join has to finish before tun_ is destroyed, or the thread would go on reading a
    // closed descriptor.
    ~ResettingPeer() {
        stop_ = true;
        thread_.join();
    }
    // Written by the serving thread and read by the test, hence atomic.
    std::atomic<int> resets{0};

private:
    // TCP sequence numbers travel in network order, highest byte first, whatever the host's own
    // order is.
    static void put32(std::uint8_t* at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    }
    static std::uint32_t get32(const std::uint8_t* at) {
        return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | at[3];
    }
    // A 40-byte segment answering `to` (addresses and ports swapped).
    void answer(const std::uint8_t* to, std::uint8_t flags, std::uint32_t sequence, std::uint32_t acknowledged) {
        std::uint8_t p[40] = {};
        p[0] = 0x45;
        p[3] = 40;
        p[8] = 64;
        p[9] = 6;
        std::memcpy(p + 12, to + 16, 4);
        std::memcpy(p + 16, to + 12, 4);
        // Skips the incoming IP header by its own length field, as it may carry options. The
        // answer's header has none, so its TCP part always starts at byte 20.
        const std::uint8_t* tcp = to + (to[0] & 0x0f) * 4u;
        std::memcpy(p + 20, tcp + 2, 2);
        std::memcpy(p + 22, tcp, 2);
        put32(p + 24, sequence);
        put32(p + 28, acknowledged);
        // The upper four bits give the TCP header length in words: 5 * 4 = 20 bytes, so no options
        // follow.
        p[32] = 0x50;
        p[33] = flags;
        p[34] = 0xff;
        p[35] = 0xff;
        // The checksum bytes are still zero from the initialiser, as the calculation requires. The
        // TCP sum also covers both addresses and the protocol, so those have to be filled in
        // first. The kernel drops a segment with a wrong sum, and the dial would then time out.
        const std::uint16_t ipSum = orvinta::packet::checksum({p, 20});
        p[10] = static_cast<std::uint8_t>(ipSum >> 8);
        p[11] = static_cast<std::uint8_t>(ipSum);
        const std::uint16_t tcpSum = orvinta::packet::transportChecksum({p + 12, 4}, {p + 16, 4}, 6, {p + 20, 20});
        p[36] = static_cast<std::uint8_t>(tcpSum >> 8);
        p[37] = static_cast<std::uint8_t>(tcpSum);
        (void)!::write(tun_.get(), p, sizeof p);
    }
    void serve() {
        constexpr std::uint8_t fin = 0x01, syn = 0x02, rst = 0x04, ack = 0x10;
        // A fixed starting sequence, so that the dialler's SYN-ACK can be recognised by its
        // acknowledgement of ours + 1: a SYN uses up one number.
        constexpr std::uint32_t ours = 0x10000000;
        std::uint8_t p[2048];
        while (!stop_) {
            pollfd ready{tun_.get(), POLLIN, 0};
            // The 50 ms limit bounds how long the destructor waits when no packets arrive.
            if (::poll(&ready, 1, 50) <= 0) continue;
            const ssize_t n = ::read(tun_.get(), p, sizeof p);
            // The kernel may send other traffic over a new link, such as IPv6 messages. Only IPv4
            // TCP of at least 40 bytes goes on.
            if (n < 40 || (p[0] >> 4) != 4 || p[9] != 6) continue;
            const std::size_t header = (p[0] & 0x0f) * 4u;
            // IP options can push the TCP header beyond what was read, so the size is checked
            // again with the real header length.
            if (static_cast<std::size_t>(n) < header + 20) continue;
            // Drops bits such as PSH and the ECN flags, so a SYN that asks for ECN still compares
            // equal to syn.
            const std::uint8_t flags = p[header + 13] & (fin | syn | rst | ack);
            const std::uint32_t theirs = get32(p + header + 4);
            if (flags == syn) {
                answer(p, syn, ours, 0);
            } else if (flags == (syn | ack) && get32(p + header + 8) == ours + 1) {
                // Counted before it is sent: the dialer may see the reset first.
                resets.fetch_add(1);
                // ours + 1 is the next number the dialler expects. A reset outside its window
                // would be ignored, and the dial would go on instead of failing.
                answer(p, rst, ours + 1, 0);
            } else if ((flags & rst) == 0) {
                // Other segments get an ordinary refusal that acknowledges one number past theirs.
                // A reset is never answered, so two ends cannot reset each other in a loop.
                answer(p, rst | ack, 0, theirs + 1);
            }
        }
    }

    lab::Fd tun_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(CountrySplitTest, ADialResetByThePeerCountsAsReset) {
    make();
    // 1.0.0.98 (a country address) lies behind a TUN link that the peer serves.
    auto peer = std::make_unique<ResettingPeer>(host->openTun("rst0"));
    // The link has to be up before a route through it can be added.
    host->ip({"link", "set", "rst0", "up"});
    host->ip({"route", "add", "1.0.0.98/32", "dev", "rst0"});
    auto& client = split->client();
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        inHost([&] {
            try {
                (void)client.TCP("1.0.0.98:7000");
                ADD_FAILURE() << "the dial went through";
            } catch (const std::system_error& error) {
                EXPECT_EQ(error.code().value(), ECONNRESET) << error.what();
            }
        });
        // Shows that the failure came through the crossed open: the peer raises this only when it
        // resets a SYN-ACK, not when it refuses another segment.
        EXPECT_EQ(peer->resets.load(), attempt);
        EXPECT_EQ(failures(DialFailure::reset), static_cast<std::uint64_t>(attempt));
    }
    // Nothing else was counted, and the diagnostics carry it under its key.
    for (const DialFailure other : {DialFailure::policyRejected, DialFailure::protectRejected, DialFailure::timeout,
                                    DialFailure::unreachable, DialFailure::refused, DialFailure::other,
                                    DialFailure::generationChanged}) {
        EXPECT_EQ(failures(other), 0u) << static_cast<int>(other);
    }
    const auto diagnostics = split->routingDiagnostics();
    EXPECT_EQ(diagnostics.at("dial_reset"), "2");
    EXPECT_EQ(diagnostics.at("dial_refused"), "0");
    EXPECT_EQ(diagnostics.at("dial_other"), "0");
    // A reset answer to the SYN itself is a refusal, not a reset.
    inHost([&] { EXPECT_ANY_THROW(client.TCP("1.0.0.10:7009")); });
    EXPECT_EQ(failures(DialFailure::refused), 1u);
    EXPECT_EQ(failures(DialFailure::reset), 2u);
}

TEST_F(CountrySplitTest, ARebindDuringADialClosesTheConnectionOnceItCompletes) {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool release = false;
    bool holdNext = true;
    // The callback runs within the dial, so blocking in it holds the dial half-way. holdNext lets
    // only the first call wait; the dial after the rebind passes straight through.
    make([&](int) {
        std::unique_lock lock(mutex);
        if (!holdNext) return true;
        holdNext = false;
        entered = true;
        changed.notify_all();
        // Waiting releases the mutex, which the test thread needs to see entered and to set
        // release.
        changed.wait(lock, [&] { return release; });
        return true;
    });
    auto echo = inHost([] { return std::make_unique<TCPEcho>("1.0.0.10", 7000); });
    auto& client = split->client();
    std::exception_ptr failure;
    // The thread enters the host namespace itself, because a network namespace applies per thread.
    // The exception is stored because one that leaves a std::thread ends the process; failure is
    // read only after the join, so it needs no lock.
    std::thread dialer([&] {
        host->run([&] {
            try {
                (void)client.TCP("1.0.0.10:7000");
            } catch (...) {
                failure = std::current_exception();
            }
        });
    });
    {
        std::unique_lock lock(mutex);
        // Without this wait the rebind could come before the dial had begun, and the dial would
        // then belong to the new generation and succeed.
        changed.wait(lock, [&] { return entered; });
    }
    split->client().rebind();
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    dialer.join();
    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), RoutingPolicyUnavailable);
    EXPECT_EQ(failures(DialFailure::generationChanged), 1u);
    // The server saw a connection end, so the dial did connect and was closed afterwards, not
    // abandoned before. The server notices on its own thread, hence the polling.
    EXPECT_TRUE(eventually([&] { return echo->ended.load() == 1; }));
    // Dials after the rebind work normally.
    inHost([&] { EXPECT_NO_THROW(client.TCP("1.0.0.10:7000")->Close()); });
    EXPECT_EQ(failures(DialFailure::generationChanged), 1u);
    EXPECT_EQ(split->client().generation(), 1u);
}

TEST_F(CountrySplitTest, AUDPFlowTalksToOnePeerOnly) {
    CountryClient::Options options;
    options.udpReceiveTimeout = 300ms;
    make(always(), options);
    auto echo = inHost([] { return std::make_unique<UDPEcho>("1.0.0.10", 7001); });
    auto& client = split->client();
    inHost([&] {
        auto flow = client.UDP();
        const auto send = [&](const char* text, const char* to) {
            flow->Send({reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)}, to);
        };
        send("a", "1.0.0.10:7001");
        auto first = flow->Receive();
        EXPECT_EQ(std::string(first.Data.begin(), first.Data.end()), "a");
        EXPECT_EQ(first.Addr, "1.0.0.10:7001");
        EXPECT_THROW(send("b", "1.0.0.11:7001"), RoutingPolicyUnavailable);
        // A datagram from a third address is dropped; the receive goes on.
        const int intruder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const auto from = endpoint("1.0.0.12", 7002);
        bind(intruder, reinterpret_cast<const sockaddr*>(&from), sizeof from);
        const auto to = endpoint("1.0.0.10", echo->ports().back());
        sendto(intruder, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        close(intruder);
        // The stray "x" was sent before this reply, so the next Receive() has to pass over it to
        // return "c".
        send("c", "1.0.0.10:7001");
        auto second = flow->Receive();
        EXPECT_EQ(std::string(second.Data.begin(), second.Data.end()), "c");
        // Nothing more comes: the receive times out.
        EXPECT_THROW(flow->Receive(), DirectTimeout);
        // A rebind ends the flow's socket.
        client.rebind();
        // EndOfStream and not DirectTimeout: a reader can tell a flow that is over from one that
        // is merely quiet.
        EXPECT_THROW(flow->Receive(), rushline::quic::EndOfStream);
        EXPECT_ANY_THROW(send("d", "1.0.0.10:7001"));
    });
    // Only "a" and "c" count, one byte each. The refused "b", the foreign "x" and the late "d"
    // leave both totals alone.
    EXPECT_EQ(client.txBytes(), 2u);
    EXPECT_EQ(client.rxBytes(), 2u);
}

TEST_F(CountrySplitTest, ProtectionRefusedForTCPAndUDPIsCountedPerAttempt) {
    make([](int) { return false; });
    auto& client = split->client();
    inHost([&] {
        EXPECT_THROW(client.TCP("1.0.0.10:7000"), RoutingPolicyUnavailable);
        EXPECT_THROW(client.TCP("1.0.0.10:7000"), RoutingPolicyUnavailable);
        EXPECT_THROW(client.UDP(), RoutingPolicyUnavailable);
    });
    // Two TCP dials and one UDP open. For UDP the refusal comes when the flow is opened, before
    // any datagram is sent.
    EXPECT_EQ(failures(DialFailure::protectRejected), 3u);
}

TEST_F(CountrySplitTest, TheClosedGateStopsOpenConnectionsAndNewOnes) {
    make();
    auto echo = inHost([] { return std::make_unique<TCPEcho>("1.0.0.10", 7000); });
    auto& client = split->client();
    inHost([&] {
        auto conn = client.TCP("1.0.0.10:7000");
        const std::uint8_t byte = 7;
        conn->Write({&byte, 1});
        // The gate ends after 59 s (see openGate), so this passes the deadline while the
        // connection is still open.
        clock.advance(60s);
        EXPECT_FALSE(gate->valid());
        std::vector<std::uint8_t> buffer(8);
        // The echo of the byte may already be waiting in the socket, yet the read throws: an
        // expired gate hands over no more data.
        EXPECT_THROW(conn->Read(buffer), rushline::proxycore::ClosedError);
        EXPECT_THROW(conn->Write({&byte, 1}), rushline::proxycore::ClosedError);
        EXPECT_THROW(client.TCP("1.0.0.10:7000"), RoutingPolicyUnavailable);
        EXPECT_THROW(client.UDP(), RoutingPolicyUnavailable);
        EXPECT_FALSE(client.allows(ip("1.0.0.10"), 7000));
    });
}

TEST_F(CountrySplitTest, ClosingTheDialerCancelsLaterDials) {
    make();
    auto echo = inHost([] { return std::make_unique<TCPEcho>("1.0.0.10", 7000); });
    auto& client = split->client();
    client.Close();
    inHost([&] { EXPECT_ANY_THROW(client.TCP("1.0.0.10:7000")); });
    // The listener is up, so the network would have taken this dial. A closed client counts it in
    // the same class as a dial overtaken by a rebind.
    EXPECT_EQ(failures(DialFailure::generationChanged), 1u);
    inHost([&] { EXPECT_THROW(client.UDP(), RoutingPolicyUnavailable); });
}

}  // namespace
}  // namespace orvinta::backend::countrytest
