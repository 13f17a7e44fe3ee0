// A provider program for the service's tests. It speaks the control frames on
// descriptor 3 itself, so that a test can make it do what a real provider
// would not: send garbage, ignore a stop, crash, hold a reply. (The echo
// provider, on the provider-side API, answers pings.)
//
// Start options (tagged property values):
//   "startError"  boolean  answer the start with an error
//   "settings"    text     network settings JSON to ask for before "started"
//   "ignoreStop"  boolean  never answer a stop
//   "holdStopUntil" text   answer a stop only once this file exists (30 s at
//                          most), so a test sees the tunnel while it stops
//   "garbage"     text     after "started": "json" (a frame that is no JSON),
//                          "op" (an unknown op), "oversize" (a length over the
//                          limit)
//   "answers"     text     a JSON object of canned replies to app messages,
//                          tried before those below: a key is a whole message,
//                          or a prefix when it ends in "*"; a text value is the
//                          reply, null a reply without data, false no reply
// App messages (UTF-8 text) and the reply data:
//   "log"          the ops received so far, one per line
//   "secrets"      the start frame's secrets as JSON
//   "tun"          the name of the TUN device it was handed
//   "mark"         the mark and table of the start frame
//   "echo:X"       X
//   "noreply"      a reply without data
//   "hold"         no reply at all
//   "reassert:1"   sends reasserting true ("reassert:0" false), replies "ok"
//   "cancel"       cancels with an error (domain "TestDomain", code 7)
//   "cancel-plain" cancels without an error
//   "settings:J"   asks for settings J, replies "applied" (and a line "not
//                  applied: ..." for each setting the service did not take) or
//                  the error message
//   "garbage"      sends a frame that is not JSON
//   "crash"        aborts
//   "exit"         exits without a word
//   "options"      the start options as JSON
//   "messages"     every app message received so far, as a JSON array
//   "keychain"     adds a keychain item to the standard store, replies with
//                  the path of its file
//   "stack:M"      asks for a private stack of MTU M, keeps it, replies with
//                  what it got: "error:<fault>", or "tun=<name> ipv6=<0|1>"
//                  and " listening" when each listener listens on the port
//                  the answer names
//   "unstack"      closes the oldest stack it keeps, replies "closed"
// glibc's net/if.h before the linux/ headers, so that the two agree.
#include <net/if.h>

#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "OrvintaCoding/Base64.hpp"
#include "platform/Keychain.hpp"
#include "platform/netext/ControlFrames.hpp"

