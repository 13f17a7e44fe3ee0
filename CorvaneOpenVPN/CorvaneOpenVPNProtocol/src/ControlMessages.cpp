/*
 * Interprets the text messages a server sends over the TLS control channel and turns them into
 * steps of the session. handleControlMessage picks out authentication failures and restarts by
 * their opening word, and passes the rest to handlePushReply, which ignores what is not a push
 * reply. A complete push reply is parsed as configuration lines, stored, and then completes the
 * negotiation, reports the start and arms the ping timer, in that order. The functions keep no
 * state: a partly received reply is held in the session.
 */
#include "CorvaneOpenVPNProtocol/ControlMessages.hpp"

#include <vector>

#include "CorvaneCore/LZOFactory.hpp"
#include "CorvaneCore/Log.hpp"
#include "CorvaneOpenVPNCore/ConfigurationError.hpp"
#include "CorvaneOpenVPNCore/ConfigurationParser.hpp"
#include "CorvaneOpenVPNCore/OpenVPNError.hpp"
#include "CorvaneUtils/Fatal.hpp"

namespace corvane::OpenVPN {
namespace {

constexpr std::string_view pushReplyPrefix = "PUSH_REPLY,";
constexpr std::string_view continuationWord = "push-continuation";

// Empty fields are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty line.
std::vector<std::string> commaSeparated(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t comma = text.find(',', pos);
        if (comma == std::string_view::npos) {
            lines.emplace_back(text.substr(pos));
            return lines;
        }
        lines.emplace_back(text.substr(pos, comma - pos));
        pos = comma + 1;
    }
}

std::string removingAll(std::string text, std::string_view word) {
    // The search resumes where the word was cut out, and the separators around it stay in the
    // text.
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at)) text.erase(at, word.size());
    return text;
}

// The framing's name in the compression log lines.
std::string_view framingText(CompressionFraming framing) { return description(framing); }

void handlePushReply(std::string_view message, ControlMessageSession& session) {
    // A reply that is late or repeated finds the key in another state and is dropped, so the
    // negotiation is not finished twice.
    if (!session.negotiationKeyAwaitsPushReply()) return;
    auto& continuated = session.continuatedPushReplyMessage();
    // A follow-up piece is joined to the stored text before the prefix check, so it passes on the
    // strength of the first piece.
    const std::string fullText = continuated ? *continuated + "," + std::string(message) : std::string(message);
    if (!fullText.starts_with(pushReplyPrefix)) return;
    const std::string original = fullText.substr(fullText.find(pushReplyPrefix));

    std::optional<PushReply> reply;
    try {
        auto result = ConfigurationParser::parsedFromLines(commaSeparated(original), false, std::nullopt,
                                                           std::nullopt, false);
        reply.emplace(original, std::move(result.configuration));
        CORVANE_LOG(LogLevel::debug, "Received PUSH_REPLY: \"" + reply->description() + "\"");

        const Configuration& options = reply->options;
        // Compression is examined when the server pushed a framing. The errors thrown here land in
        // the catch-all below and shut the session down.
        if (const auto& framing = options.compressionFraming()) {
            const auto& algorithm = options.compressionAlgorithm();
            if (algorithm == CompressionAlgorithm::LZO && !LZOFactory::isSupported()) {
                CORVANE_LOG(LogLevel::error,
                            "Server has LZO compression enabled and this was not built into the library (framing=" +
                                std::string(framingText(*framing)) + ")");
                throw OpenVPNError::serverCompression();
            }
            if (algorithm == CompressionAlgorithm::other) {
                CORVANE_LOG(LogLevel::error,
                            "Server has non-LZO compression enabled and this is currently unsupported (framing=" +
                                std::string(framingText(*framing)) + ")");
                throw OpenVPNError::serverCompression();
            }
        }
    } catch (const ConfigurationError& error) {
        // Not a failure: the server has more options to send. The text so far is kept without the
        // continuation word, and the next message is appended to it.
        if (error.kind() == ConfigurationError::Case::continuationPushReply) {
            continuated = removingAll(fullText, continuationWord);
            return;
        }
        session.beginStop(StopMethod::shutdown, std::current_exception());
        return;
    } catch (...) {
        session.beginStop(StopMethod::shutdown, std::current_exception());
        return;
    }

    const bool hasInterface = reply->options.ipv4() || reply->options.ipv6();
    // Stored before finishNegotiation, because setting up the encryption reads the pushed options
    // and treats their absence as fatal.
    session.setPushReply(*reply);
    if (!hasInterface) {
        session.beginStop(StopMethod::shutdown, std::make_exception_ptr(OpenVPNError::noRouting()));
        return;
    }
    // The key must be connected before the delegate hears of the start and before the first ping,
    // which gives up on a key that is not.
    session.finishNegotiation();
    const auto address = session.linkRemoteAddress();
    if (!address) fatalError("Could not resolve link remote address");
    session.sessionDidStart(*address, session.linkRemoteProtocol(), reply->options);
    session.scheduleNextPing();
}

}  // namespace

// A message matching none of the known openings has no effect.
void handleControlMessage(std::string_view message, ControlMessageSession& session) {
    if (message.starts_with("AUTH_FAILED")) {
        const auto withLocalOptions = session.authenticatorWithLocalOptions();
        // No authenticator counts the same as one that went without local options: there is
        // nothing left to vary, so the credentials are taken as refused.
        if (!withLocalOptions || !*withLocalOptions) {
            session.beginStop(StopMethod::shutdown, std::make_exception_ptr(OpenVPNError::badCredentials()));
            return;
        }
        CORVANE_LOG(LogLevel::warning, "Authentication failure, retrying without local options");
        // Cleared before the reconnection, whose authenticator takes its value from the session,
        // so a second refusal ends in a shutdown instead of another retry.
        session.setWithLocalOptions(false);
        session.beginStop(StopMethod::reconnect, std::make_exception_ptr(OpenVPNError::badCredentials()));
        return;
    }
    if (message.starts_with("RESTART")) {
        CORVANE_LOG(LogLevel::debug, "Disconnecting due to server shutdown");
        session.beginStop(StopMethod::shutdown, std::make_exception_ptr(OpenVPNError::serverShutdown()));
        return;
    }
    handlePushReply(message, session);
}

}  // namespace corvane::OpenVPN
