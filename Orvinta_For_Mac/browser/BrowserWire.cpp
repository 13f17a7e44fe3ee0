/*
 * Encodes, checks and carries the messages of the browser channel. A frame is a four-byte length,
 * lowest byte first, followed by that many bytes of JSON; readFrame and writeFrame apply the same
 * size bounds. decodeRequest turns a payload into a Request or throws, and encodeResponse builds
 * the reply from that request. On the client side, relay connects through connectChecked, sends
 * one frame and reads one back without parsing either. The functions keep no state between calls.
 */
#include "BrowserWire.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>

#include "platform/OwnedDescriptor.hpp"

namespace orvinta::BrowserWire {
namespace {

constexpr std::array<std::string_view, 4> commands{"status", "connect", "disconnect", "openApp"};
constexpr std::array<std::string_view, 3> environments{"local", "dev", "prod"};
// Requests are flat; anything nested deeper is refused while parsing.
constexpr int maximumDepth = 8;

using Descriptor = platform::OwnedDescriptor;

std::string systemFailure(const char* call, int error) { return std::string(call) + ": " + std::strerror(error); }

// Throws the library's own exception type, so that callers get a wrong field type and malformed
// JSON under the same base class, nlohmann::json::exception.
[[noreturn]] void typeError(const std::string& what) {
    throw nlohmann::json::type_error::create(302, what, static_cast<const nlohmann::json*>(nullptr));
}

// A key that is present with a null value is returned like any other; the caller's type check then
// refuses it.
const nlohmann::json& required(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) {
        throw nlohmann::json::out_of_range::create(403, std::string("key '") + key + "' not found",
                                                   static_cast<const nlohmann::json*>(nullptr));
    }
    return *found;
}

std::string requiredText(const nlohmann::json& object, const char* key) {
    const nlohmann::json& value = required(object, key);
    if (!value.is_string()) typeError(std::string("'") + key + "' must be a string");
    return value.get<std::string>();
}

// Checks the form only: 36 characters, hex digits of either case, with dashes at 8, 13, 18 and 23,
// which makes groups of 8-4-4-4-12. Version and variant digits are not looked at.
bool isUUID(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

// Accepts 1 to 64 characters, the first a lower-case letter or digit, the rest also dashes:
// "us-east-1" passes, "US" and "-us" do not.
bool isRegionCode(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    const auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!lowerOrDigit(text.front())) return false;
    for (const char c : text.substr(1)) {
        if (!lowerOrDigit(c) && c != '-') return false;
    }
    return true;
}

template <std::size_t N>
bool oneOf(const std::array<std::string_view, N>& values, std::string_view text) {
    for (const auto value : values) {
        if (value == text) return true;
    }
    return false;
}

// lstat makes a symbolic link fail the directory test even when its target would pass.
bool ownPrivateFolder(const std::filesystem::path& folder) {
    struct stat status {};
    return ::lstat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::getuid() &&
           (status.st_mode & 0777) == 0700;
}

std::filesystem::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return {};
}

}  // namespace

sockaddr_un socketAddress(const std::filesystem::path& path) {
    const std::string& text = path.native();
    // With the limit of 104, a path of 103 bytes still fits with its zero. The check must come
    // before the memcpy, which would otherwise run past sun_path for a long path. An empty path,
    // as socketPath gives when no folder is known, is refused here too.
    if (text.empty() || text.size() + 1 > maximumPathBytes) throw Invalid("socket path too long: " + text);
    sockaddr_un result{};
    result.sun_family = AF_UNIX;
    std::memcpy(result.sun_path, text.c_str(), text.size() + 1);
    return result;
}

std::string Request::encode() const {
    nlohmann::ordered_json object{{"v", v}, {"id", id}, {"environment", environment}, {"command", command}};
    if (region) object["region"] = *region;
    return object.dump();
}

Bytes readFully(int fd, std::int64_t count) {
    if (count < 1) return {};
    Bytes buffer(static_cast<std::size_t>(count), '\0');
    std::size_t filled = 0;
    // A stream read may return fewer bytes than asked for, so it goes on from where the last one
    // stopped.
    while (filled < buffer.size()) {
        const ssize_t got = ::read(fd, buffer.data() + filled, buffer.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw Transport(systemFailure("read", errno));
        if (got == 0) throw Transport("the stream ended early");
        filled += static_cast<std::size_t>(got);
    }
    return buffer;
}

Bytes readFrame(int fd) {
    const Bytes header = readFully(fd, 4);
    // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended where char is
    // signed. Header bytes 2c 01 00 00 give 0x2c + (1 << 8) = 300.
    const auto byte = [&](int i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(header[i])); };
    const std::uint64_t length = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
    // Checked before readFully allocates, so a header cannot ask for a buffer of up to 4 GiB.
    if (length == 0 || length > maximumFrame) throw Invalid("frame length " + std::to_string(length));
    return readFully(fd, static_cast<std::int64_t>(length));
}

void writeFrame(int fd, std::string_view payload) {
    if (payload.empty() || payload.size() > maximumFrame) {
        throw Invalid("frame length " + std::to_string(payload.size()));
    }
    std::string buffer(4, '\0');
    const auto length = static_cast<std::uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) buffer[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    buffer.append(payload);
    std::size_t written = 0;
    bool socket = true;
    while (written < buffer.size()) {
        const char* rest = buffer.data() + written;
        const std::size_t left = buffer.size() - written;
        // send with MSG_NOSIGNAL reports a closed peer as an error instead of a signal, but works
        // on sockets only. On a pipe the first try fails with ENOTSOCK, nothing has been written
        // yet, and the loop repeats the same bytes with write.
        ssize_t put = socket ? ::send(fd, rest, left, MSG_NOSIGNAL) : ::write(fd, rest, left);
        if (put < 0 && errno == ENOTSOCK && socket) {
            socket = false;
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) throw Transport(systemFailure("write", errno));
        if (put == 0) throw Transport("write: nothing written");
        written += static_cast<std::size_t>(put);
    }
}

