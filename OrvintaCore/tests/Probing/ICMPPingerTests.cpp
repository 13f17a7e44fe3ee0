#include "OrvintaCore/Connection/ICMPPinger.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "Probing/LaterWait.hpp"
#include "platform/Clock.hpp"

using namespace orvinta;
using namespace orvinta::ICMPPinger;
using orvinta::testing::LaterWait;
using orvinta::testing::waitAfter;

namespace {

using Bytes = std::vector<std::uint8_t>;

Address v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    Address address;
    address.family = Address::Family::ipv4;
    address.bytes[0] = a;
    address.bytes[1] = b;
    address.bytes[2] = c;
    address.bytes[3] = d;
    return address;
}

Address v6Loopback() {
    Address address;
    address.family = Address::Family::ipv6;
    address.bytes[15] = 1;
    return address;
}

Payload testPayload() {
    Payload payload{};
    const std::string text = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0";
    std::copy(text.begin(), text.end(), payload.begin());
    return payload;
}

void setChecksum(std::span<std::uint8_t> message) {
    message[2] = message[3] = 0;
    const std::uint16_t sum = checksum(message);
    message[2] = static_cast<std::uint8_t>(sum >> 8);
    message[3] = static_cast<std::uint8_t>(sum & 0xFF);
}

// The reply a kernel would deliver for a request (no IP header).
Bytes replyTo(std::span<const std::uint8_t> request, bool ipv6) {
    Bytes reply(request.begin(), request.end());
    reply[0] = ipv6 ? 129 : 0;
    if (ipv6)
        reply[2] = reply[3] = 0xAB;  // left unchecked for ICMPv6
    else
        setChecksum(reply);
    return reply;
}

Bytes withIPv4Header(const Bytes& message, std::size_t optionWords = 0) {
    Bytes datagram(20 + 4 * optionWords, 0);
    datagram[0] = static_cast<std::uint8_t>(0x40 | (5 + optionWords));
    datagram[9] = 1;
    datagram.insert(datagram.end(), message.begin(), message.end());
    return datagram;
}

struct Delivery {
    double at;
    Bytes datagram;
    Address sender;
};

// A socket on the manual clock: a wait moves the clock to the next queued
// datagram (or by the whole wait), a send may queue replies.
class ScriptedSocket final : public EchoSocket {
public:
    ScriptedSocket(platform::ManualClock& clock, Address destination) : clock_(clock), destination_(destination) {}

    // What a request sent whole produces: (delay in seconds, datagram, sender).
    std::function<std::vector<Delivery>(const Bytes& request, Address destination)> respond =
        [](const Bytes& request, Address destination) {
            return std::vector<Delivery>{
                {0.010, replyTo(request, destination.family == Address::Family::ipv6), destination}};
        };
    std::function<long(const Bytes& request)> sendResult = [](const Bytes& request) {
        return static_cast<long>(request.size());
    };
    // Overrides the readiness of the n-th wait (from 0).
    std::map<int, Readiness> waitOverrides;
    // Overrides the readiness of the next wait only.
    std::optional<Readiness> nextWait;
    std::function<void(int received)> afterReceive = [](int) {};

    std::vector<std::pair<double, Bytes>> sent;
    int receives = 0;

    long send(std::span<const std::uint8_t> datagram) override {
        Bytes request(datagram.begin(), datagram.end());
        sent.emplace_back(clock_.uptime(), request);
        const long result = sendResult(request);
        if (result == static_cast<long>(request.size()))
            for (auto& delivery : respond(request, destination_))
                queue_.emplace(clock_.uptime() + delivery.at, std::move(delivery));
        return result;
    }

    Readiness waitReadable(int milliseconds) override {
        const int wait = waits_++;
        if (nextWait) return *std::exchange(nextWait, std::nullopt);
        if (const auto override = waitOverrides.find(wait); override != waitOverrides.end()) return override->second;
        const double limit = clock_.uptime() + milliseconds / 1000.0;
        if (!queue_.empty() && queue_.begin()->first <= limit) {
            clock_.advance(std::max(0.0, queue_.begin()->first - clock_.uptime()));
            return Readiness::readable;
        }
        clock_.advance(milliseconds / 1000.0);
        return Readiness::timedOut;
    }

    long receive(std::span<std::uint8_t> buffer, Address& sender) override {
        const auto next = queue_.begin();
        const auto& datagram = next->second.datagram;
        const std::size_t length = std::min(datagram.size(), buffer.size());
        std::copy_n(datagram.begin(), length, buffer.begin());
        sender = next->second.sender;
        queue_.erase(next);
        afterReceive(++receives);
        return static_cast<long>(length);
    }

private:
    platform::ManualClock& clock_;
    Address destination_;
    std::multimap<double, Delivery> queue_;
    int waits_ = 0;
};

