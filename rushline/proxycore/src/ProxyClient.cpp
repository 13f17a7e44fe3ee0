// The proxy client. The QUIC connection is awaitable and runs on an
// io_context thread of its own; the blocking interfaces of the proxy core
// wait on futures of coroutines spawned there.

#include "rushline/proxycore/ProxyClient.hpp"

#include <arpa/inet.h>
#include <pthread.h>
#include <netinet/in.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "rushline/proxycore/AuthResponseCheck.hpp"
#include "rushline/proxycore/Errors.hpp"
#include "rushline/proxycore/HTTP3Auth.hpp"
#include "rushline/proxycore/Protocol.hpp"
#include "rushline/proxycore/TCPConn.hpp"
#include "rushline/proxycore/UDPSessionManager.hpp"
#include "rushline/proxycore/congestion/Choice.hpp"
#include "rushline/quic/Connection.hpp"
#include "rushline/quic/Errors.hpp"

namespace orvinta::rushline::proxycore {
namespace {

namespace asio = boost::asio;

// The connection and the thread its io_context runs on. Stream and datagram
// adapters hold it, so it lives as long as any of them.
class connectionCore {
public:
    // One thread runs the context: handlers it posts itself skip the
    // scheduler's lock and the reactor's wake-up.
    connectionCore() : ctx_(1), guard_(asio::make_work_guard(ctx_)), thread_([this] {
        pthread_setname_np(pthread_self(), "rl-quic");
        ctx_.run();
    }) {}
    // Must not run on the context's own thread: run would wait for a coroutine that this thread
    // could no longer start, and the thread would have to join itself.
    ~connectionCore() {
        if (conn) {
            try {
                // Done while the context still runs, and waited for, so conn is gone before the
                // thread is stopped.
                run(drop(std::move(conn)));
            } catch (...) {
            }
        }
        guard_.reset();
        // Releasing the guard only lets run() return once no work is left; stop ends it without
        // waiting for outstanding operations.
        ctx_.stop();
        thread_.join();
    }
    connectionCore(const connectionCore&) = delete;
    connectionCore& operator=(const connectionCore&) = delete;

    // Spawns work on the connection's thread and blocks until it is done; an exception from the
    // coroutine is rethrown here by get(). Because the caller waits, buffers and references it
    // passed in stay valid throughout. Must not be called on the connection's thread, which would
    // then wait for itself.
    template <class T>
    T run(asio::awaitable<T> work) {
        return asio::co_spawn(ctx_, std::move(work), asio::use_future).get();
    }

    // Does nothing while conn is null and swallows errors, so a catch block can call it without
    // losing the failure it is about to report.
    void closeQuietly(std::uint64_t code, std::string reason) {
        if (!conn) return;
        try {
            run(conn->close(code, std::move(reason)));
        } catch (...) {
        }
    }

    asio::any_io_executor executor() { return ctx_.get_executor(); }

    // Null until NewClient assigns it. The adapters use it unchecked, as they are created only
    // after the connection is up.
    std::unique_ptr<quic::Connection> conn;

private:
    // The connection goes away on its own thread.
    static asio::awaitable<void> drop(std::unique_ptr<quic::Connection> connection) {
        connection.reset();
        co_return;
    }

    // The order of these members matters: thread_ comes last because it starts running ctx_ at
    // once, and guard_ must already be there to keep run() from returning for lack of work.
    asio::io_context ctx_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

enum class deadlineKind { both, read, write };

// Awaits nothing. It is a coroutine so that run can carry the change over to the connection's
// thread, where the stream is used.
asio::awaitable<void> setStreamDeadline(quic::Stream stream, deadlineKind kind, quic::TimePoint deadline) {
    if (kind == deadlineKind::both) stream.setDeadline(deadline);
    else if (kind == deadlineKind::read) stream.setReadDeadline(deadline);
    else stream.setWriteDeadline(deadline);
    co_return;
}

// A stream's writes go to the connection's thread without waiting there:
// a blocking call per write would cost a round trip between the threads
// for every few kilobytes a TCP flow delivers. Write queues a copy and
// returns, waiting only while pendingLimit bytes are queued already; one
// coroutine on the connection's thread writes what is queued, in order. A
// failure of queued bytes is thrown by the next Write. Close sends the FIN
// after everything queued; CancelWrite drops what is queued. The coroutine
// holds the queue and the stream, so what is queued is still written after
// the adapter is gone, as a socket's buffer is after its descriptor.
class streamAdapter : public quicStream {
public:
    // A threshold rather than a hard cap, since Write queues its whole argument once it stops
    // waiting: with 255 KiB pending, a write of 64 KiB is accepted at once and leaves 319 KiB.
    static constexpr std::size_t pendingLimit = 256 * 1024;

