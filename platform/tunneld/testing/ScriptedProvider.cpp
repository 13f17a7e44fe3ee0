// A provider program for the service's tests. It speaks the control frames on
// descriptor 3 itself, so that a test can make it do what a real provider
// would not: send garbage, ignore a stop, crash, hold a reply.
//
// Start options (tagged property values):
//   "startError"  boolean  answer the start with an error
//   "settings"    text     network settings JSON to ask for before "started"
//   "ignoreStop"  boolean  never answer a stop
//   "garbage"     text     after "started": "json" (a frame that is no JSON),
//                          "op" (an unknown op), "oversize" (a length over the
//                          limit)
//   "echo"        boolean  answer ICMP and ICMPv6 echo requests read from the
//                          TUN with echo replies written back to it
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
//   "settings:J"   asks for settings J, replies "applied" or the error message
//   "garbage"      sends a frame that is not JSON
//   "crash"        aborts
//   "exit"         exits without a word
// glibc's net/if.h before the linux/ headers, so that the two agree.
#include <net/if.h>

#include <linux/if_tun.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "OrvintaCoding/Base64.hpp"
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

bool scriptedEcho = false;

// The Internet checksum of the bytes, with a starting sum.
std::uint16_t scriptedChecksum(const unsigned char* bytes, std::size_t length, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i + 1 < length; i += 2) sum += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    if (length % 2 != 0) sum += static_cast<std::uint32_t>(bytes[length - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum & 0xffff);
}

// Turns an echo request into its reply in place; false for anything else.
bool scriptedEchoReply(unsigned char* packet, std::size_t length) {
    if (length >= 20 && (packet[0] >> 4) == 4) {
        const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
        if (packet[9] != 1 || length < header + 8 || packet[header] != 8) return false;
        for (int i = 0; i < 4; ++i) std::swap(packet[12 + i], packet[16 + i]);
        packet[header] = 0;
        packet[header + 2] = packet[header + 3] = 0;
        const std::uint16_t icmp = scriptedChecksum(packet + header, length - header);
        packet[header + 2] = static_cast<unsigned char>(icmp >> 8);
        packet[header + 3] = static_cast<unsigned char>(icmp);
        packet[10] = packet[11] = 0;
        const std::uint16_t ip = scriptedChecksum(packet, header);
        packet[10] = static_cast<unsigned char>(ip >> 8);
        packet[11] = static_cast<unsigned char>(ip);
        return true;
    }
    if (length >= 48 && (packet[0] >> 4) == 6) {
        if (packet[6] != 58 || packet[40] != 128) return false;
        for (int i = 0; i < 16; ++i) std::swap(packet[8 + i], packet[24 + i]);
        packet[40] = 129;
        packet[42] = packet[43] = 0;
        const std::size_t payload = length - 40;
        std::uint32_t sum = 0;
        for (int i = 8; i < 40; i += 2) sum += static_cast<std::uint32_t>(packet[i] << 8 | packet[i + 1]);
        sum += static_cast<std::uint32_t>(payload) + 58;
        const std::uint16_t icmp = scriptedChecksum(packet + 40, payload, sum);
        packet[42] = static_cast<unsigned char>(icmp >> 8);
        packet[43] = static_cast<unsigned char>(icmp);
        return true;
    }
    return false;
}

void scriptedEchoPackets() {
    unsigned char packet[65536];
    for (;;) {
        const ssize_t n = ::read(scriptedTun, packet, sizeof packet);
        if (n <= 0) return;
        if (scriptedEchoReply(packet, static_cast<std::size_t>(n))) (void)!::write(scriptedTun, packet, static_cast<std::size_t>(n));
    }
}

std::optional<frames::Frame> nextFrame() {
    for (;;) {
        if (auto frame = scriptedReader.next()) return frame;
        pollfd waiting[2] = {{controlSocket, POLLIN, 0}, {scriptedEcho ? scriptedTun : -1, POLLIN, 0}};
        ::poll(waiting, 2, -1);
        if ((waiting[1].revents & POLLIN) != 0) scriptedEchoPackets();
        if ((waiting[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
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
            return failed ? message["error"].value("message", std::string("error")) : std::string("applied");
        }
        scriptedLog.push_back("unexpected:" + message.value("op", std::string("?")));
    }
}

void answer(std::int64_t id, const std::optional<std::string>& data) {
    json reply = {{"op", "messageReply"}, {"id", id}};
    if (data) reply["data"] = orvinta::base64::encode(*data);
    sendJSON(reply);
}

void handleMessage(std::int64_t id, const std::string& data) {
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
    if (option("echo") == true && scriptedTun >= 0) {
        scriptedEcho = true;
        ::fcntl(scriptedTun, F_SETFL, ::fcntl(scriptedTun, F_GETFL) | O_NONBLOCK);
    }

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