struct LoopRun {
    std::vector<double> roundTrips;
    double elapsed = 0;
};

class EchoLoop : public ::testing::Test {
protected:
    LoopRun run(ScriptedSocket& socket, const Address& destination, const PingCancellation& cancellation) {
        const double start = clock.uptime();
        LoopRun result;
        result.roundTrips = runLoop(socket, destination, identifier, payload, cancellation, clock);
        result.elapsed = clock.uptime() - start;
        return result;
    }
    LoopRun run(ScriptedSocket& socket, const Address& destination) {
        PingCancellation cancellation;
        return run(socket, destination, cancellation);
    }

    platform::ManualClock clock;
    const Address destination = v4(127, 0, 0, 1);
    const std::uint16_t identifier = 0xBEEF;
    const Payload payload = testPayload();
};

}  // namespace

TEST(ICMPPieces, ChecksumFollowsRFC1071) {
    const Bytes sample{0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
    EXPECT_EQ(checksum(sample), 0x220D);
    EXPECT_EQ(checksum({}), 0xFFFF);
    // A trailing odd byte is the high byte of a last word.
    EXPECT_EQ(checksum(Bytes{0x12}), static_cast<std::uint16_t>(~0x1200 & 0xFFFF));
    // Carries fold back: 0xFFFF + 0x0001 = 0x0001 after folding.
    EXPECT_EQ(checksum(Bytes{0xFF, 0xFF, 0x00, 0x01}), 0xFFFE);
}

TEST(ICMPPieces, AddressParsingAcceptsOnlyNumericAddresses) {
    EXPECT_EQ(parseAddress("127.0.0.1"), v4(127, 0, 0, 1));
    EXPECT_EQ(parseAddress("::1"), v6Loopback());
    for (const char* host : {"localhost", "node.example", "fe80::1%eth0", "[::1]", "1.2.3", "", " 127.0.0.1"})
        EXPECT_FALSE(parseAddress(host)) << host;
    EXPECT_FALSE(parseAddress(std::string("127.0.0.1\0junk", 14)));
}

TEST(ICMPPieces, SourceMatchesComparesFamilyAndAddressOnly) {
    EXPECT_TRUE(sourceMatches(v4(127, 0, 0, 1), v4(127, 0, 0, 1)));
    EXPECT_FALSE(sourceMatches(v4(127, 0, 0, 2), v4(127, 0, 0, 1)));
    EXPECT_TRUE(sourceMatches(v6Loopback(), v6Loopback()));
    Address mapped = v6Loopback();
    mapped.family = Address::Family::ipv4;  // same bytes, other family
    EXPECT_FALSE(sourceMatches(mapped, v6Loopback()));
    EXPECT_FALSE(sourceMatches(Address{}, Address{}));
}

TEST(ICMPPieces, RequestsCarryIdentifierSequenceAndPayload) {
    const Payload payload = testPayload();
    const Request v4Request = echoRequest(false, 0x1234, 3, payload);
    EXPECT_EQ(v4Request[0], 8);
    EXPECT_EQ(v4Request[1], 0);
    EXPECT_EQ(checksum(v4Request), 0);
    EXPECT_EQ(v4Request[4], 0x12);
    EXPECT_EQ(v4Request[5], 0x34);
    EXPECT_EQ(v4Request[6], 0);
    EXPECT_EQ(v4Request[7], 3);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), v4Request.begin() + 8));

    const Request v6Request = echoRequest(true, 0x1234, 4, payload);
    EXPECT_EQ(v6Request[0], 128);
    EXPECT_EQ(v6Request[2], 0);
    EXPECT_EQ(v6Request[3], 0);
    EXPECT_EQ(v6Request[7], 4);
}

