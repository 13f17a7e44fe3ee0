#pragma once

// An engine with its I/O: a packet device that stands where a TUN device
// would, a bind that owns the UDP sockets, and the worker threads that move
// packets between them and run the timers. The device and the bind are
// interfaces so that the tunnel's own packet device and gated binds can be
// plugged in; StdNetBind is the plain UDP bind they wrap.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "wireguard/Engine.hpp"
#include "wireguard/Net.hpp"

namespace orvinta::backend::wireguard {

// A failure of a device or bind operation; code "closed" means the device or
// bind is closed for good.
struct Failure {
    std::string code;
    std::string message;
};

inline const char* const kClosed = "closed";

struct IOResult {
    std::size_t count = 0;
    std::optional<Failure> failure;
};

enum class TunEvent { Up, Down, MTUUpdate };

// The packet device the engine reads packets to send from and writes
// decrypted packets to.
class TunDevice {
public:
    virtual ~TunDevice() = default;
    // Blocks until packets arrive; copies them to buffers[i] from offset on
    // and sets sizes[i].
    virtual IOResult read(std::span<const std::span<std::uint8_t>> buffers, std::span<std::size_t> sizes, std::size_t offset) = 0;
    // Accepts decrypted packets (each packet is the buffer from offset on);
    // may wait for room.
    virtual IOResult write(std::span<const std::span<const std::uint8_t>> buffers, std::size_t offset) = 0;
    // Whether a write that finds no room waits (on) or drops what does not
    // fit (off). Off while the bind's receivers are joined: the host that
    // would make room may be the one waiting for the join.
    virtual void waitForRoom(bool on) { (void)on; }
    virtual int mtu() const = 0;
    virtual std::size_t batchSize() const = 0;
    // The next device event, or none when the queue is empty or closed.
    virtual std::optional<TunEvent> takeEvent() = 0;
    virtual void close() = 0;
};

// Receives up to datagrams.size() datagrams, each with its sender in
// endpoints[i]; blocks until data arrives or the bind closes. A datagram
// views the bind's own receive storage, valid until the next call.
using ReceiveFunction = std::function<IOResult(std::span<ByteView> datagrams, std::span<Endpoint> endpoints)>;

struct OpenResult {
    std::vector<ReceiveFunction> receivers;
    std::uint16_t port = 0;
    std::optional<Failure> failure;
};

class Bind {
public:
    virtual ~Bind() = default;
    virtual OpenResult open(std::uint16_t port) = 0;
    virtual std::optional<Failure> close() = 0;
    virtual std::optional<Failure> send(std::span<const ByteView> datagrams, const Endpoint& to) = 0;
    virtual std::optional<Endpoint> parseEndpoint(std::string_view text) const = 0;
    virtual std::optional<Failure> setMark(std::uint32_t mark) = 0;
    virtual std::size_t batchSize() const = 0;
};

// Sockets a bind can reveal (for protecting them from the tunnel).
class SocketFDs {
public:
    virtual ~SocketFDs() = default;
    // The descriptor of the open socket of that family, or none.
    virtual std::optional<int> ipv4Socket() const = 0;
    virtual std::optional<int> ipv6Socket() const = 0;
};

// UDP sockets for IPv4 and IPv6 (the IPv6 one only where the host has IPv6).
class StdNetBind final : public Bind, public SocketFDs {
public:
    StdNetBind();
    ~StdNetBind() override;

    OpenResult open(std::uint16_t port) override;
    std::optional<Failure> close() override;
    std::optional<Failure> send(std::span<const ByteView> datagrams, const Endpoint& to) override;
    std::optional<Endpoint> parseEndpoint(std::string_view text) const override;
    std::optional<Failure> setMark(std::uint32_t mark) override;
    std::size_t batchSize() const override { return 1; }
    std::optional<int> ipv4Socket() const override;
    std::optional<int> ipv6Socket() const override;

private:
    struct State;
    std::shared_ptr<State> state_;
};

class Device {
public:
    Device(EngineOptions options, std::shared_ptr<TunDevice> tun, std::shared_ptr<Bind> bind);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    ConfigResult ipcSet(std::string_view text);
    std::string ipcGet() const;
    // Opens the bind on the configured listen port and starts the workers.
    std::optional<Failure> up();
    // Closes and reopens the bind's sockets (after a network change).
    std::optional<Failure> bindUpdate();
    // Stops the workers and closes the bind and the packet device; idempotent.
    void close();

    Engine& engine() { return *engine_; }

private:
    std::optional<Failure> openBind();
    void closeBind();

    std::shared_ptr<TunDevice> tun_;
    std::shared_ptr<Bind> bind_;
    std::unique_ptr<Engine> engine_;
    std::mutex control_;
    bool up_ = false;
    bool closed_ = false;
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> receivers_;
    std::thread tunReader_;
    std::thread timer_;
    std::uint32_t appliedMark_ = 0;
};

}  // namespace orvinta::backend::wireguard
