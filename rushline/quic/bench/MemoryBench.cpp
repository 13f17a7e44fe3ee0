// Memory per connection and per stream: N client connections to the Rushline
// test node (ngtcp2) over loopback, each through its handshake and the
// HTTP/3 authentication, then M proxied TCP streams on each (the node's
// answer read, the relay left open); the growth of the resident set and of
// the heap after each step, divided by the count. The heap figures come from
// a counting malloc of this program (every allocation of the process: ours,
// Asio's, OpenSSL's and GnuTLS's).
// Usage: rushline-quic-memory-bench [connections] [streams per connection]

#include <malloc.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NodeHarness.hpp"

extern "C" {
// glibc's own allocator entry points. The replacements below must call these, since a call to
// malloc from inside malloc would recurse without end.
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {

// Plain atomics with constant initial values, so they are ready for allocations made before main
// and need no allocation themselves. Several threads update them.
std::atomic<long long> liveBytes{0};
std::atomic<long long> liveBlocks{0};
std::atomic<long long> allocations{0};

// Adds the block's usable size, not the size asked for, because free gets only a pointer and must
// later subtract the same amount. A null result of a failed allocation counts as nothing.
void counted(void* p) {
    if (!p) return;
    liveBytes += static_cast<long long>(malloc_usable_size(p));
    ++liveBlocks;
    ++allocations;
}
// Call this while the block is still allocated, as malloc_usable_size reads the allocator's record
// of it. The allocations counter is left alone, so it is a running total while the other two are
// current levels.
void uncounted(void* p) {
    if (!p) return;
    liveBytes -= static_cast<long long>(malloc_usable_size(p));
    --liveBlocks;
}

}  // namespace

// The counting hook: glibc lets a program replace malloc and friends.
extern "C" {
void* malloc(size_t size) noexcept {
    void* p = __libc_malloc(size);
    counted(p);
    return p;
}
void free(void* p) noexcept {
    uncounted(p);
    __libc_free(p);
}
void* calloc(size_t n, size_t size) noexcept {
    void* p = __libc_calloc(n, size);
    counted(p);
    return p;
}
void* realloc(void* old, size_t size) noexcept {
    // Read before the call, because a successful realloc may already have freed the old block.
    const long long before = old ? static_cast<long long>(malloc_usable_size(old)) : 0;
    void* p = __libc_realloc(old, size);
    if (p) {
        // Adds only the difference: a block going from 1,000 usable bytes to 1,512 adds 512. The
        // block count changes only when old is null and realloc acts as malloc, but each success
        // counts as an allocation, even a resize in place.
        liveBytes += static_cast<long long>(malloc_usable_size(p)) - before;
        if (!old) ++liveBlocks;
        ++allocations;
    } else if (size == 0 && old) {
        // With size 0 glibc frees the old block and returns null. A null result for any other size
        // is a failure that leaves the old block alive, so the counters stay as they are.
        liveBytes -= before;
        --liveBlocks;
    }
    return p;
}
// The two aligned variants below go through this one, so their blocks are counted once and free
// can uncount them like any other.
void* memalign(size_t alignment, size_t size) noexcept {
    void* p = __libc_memalign(alignment, size);
    counted(p);
    return p;
}
void* aligned_alloc(size_t alignment, size_t size) noexcept { return memalign(alignment, size); }
// Reports failure by its return value and then leaves *out untouched.
int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
    void* p = memalign(alignment, size);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
}

using namespace orvinta::rushline::quic;
using namespace orvinta::rushline::quic::interop;
namespace asio = boost::asio;

namespace {

// Accepts TCP connections and keeps them open, without a thread each.
class TcpHold {
public:
    TcpHold() {
        listener_ = ListenOnLoopback(4096, port_);
        thread_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                // The destructor's shutdown of the listener makes accept4 fail, which ends the
                // thread; any other accept failure ends it too.
                if (fd < 0) return;
                std::lock_guard lock(mutex_);
                held_.push_back(fd);
            }
        });
    }
    ~TcpHold() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        // Once the thread is joined nothing can add to held_, so the loop after it needs no lock.
        thread_.join();
        for (int fd : held_) ::close(fd);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    // Descriptors stay here unread until destruction, which keeps the node's relays open during
    // the measurements. The vector lives in the measured process, so its own growth is in the heap
    // figures.
    std::vector<int> held_;
    std::thread thread_;
};

struct Snapshot {
    long long residentBytes = 0;
    long long heapBytes = 0;
    long long heapBlocks = 0;
    long long allocations = 0;
};

Snapshot snapshot() {
    Snapshot s;
    long long size = 0, resident = 0;
    // The first two fields of statm are total and resident size in pages: 2,560 resident pages of
    // 4,096 bytes make 10 MiB. The temporary stream is gone by the end of this statement, so its
    // buffer is not in the live figures read next, though it does raise allocations.
    std::ifstream("/proc/self/statm") >> size >> resident;
    s.residentBytes = resident * ::sysconf(_SC_PAGESIZE);
    s.heapBytes = liveBytes;
    s.heapBlocks = liveBlocks;
    s.allocations = allocations;
    return s;
}

ConnectionConfig benchConfig(const NodeFiles& files) {
    ConnectionConfig config;
    config.tls.ServerName = "localhost";
    config.tls.RootCAs = {files.caDER};
    config.maxIdleTimeout = std::chrono::seconds(60);
    return config;
}