namespace {

namespace frames = orvinta::platform::frames;
using nlohmann::json;

constexpr int controlSocket = 3;

frames::FrameReader scriptedReader;
std::vector<std::string> scriptedLog;
json scriptedStart;
int scriptedTun = -1;
std::int64_t scriptedNextSettings = 1;

void sendJSON(const json& message) { frames::writeFrame(controlSocket, message.dump()); }

std::optional<frames::Frame> nextFrame() {
    for (;;) {
        if (auto frame = scriptedReader.next()) return frame;
        pollfd waiting{controlSocket, POLLIN, 0};
        ::poll(&waiting, 1, -1);
        if ((waiting.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const auto status = frames::receiveInto(controlSocket, scriptedReader);
        if (status == frames::ReceiveStatus::closed) return std::nullopt;
    }
}

json option(const std::string& key) {
    const json& options = scriptedStart["options"];
    if (!options.is_object() || !options.contains(key) || !options[key].is_object() || options[key].empty()) return nullptr;
    return options[key].begin().value();
}

std::string text(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

std::string tunName() {
    ifreq request{};
    if (scriptedTun < 0 || ::ioctl(scriptedTun, TUNGETIFF, &request) != 0) return "";
    return request.ifr_name;
}

// Asks for settings and waits for the answer; other frames that come in the
// meantime are only logged.
std::string requestSettings(const json& settings) {
    const std::int64_t id = scriptedNextSettings++;
    sendJSON({{"op", "settings"}, {"id", id}, {"settings", settings}});
    for (;;) {
        auto frame = nextFrame();
        if (!frame) std::exit(0);
        const json message = json::parse(frame->body, nullptr, false);
        if (message.is_object() && message.value("op", "") == "settingsApplied" && message.value("id", 0) == id) {
            const bool failed = message.contains("error");
            scriptedLog.push_back(failed ? "settingsApplied:error" : "settingsApplied:ok");
            if (failed) return message["error"].value("message", std::string("error"));
            std::string result = "applied";
            if (message.contains("notApplied") && message["notApplied"].is_array())
                for (const auto& item : message["notApplied"]) result += "\nnot applied: " + item.get<std::string>();
            return result;
        }
        scriptedLog.push_back("unexpected:" + message.value("op", std::string("?")));
    }
}

std::int64_t scriptedNextStack = 1;
std::deque<std::vector<frames::Descriptor>> scriptedStacks;

bool listensOn(int fd, std::int64_t port) {
    int listening = 0;
    socklen_t length = sizeof listening;
    sockaddr_storage address{};
    socklen_t addressLength = sizeof address;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening != 1 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) != 0)
        return false;
    const std::uint16_t bound = address.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port)
                                                             : ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return bound == port;
}

// Asks for a private stack and waits for the answer, as requestSettings does.
std::string requestStack(std::int64_t mtu) {
    const std::int64_t id = scriptedNextStack++;
    sendJSON({{"op", "stack"}, {"id", id}, {"mtu", mtu}, {"loopback", false}});
    for (;;) {
        auto frame = nextFrame();
        if (!frame) std::exit(0);
        const json message = json::parse(frame->body, nullptr, false);
        if (!message.is_object() || message.value("op", "") != "stack" || message.value("id", 0) != id) {
            scriptedLog.push_back("unexpected:" + (message.is_object() ? message.value("op", std::string("?")) : "?"));
            continue;
        }
        if (message.contains("error")) return "error:" + message["error"].get<std::string>();
        const bool ipv6 = message.value("ipv6", false);
        std::string result = "descriptors=" + std::to_string(frame->descriptors.size());
        if (frame->descriptors.size() != (ipv6 ? 3u : 2u)) return result;
        ifreq request{};
        if (::ioctl(frame->descriptors[0].get(), TUNGETIFF, &request) != 0) return result;
        result = std::string("tun=") + request.ifr_name + " ipv6=" + (ipv6 ? "1" : "0");
        bool listening = listensOn(frame->descriptors[1].get(), message.value("port4", std::int64_t{0}));
        if (ipv6) listening = listening && listensOn(frame->descriptors[2].get(), message.value("port6", std::int64_t{0}));
        if (listening) result += " listening";
        scriptedStacks.push_back(std::move(frame->descriptors));
        return result;
    }
}

void answer(std::int64_t id, const std::optional<std::string>& data) {
    json reply = {{"op", "messageReply"}, {"id", id}};
    if (data) reply["data"] = orvinta::base64::encode(*data);
    sendJSON(reply);
}

json scriptedAnswers = json::object();
json scriptedMessages = json::array();

// The canned reply of the "answers" option: true when one was found.
bool cannedAnswer(std::int64_t id, const std::string& data) {
    for (const auto& [key, value] : scriptedAnswers.items()) {
        const bool prefix = !key.empty() && key.back() == '*';
        const bool matches = prefix ? data.rfind(key.substr(0, key.size() - 1), 0) == 0 : data == key;
        if (!matches) continue;
        if (value.is_string()) answer(id, value.get<std::string>());
        if (value.is_null()) answer(id, std::nullopt);
        return true;
    }
    return false;
}

void handleMessage(std::int64_t id, const std::string& data) {
    if (data == "messages") return answer(id, scriptedMessages.dump());
    if (data == "options") return answer(id, scriptedStart["options"].dump());
    scriptedMessages.push_back(data);
    if (cannedAnswer(id, data)) return;
    if (data == "log") {
        std::string joined;
        for (const auto& line : scriptedLog) joined += line + "\n";
        answer(id, joined);
    } else if (data == "secrets") {
        answer(id, scriptedStart["secrets"].dump());
    } else if (data == "tun") {
        answer(id, tunName());
    } else if (data == "mark") {
        answer(id, scriptedStart["mark"].dump() + " " + scriptedStart["table"].dump());
    } else if (data.rfind("echo:", 0) == 0) {
        answer(id, data.substr(5));
    } else if (data == "noreply") {
        answer(id, std::nullopt);
    } else if (data == "hold") {
    } else if (data.rfind("reassert:", 0) == 0) {
        sendJSON({{"op", "reasserting"}, {"value", data == "reassert:1"}});
        answer(id, "ok");
    } else if (data == "cancel") {
        sendJSON({{"op", "cancel"}, {"error", {{"domain", "TestDomain"}, {"code", 7}, {"message", "cancelled by test"}}}});
    } else if (data == "cancel-plain") {
        sendJSON({{"op", "cancel"}});
    } else if (data.rfind("settings:", 0) == 0) {
        const json settings = json::parse(data.substr(9), nullptr, false);
        answer(id, requestSettings(settings));
    } else if (data.rfind("report:", 0) == 0) {
        // An error report with the given error value, then the answer.
        sendJSON({{"op", "error"}, {"error", json::parse(data.substr(7), nullptr, false)}});
        answer(id, "reported");
    } else if (data == "keychain") {
        const orvinta::platform::Keychain store = orvinta::platform::Keychain::standard();
        const orvinta::platform::KeychainQuery item{"com.orvinta.test.scripted", "run-" + std::to_string(::getpid()), std::nullopt, true};
        orvinta::platform::KeychainAttributes attributes;
        attributes.data = std::vector<std::uint8_t>{'p', 'w'};
        const bool added = store.add(item, attributes).ok();
        answer(id, added ? store.itemPath(item).string() : std::string("not added"));
    } else if (data.rfind("stack:", 0) == 0) {
        answer(id, requestStack(std::atoll(data.c_str() + 6)));
    } else if (data == "unstack") {
        if (!scriptedStacks.empty()) scriptedStacks.pop_front();
        answer(id, "closed");
    } else if (data == "garbage") {
        frames::writeFrame(controlSocket, "this is no JSON");
    } else if (data == "crash") {
        std::abort();
    } else if (data == "exit") {
        std::_Exit(0);
    } else {
        answer(id, "unknown:" + data);
    }
}

}  // namespace