    streamAdapter(std::shared_ptr<connectionCore> core, quic::Stream stream)
        : core_(std::move(core)), stream_(std::move(stream)), queue_(std::make_shared<writeQueue>()) {}
    std::int64_t StreamID() const override { return stream_.id(); }
    std::size_t Read(std::span<std::uint8_t> buffer) override { return core_->run(stream_.read(buffer)); }
    void Write(std::span<const std::uint8_t> bytes) override {
        std::unique_lock lock(queue_->mu);
        queue_->room.wait(lock, [&] { return queue_->error || queue_->pending.size() < pendingLimit; });
        // The error is not cleared anywhere, so after one failure each later Write throws it
        // again.
        if (queue_->error) std::rethrow_exception(queue_->error);
        queue_->pending.insert(queue_->pending.end(), bytes.begin(), bytes.end());
        // A running coroutine finds the new bytes on its next pass. A second one could overtake it
        // and mix up the order, so writing is tested and set under the same lock.
        if (queue_->writing) return;
        queue_->writing = true;
        // Released first because the coroutine takes this mutex on the other thread as soon as it
        // starts.
        lock.unlock();
        asio::co_spawn(core_->executor(), writeQueued(queue_, stream_), asio::detached);
    }
    // Blocks until the coroutine has ended, whether it emptied the queue or failed. An error kept
    // in the queue is not thrown from here.
    void Close() override {
        waitForWrites();
        core_->run(stream_.close());
    }
    void CancelRead(std::uint64_t code) override { core_->run(stream_.cancelRead(code)); }
    void CancelWrite(std::uint64_t code) override {
        {
            // The lock must be gone before run blocks: the coroutine takes it on the connection's
            // thread, and waiting for that thread while holding it would deadlock. Clearing
            // doesn't touch a chunk the coroutine has already taken.
            std::lock_guard lock(queue_->mu);
            queue_->pending.clear();
        }
        core_->run(stream_.cancelWrite(code));
    }
    void SetDeadline(quic::TimePoint deadline) override {
        core_->run(setStreamDeadline(stream_, deadlineKind::both, deadline));
    }
    void SetReadDeadline(quic::TimePoint deadline) override {
        core_->run(setStreamDeadline(stream_, deadlineKind::read, deadline));
    }
    void SetWriteDeadline(quic::TimePoint deadline) override {
        core_->run(setStreamDeadline(stream_, deadlineKind::write, deadline));
    }

private:
    // Shared between the adapter's callers and the coroutine, with mu guarding the other data.
    struct writeQueue {
        std::mutex mu;
        std::condition_variable room;  // also: the writing coroutine ended
        // Bytes not yet taken by the coroutine. The chunk being written is no longer counted here,
        // so it comes on top of pendingLimit.
        std::vector<std::uint8_t> pending;
        // True from just before a coroutine is spawned until it finds pending empty or its write
        // fails.
        bool writing = false;
        std::exception_ptr error;
    };

    // Runs on the connection's thread until the queue is empty or a write failed.
    static asio::awaitable<void> writeQueued(std::shared_ptr<writeQueue> queue, quic::Stream stream) {
        std::vector<std::uint8_t> chunk;
        for (;;) {
            {
                std::lock_guard lock(queue->mu);
                chunk.clear();
                // Takes all that is queued in one step, so the lock isn't held across the co_await
                // and new bytes gather in pending meanwhile. The swap also hands the emptied
                // buffer back, so its capacity is reused.
                chunk.swap(queue->pending);
                // Cleared under the same lock that found the queue empty. A Write that comes later
                // sees false and spawns a new coroutine, so its bytes aren't left behind.
                if (chunk.empty()) queue->writing = false;
            }
            // Wakes writers waiting for room and, if writing was just cleared, a waiting Close.
            queue->room.notify_all();
            if (chunk.empty()) co_return;
            try {
                co_await stream.write(chunk);
            } catch (...) {
                std::lock_guard lock(queue->mu);
                queue->error = std::current_exception();
                // Bytes behind a failed write can't follow in sequence any more, so they are
                // dropped. Clearing writing as well lets a waiting Close go on.
                queue->pending.clear();
                queue->writing = false;
                queue->room.notify_all();
                co_return;
            }
        }
    }

