#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/un.h>

namespace orvinta::BrowserWire {

// A rule of the format is broken: frame length, a request rule, a socket
// path that does not fit or is not this user's socket.
class Invalid : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A system call failed, the stream ended early, the peer is another user or
// another server already listens.
class Transport : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::size_t maximumFrame = 65536;
// The relay's and the server's bound on every read and write.
inline constexpr int ioTimeoutSeconds = 40;
// The longest socket path, with its terminating zero.
inline constexpr std::size_t maximumPathBytes = 104;

struct Request {
    std::int64_t v = 1;
    std::string id;
    std::string environment;
    std::string command;
    std::optional<std::string> region;

    // Compact JSON; "region" omitted when absent.
    std::string encode() const;
};

using Bytes = std::string;

// Exactly `count` bytes (none below 1); EINTR is repeated, end of stream and
// every other failure (a receive time-out too) throw Transport.
Bytes readFully(int fd, std::int64_t count);
// The payload of one frame; a length of 0 or above the maximum throws Invalid
// before anything further is read.
Bytes readFrame(int fd);
// Throws Invalid for an empty or oversized payload, Transport when the write
// fails. Never raises SIGPIPE on a socket; on a pipe the process must ignore
// SIGPIPE (the program does at start).
void writeFrame(int fd, std::string_view payload);

// The rules in their order; a JSON parse or type error comes as
// nlohmann::json::exception, every other refusal as Invalid.
Request decodeRequest(std::string_view payload, std::string_view environment);
Bytes encodeResponse(const Request& request, const std::optional<std::string>& error,
                     const std::optional<nlohmann::ordered_json>& snapshot);

// The folder of the user's browser-control socket: $XDG_RUNTIME_DIR/orvinta,
// else /run/user/<uid>/orvinta when that runtime folder is ours and 0700,
// else the home folder. Empty when none is known.
std::filesystem::path socketFolder();
// <folder>/.orvinta-browser-<environment>.sock
std::filesystem::path socketPath(std::string_view environment);
// Makes sure the folder exists, is ours and only ours (0700); the home
// folder is left as it is. Throws Invalid when something else is there.
void prepareSocketFolder(const std::filesystem::path& folder);

// The address of the path; throws Invalid when the path with its
// terminating zero is longer than maximumPathBytes.
sockaddr_un socketAddress(const std::filesystem::path& path);
// One stream socket connected to the path, with the 40-second time-outs set
// and the peer checked to be this user. Throws Invalid for a path that does
// not fit, Transport otherwise.
int connectChecked(const std::filesystem::path& path);
// Sends the request as received and returns the application's reply as
// received; nothing partial.
Bytes relay(std::string_view payload, std::string_view environment);
Bytes relay(std::string_view payload, const std::filesystem::path& path);

// The user id of the connected peer; nothing when it cannot be asked.
std::optional<std::uint32_t> peerUser(int fd);
void setTimeouts(int fd, int seconds);

}  // namespace orvinta::BrowserWire
