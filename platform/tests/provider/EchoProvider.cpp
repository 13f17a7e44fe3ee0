// A packet-tunnel provider for tests (bundle id com.orvinta.test.echo).
//
// Start: applies the network settings given as the start option "settings"
// (a text holding the encoded settings JSON; without it nothing is applied),
// then answers every ICMP and ICMPv6 echo request read from the packet flow
// with its echo reply.
// App messages (UTF-8 text) and their replies:
//   "ping"                        -> "pong"
//   "reassert" / "reassert:<ms>"  -> reasserting for 2000 ms (or <ms>); "reasserting"
//   "reassert:off"                -> reasserting ends now; "settled"
//   "crash"                       -> abort(), no reply
//   "udp <address> <port> <text>" -> a datagram with <text> sent from a
//                                    provider UDP session (marked); "sent", or
//                                    "error <why>"
//   anything else                 -> no reply

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/netext/NEPacketTunnelProvider.hpp"
#include "support/Packets.hpp"

using namespace orvinta::platform;

namespace {

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

class EchoTunnelProvider : public NEPacketTunnelProvider {
public:
    // The timer thread uses a raw this, so it has to be joined before the members it reads are
    // destroyed.
    ~EchoTunnelProvider() override { endReasserting(); }

    void startTunnel(std::optional<StartOptions> options, ErrorCompletion completionHandler) override {
        std::optional<NEPacketTunnelNetworkSettings> settings;
        // Absent options and options without a "settings" key both leave settings empty, which
        // counts as a normal start. Settings that are present but not a text, or that fail to
        // decode, end the start with an error.
        if (options) {
            if (const auto found = options->find("settings"); found != options->end()) {
                if (!found->second.text()) return completionHandler(PlatformError("EchoProvider", 1, "settings not a text"));
                try {
                    settings = decodeNetworkSettings(*found->second.text());
                } catch (const PlatformError& error) {
                    return completionHandler(error);
                }
            }
        }
        if (!settings) {
            echo();
            return completionHandler(std::nullopt);
        }
        // The callback holds a shared pointer, so the provider outlives the wait for the settings
        // to be applied. Echoing starts only once that succeeds; a failure is handed on to the
        // caller unchanged.
        auto self = std::static_pointer_cast<EchoTunnelProvider>(shared_from_this());
        setTunnelNetworkSettings(*settings, [self, completionHandler](std::optional<PlatformError> error) {
            if (!error) self->echo();
            completionHandler(error);
        });
    }

    void stopTunnel(NEProviderStopReason, std::function<void()> completionHandler) override {
        endReasserting();
        if (const auto flow = packetFlow()) flow->close();
        {
            // Cancelling under the lock works because the observer added in sendDatagram never
            // takes lock_.
            std::lock_guard guard(lock_);
            for (const auto& session : sessions_) session->cancel();
            sessions_.clear();
        }
        completionHandler();
    }

    void handleAppMessage(std::vector<std::uint8_t> data, MessageCompletion completionHandler) override {
        const std::string text(data.begin(), data.end());
        const auto reply = [&](const std::string& answer) {
            if (completionHandler) completionHandler(bytesOf(answer));
        };
        if (text == "ping") return reply("pong");
        if (text == "crash") std::abort();
        if (text == "reassert:off") {
            // A timer ended early skips its own setReasserting(false), so the state is cleared
            // here, after the join.
            endReasserting();
            setReasserting(false);
            return reply("settled");
        }
        if (text == "reassert" || text.rfind("reassert:", 0) == 0) {
            // The prefix is 9 characters long, so "reassert:500" parses "500". Text that is no
            // number gives 0, and the timer then clears the state almost at once.
            const long milliseconds = text == "reassert" ? 2000 : std::atol(text.c_str() + 9);
            reassertFor(std::chrono::milliseconds(milliseconds));
            return reply("reasserting");
        }
        if (text.rfind("udp ", 0) == 0) return sendDatagram(text.substr(4), std::move(completionHandler));
        if (completionHandler) completionHandler(std::nullopt);
    }

private:
    // Reads batches and writes the echo replies back, until the flow closes.
    void echo() {
        const auto flow = packetFlow();
        if (!flow) return;
        std::weak_ptr<NEPacketTunnelFlow> weakFlow = flow;
        // The callback is kept on the heap so that it can pass itself to the next read. It holds
        // itself and the flow weakly: a strong pointer to itself would be a cycle that never
        // frees.
        auto loop = std::make_shared<NEPacketTunnelFlow::ReadCompletion>();
        *loop = [weakFlow, weakLoop = std::weak_ptr(loop)](std::vector<NEPacketTunnelFlow::Packet> packets,
                                                           std::vector<std::int32_t>) {
            const auto flow = weakFlow.lock();
            if (!flow) return;
            std::vector<NEPacketTunnelFlow::Packet> replies;
            std::vector<std::int32_t> families;
            for (const auto& packet : packets) {
                if (auto reply = orvinta::testing::packets::echoReplyFor(packet)) {
                    // The family is taken before the reply is moved from. Both vectors grow
                    // together, so entry i of one describes entry i of the other.
                    families.push_back(packetFamily(*reply));
                    replies.push_back(std::move(*reply));
                }
            }
            if (!replies.empty()) flow->writePackets(replies, families);
            // The next read is requested even when the batch held no echo request; otherwise one
            // unrelated packet would end the loop.
            if (const auto again = weakLoop.lock()) flow->readPackets(*again);
        };
        {
            std::lock_guard guard(lock_);
            // This member is the lasting owner of the callback. Without it weakLoop would expire
            // when echo() returns, and reading would stop after a batch.
            echoLoop_ = loop;
        }
        flow->readPackets(*loop);
    }