    void waitForWrites() {
        std::unique_lock lock(queue_->mu);
        queue_->room.wait(lock, [&] { return !queue_->writing; });
    }

    std::shared_ptr<connectionCore> core_;
    quic::Stream stream_;
    std::shared_ptr<writeQueue> queue_;
};

// Turns the connection's awaitable datagram calls into blocking ones. SendDatagram needs no copy
// of its span, because run returns only after the send has completed.
class datagramAdapter : public DatagramConn {
public:
    explicit datagramAdapter(std::shared_ptr<connectionCore> core) : core_(std::move(core)) {}
    std::vector<std::uint8_t> ReceiveDatagram() override { return core_->run(core_->conn->receiveDatagram()); }
    void SendDatagram(std::span<const std::uint8_t> datagram) override {
        core_->run(core_->conn->sendDatagram(datagram));
    }

private:
    std::shared_ptr<connectionCore> core_;
};

// Returns the address as text and sets port in host byte order. Any family other than AF_INET6 is
// read as IPv4.
std::string hostOf(const NetworkAddress& address, std::uint16_t& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.family() == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&address.storage);
        ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        port = ntohs(a->sin6_port);
    } else {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&address.storage);
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        port = ntohs(a->sin_port);
    }
    return text;
}

// "ip:port" or "[ip6]:port" as the connection reports its addresses.
NetworkAddress parseAddress(const std::string& text) {
    // The last colon is the one before the port, as an IPv6 address has colons of its own:
    // "[::1]:443" splits into "[::1]" and "443", and the brackets are removed next.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return {};
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    int port = 0;
    try {
        // stoi throws for text that doesn't start with a number or exceeds an int. Returning an
        // empty address keeps this from reaching TCP, which would report it as a closed
        // connection.
        port = std::stoi(text.substr(colon + 1));
    } catch (...) {
        return {};
    }
    if (port < 0 || port > 65535) return {};
    return NetworkAddress::FromIPPort(host, static_cast<std::uint16_t>(port)).value_or(NetworkAddress{});
}

quic::ConnectionConfig connectionConfig(const Config& config) {
    quic::ConnectionConfig qc;
    const auto& tls = config.TLSConfig;
    qc.tls.ServerName = tls.ServerName;
    qc.tls.InsecureSkipVerify = tls.InsecureSkipVerify;
    qc.tls.VerifyPeerCertificate = tls.VerifyPeerCertificate;
    qc.tls.RootCAs = tls.RootCAs;
    if (tls.GetClientCertificate) {
        // The two layers have certificate types of their own, so the callback is wrapped to move
        // the fields across. It captures a copy of the function and doesn't depend on config
        // staying alive.
        qc.tls.GetClientCertificate = [get = tls.GetClientCertificate] {
            ClientCertificate mine = get();
            quic::ClientCertificate theirs;
            theirs.Chain = std::move(mine.Chain);
            theirs.PrivateKey = std::move(mine.PrivateKey);
            return theirs;
        };
    }
    qc.tls.ECHConfigList = tls.ECHConfigList;
    const auto& q = config.QUICConfig;
    qc.initialStreamReceiveWindow = q.InitialStreamReceiveWindow;
    qc.maxStreamReceiveWindow = q.MaxStreamReceiveWindow;
    qc.initialConnectionReceiveWindow = q.InitialConnectionReceiveWindow;
    qc.maxConnectionReceiveWindow = q.MaxConnectionReceiveWindow;
    qc.maxIdleTimeout = std::chrono::duration_cast<quic::Duration>(q.MaxIdleTimeout);
    qc.keepAlivePeriod = std::chrono::duration_cast<quic::Duration>(q.KeepAlivePeriod);
    qc.disablePathMTUDiscovery = q.DisablePathMTUDiscovery;
    // connectionCore's context is run by its one thread.
    qc.singleThreadedExecutor = true;
    qc.disableGSO = q.DisableGSO;
    qc.maxDatagramFrameSize = 1200;
    // Both settings follow the same option, inverted: they are on while DisableChromeParrot is
    // false.
    qc.browserShape = !q.DisableChromeParrot;
    qc.zeroLengthConnectionID = !q.DisableChromeParrot;
    return qc;
}