Request decodeRequest(std::string_view payload, std::string_view environment) {
    const nlohmann::json::parser_callback_t limit = [](int depth, nlohmann::json::parse_event_t,
                                                       nlohmann::json&) {
        // Thrown from inside the parser's callback, which ends the parse at that point instead of
        // building the rest of the value.
        if (depth > maximumDepth) throw Invalid("request nested too deeply");
        return true;
    };
    const nlohmann::json object = nlohmann::json::parse(payload, limit);
    if (!object.is_object()) throw Invalid("the request is not an object");
    for (const auto& item : object.items()) {
        const std::string& key = item.key();
        if (key != "v" && key != "id" && key != "environment" && key != "command" && key != "region") {
            throw Invalid("unknown request key " + key);
        }
    }
    Request request;
    const nlohmann::json& version = required(object, "v");
    if (!version.is_number_integer()) typeError("'v' must be an integer");
    // A larger unsigned value would wrap when read as int64_t: 9223372036854775808 would turn
    // negative. Numbers such as 1.0 are floats and were refused above.
    if (version.is_number_unsigned() && version.get<std::uint64_t>() > std::uint64_t(INT64_MAX)) {
        typeError("'v' does not fit");
    }
    request.v = version.get<std::int64_t>();
    request.id = requiredText(object, "id");
    request.environment = requiredText(object, "environment");
    request.command = requiredText(object, "command");
    // A null region counts as absent, so it is accepted for "status" but still fails the region
    // rule of "connect".
    if (const auto region = object.find("region"); region != object.end() && !region->is_null()) {
        if (!region->is_string()) typeError("'region' must be a string");
        request.region = region->get<std::string>();
    }

    // From here on values are judged, after the presence and type of the fields. A request with
    // both a missing id and a wrong version is therefore reported for the id.
    if (request.v != 1) throw Invalid("unsupported version");
    if (!isUUID(request.id)) throw Invalid("the id is not a UUID");
    // The caller's own environment must be a known one as well; two equal but unknown names are
    // refused.
    if (request.environment != environment || !oneOf(environments, environment)) {
        throw Invalid("another environment");
    }
    if (!oneOf(commands, request.command)) throw Invalid("unknown command");
    if (request.command == "connect") {
        if (!request.region || !isRegionCode(*request.region)) throw Invalid("connect needs a region code");
    } else if (request.region) {
        throw Invalid("only connect takes a region");
    }
    return request;
}

Bytes encodeResponse(const Request& request, const std::optional<std::string>& error,
                     const std::optional<nlohmann::ordered_json>& snapshot) {
    nlohmann::ordered_json reply{
        {"v", 1}, {"id", request.id}, {"environment", request.environment}, {"ok", !error.has_value()}};
    if (error) reply["error"] = *error;
    if (snapshot) reply["snapshot"] = *snapshot;
    // The default handler throws on text that is not valid UTF-8; with replace, such bytes become
    // U+FFFD and the client still gets a reply. The size is not checked here but in writeFrame.
    return reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::filesystem::path socketFolder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        return std::filesystem::path(runtime) / "orvinta";
    }
    const std::filesystem::path userRuntime = "/run/user/" + std::to_string(::getuid());
    if (ownPrivateFolder(userRuntime)) return userRuntime / "orvinta";
    return homeFolder();
}

std::filesystem::path socketPath(std::string_view environment) {
    const std::filesystem::path folder = socketFolder();
    if (folder.empty()) return {};
    return folder / (".orvinta-browser-" + std::string(environment) + ".sock");
}

void prepareSocketFolder(const std::filesystem::path& folder) {
    if (folder.empty()) throw Invalid("no folder for the socket");
    // Has to come before the mode check below, which would otherwise change the home folder to
    // 0700.
    if (folder == homeFolder()) return;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw Transport(systemFailure("mkdir", errno));
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) throw Transport(systemFailure("lstat", errno));
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::getuid()) {
        throw Invalid("the socket folder is not this user's: " + folder.native());
    }
    // Applies to a folder that existed with another mode, and to a new one from which the umask
    // took owner bits.
    if ((status.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
        throw Transport(systemFailure("chmod", errno));
    }
}

void setTimeouts(int fd, int seconds) {
    // The limit holds for each system call, not for a whole frame, and zero would mean no limit at
    // all.
    const timeval limit{.tv_sec = seconds, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

std::optional<std::uint32_t> peerUser(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials) {
        return std::nullopt;
    }
    return credentials.uid;
}

int connectChecked(const std::filesystem::path& path) {
    Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) throw Transport(systemFailure("socket", errno));
    // Set before connect, because on Linux the send time-out also bounds a connect that waits for
    // room in the listener's queue.
    setTimeouts(fd.get(), ioTimeoutSeconds);
    const sockaddr_un target = socketAddress(path);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        throw Transport(systemFailure("connect", errno));
    }
    const auto peer = peerUser(fd.get());
    if (!peer || *peer != ::getuid()) throw Transport("the socket's owner is another user");
    // The caller owns the descriptor from here and has to close it.
    return fd.release();
}

Bytes relay(std::string_view payload, const std::filesystem::path& path) {
    Descriptor fd(connectChecked(path));
    writeFrame(fd.get(), payload);
    return readFrame(fd.get());
}

Bytes relay(std::string_view payload, std::string_view environment) {
    return relay(payload, socketPath(environment));
}

}  // namespace orvinta::BrowserWire
