// The server's plain text after the TLS handshake: its key-method-2 reply,
// then zero-terminated control messages (push replies in one or several
// parts, AUTH_FAILED, RESTART). Nothing may crash, and a stored reply and
// its masked text start with "PUSH_REPLY,".

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/Log.hpp"
#include "CorvaneOpenVPNCore/OpenVPNError.hpp"
#include "CorvaneOpenVPNProtocol/Authenticator.hpp"
#include "CorvaneOpenVPNProtocol/ControlMessages.hpp"

using namespace corvane;
using namespace corvane::OpenVPN;

namespace {

// Drives the auth reply parser and then the control message handler with one input, over a session
// stub that keeps its state in plain fields. The input goes into the authenticator's buffer, and
// only when the reply parses are the strings in that buffer handed on one by one. This log
// destination takes entries at verbose level and adds up their message sizes.
class Sink : public LogDestination {
public:
    Sink() : LogDestination(LogLevel::verbose) {}
    void write(const LogEntry& entry) override { bytes += entry.message.size(); }
    std::size_t bytes = 0;
};

class FuzzSession : public ControlMessageSession {
public:
    std::optional<std::string> continuated;
    std::optional<PushReply> reply;
    // Cleared by finishNegotiation, so later messages in the same input meet a session that no
    // longer awaits a push reply.
    bool awaits = true;
    bool withLocalOptions = true;
    bool stopped = false;

    std::optional<bool> authenticatorWithLocalOptions() const override { return withLocalOptions; }
    void setWithLocalOptions(bool value) override { withLocalOptions = value; }
    bool negotiationKeyAwaitsPushReply() const override { return awaits; }
    // Returned by reference, so what the handler stores here for one message is still there for
    // the next.
    std::optional<std::string>& continuatedPushReplyMessage() override { return continuated; }
    void setPushReply(PushReply value) override {
        if (!value.original.starts_with("PUSH_REPLY,")) std::abort();
        if (!value.description().starts_with("PUSH_REPLY,")) std::abort();
        reply = std::move(value);
    }
    void beginStop(StopMethod, std::exception_ptr) override { stopped = true; }
    void finishNegotiation() override { awaits = false; }
    std::optional<std::string> linkRemoteAddress() const override { return std::string("192.0.2.1"); }
    std::optional<std::string> linkRemoteProtocol() const override { return std::nullopt; }
    void sessionDidStart(const std::string&, const std::optional<std::string>&, const Configuration&) override {}
    void scheduleNextPing() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Static, so the destination is registered once per process and does not pile up over many
    // inputs.
    static auto sink = [] {
        auto destination = std::make_shared<Sink>();
        log::addDestination(destination);
        return destination;
    }();
    (void)sink;

    Authenticator authenticator(std::nullopt, std::nullopt);
    authenticator.controlBuffer()->appendData(ZeroingData(data, static_cast<std::int64_t>(size)));
    try {
        // An incomplete or rejected reply ends the input, since the messages count only after a
        // parsed one.
        if (!authenticator.parseAuthReply()) return 0;
    } catch (const OpenVPNError&) {
        return 0;
    }
    if (!authenticator.serverRandom1() || authenticator.serverRandom1()->count() != 32) std::abort();

    FuzzSession session;
    const ZeroingData& rest = *authenticator.controlBuffer();
    std::int64_t offset = 0;
    while (offset < rest.count()) {
        const auto message = rest.nullTerminatedStringFromOffset(offset);
        if (!message) break;
        // The extra one steps over the terminator: "PUSH_REPLY," has 11 characters, so the offset
        // moves by 12. An empty message still moves it by one, which keeps the loop finite.
        offset += static_cast<std::int64_t>(message->size()) + 1;
        handleControlMessage(*message, session);
    }
    return 0;
}