// A proxied TCP stream: the request, then the node's answer in as few reads
// as it takes (the harness's reads go byte by byte).
asio::awaitable<Stream> openTcp(Connection& connection, const std::string& target) {
    Stream stream = co_await connection.openStream();
    const auto request = ::rushline_node::encodeTcpRequest(target, "");
    co_await stream.write(request);
    ::rushline_node::Bytes response;
    std::array<std::uint8_t, 512> buffer{};
    // The whole answer so far is parsed again after each read; a result that is neither invalid
    // nor done means more bytes are needed.
    for (;;) {
        const std::size_t n = co_await stream.read(buffer);
        response.insert(response.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        bool ok = false;
        std::string message;
        std::size_t consumed = 0;
        const auto parsed = ::rushline_node::parseTcpResponse(response, ok, message, consumed);
        if (parsed == ::rushline_node::Parsed::invalid) throw std::runtime_error("bad TCP response");
        if (parsed == ::rushline_node::Parsed::done) {
            if (!ok) throw std::runtime_error("refused: " + message);
            co_return stream;
        }
    }
}

// Suspends the coroutine instead of sleeping, so the connections' own timers and packets are still
// handled meanwhile.
asio::awaitable<void> pause(asio::any_io_executor ex) {
    asio::steady_timer timer(ex);
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(asio::use_awaitable);
}

// Prints growth divided by count, which must not be zero: 3,072,000 more heap bytes over 1,000
// streams print as 3.0 KiB.
void print(const char* what, const Snapshot& from, const Snapshot& to, double count) {
    std::printf("%-26s %12.1f %12.1f %12.1f %14.1f\n", what,
                static_cast<double>(to.residentBytes - from.residentBytes) / count / 1024,
                static_cast<double>(to.heapBytes - from.heapBytes) / count / 1024,
                static_cast<double>(to.heapBlocks - from.heapBlocks) / count,
                static_cast<double>(to.allocations - from.allocations) / count);
}

}  // namespace

int main(int argc, char** argv) {
    const int connections = argc > 1 ? std::atoi(argv[1]) : 50;
    const int streams = argc > 2 ? std::atoi(argv[2]) : 20;
    NodeFiles files("bench");
    TcpHold hold;
    // The extra 10 leaves room beside the proxied streams for others, such as the one Authenticate
    // returns.
    NodeProcess node(files, {"--max-streams", std::to_string(streams + 10)});
    if (node.port() == 0) {
        std::fprintf(stderr, "the test node did not start\n");
        return 1;
    }
    const std::uint16_t port = node.port();
    Snapshot base, afterConnections, afterStreams, afterClose;
    RunClient([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        {
            // One connection first, so that the libraries' one-time set-up
            // is not counted.
            Connection warm(ex, "127.0.0.1", port, benchConfig(files));
            co_await warm.connect();
            Stream control = co_await Authenticate(warm, "bench");
            Stream stream = co_await OpenTcp(warm, hold.address());
            co_await warm.close(0x100, "");
        }
        // Closed connections go once their closing period is over.
        co_await pause(ex);
        std::vector<std::unique_ptr<Connection>> open;
        std::vector<Stream> controls, opened;
        // Reserving before the base snapshot keeps the vectors' own storage out of the growth per
        // connection and per stream.
        open.reserve(static_cast<std::size_t>(connections));
        controls.reserve(static_cast<std::size_t>(connections));
        opened.reserve(static_cast<std::size_t>(connections) * static_cast<std::size_t>(streams));
        // Gives free heap pages back to the kernel; otherwise later allocations could reuse them
        // without raising the resident set.
        malloc_trim(0);
        base = snapshot();
        for (int i = 0; i < connections; ++i) {
            open.push_back(std::make_unique<Connection>(ex, "127.0.0.1", port, benchConfig(files)));
            co_await open.back()->connect();
            controls.push_back(co_await Authenticate(*open.back(), "bench"));
        }
        afterConnections = snapshot();
        for (auto& connection : open)
            for (int j = 0; j < streams; ++j) opened.push_back(co_await openTcp(*connection, hold.address()));
        afterStreams = snapshot();
        for (auto& connection : open) co_await connection->close(0x100, "");
        // Streams are destroyed before the connections they came from. clear() keeps the reserved
        // storage, which base also contains, so it cancels out in the leftover figure.
        opened.clear();
        controls.clear();
        open.clear();
        co_await pause(ex);
        malloc_trim(0);
        afterClose = snapshot();
    });
    std::printf("memory of our client, loopback to the test node, %d connections, %d proxied TCP streams each\n",
                connections, streams);
    std::printf("%-26s %12s %12s %12s %14s\n", "", "RSS KiB", "heap KiB", "heap blocks", "allocations");
    print("per connection", base, afterConnections, connections);
    // With the defaults the divisor is 50 * 20 = 1,000 streams.
    print("per stream", afterConnections, afterStreams, static_cast<double>(connections) * streams);
    // The hold object is still alive at the last snapshot, so its descriptor list is part of what
    // is left.
    std::printf("heap left after closing all: %.1f KiB in %lld blocks (RSS %+.1f KiB against the start)\n",
                static_cast<double>(afterClose.heapBytes - base.heapBytes) / 1024, afterClose.heapBlocks - base.heapBlocks,
                static_cast<double>(afterClose.residentBytes - base.residentBytes) / 1024);
    return 0;
}