struct authOutcome {
    std::int64_t status = 0;
    HeaderMap header;
};

// The authentication request and its response headers over HTTP/3.
asio::awaitable<authOutcome> authRoundTrip(quic::Connection& conn, const Config& config) {
    std::vector<quic::Stream> streams;
    // An HTTP/3 client has three unidirectional streams of its own, for control, the QPACK encoder
    // and the QPACK decoder, and they are passed to the exchange in that order. The list also
    // serves to find the stream for each ID that TakeWrites returns.
    for (int i = 0; i < 3; ++i) {
        quic::Stream uni = co_await conn.openUniStream();
        streams.push_back(uni);
    }
    quic::Stream request = co_await conn.openStream();
    streams.push_back(request);
    http3AuthExchange exchange(streams[0].id(), streams[1].id(), streams[2].id(), request.id(), config.Auth,
                               config.BandwidthConfig.MaxRx);
    for (auto& write : exchange.TakeWrites()) {
        auto it = std::find_if(streams.begin(), streams.end(),
                               [&](const quic::Stream& s) { return s.id() == write.streamID; });
        if (it == streams.end()) throw ProtocolError("HTTP/3 wrote to an unknown stream");
        // Bytes and the end of a stream can come separately, so each is handled by itself. Streams
        // without a fin are left open, as HTTP/3 treats closing the control or QPACK streams as a
        // connection error.
        if (!write.bytes.empty()) co_await it->write(write.bytes);
        if (write.fin) co_await it->close();
    }

    // Keep-alive would otherwise hold a silent node's connection open forever.
    request.setReadDeadline(quic::Clock::now() +
                            std::chrono::duration_cast<quic::Duration>(config.QUICConfig.MaxIdleTimeout));
    std::vector<std::uint8_t> buffer(16384);
    for (bool done = false; !done;) {
        bool ended = false;
        std::size_t n = 0;
        // The end of the stream arrives as an exception and is passed on as fin with n still 0;
        // FeedResponse then throws if the headers aren't complete. Other exceptions leave the
        // coroutine and become the cause of NewClient's ConnectError.
        try {
            const std::size_t got = co_await request.read(buffer);
            n = got;
        } catch (const quic::EndOfStream&) {
            ended = true;
        }
        done = exchange.FeedResponse(std::span<const std::uint8_t>(buffer.data(), n), ended);
    }
    request.setReadDeadline(quic::TimePoint{});
    // Header() refers into exchange, which goes away with this coroutine, so the outcome takes a
    // copy.
    co_return authOutcome{exchange.Status(), exchange.Header()};
}

// The connected client that NewClient returns. Streams dialled through TCP hold the connection
// core themselves and may outlive this object, but its destructor closes the connection they run
// on.
class clientImpl : public Client {
public:
    clientImpl(std::shared_ptr<Config> config, std::shared_ptr<connectionCore> core,
               std::unique_ptr<udpSessionManager> udpSM)
        : config_(std::move(config)),
          core_(std::move(core)),
          udpSM_(std::move(udpSM)) {}
    ~clientImpl() override {
        // The connection is closed while the session manager still exists, whose datagram adapter
        // works on that same connection.
        Close();
        udpSM_.reset();
    }

    void Close() override {
        // Errors are swallowed, so the destructor can close again after an explicit Close.
        core_->closeQuietly(0x100, "");
    }

    std::unique_ptr<StreamConn> TCP(std::string_view address) override {
        tcpDialOptions options;
        options.FastOpen = config_->FastOpen;
        options.TCPRequestTimeout = config_->TCPRequestTimeout;
        try {
            // Asked anew for each dial, which also shows whether the connection still answers: a
            // failure here becomes a ClosedError with its cause before a stream is opened.
            const quic::ConnectionInfo info = core_->run(core_->conn->info());
            options.LocalAddr = parseAddress(info.localAddress);
            options.RemoteAddr = parseAddress(info.remoteAddress);
        } catch (...) {
            throw ClosedError(std::current_exception());
        }
        // The lambda captures the shared core instead of this, so it doesn't depend on the client
        // object.
        auto core = core_;
        return dialTCP(
            [core]() -> std::unique_ptr<quicStream> {
                return std::make_unique<streamAdapter>(core, core->run(core->conn->openStream()));
            },
            address, options);
    }