int main() {
    auto first = nextFrame();
    if (!first) return 1;
    scriptedStart = json::parse(first->body, nullptr, false);
    if (!scriptedStart.is_object() || scriptedStart.value("op", "") != "start") return 1;
    if (!first->descriptors.empty()) scriptedTun = first->descriptors.front().release();
    scriptedLog.push_back("start");

    if (!option("settings").is_null()) requestSettings(json::parse(text(option("settings")), nullptr, false));
    if (option("startError") == true) {
        sendJSON({{"op", "started"}, {"error", {{"domain", "TestDomain"}, {"code", 5}, {"message", "start refused by test"}}}});
    } else {
        sendJSON({{"op", "started"}});
    }
    const std::string garbage = text(option("garbage"));
    if (garbage == "json") frames::writeFrame(controlSocket, "{not json");
    if (garbage == "op") sendJSON({{"op", "launchMissiles"}});
    if (garbage == "oversize") {
        const unsigned char header[4] = {0x7f, 0xff, 0xff, 0xff};
        (void)!::write(controlSocket, header, sizeof header);
    }
    const bool ignoreStop = option("ignoreStop") == true;
    if (const std::string answers = text(option("answers")); !answers.empty()) {
        scriptedAnswers = json::parse(answers, nullptr, false);
        if (!scriptedAnswers.is_object()) scriptedAnswers = json::object();
    }

    for (;;) {
        auto frame = nextFrame();
        if (!frame) return 0;
        const json message = json::parse(frame->body, nullptr, false);
        const std::string op = message.is_object() ? message.value("op", std::string()) : std::string();
        if (op == "stop") {
            scriptedLog.push_back("stop:" + message["reason"].dump());
            // On standard error too, which the service's log shares, so a
            // test can see the stop after the provider is gone.
            std::fprintf(stderr, "scripted-provider %d: stop %s\n", static_cast<int>(::getpid()), message["reason"].dump().c_str());
            if (ignoreStop) continue;
            if (const std::string file = text(option("holdStopUntil")); !file.empty()) {
                for (int i = 0; i < 3000 && ::access(file.c_str(), F_OK) != 0; ++i) ::usleep(10'000);
            }
            sendJSON({{"op", "stopped"}});
            return 0;
        }
        if (op == "sleep") {
            scriptedLog.push_back("sleep");
            sendJSON({{"op", "sleepDone"}});
        } else if (op == "wake") {
            scriptedLog.push_back("wake");
        } else if (op == "message") {
            const auto data = orvinta::base64::decode(message.value("data", std::string()));
            handleMessage(message.value("id", std::int64_t{0}), data ? std::string(data->begin(), data->end()) : std::string());
        } else {
            scriptedLog.push_back("unexpected:" + op);
        }
    }
}
