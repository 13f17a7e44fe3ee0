/*
 * Feeds server messages to handleControlMessage and checks what it does to a session.
 * RecordingSession answers the handler's questions from fields a test can set and notes the main
 * actions in calls, in order. An accepted reply is stored, finishes the negotiation, starts the
 * session and schedules a ping; a refused one ends in beginStop, which carries the error as an
 * exception_ptr. Replies in several parts are gathered through the string reference the session
 * hands out, so the session holds that state between calls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CorvaneCore/LZOFactory.hpp"
#include "CorvaneOpenVPNCore/ConfigurationError.hpp"
#include "CorvaneOpenVPNCore/OpenVPNError.hpp"
#include "CorvaneOpenVPNProtocol/ControlMessages.hpp"
#include "support/LogLines.hpp"

using namespace corvane;
using namespace corvane::OpenVPN;

namespace {

// The session's side, recording what the handling did.
class RecordingSession : public ControlMessageSession {
public:
    // True if the last login sent local options, false if it did not, empty if there is no
    // authenticator. A failed login leads to a retry just for true.
    std::optional<bool> authenticator = true;
    bool withLocalOptions = true;
    // While false, a push reply is ignored. Other messages such as RESTART still take effect.
    bool awaitsPushReply = true;
    // Text of the parts received so far. Empty until a part announces that more will follow.
    std::optional<std::string> continuated;
    std::optional<PushReply> pushReply;
    struct Stop {
        StopMethod method;
        std::exception_ptr error;
    };
    // A list and not just the latest, so that a test can require exactly one stop.
    std::vector<Stop> stops;
    int finished = 0;
    int pings = 0;
    std::optional<std::string> remoteAddress = std::string("192.0.2.1");
    std::vector<Configuration> started;
    std::vector<std::string> calls;

    std::optional<bool> authenticatorWithLocalOptions() const override { return authenticator; }
    // Not entered in calls. The tests look at the value instead.
    void setWithLocalOptions(bool value) override { withLocalOptions = value; }
    bool negotiationKeyAwaitsPushReply() const override { return awaitsPushReply; }
    // Returned by reference because the handler writes the gathered text back through it.
    std::optional<std::string>& continuatedPushReplyMessage() override { return continuated; }
    void setPushReply(PushReply reply) override {
        calls.push_back("setPushReply");
        pushReply = std::move(reply);
    }
    void beginStop(StopMethod method, std::exception_ptr error) override {
        calls.push_back("beginStop");
        stops.push_back({method, error});
    }
    void finishNegotiation() override {
        calls.push_back("finishNegotiation");
        ++finished;
        // The key slot is connected from here on.
        awaitsPushReply = false;
    }
    std::optional<std::string> linkRemoteAddress() const override { return remoteAddress; }
    std::optional<std::string> linkRemoteProtocol() const override { return std::string("UDP"); }
    void sessionDidStart(const std::string& address, const std::optional<std::string>& protocol,
                         const Configuration& options) override {
        calls.push_back("sessionDidStart");
        // Checked here so that every test that starts a session also checks the address and
        // protocol passed on.
        EXPECT_EQ(address, "192.0.2.1");
        EXPECT_EQ(protocol, "UDP");
        started.push_back(options);
    }
    void scheduleNextPing() override {
        calls.push_back("scheduleNextPing");
        ++pings;
    }

    // Compares the whole list, so a missing, repeated or reordered step fails, and so does an
    // extra one such as beginStop.
    bool startedOnce() const {
        return calls == std::vector<std::string>{"setPushReply", "finishNegotiation", "sessionDidStart", "scheduleNextPing"};
    }
};

// Empty for an exception of any other type, parser errors included. The pointer must not be null,
// as rethrowing a null one is undefined.
std::optional<OpenVPNError::Case> openVPNCase(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const OpenVPNError& e) {
        return e.kind();
    } catch (...) {
        return std::nullopt;
    }
}

// Used to show the cause when a reply that should pass is refused.
std::string whatOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return {};
    }
}

// What a Debian OpenVPN 2.6 server pushes, in its two topologies.
const std::string subnetReply =
    "PUSH_REPLY,route 10.9.0.0 255.255.0.0,route-ipv6 fd00:9::/64,redirect-gateway def1 bypass-dhcp,"
    "dhcp-option DNS 10.8.0.1,dhcp-option DNS6 fd00::1,dhcp-option DOMAIN vpn.test,route-gateway 10.8.0.1,"
    "topology subnet,ping 10,ping-restart 60,ifconfig-ipv6 fd00::1000/64 fd00::1,ifconfig 10.8.0.2 255.255.255.0,"
    "peer-id 3,cipher AES-256-GCM,protocol-flags cc-exit tls-ekm dyn-tls-crypt,tun-mtu 1500";
const std::string net30Reply =
    "PUSH_REPLY,route 10.8.0.1,topology net30,ping 10,ping-restart 120,ifconfig 10.8.0.6 10.8.0.5,peer-id 0,"
    "cipher AES-128-GCM";

TEST(PushReplyTest, ServerRepliesBecomeTheConnectionsOptions) {
    {
        RecordingSession session;
        handleControlMessage(subnetReply, session);
        // The streamed text is evaluated only on failure, so stops[0] is not touched while the
        // list is empty.
        ASSERT_TRUE(session.stops.empty()) << whatOf(session.stops[0].error);
        ASSERT_TRUE(session.startedOnce());
        ASSERT_TRUE(session.pushReply);
        EXPECT_EQ(session.pushReply->original, subnetReply);
        const Configuration& options = session.started[0];
        // The options given to sessionDidStart and those stored with the reply must be equal.
        EXPECT_EQ(options, session.pushReply->options);
        // With topology subnet the second ifconfig value is the mask, so the gateway has to come
        // from route-gateway.
        EXPECT_EQ(options.ipv4(), (IPv4Settings{"10.8.0.2", "255.255.255.0", "10.8.0.1"}));
        EXPECT_EQ(options.ipv6(), (IPv6Settings{"fd00::1000", 64, "fd00::1"}));
        ASSERT_TRUE(options.routes4());
        ASSERT_EQ(options.routes4()->size(), 1u);
        EXPECT_EQ((*options.routes4())[0].destination, "10.9.0.0");
        EXPECT_EQ((*options.routes4())[0].mask, "255.255.0.0");
        ASSERT_TRUE(options.routes6());
        EXPECT_EQ((*options.routes6())[0].destination, "fd00:9::");
        EXPECT_EQ((*options.routes6())[0].prefixLength, 64);
        EXPECT_EQ(options.dnsServers(), (std::vector<std::string>{"10.8.0.1", "fd00::1"}));
        EXPECT_EQ(options.dnsDomain(), "vpn.test");
        // redirect-gateway with def1 covers IPv4 alone, even though this reply also assigns an
        // IPv6 address. bypass-dhcp adds no policy.
        EXPECT_EQ(options.routingPolicies(), std::vector<RoutingPolicy>{RoutingPolicy::IPv4});
        EXPECT_EQ(options.peerId(), 3u);
        EXPECT_EQ(options.cipher(), Cipher::aes256gcm);
        EXPECT_EQ(options.keepAliveInterval(), 10.0);
        EXPECT_EQ(options.keepAliveTimeout(), 60.0);
    }
    {
        RecordingSession session;
        handleControlMessage(net30Reply, session);
        ASSERT_TRUE(session.startedOnce());
        const Configuration& options = session.pushReply->options;
        // net30: the second address is the point-to-point peer.
        EXPECT_EQ(options.ipv4(), (IPv4Settings{"10.8.0.6", "255.255.255.255", "10.8.0.5"}));
        EXPECT_FALSE(options.ipv6());
        EXPECT_EQ(options.cipher(), Cipher::aes128gcm);
        EXPECT_EQ(options.peerId(), 0u);
        // Without redirect-gateway the policies are unset.
        EXPECT_FALSE(options.routingPolicies());
    }
}

// A part ending in push-continuation 2 has more to follow, and 1 marks the last. Nothing reaches
// the session before the last part, since the earlier ones may lack the interface settings: here
// ifconfig comes in the third.
TEST(PushReplyTest, RepliesInSeveralParts) {
    RecordingSession session;
    const std::string first = "PUSH_REPLY,route 10.1.0.0 255.255.0.0,ping 10,push-continuation 2";
    const std::string second = "PUSH_REPLY,route 10.2.0.0 255.255.0.0,dhcp-option DNS 10.8.0.1,push-continuation 2";
    const std::string last = "PUSH_REPLY,ifconfig 10.8.0.6 10.8.0.5,peer-id 7,push-continuation 1";
    handleControlMessage(first, session);
    EXPECT_TRUE(session.calls.empty());
    // The words push-continuation are cut out and the rest is kept, which leaves the ", 2" at the
    // end.
    EXPECT_EQ(session.continuated, "PUSH_REPLY,route 10.1.0.0 255.255.0.0,ping 10, 2");
    handleControlMessage(second, session);
    EXPECT_TRUE(session.calls.empty());
    // 19 is the length of "push-continuation 2". The second part is joined on with a comma and
    // keeps its own PUSH_REPLY prefix, so the parser has to cope with that prefix inside the text.
    EXPECT_EQ(session.continuated, "PUSH_REPLY,route 10.1.0.0 255.255.0.0,ping 10, 2," + second.substr(0, second.size() - 19) + " 2");
    handleControlMessage(last, session);
    ASSERT_TRUE(session.startedOnce()) << (session.stops.empty() ? "" : whatOf(session.stops[0].error));
    const Configuration& options = session.pushReply->options;
    ASSERT_TRUE(options.routes4());
    // Routes from different parts add up, in the order the parts arrived.
    ASSERT_EQ(options.routes4()->size(), 2u);
    EXPECT_EQ((*options.routes4())[0].destination, "10.1.0.0");
    EXPECT_EQ((*options.routes4())[1].destination, "10.2.0.0");
    EXPECT_EQ(options.dnsServers(), std::vector<std::string>{"10.8.0.1"});
    EXPECT_EQ(options.keepAliveInterval(), 10.0);
    EXPECT_EQ(options.peerId(), 7u);
    EXPECT_EQ(session.pushReply->original.find("PUSH_REPLY,"), 0u);
    // A later part while connected changes nothing.
    handleControlMessage("PUSH_REPLY,ifconfig 10.8.0.10 10.8.0.9", session);
    EXPECT_EQ(session.finished, 1);
    EXPECT_EQ(session.pushReply->options.ipv4()->address, "10.8.0.6");
}

// A message counts only if it starts with the exact upper-case word, and a reply needs the comma
// after it. A leading space, lower case or a missing comma leaves the session as it was.
TEST(PushReplyTest, MessagesThatChangeNothing) {
    for (const std::string& message : {std::string("PUSH_REPLY"), std::string("PUSH_REPLYifconfig 10.8.0.6 10.8.0.5"),
                                       std::string("push_reply,ifconfig 10.8.0.6 10.8.0.5"), std::string("INFO,hello"),
                                       std::string(""), std::string("AUTH_PENDING"), std::string(" RESTART")}) {
        SCOPED_TRACE(message);
        RecordingSession session;
        handleControlMessage(message, session);
        EXPECT_TRUE(session.calls.empty());
        EXPECT_FALSE(session.continuated);
    }
    // A reply while the key is connected.
    RecordingSession connected;
    // The same text starts a session in an earlier test, so the key's state is what makes the
    // difference here.
    connected.awaitsPushReply = false;
    handleControlMessage(net30Reply, connected);
    EXPECT_TRUE(connected.calls.empty());
}

// Each row must give exactly one stop and no start. A retry is chosen only when a failed login had
// sent local options; the other rows shut the session down.
TEST(PushReplyTest, StopsAndTheirErrors) {
    struct Case {
        const char* name;
        std::string message;
        std::optional<bool> authenticator;
        StopMethod method;
        std::optional<OpenVPNError::Case> error;  // none: a parser error
        // True for a reply that could be parsed but has no interface: it is stored first and then
        // refused with noRouting. A parser error comes before storing.
        bool storesReply;
    };
    const std::vector<Case> cases = {
        {"auth failed with local options", "AUTH_FAILED,wrong password", true, StopMethod::reconnect,
         OpenVPNError::Case::badCredentials, false},
        {"auth failed without local options", "AUTH_FAILED", false, StopMethod::shutdown,
         OpenVPNError::Case::badCredentials, false},
        {"auth failed without authenticator", "AUTH_FAILED", std::nullopt, StopMethod::shutdown,
         OpenVPNError::Case::badCredentials, false},
        {"restart", "RESTART,server going down", true, StopMethod::shutdown, OpenVPNError::Case::serverShutdown, false},
        {"no interface", "PUSH_REPLY,route 10.9.0.0 255.255.0.0,dhcp-option DNS 10.8.0.1", true, StopMethod::shutdown,
         OpenVPNError::Case::noRouting, true},
        {"subnet without route-gateway", "PUSH_REPLY,topology subnet,ifconfig 10.8.0.2 255.255.255.0", true,
         StopMethod::shutdown, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSession session;
        session.authenticator = c.authenticator;
        // Made anew for each row, so a warning from one cannot satisfy the check in the next.
        corvane::testing::LogLines log;
        handleControlMessage(c.message, session);
        ASSERT_EQ(session.stops.size(), 1u);
        EXPECT_EQ(session.stops[0].method, c.method);
        if (c.error) {
            EXPECT_EQ(openVPNCase(session.stops[0].error), c.error);
        } else {
            EXPECT_THROW(std::rethrow_exception(session.stops[0].error), ConfigurationError);
        }
        EXPECT_EQ(session.pushReply.has_value(), c.storesReply);
        EXPECT_EQ(session.finished, 0);
        EXPECT_TRUE(session.started.empty());
        // The flag is switched off together with the reconnect, so the next attempt logs in
        // without local options. A shutdown leaves it at its initial true.
        EXPECT_EQ(session.withLocalOptions, c.method != StopMethod::reconnect);
        // Compares two booleans, so the warning must be present for the reconnect and absent
        // otherwise.
        EXPECT_EQ(log.contains(LogLevel::warning, "Authentication failure, retrying without local options"),
                  c.method == StopMethod::reconnect);
    }
    // A restart is honoured while connected too.
    RecordingSession connected;
    connected.awaitsPushReply = false;
    handleControlMessage("RESTART", connected);
    ASSERT_EQ(connected.stops.size(), 1u);
    EXPECT_EQ(openVPNCase(connected.stops[0].error), OpenVPNError::Case::serverShutdown);
}

// Framing and algorithm are judged apart: a reply may name a framing with no compression, while a
// real algorithm needs a compressor and has to be LZO.
TEST(PushReplyTest, Compression) {
    const std::string base = "PUSH_REPLY,ifconfig 10.8.0.6 10.8.0.5,";
    {
        // The no-compression forms pass and set the framing.
        for (const auto& [option, framing] : {std::pair{std::string("comp-lzo no"), CompressionFraming::compLZO},
                                              std::pair{std::string("compress"), CompressionFraming::compress}}) {
            RecordingSession session;
            handleControlMessage(base + option, session);
            ASSERT_TRUE(session.startedOnce()) << option;
            EXPECT_EQ(session.pushReply->options.compressionFraming(), framing);
        }
    }
    {
        // With a compressor available, LZO passes and any other algorithm is refused.
        LZOFactory::registerStandardLZO([] { return std::unique_ptr<CompressionProvider>(); });
        RecordingSession lzo;
        handleControlMessage(base + "comp-lzo yes", lzo);
        EXPECT_TRUE(lzo.startedOnce());
        EXPECT_EQ(lzo.pushReply->options.compressionAlgorithm(), CompressionAlgorithm::LZO);
        corvane::testing::LogLines log;
        RecordingSession other;
        handleControlMessage(base + "compress lz4", other);
        // The registration is global. It is cleared before the asserts, because a failed assert
        // leaves the test at once and would keep it set for whatever runs next.
        LZOFactory::registerStandardLZO({});
        ASSERT_EQ(other.stops.size(), 1u);
        EXPECT_EQ(other.stops[0].method, StopMethod::shutdown);
        EXPECT_EQ(openVPNCase(other.stops[0].error), OpenVPNError::Case::serverCompression);
        // The reply could be parsed, but the compression check comes before it is stored.
        EXPECT_FALSE(other.pushReply);
        EXPECT_TRUE(log.contains(LogLevel::error,
                                 "Server has non-LZO compression enabled and this is currently unsupported (framing=compress)"));
    }
    {
        // Without a compressor the parser already refuses an LZO push.
        RecordingSession session;
        // Depends on the registration having been cleared above. The error is then the parser's
        // own and not serverCompression.
        handleControlMessage(base + "comp-lzo yes", session);
        ASSERT_EQ(session.stops.size(), 1u);
        EXPECT_THROW(std::rethrow_exception(session.stops[0].error), ConfigurationError);
    }
}

// The token must reach the options unchanged and appear nowhere in readable output. Its
// underscores and closing equals signs mean the mask has to run up to the next comma or the end of
// the text.
TEST(PushReplyTest, AuthTokensAreMaskedInLogsAndDescription) {
    const std::string token = "SESS_ID_AT_dG9rZW4vdmFsdWU9PQ==";
    // The token stands first, last and in the middle, so both ways for it to end are covered.
    for (const std::string& reply :
         {"PUSH_REPLY,auth-token " + token + ",ifconfig 10.8.0.6 10.8.0.5",
          "PUSH_REPLY,ifconfig 10.8.0.6 10.8.0.5,auth-token " + token,
          "PUSH_REPLY,route 10.8.0.1,auth-token " + token + ",ping 10,ifconfig 10.8.0.6 10.8.0.5"}) {
        RecordingSession session;
        corvane::testing::LogLines log;
        handleControlMessage(reply, session);
        ASSERT_TRUE(session.startedOnce());
        EXPECT_EQ(session.pushReply->options.authToken(), token);
        const std::string description = session.pushReply->description();
        EXPECT_EQ(description.find(token), std::string::npos);
        std::string expected = reply;
        expected.replace(expected.find("auth-token " + token), 11 + token.size(), "auth-token");
        EXPECT_EQ(description, expected);
        EXPECT_TRUE(log.contains(LogLevel::debug, "Received PUSH_REPLY: \"" + expected + "\""));
        EXPECT_EQ(log.joined().find(token), std::string::npos);
        // Looks for a fragment as well, which catches a token that was masked only in part.
        EXPECT_EQ(log.joined().find("dG9rZW4"), std::string::npos);
    }
}

}  // namespace
