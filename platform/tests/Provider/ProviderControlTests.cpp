/*
 * Tests the provider's half of the control channel inside the test process. NEProvider::serve runs
 * on a thread of its own over one end of a socket pair, while the test plays the service on the
 * other end with JSON frames. RecordingTunnelProvider notes the calls it gets on other threads, so
 * its fields are read under its lock. startTunnel() brings a channel to the running state that
 * most of the tests begin from; the others check the start itself. The last group covers requests
 * for a private network stack, whose descriptors come with the service's answer.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "netstack/PrivateStack.hpp"
#include "platform/netext/ControlFrames.hpp"
#include "platform/netext/NEPacketTunnelProvider.hpp"
#include "platform/netext/NEVPNError.hpp"

using namespace orvinta::platform;
namespace netstack = orvinta::netstack;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A provider that records what the system asked of it.
class RecordingTunnelProvider : public NEPacketTunnelProvider {
public:
    // Completes the start only from the settings callback, so "started" follows the service's
    // answer and carries its error, if there is one.
    void startTunnel(std::optional<StartOptions> options, ErrorCompletion completionHandler) override {
        std::lock_guard guard(lock);
        startThread = std::this_thread::get_id();
        startOptions = std::move(options);
        NEPacketTunnelNetworkSettings settings("192.0.2.1");
        settings.ipv4Settings = NEIPv4Settings({"10.66.0.2"}, {"255.255.255.0"});
        settings.mtu = 1400;
        setTunnelNetworkSettings(settings, [this, completionHandler](std::optional<PlatformError> error) {
            {
                std::lock_guard inner(lock);
                settingsError = error;
                settingsThread = std::this_thread::get_id();
            }
            completionHandler(error);
        });
    }
    // The reason is stored before the completion runs, so a test that has seen "stopped" finds it.
    void stopTunnel(NEProviderStopReason reason, std::function<void()> completionHandler) override {
        {
            std::lock_guard guard(lock);
            stopReasons.push_back(reason);
        }
        completionHandler();
        completionHandler();  // a second call must not send a second answer
    }
    // Counted before the completion, so the count is there once "sleepDone" has been read.
    void sleep(std::function<void()> completionHandler) override {
        {
            std::lock_guard guard(lock);
            ++sleeps;
        }
        completionHandler();
    }
    // Wake sends no answer, so the test waits on the condition variable instead of a frame.
    void wake() override {
        {
            std::lock_guard guard(lock);
            ++wakes;
        }
        changed.notify_all();
    }
    // Answers with "re:" before the text, as "ping" gives "re:ping". "silent" completes with
    // nothing, which must still become a reply, without data.
    void handleAppMessage(std::vector<std::uint8_t> data, MessageCompletion completionHandler) override {
        const std::string text(data.begin(), data.end());
        if (text == "silent") return completionHandler(std::nullopt);
        const std::string reply = "re:" + text;
        completionHandler(std::vector<std::uint8_t>(reply.begin(), reply.end()));
    }

    std::mutex lock;
    std::condition_variable changed;
    // Stays at the default id, which belongs to no thread, until the provider is started; the
    // refused starts are checked by that.
    std::thread::id startThread;
    std::thread::id settingsThread;
    std::optional<StartOptions> startOptions;
    std::optional<PlatformError> settingsError;
    std::vector<NEProviderStopReason> stopReasons;
    int sleeps = 0;
    int wakes = 0;
};

// The service's end of the control socket, with the provider served on a
// thread of its own.
class ProviderControlChannel : public ::testing::Test {
protected:
    void SetUp() override {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        service_ = pair[0];
        provider_ = std::make_shared<RecordingTunnelProvider>();
        // serve is given pair[1] to keep; the fixture does not close it. serveThread_ is written
        // before serving begins, so it can be read once a frame from the provider has come.
        served_ = std::async(std::launch::async, [this, end = pair[1]] {
            serveThread_ = std::this_thread::get_id();
            return NEProvider::serve(provider_, end);
        });
        int tun[2];
        // Packet boundaries are kept, as on a TUN device, while the control pair is a stream that
        // needs framing.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, tun), 0);
        fakeTunProvider_ = tun[1];
        fakeTun_ = tun[0];
    }

    void TearDown() override {
        // Closing the service end first is what makes serve return; waiting first would hang after
        // a test that left the channel open. served_ is no longer valid once a test has called
        // get().
        if (service_ >= 0) ::close(service_);
        if (served_.valid()) served_.wait();
        if (fakeTun_ >= 0) ::close(fakeTun_);
        if (fakeTunProvider_ >= 0) ::close(fakeTunProvider_);
    }

    void send(const json& message, std::vector<int> descriptors = {}) {
        frames::writeFrame(service_, message.dump(), descriptors);
    }
    // Puts the body into a frame as it is, for bodies that are not JSON or not an object.
    void sendRaw(const std::string& body) { frames::writeFrame(service_, body); }

    // The next frame from the provider (nothing within 5 s fails the test).
    json next() {
        for (;;) {
            if (auto frame = reader_.next()) return json::parse(frame->body);
            pollfd pfd{service_, POLLIN, 0};
            if (::poll(&pfd, 1, 5000) <= 0) {
                ADD_FAILURE() << "no frame from the provider";
                return json::object();
            }
            // The last read before the end may have completed a frame; it is handed out before the
            // channel counts as closed.
            if (frames::receiveInto(service_, reader_) == frames::ReceiveStatus::closed) {
                if (auto frame = reader_.next()) return json::parse(frame->body);
                return json{{"closed", true}};
            }
        }
    }

    // A start message the provider can take. Option values carry their type as a tag, and secrets
    // are keyed by the Base64 of a reference: "cmVm" stands for the bytes "ref", "c2VjcmV0" for
    // "secret".
    json startMessage() const {
        return {{"op", "start"},
                {"options", {{"bootstrap", {{"text", "hello"}}}, {"count", {{"integer", 3}}}}},
                {"protocolConfiguration",
                 {{"providerBundleIdentifier", "com.orvinta.test.echo"},
                  {"serverAddress", "vpn.example"},
                  {"passwordReference", "cmVm"},
                  {"providerConfiguration", {{"dictionary", {{"session_id", {{"text", "s-1"}}}}}}},
                  {"includeAllNetworks", true}}},
                {"secrets", {{"cmVm", "c2VjcmV0"}}},
                {"interface", "orvtun7"},
                {"mark", 20306},
                {"table", 20522}};
    }

    // Start, answer the settings request without an error, see "started".
    void startTunnel() {
        send(startMessage(), {fakeTunProvider_});
        const auto settings = next();
        ASSERT_EQ(settings.value("op", ""), "settings") << settings;
        send({{"op", "settingsApplied"}, {"id", settings["id"]}});
        const auto started = next();
        ASSERT_EQ(started.value("op", ""), "started") << started;
        ASSERT_FALSE(started.contains("error")) << started;
    }

    int service_ = -1;
    int fakeTun_ = -1;
    int fakeTunProvider_ = -1;
    frames::FrameReader reader_;
    std::shared_ptr<RecordingTunnelProvider> provider_;
    std::thread::id serveThread_;
    std::future<int> served_;
};

TEST_F(ProviderControlChannel, StartAsksForSettingsAndCompletesOnTheirAnswer) {
    send(startMessage(), {fakeTunProvider_});
    const auto settings = next();
    ASSERT_EQ(settings.value("op", ""), "settings");
    // The answer has to carry this id back, so it must be there and be a whole number.
    ASSERT_TRUE(settings["id"].is_number_integer());
    NEPacketTunnelNetworkSettings expected("192.0.2.1");
    expected.ipv4Settings = NEIPv4Settings({"10.66.0.2"}, {"255.255.255.0"});
    expected.mtu = 1400;
    // Compared as decoded settings, so the order of keys in the JSON does not matter.
    EXPECT_EQ(decodeNetworkSettings(settings["settings"].dump()), expected);
    // Nothing is started before the settings are answered.
    pollfd pfd{service_, POLLIN, 0};
    // A timeout of 0 only looks at what has arrived by now.
    EXPECT_EQ(::poll(&pfd, 1, 0), 0);

    send({{"op", "settingsApplied"}, {"id", settings["id"]}});
    const auto started = next();
    EXPECT_EQ(started, json({{"op", "started"}}));

    std::lock_guard guard(provider_->lock);
    ASSERT_TRUE(provider_->startOptions.has_value());
    EXPECT_EQ(provider_->startOptions->at("bootstrap"), PropertyValue("hello"));
    EXPECT_EQ(provider_->startOptions->at("count"), PropertyValue(3));
    EXPECT_FALSE(provider_->settingsError.has_value());
    // The system's calls come on its own threads, neither the caller's nor
    // the control reader's.
    EXPECT_NE(provider_->startThread, std::this_thread::get_id());
    EXPECT_NE(provider_->startThread, serveThread_);
    EXPECT_NE(provider_->settingsThread, serveThread_);
    const auto protocol = provider_->protocolConfiguration();
    ASSERT_TRUE(protocol.has_value());
    EXPECT_EQ(protocol->providerBundleIdentifier, "com.orvinta.test.echo");
    EXPECT_EQ(protocol->serverAddress, "vpn.example");
    EXPECT_TRUE(protocol->includeAllNetworks);
    EXPECT_EQ(provider_->socketMark(), 20306u);
    EXPECT_EQ(protocol->passwordReference, (std::vector<std::uint8_t>{'r', 'e', 'f'}));
    ASSERT_TRUE(protocol->providerConfiguration.has_value());
    EXPECT_EQ(protocol->providerConfiguration->at("session_id"), PropertyValue("s-1"));
    // The reference is looked up by its bytes, without the Base64 of the start message, and an
    // unknown one gives no value. The call is static, so it works without the provider object.
    const std::vector<std::uint8_t> reference{'r', 'e', 'f'};
    EXPECT_EQ(NEProvider::secretForPersistentReference(reference), (std::vector<std::uint8_t>{'s', 'e', 'c', 'r', 'e', 't'}));
    EXPECT_EQ(NEProvider::secretForPersistentReference(std::vector<std::uint8_t>{'x'}), std::nullopt);
    EXPECT_EQ(provider_->tunnelInterfaceName(), "orvtun7");
    EXPECT_NE(provider_->packetFlow(), nullptr);
}

TEST_F(ProviderControlChannel, ASettingsErrorReachesTheProviderAndTheStart) {
    send(startMessage(), {fakeTunProvider_});
    const auto settings = next();
    // One error has two receivers: the settings callback, and the start, because the provider
    // passes it on to its completion.
    send({{"op", "settingsApplied"},
          {"id", settings["id"]},
          {"error", {{"domain", "NEVPNErrorDomain"}, {"code", 1}, {"message", "bad route"}}}});
    const auto started = next();
    ASSERT_EQ(started.value("op", ""), "started");
    EXPECT_EQ(started["error"]["domain"], "NEVPNErrorDomain");
    EXPECT_EQ(started["error"]["code"], 1);
    {
        std::lock_guard guard(provider_->lock);
        ASSERT_TRUE(provider_->settingsError.has_value());
        EXPECT_EQ(provider_->settingsError->code(), 1);
    }
    // The service closes the channel of a failed start without a stop: the
    // provider is not stopped either, as it never ran.
    ::close(service_);
    service_ = -1;
    ASSERT_EQ(served_.wait_for(5s), std::future_status::ready);
    // serve gives 1 when the channel ends without a stop and 0 after one, as the stop test shows.
    EXPECT_EQ(served_.get(), 1);
    std::lock_guard guard(provider_->lock);
    EXPECT_TRUE(provider_->stopReasons.empty());
}

TEST_F(ProviderControlChannel, StartsThatCannotBeTakenAnswerWithAnError) {
    struct Case {
        const char* what;
        json message;
        bool withDescriptor;
    };
    // Each case differs from a good start in one place, so the refusal can be put down to that.
    auto badOptions = startMessage();
    badOptions["options"] = {{"bootstrap", "not tagged"}};
    auto badProtocol = startMessage();
    badProtocol["protocolConfiguration"]["serverAddress"] = 5;
    auto badSecret = startMessage();
    badSecret["secrets"] = {{"cmVm", "not base64!"}};
    // Each case needs a fresh provider: one start per channel.
    const Case cases[] = {
        {"no TUN descriptor", startMessage(), false},
        {"options not tagged", badOptions, true},
        {"protocol field of the wrong type", badProtocol, true},
        {"secret not Base64", badSecret, true},
    };
    for (const auto& c : cases) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        auto provider = std::make_shared<RecordingTunnelProvider>();
        // The lambda holds its own reference, so the provider lives as long as it is served.
        auto served = std::async(std::launch::async, [provider, end = pair[1]] { return NEProvider::serve(provider, end); });
        int tun[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, tun), 0);
        frames::writeFrame(pair[0], c.message.dump(), c.withDescriptor ? std::vector<int>{tun[1]} : std::vector<int>{});
        frames::FrameReader reader;
        std::optional<frames::Frame> frame;
        while (!(frame = reader.next())) {
            pollfd pfd{pair[0], POLLIN, 0};
            ASSERT_GT(::poll(&pfd, 1, 5000), 0) << c.what;
            ASSERT_EQ(frames::receiveInto(pair[0], reader), frames::ReceiveStatus::data) << c.what;
        }
        const auto answer = json::parse(frame->body);
        EXPECT_EQ(answer.value("op", ""), "started") << c.what;
        EXPECT_EQ(answer["error"]["domain"], "NEVPNErrorDomain") << c.what;
        {
            std::lock_guard guard(provider->lock);
            EXPECT_EQ(provider->startThread, std::thread::id()) << c.what << ": the provider was started";
        }
        ::close(pair[0]);
        // Read after the service end is closed: as with a failed start, it is the service that
        // closes the channel.
        EXPECT_EQ(served.get(), 1) << c.what;
        {
            std::lock_guard guard(provider->lock);
            EXPECT_TRUE(provider->stopReasons.empty()) << c.what << ": a provider never started is not stopped";
        }
        ::close(tun[0]);
        ::close(tun[1]);
    }
}

TEST_F(ProviderControlChannel, MessagesSleepWakeAndReassertingTravelBothWays) {
    startTunnel();
    send({{"op", "message"}, {"id", 41}, {"data", "cGluZw=="}});  // "ping"
    EXPECT_EQ(next(), json({{"op", "messageReply"}, {"id", 41}, {"data", "cmU6cGluZw=="}}));  // "re:ping"
    send({{"op", "message"}, {"id", 42}, {"data", "c2lsZW50"}});  // "silent"
    // No reply text means no "data" key, not an empty one.
    EXPECT_EQ(next(), json({{"op", "messageReply"}, {"id", 42}}));

    send({{"op", "sleep"}});
    EXPECT_EQ(next(), json({{"op", "sleepDone"}}));
    send({{"op", "wake"}});
    {
        std::unique_lock guard(provider_->lock);
        // The predicate covers a wake that came before the wait began.
        EXPECT_TRUE(provider_->changed.wait_for(guard, 5s, [&] { return provider_->wakes == 1; }));
        EXPECT_EQ(provider_->sleeps, 1);
    }

    provider_->setReasserting(true);
    EXPECT_TRUE(provider_->reasserting());
    provider_->setReasserting(true);  // no change: nothing to tell
    provider_->setReasserting(false);
    EXPECT_EQ(next(), json({{"op", "reasserting"}, {"value", true}}));
    EXPECT_EQ(next(), json({{"op", "reasserting"}, {"value", false}}));

    // This goes from the provider to the service unasked; the error's code and message travel with
    // it.
    provider_->cancelTunnelWithError(PlatformError(NEVPNErrorDomain, 3, "gone"));
    const auto cancel = next();
    EXPECT_EQ(cancel["op"], "cancel");
    EXPECT_EQ(cancel["error"]["code"], 3);
    EXPECT_EQ(cancel["error"]["message"], "gone");
}

TEST_F(ProviderControlChannel, GarbageFramesGetAnErrorAndServingGoesOn) {
    startTunnel();
    struct Case {
        const char* what;
        std::string body;
    };
    // Some bodies are not a JSON object at all; others are well formed but wrong in this state,
    // like a second start on a channel that has one already.
    const Case cases[] = {
        {"not JSON", "{op"},
        {"an array", "[1]"},
        {"operation not a text", R"({"op":5})"},
        {"unknown operation", R"({"op":"reboot"})"},
        {"message without an id", R"({"op":"message","data":"cGluZw=="})"},
        {"settings answer nobody asked for", R"({"op":"settingsApplied","id":999})"},
        {"a second start", R"({"op":"start"})"},
        {"stop reason a text", R"({"op":"stop","reason":"now"})"},
    };
    // Each answer is read before the next body is sent, which ties it to its case. The stop with a
    // text as its reason must not stop anything, as the message after the loop shows.
    for (const auto& c : cases) {
        sendRaw(c.body);
        const auto answer = next();
        EXPECT_EQ(answer.value("op", ""), "error") << c.what << ": " << answer;
        EXPECT_EQ(answer["error"]["domain"], "NEVPNErrorDomain") << c.what;
        EXPECT_EQ(answer["error"]["code"], static_cast<int>(NEVPNErrorCode::configurationInvalid)) << c.what;
    }
    // Still serving.
    send({{"op", "message"}, {"id", 1}, {"data", "cGluZw=="}});
    EXPECT_EQ(next()["op"], "messageReply");
}

TEST_F(ProviderControlChannel, StopAnswersOnceAndEndsServing) {
    startTunnel();
    send({{"op", "stop"}, {"reason", 1}});
    EXPECT_EQ(next(), json({{"op", "stopped"}}));
    // RecordingTunnelProvider completes a stop twice, so a second "stopped" would appear here.
    EXPECT_EQ(next(), json({{"closed", true}})) << "one answer, then the channel closes";
    ASSERT_EQ(served_.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(served_.get(), 0);
    std::lock_guard guard(provider_->lock);
    EXPECT_EQ(provider_->stopReasons, (std::vector<NEProviderStopReason>{NEProviderStopReason::userInitiated}));
}

TEST_F(ProviderControlChannel, ALostChannelStopsTheProvider) {
    startTunnel();
    ::close(service_);
    service_ = -1;
    ASSERT_EQ(served_.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(served_.get(), 1);
    std::lock_guard guard(provider_->lock);
    // No stop frame came, so the provider gets the reason none; after a failed start it gets no
    // stop at all.
    EXPECT_EQ(provider_->stopReasons, (std::vector<NEProviderStopReason>{NEProviderStopReason::none}));
}

TEST_F(ProviderControlChannel, SettingsAskedAfterTheEndFailAtOnce) {
    startTunnel();
    send({{"op", "stop"}, {"reason", 1}});
    EXPECT_EQ(next()["op"], "stopped");
    ASSERT_EQ(served_.wait_for(5s), std::future_status::ready);
    std::promise<std::optional<PlatformError>> answered;
    // With serving over nobody can answer the request, so the callback has to bring an error
    // instead of waiting.
    provider_->setTunnelNetworkSettings(std::nullopt, [&](std::optional<PlatformError> error) { answered.set_value(error); });
    auto future = answered.get_future();
    // Either at once on this thread or queued; it must come.
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    const auto error = future.get();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain(), NEVPNErrorDomain);
}

TEST_F(ProviderControlChannel, ThePacketFlowReadsTheHandedOverDescriptor) {
    startTunnel();
    const auto flow = provider_->packetFlow();
    ASSERT_NE(flow, nullptr);
    std::promise<std::vector<NEPacketTunnelFlow::Packet>> read;
    flow->readPackets([&](std::vector<NEPacketTunnelFlow::Packet> packets, auto) { read.set_value(std::move(packets)); });
    // The header's length field says 20 but only four bytes are sent; the flow hands on what it
    // read, without holding it to the header.
    const std::uint8_t packet[] = {0x45, 0, 0, 20};
    ASSERT_EQ(::send(fakeTun_, packet, sizeof packet, 0), static_cast<ssize_t>(sizeof packet));
    auto future = read.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(future.get(), (std::vector<NEPacketTunnelFlow::Packet>{{0x45, 0, 0, 20}}));
}

// What a private stack request gets from the service's answer; a stack
// only when the answer holds it whole.
struct StackAnswerCase {
    const char* name;
    json answer;  // without op and id
    // Three with IPv6, for the TUN and two listeners; two without.
    int descriptors;
    std::string outcome;  // "ports P Q" or the fault's name
};

// Boils the result down to one text for the table: "ports 4001 0" for a stack with IPv4 alone, a
// fault's name, or "no answer" after five seconds. A descriptor that is not open puts "closed " in
// front, so no expected text would match.
std::string stackOutcome(std::future<netstack::PrivateStack>& asked) {
    if (asked.wait_for(5s) != std::future_status::ready) return "no answer";
    try {
        // get() rethrows a StackError raised on the asking thread. The stack is held in a local
        // while its descriptors are looked at.
        const auto stack = asked.get();
        const bool open = ::fcntl(stack.tun.get(), F_GETFD) >= 0 && ::fcntl(stack.listener4.get(), F_GETFD) >= 0 &&
                          (!stack.ipv6 || ::fcntl(stack.listener6.get(), F_GETFD) >= 0);
        return std::string(open ? "" : "closed ") + "ports " + std::to_string(stack.port4) + " " + std::to_string(stack.port6);
    } catch (const netstack::StackError& e) {
        return std::string(netstack::faultName(e.fault()));
    }
}

TEST_F(ProviderControlChannel, APrivateStackComesWithTheServicesAnswerOrItsFault) {
    startTunnel();
    // The number of descriptors has to match the family flag exactly, 3 with IPv6 and 2 without,
    // and a port must fit 16 bits: 65536 is one too many. An answer that fails this, or names an
    // unknown fault, becomes "nic".
    const StackAnswerCase cases[] = {
        {"both families", {{"ipv6", true}, {"port4", 4000}, {"port6", 6000}}, 3, "ports 4000 6000"},
        {"IPv4 alone", {{"ipv6", false}, {"port4", 4001}}, 2, "ports 4001 0"},
        {"the service's fault", {{"error", "receive_budget"}}, 0, "receive_budget"},
        {"a fault of no name", {{"error", "bogus"}}, 0, "nic"},
        {"a fault that is no text", {{"error", 7}}, 0, "nic"},
        {"a descriptor short", {{"ipv6", true}, {"port4", 4000}, {"port6", 6000}}, 2, "nic"},
        {"a descriptor over", {{"ipv6", false}, {"port4", 4000}}, 3, "nic"},
        {"no port", {{"ipv6", false}}, 2, "nic"},
        {"a port out of range", {{"ipv6", false}, {"port4", 65536}}, 2, "nic"},
        {"no family", {{"port4", 4000}}, 2, "nic"},
    };
    for (const auto& c : cases) {
        // privateStack blocks until the service answers, so it runs on another thread and this one
        // plays the service.
        auto asked = std::async(std::launch::async, [] { return NEProvider::privateStack(1280, false); });
        const json request = next();
        // The id is the provider's choice and is taken from the request itself; the rest must
        // match exactly.
        EXPECT_EQ(request, json({{"op", "stack"}, {"id", request["id"]}, {"mtu", 1280}, {"loopback", false}})) << c.name;
        json answer = c.answer;
        answer["op"] = "stack";
        answer["id"] = request["id"];
        std::vector<int> descriptors;
        // An eventfd will do for each, as only its being open is checked.
        for (int i = 0; i < c.descriptors; ++i) descriptors.push_back(::eventfd(0, EFD_CLOEXEC));
        send(answer, descriptors);
        // The stack has copies of its own, so closing these does not touch it.
        for (const int fd : descriptors) ::close(fd);
        EXPECT_EQ(stackOutcome(asked), c.outcome) << c.name;
    }
}

// The reader gives descriptors to the first frame that completes after they
// came: one the service sent before, whose end came in the same read. The
// stack still gets them.
TEST_F(ProviderControlChannel, AStacksDescriptorsThatCameWithTheFrameBeforeStillReachIt) {
    startTunnel();
    auto asked = std::async(std::launch::async, [] { return NEProvider::privateStack(1000, true); });
    const json request = next();
    EXPECT_EQ(request.value("loopback", false), true);
    // Encoded here and not sent with writeFrame, so that the bytes can be split at will.
    const std::string before = frames::encodeFrame(json({{"op", "message"}, {"id", 9}, {"data", "aGk="}}).dump());
    const std::string answer =
        frames::encodeFrame(json({{"op", "stack"}, {"id", request["id"]}, {"ipv6", false}, {"port4", 4002}}).dump());
    // All but the last byte of the message, then that byte, the answer and
    // the descriptors in one send.
    ASSERT_EQ(frames::sendSome(service_, std::string_view(before).substr(0, before.size() - 1)), before.size() - 1);
    const std::vector<int> descriptors = {::eventfd(0, EFD_CLOEXEC), ::eventfd(0, EFD_CLOEXEC)};
    // The size is the answer plus the one byte still owed to the message.
    ASSERT_EQ(frames::sendSome(service_, before.substr(before.size() - 1) + answer, descriptors), answer.size() + 1);
    for (const int fd : descriptors) ::close(fd);
    EXPECT_EQ(stackOutcome(asked), "ports 4002 0");
    // "aGk=" is "hi" and the reply is "re:hi": the message is handled as usual, although
    // descriptors meant for the stack came with it.
    EXPECT_EQ(next(), json({{"op", "messageReply"}, {"id", 9}, {"data", "cmU6aGk="}}));
}

TEST_F(ProviderControlChannel, NoStackComesOnceServingEnded) {
    startTunnel();
    send({{"op", "stop"}, {"reason", 1}});
    EXPECT_EQ(next()["op"], "stopped");
    ASSERT_EQ(served_.wait_for(5s), std::future_status::ready);
    auto asked = std::async(std::launch::async, [] { return NEProvider::privateStack(1280, false); });
    // The request must fail by itself: with serving over nobody would answer, and one left waiting
    // would show as "no answer".
    EXPECT_EQ(stackOutcome(asked), "nic");
}

}  // namespace