    std::unique_ptr<HyUDPConn> UDP() override {
        if (!udpSM_) throw DialError("UDP not enabled");
        return udpSM_->NewUDP();
    }

private:
    const std::shared_ptr<Config> config_;
    const std::shared_ptr<connectionCore> core_;
    std::unique_ptr<udpSessionManager> udpSM_;
};

}  // namespace

// Connects, authenticates, chooses congestion control and sets up UDP, in this order because the
// later steps need the node's answer. Once the core exists, each catch block closes the connection
// before it throws, and the core's thread is joined as the last reference goes.
NewClientResult NewClient(std::shared_ptr<Config> config) {
    verifyAndFill(*config);
    // The factory's socket (protected, marked or bound as the host needs)
    // carries the connection.
    DatagramSocket pktConn = config->ConnFactory->New(*config->ServerAddr);

    auto core = std::make_shared<connectionCore>();
    authOutcome outcome;
    try {
        std::uint16_t port = 0;
        std::string host = hostOf(*config->ServerAddr, port);
        // After release, pktConn no longer owns the socket and the connection uses it.
        core->conn = std::make_unique<quic::Connection>(core->executor(), std::move(host), port,
                                                        connectionConfig(*config), pktConn.release());
        core->run(core->conn->connect());
        outcome = core->run(authRoundTrip(*core->conn, *config));
    } catch (...) {
        // If the connection's constructor threw, conn is still null and this does nothing.
        // Exceptions caught inside closeQuietly are finished when it returns, so current_exception
        // gives the original failure.
        core->closeQuietly(0x101, "");
        throw ConnectError(std::current_exception());
    }

    AuthResponse response;
    // Kept apart from the block above so that these errors reach the caller as they are: an
    // AuthError isn't wrapped in a ConnectError, and a ConnectError isn't wrapped twice.
    try {
        response = checkAuthResponse(outcome.status, outcome.header);
    } catch (const AuthError&) {
        core->closeQuietly(0x101, "");
        throw;
    } catch (const ConnectError&) {
        core->closeQuietly(0x101, "unsupported flow profile");
        throw;
    }

    NewClientResult result;
    try {
        congestion::CongestionSettings settings;
        settings.type = config->CongestionConfig.Type;
        settings.bbrProfile = config->CongestionConfig.BBRProfile;
        settings.maxTx = config->BandwidthConfig.MaxTx;
        settings.disableLossCompensation = config->BandwidthConfig.DisableLossCompensation;
        // The node's rate is known only from its authentication response, so the controller can't
        // be chosen any earlier.
        congestion::NodeReceiveRate rate{response.RxAuto, response.Rx};
        congestion::ConnectionPath path{true, 1200};
        auto choice = congestion::ChooseCongestionController(settings, rate, path);
        // Installed on the connection's thread. Without a controller in the choice, the connection
        // keeps the one it has.
        if (choice.controller) core->run(core->conn->setCongestionController(std::move(choice.controller)));
        result.Info.Tx = choice.tx;
    } catch (...) {
        core->closeQuietly(0x101, "");
        throw ConnectError(std::current_exception());
    }

    // Stays null when the node doesn't allow UDP, and clientImpl::UDP then throws a DialError.
    std::unique_ptr<udpSessionManager> udpSM;
    if (response.UDPEnabled) {
        auto io = std::make_shared<udpIOImpl>(std::make_shared<datagramAdapter>(core));
        udpSM = newUDPSessionManager(std::move(io), udpSessionLimit(*config, response.FlowProfile),
                                     config->UDPReceiveQueue);
    }
    result.Info.OrvintaFlowProfile = response.FlowProfile;
    result.Info.UDPEnabled = response.UDPEnabled;
    result.Info.ServerAddr = *config->ServerAddr;
    // This TLS library offers no Encrypted Client Hello.
    result.Info.ECHAccepted = false;
    // Moving core leaves the client and, with UDP, the datagram adapter as its holders; the
    // connection's thread ends when the last holder lets go.
    result.Client = std::make_unique<clientImpl>(config, std::move(core), std::move(udpSM));
    return result;
}

}  // namespace orvinta::rushline::proxycore