    void reassertFor(std::chrono::milliseconds duration) {
        // Joins an earlier timer first, since assigning to a std::thread that is still joinable
        // terminates the process.
        endReasserting();
        setReasserting(true);
        std::lock_guard guard(lock_);
        reassertGeneration_++;
        // The timer remembers its generation, and a changed number means it was ended. From 0, the
        // first call raises it to 1 in endReasserting() and to 2 here; the next endReasserting()
        // makes it 3, so the timer that holds 2 wakes and leaves the state alone.
        reassertTimer_ = std::thread([this, generation = reassertGeneration_, duration] {
            std::unique_lock inner(lock_);
            const bool ended = changed_.wait_for(inner, duration, [&] { return reassertGeneration_ != generation; });
            inner.unlock();
            if (!ended) setReasserting(false);
        });
    }

    void endReasserting() {
        std::thread timer;
        {
            std::lock_guard guard(lock_);
            reassertGeneration_++;
            // The thread is moved out so that the join happens without lock_, which the timer
            // needs in order to wake and finish. With no timer running, the moved thread is not
            // joinable and nothing is waited for.
            timer = std::move(reassertTimer_);
        }
        changed_.notify_all();
        if (timer.joinable()) timer.join();
    }

    void sendDatagram(const std::string& arguments, MessageCompletion completionHandler) {
        std::istringstream words(arguments);
        std::string address;
        std::string port;
        words >> address >> port;
        std::string payload;
        // The payload is the rest of the line, inner spaces included: "host 53 hi there" sends "hi
        // there".
        std::getline(words >> std::ws, payload);
        // Copies of answer share this one completion, which is cleared after use, so later calls
        // do nothing.
        const auto reply = std::make_shared<MessageCompletion>(std::move(completionHandler));
        const auto answer = [reply](const std::string& text) {
            if (*reply) (*reply)(bytesOf(text));
            *reply = nullptr;
        };
        auto session = createUDPSessionToEndpoint(NWHostEndpoint::endpointWithHostname(address, port));
        if (!session) return answer("error no tunnel");
        {
            std::lock_guard guard(lock_);
            // Keeps the session alive after this method returns, until stopTunnel() cancels it.
            sessions_.push_back(session);
        }
        std::weak_ptr<NWUDPSession> weakSession = session;
        // Shared by all copies of the observer: once ready or a failure has been handled, later
        // states are ignored, such as the cancel from stopTunnel().
        auto done = std::make_shared<bool>(false);
        session->addStateObserver(
            [weakSession, answer, payload, done](NWUDPSessionState state) {
                if (*done) return;
                if (state == NWUDPSessionState::failed || state == NWUDPSessionState::cancelled) {
                    *done = true;
                    return answer("error session " + std::to_string(static_cast<long>(state)));
                }
                if (state != NWUDPSessionState::ready) return;
                *done = true;
                const auto session = weakSession.lock();
                if (!session) return answer("error session gone");
                session->writeDatagram(bytesOf(payload), [answer](std::optional<PlatformError> error) {
                    answer(error ? "error " + std::string(error->what()) : "sent");
                });
            },
            true);
    }

    // Guards echoLoop_, reassertTimer_, reassertGeneration_ and sessions_.
    std::mutex lock_;
    std::condition_variable changed_;
    std::shared_ptr<NEPacketTunnelFlow::ReadCompletion> echoLoop_;
    std::thread reassertTimer_;
    std::uint64_t reassertGeneration_ = 0;
    std::vector<std::shared_ptr<NWUDPSession>> sessions_;
};

}  // namespace

int main() {
    // The provider must be owned by a shared_ptr, because startTunnel() calls shared_from_this().
    NEProvider::setPrincipalClass([] { return std::make_shared<EchoTunnelProvider>(); });
    NEProvider::startSystemExtensionMode();
}