TEST(ICMPPieces, PayloadIsAnUpperCaseUUIDAndZeros) {
    const Payload first = makePayload();
    const std::string text(first.begin(), first.begin() + 36);
    EXPECT_TRUE(std::regex_match(text, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << text;
    EXPECT_TRUE(std::all_of(first.begin() + 36, first.end(), [](std::uint8_t byte) { return byte == 0; }));
    EXPECT_NE(makePayload(), first);

    std::set<std::uint16_t> identifiers;
    for (int draw = 0; draw < 2000; ++draw) identifiers.insert(drawIdentifier());
    EXPECT_FALSE(identifiers.contains(0));
    EXPECT_GT(identifiers.size(), 1900u);
}

TEST(ICMPPieces, ReplyParsing) {
    const Payload payload = testPayload();
    const std::uint16_t id = 0x4242;
    const Bytes good = replyTo(echoRequest(false, id, 2, payload), false);
    const Bytes goodV6 = replyTo(echoRequest(true, id, 2, payload), true);

    struct Case {
        const char* name;
        Bytes datagram;
        bool ipv6;
        std::optional<std::uint16_t> expected;
    };
    auto changed = [](Bytes bytes, std::size_t offset, std::uint8_t value, bool fixChecksum) {
        bytes[offset] = value;
        if (fixChecksum) setChecksum(bytes);
        return bytes;
    };
    Bytes longer = good;
    longer.push_back(0);
    Bytes wrongProtocol = withIPv4Header(good);
    wrongProtocol[9] = 17;
    Bytes shortHeader = withIPv4Header(good);
    shortHeader[0] = 0x44;

    const std::vector<Case> cases{
        {"bare reply", good, false, 2},
        {"with IPv4 header", withIPv4Header(good), false, 2},
        {"with IPv4 header and options", withIPv4Header(good, 2), false, 2},
        {"ICMPv6 reply, checksum not checked", goodV6, true, 2},
        {"other identifier", changed(good, 5, 0x43, true), false, std::nullopt},
        {"other payload", changed(good, 20, 'x', true), false, std::nullopt},
        {"non-zero code", changed(good, 1, 1, true), false, std::nullopt},
        {"echo request type", changed(good, 0, 8, true), false, std::nullopt},
        {"bad checksum", changed(good, 2, good[2] ^ 0xFF, false), false, std::nullopt},
        {"one byte too many", longer, false, std::nullopt},
        {"truncated", Bytes(good.begin(), good.end() - 1), false, std::nullopt},
        {"IP header of another protocol", wrongProtocol, false, std::nullopt},
        {"IP header length below 5", shortHeader, false, std::nullopt},
        {"IPv4 reply read as ICMPv6", good, true, std::nullopt},
        {"empty", {}, false, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseReply(c.datagram, id, payload, c.ipv6), c.expected) << c.name;
}

TEST_F(EchoLoop, AllAnsweredEndsWithTheFifthReply) {
    ScriptedSocket socket(clock, destination);
    const auto result = run(socket, destination);

    ASSERT_EQ(result.roundTrips.size(), 5u);
    for (const double rtt : result.roundTrips) EXPECT_NEAR(rtt, 10.0, 1e-3);
    // The fifth request goes out at the first pass at or after 800 ms.
    EXPECT_GE(result.elapsed, 0.810 - 1e-6);
    EXPECT_LT(result.elapsed, 0.850);

    ASSERT_EQ(socket.sent.size(), 5u);
    for (std::size_t k = 0; k < 5; ++k) {
        const Bytes& request = socket.sent[k].second;
        EXPECT_EQ(request.size(), 64u);
        EXPECT_EQ(request[0], 8);
        EXPECT_EQ(checksum(request), 0);
        EXPECT_EQ(request[4] << 8 | request[5], identifier);
        EXPECT_EQ(request[6] << 8 | request[7], static_cast<int>(k));
        EXPECT_GE(socket.sent[k].first - socket.sent[0].first, 0.2 * k - 1e-6) << k;
        EXPECT_LT(socket.sent[k].first - socket.sent[0].first, 0.2 * k + 0.026) << k;
    }
}

TEST_F(EchoLoop, IPv6RepliesAreMatchedToo) {
    const Address loopback = v6Loopback();
    ScriptedSocket socket(clock, loopback);
    const auto result = run(socket, loopback);
    EXPECT_EQ(result.roundTrips.size(), 5u);
    EXPECT_EQ(socket.sent.at(0).second[0], 128);
}

TEST_F(EchoLoop, NoReplyEndsAtTheDeadline) {
    ScriptedSocket socket(clock, destination);
    socket.respond = [](const Bytes&, Address) { return std::vector<Delivery>{}; };
    const auto result = run(socket, destination);
    EXPECT_TRUE(result.roundTrips.empty());
    EXPECT_GE(result.elapsed, 2.3 - 1e-6);
    EXPECT_LT(result.elapsed, 2.3 + 0.026);
}

TEST_F(EchoLoop, EveryFailedSendEndsAfterTheFifthAttempt) {
    ScriptedSocket socket(clock, destination);
    socket.sendResult = [](const Bytes&) { return -1L; };
    const auto result = run(socket, destination);
    EXPECT_TRUE(result.roundTrips.empty());
    EXPECT_EQ(socket.sent.size(), 5u);
    EXPECT_GE(result.elapsed, 0.8 - 1e-6);
    EXPECT_LT(result.elapsed, 0.83);
}

TEST_F(EchoLoop, RepliesThatDoNotCountAreIgnored) {
    struct Case {
        const char* name;
        std::function<std::vector<Delivery>(const Bytes&, Address)> respond;
        std::size_t expected;
    };
    const std::vector<Case> cases{
        {"late by more than 1.5 s",
         [](const Bytes& request, Address to) { return std::vector<Delivery>{{1.55, replyTo(request, false), to}}; },
         0},
        {"exactly 1.5 s is still in time",
         [](const Bytes& request, Address to) { return std::vector<Delivery>{{1.5, replyTo(request, false), to}}; },
         5},
        {"from another address",
         [](const Bytes& request, Address) {
             return std::vector<Delivery>{{0.01, replyTo(request, false), v4(127, 0, 0, 2)}};
         },
         0},
        {"duplicates count once",
         [](const Bytes& request, Address to) {
             return std::vector<Delivery>{{0.01, replyTo(request, false), to}, {0.02, replyTo(request, false), to}};
         },
         5},
        {"a sequence number never sent",
         [](const Bytes& request, Address to) {
             Bytes reply = replyTo(request, false);
             reply[7] = static_cast<std::uint8_t>(reply[7] + 5);
             setChecksum(reply);
             return std::vector<Delivery>{{0.01, reply, to}};
         },
         0},
    };
    for (const auto& c : cases) {
        ScriptedSocket socket(clock, destination);
        socket.respond = c.respond;
        EXPECT_EQ(run(socket, destination).roundTrips.size(), c.expected) << c.name;
    }
}

TEST_F(EchoLoop, ShortSendIsNeverAccepted) {
    // The socket reports request 1 as sent short, yet its reply comes back.
    class ShortSocket final : public EchoSocket {
    public:
        explicit ShortSocket(ScriptedSocket& inner) : inner_(inner) {}
        long send(std::span<const std::uint8_t> datagram) override {
            const long sent = inner_.send(datagram);
            return datagram[7] == 1 ? sent - 4 : sent;
        }
        Readiness waitReadable(int ms) override { return inner_.waitReadable(ms); }
        long receive(std::span<std::uint8_t> buffer, Address& sender) override {
            return inner_.receive(buffer, sender);
        }

    private:
        ScriptedSocket& inner_;
    };
    ScriptedSocket inner(clock, destination);
    ShortSocket socket(inner);
    PingCancellation cancellation;
    const auto roundTrips = runLoop(socket, destination, identifier, payload, cancellation, clock);
    EXPECT_EQ(roundTrips.size(), 4u);
}

TEST_F(EchoLoop, WaitFailureEndsWithTheRepliesSoFar) {
    for (const auto readiness : {EchoSocket::Readiness::failed, EchoSocket::Readiness::broken}) {
        ScriptedSocket socket(clock, destination);
        socket.afterReceive = [&socket, readiness](int received) {
            if (received == 3) socket.nextWait = readiness;
        };
        const auto result = run(socket, destination);
        EXPECT_EQ(result.roundTrips.size(), 3u);
        EXPECT_EQ(socket.sent.size(), 3u);
    }
}

TEST_F(EchoLoop, InterruptedWaitGoesOn) {
    ScriptedSocket socket(clock, destination);
    for (int wait = 0; wait < 5; ++wait) socket.waitOverrides[wait] = EchoSocket::Readiness::interrupted;
    EXPECT_EQ(run(socket, destination).roundTrips.size(), 5u);
}

TEST_F(EchoLoop, CancellationGivesNothing) {
    {
        ScriptedSocket socket(clock, destination);
        PingCancellation cancellation;
        cancellation.stop();
        EXPECT_TRUE(run(socket, destination, cancellation).roundTrips.empty());
        EXPECT_TRUE(socket.sent.empty());
    }
    {
        ScriptedSocket socket(clock, destination);
        PingCancellation cancellation;
        socket.afterReceive = [&](int received) {
            if (received == 3) cancellation.stop();
        };
        EXPECT_TRUE(run(socket, destination, cancellation).roundTrips.empty());
        EXPECT_EQ(socket.sent.size(), 3u);  // the loop ends right after the third reply
    }
}

TEST(ICMPMeasure, TheCallersCancellationSettingIsGivenBack) {
    // A name is never probed: the measurement ends at once with nothing. The
    // caller is cancelled right after it, before its next wait.
    for (const bool cancelAfterwards : {false, true}) {
        boost::asio::io_context io;
        boost::asio::cancellation_signal signal;
        std::optional<LaterWait> outcome;
        boost::asio::co_spawn(
            io,
            waitAfter(measure("node.invalid"),
                            [&] {
                                if (cancelAfterwards) signal.emit(boost::asio::cancellation_type::terminal);
                            }),
            boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr error, LaterWait value) {
                if (!error) outcome = value;
            }));
        io.run();
        ASSERT_TRUE(outcome) << cancelAfterwards;
        EXPECT_EQ(*outcome, cancelAfterwards ? LaterWait::cancelled : LaterWait::completed);
    }
}
