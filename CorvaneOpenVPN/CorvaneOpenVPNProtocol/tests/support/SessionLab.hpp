/*
 * The links and the TUN tunnel read from descriptors on one io_context and pass batches of packets
 * to the handler set by setReadHandler. The delegate attaches a tunnel once the session reports
 * its start, and runUntil turns the loop until a test's condition holds. The transfer ends instead
 * run blocking sockets on threads of their own and report through atomics. Sockets are created
 * inside a namespace and stay bound to it, so later calls on them work from outside.
 */
#pragma once

// What the session tests and benchmarks against Debian's OpenVPN server share:
// links over real sockets, tunnels in memory and over a TUN device, a
// recording delegate, the PKI made with openssl, the server in a namespace,
// and a TCP transfer between two namespaces through the tunnel.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "CCorvaneOpenVPNProtocol/PacketStream.hpp"
#include "CorvaneOpenVPNCore/Configuration.hpp"
#include "CorvaneOpenVPNCore/OpenVPNError.hpp"
#include "CorvaneOpenVPNProtocol/OpenVPNSession.hpp"
#include "lab/NetworkLab.hpp"
#include "lab/OpenVPNServer.hpp"
#include "packet/Checksum.hpp"

namespace corvane::testing {

// A file that cannot be opened gives an empty string, not an error.
inline std::string textOf(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Builds a 60-byte IPv4 packet: a 20-byte header without options, 8 bytes of ICMP header and 32 of
// payload. The addresses must already be in network order, since they are copied as they are.
inline Data icmpEcho(in_addr_t source, in_addr_t destination, std::uint16_t sequence) {
    Data packet(20 + 8 + 32, 0);
    packet[0] = 0x45;
    // The total length of 60 fits the low byte, so the high byte stays 0; a payload that takes the
    // packet past 255 bytes would need both.
    packet[3] = static_cast<std::uint8_t>(packet.size());
    packet[8] = 64;
    packet[9] = 1;
    std::memcpy(&packet[12], &source, 4);
    std::memcpy(&packet[16], &destination, 4);
    // Each checksum is taken while its own field is still zero, and after everything it covers has
    // been filled in; a header field set later would invalidate it.
    const auto ipSum = orvinta::packet::checksum({packet.data(), 20});
    packet[10] = static_cast<std::uint8_t>(ipSum >> 8);
    packet[11] = static_cast<std::uint8_t>(ipSum);
    packet[20] = 8;
    // This identifier, 0x4321, is what isEchoReplyFrom looks for, so the two must change together.
    packet[24] = 0x43;
    packet[25] = 0x21;
    packet[26] = static_cast<std::uint8_t>(sequence >> 8);
    packet[27] = static_cast<std::uint8_t>(sequence);
    // The payload varies by position: byte 28 is 196, and byte 37 is 259 cut to 3.
    for (std::size_t i = 28; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i * 7);
    const auto icmpSum = orvinta::packet::checksum({packet.data() + 20, packet.size() - 20});
    packet[22] = static_cast<std::uint8_t>(icmpSum >> 8);
    packet[23] = static_cast<std::uint8_t>(icmpSum);
    return packet;
}

// Accepts an echo reply (type 0) with icmpEcho's identifier from the given network-order address.
// Neither the sequence number nor the checksums are compared, so a reply to any of the echoes sent
// will match.
inline bool isEchoReplyFrom(const Data& packet, in_addr_t from) {
    if (packet.size() < 28 || (packet[0] >> 4) != 4 || packet[9] != 1) return false;
    in_addr_t source = 0;
    std::memcpy(&source, &packet[12], 4);
    // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20, so the type is at 20 and the
    // identifier at 24 and 25. With options the header can reach 60 bytes, which is why the size
    // is tested again before those reads.
    const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
    return source == from && packet.size() > header + 6 && packet[header] == 0 && packet[header + 4] == 0x43 &&
           packet[header + 5] == 0x21;
}

// Counts written packets by opcode (upper five bits of the first byte).
struct OpcodeCounts {
    // Five bits reach at most 31, so an index taken from a packet's first byte always fits.
    std::array<std::size_t, 32> counts{};
    void note(const Data& packet) {
        // The shift drops the low three bits, which hold the key id: 0x48 and 0x4A both count
        // under 9.
        if (!packet.empty()) ++counts[packet[0] >> 3];
    }
    std::size_t operator[](PacketCode code) const { return counts[static_cast<int>(code)]; }
};

// A datagram link over a connected UDP socket.
class UDPLink : public LinkInterface, public std::enable_shared_from_this<UDPLink> {
public:
    // The socket takes ownership of the descriptor. It must already be connected, because the
    // sends below name no destination.
    UDPLink(boost::asio::io_context& io, int fd) : io_(io), socket_(io) { socket_.assign(boost::asio::ip::udp::v4(), fd); }

    void setReadHandler(boost::asio::any_io_executor queue, ReadHandler handler) override {
        // Both are stored before reading starts, since the first completion already uses them.
        queue_ = std::move(queue);
        handler_ = std::move(handler);
        receive();
    }
    void writePacket(Data packet, WriteCompletion completion) override {
        writePackets({std::move(packet)}, std::move(completion));
    }
    // Sends at once on the caller's thread. A failed datagram does not stop the ones after it; the
    // completion gets the last error, and failed sends still count in written() and opcodes.
    void writePackets(std::vector<Data> packets, WriteCompletion completion) override {
        std::exception_ptr error;
        for (const auto& packet : packets) {
            boost::system::error_code code;
            socket_.send(boost::asio::buffer(packet), 0, code);
            if (code) error = std::make_exception_ptr(boost::system::system_error(code));
            ++written_;
            opcodes.note(packet);
        }
        // Posted rather than called here, so the completion does not run inside the caller's own
        // writePackets call.
        if (completion) boost::asio::post(io_, [completion, error] { completion(error); });
    }
    bool isReliable() const override { return false; }
    std::optional<std::string> remoteAddress() const override { return std::string("127.0.0.1"); }
    std::optional<std::string> remoteProtocol() const override { return std::string("UDP4"); }
    int packetBufferSize() const override { return 200; }

    // Closing aborts the pending receive, whose handler then returns without starting another and
    // so lets go of its reference to the link.
    void close() {
        boost::system::error_code ignored;
        socket_.close(ignored);
    }
    std::size_t written() const { return written_; }
    // Delivers bytes as if they had come from the server.
    void inject(std::vector<Data> packets) {
        // Needs setReadHandler to have run, as queue_ and handler_ are empty before it. The
        // captured pointer keeps the link alive until the task has run.
        auto self = shared_from_this();
        boost::asio::post(queue_, [self, packets] { self->handler_(packets, nullptr); });
    }
    OpcodeCounts opcodes;

private:
    void receive() {
        // Each pending receive holds a shared pointer, so the link must be owned by one and stays
        // alive while reading goes on, even if the test drops its own.
        auto self = shared_from_this();
        socket_.async_receive(boost::asio::buffer(buffer_), [self](boost::system::error_code code, std::size_t n) {
            // The second test catches a receive that had completed but whose handler had not yet
            // run when close() was called.
            if (code == boost::asio::error::operation_aborted || !self->socket_.is_open()) return;
            std::optional<std::vector<Data>> packets;
            std::exception_ptr error;
            if (code) {
                // An error on a datagram socket, such as a refused port, need not end the link: it
                // is handed on and reading continues.
                error = std::make_exception_ptr(boost::system::system_error(code));
            } else {
                packets = std::vector<Data>{Data(self->buffer_.begin(), self->buffer_.begin() + static_cast<long>(n))};
                // Whatever else is queued goes in the same batch.
                while (packets->size() < 64 && self->socket_.available() > 0) {
                    boost::system::error_code more;
                    // available() was above zero, so this receive does not have to wait. The limit
                    // of 64 lets the loop turn to other work during a flood.
                    const std::size_t m = self->socket_.receive(boost::asio::buffer(self->buffer_), 0, more);
                    // The error is not reported from here, and the packets already gathered are
                    // still delivered.
                    if (more) break;
                    packets->emplace_back(self->buffer_.begin(), self->buffer_.begin() + static_cast<long>(m));
                }
            }
            // The packets are copies by now, so the next receive may overwrite buffer_ before the
            // handler has run.
            boost::asio::post(self->queue_, [self, packets, error] { self->handler_(packets, error); });
            self->receive();
        });
    }

    boost::asio::io_context& io_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::any_io_executor queue_;
    ReadHandler handler_;
    std::array<std::uint8_t, 65536> buffer_{};
    std::size_t written_ = 0;
};

// A stream link over a connected TCP socket, with the record framing.
class TCPLink : public LinkInterface, public std::enable_shared_from_this<TCPLink> {
public:
    TCPLink(boost::asio::io_context& io, int fd) : io_(io), socket_(io), reassembler_(0, std::nullopt) {
        socket_.assign(boost::asio::ip::tcp::v4(), fd);
        // Turns off Nagle's algorithm, so small packets leave at once instead of waiting for
        // earlier data to be acknowledged.
        socket_.set_option(boost::asio::ip::tcp::no_delay(true));
    }
    void setReadHandler(boost::asio::any_io_executor queue, ReadHandler handler) override {
        queue_ = std::move(queue);
        handler_ = std::move(handler);
        receive();
    }
    void writePacket(Data packet, WriteCompletion completion) override {
        writePackets({std::move(packet)}, std::move(completion));
    }
    void writePackets(std::vector<Data> packets, WriteCompletion completion) override {
        // Counted before framing, while the first byte of each packet is still its opcode.
        for (const auto& packet : packets) opcodes.note(packet);
        const Data stream = PacketStream::outboundStreamFromPackets(packets, 0, std::nullopt);
        boost::system::error_code code;
        // Blocks until the whole stream is written or an error occurs, so a partial write cannot
        // leave a record cut off with a later batch following it.
        boost::asio::write(socket_, boost::asio::buffer(stream), code);
        std::exception_ptr error;
        if (code) error = std::make_exception_ptr(boost::system::system_error(code));
        if (completion) boost::asio::post(io_, [completion, error] { completion(error); });
    }
    bool isReliable() const override { return true; }
    std::optional<std::string> remoteAddress() const override { return std::string("127.0.0.1"); }
    std::optional<std::string> remoteProtocol() const override { return std::string("TCP4"); }
    int packetBufferSize() const override { return 524288; }
    void close() {
        boost::system::error_code ignored;
        socket_.close(ignored);
    }
    void inject(std::vector<Data> packets) {
        auto self = shared_from_this();
        boost::asio::post(queue_, [self, packets] { self->handler_(packets, nullptr); });
    }
    OpcodeCounts opcodes;

private:
    void receive() {
        auto self = shared_from_this();
        // A read returns whatever bytes are there, with no regard for record borders. The
        // reassembler therefore lives as long as the link and gets the bytes in order.
        socket_.async_read_some(boost::asio::buffer(buffer_), [self](boost::system::error_code code, std::size_t n) {
            if (code == boost::asio::error::operation_aborted || !self->socket_.is_open()) return;
            // Unlike on the UDP link, an error ends reading, end of stream included: the handler
            // hears of it once and no new read starts.
            if (code) {
                auto error = std::make_exception_ptr(boost::system::system_error(code));
                boost::asio::post(self->queue_, [self, error] { self->handler_(std::nullopt, error); });
                return;
            }
            auto packets = self->reassembler_.append(ByteView(self->buffer_.data(), n));
            // A read that completes no record yields no batch, so the handler is not called with
            // an empty one.
            if (!packets.empty()) {
                boost::asio::post(self->queue_, [self, packets] { self->handler_(packets, nullptr); });
            }
            self->receive();
        });
    }

    // Held by reference, so the io_context must outlive the link.
    boost::asio::io_context& io_;
    boost::asio::ip::tcp::socket socket_;
    PacketStreamReassembler reassembler_;
    boost::asio::any_io_executor queue_;
    ReadHandler handler_;
    std::array<std::uint8_t, 65536> buffer_{};
};

// The system side in memory: keeps what the session writes, injects reads.
class MemoryTunnel : public TunnelInterface {
public:
    void setReadHandler(boost::asio::any_io_executor queue, ReadHandler handler) override {
        queue_ = std::move(queue);
        handler_ = std::move(handler);
    }
    void writePacket(Data packet, WriteCompletion completion) override {
        writePackets({std::move(packet)}, std::move(completion));
    }
    void writePackets(std::vector<Data> packets, WriteCompletion completion) override {
        // Stamped once, by the first batch that holds a packet; later writes leave it alone.
        if (!firstWrite && !packets.empty()) firstWrite = std::chrono::steady_clock::now();
        for (auto& packet : packets) received.push_back(std::move(packet));
        // Called in place, before writePackets returns, where the links post theirs.
        if (completion) completion(nullptr);
    }
    bool isPersistent() const override { return false; }
    void inject(std::vector<Data> packets) {
        // The task carries a copy of the handler rather than a pointer to the tunnel, so it stays
        // valid if the tunnel is destroyed first.
        auto handler = handler_;
        boost::asio::post(queue_, [handler, packets] { handler(packets, nullptr); });
    }
    // Grows with every write and has no lock, so read it on the thread that runs the session.
    std::vector<Data> received;
    // When the session first wrote to the tunnel.
    std::optional<std::chrono::steady_clock::time_point> firstWrite;

private:
    boost::asio::any_io_executor queue_;
    ReadHandler handler_;
};

// The system side over a TUN device: what the kernel routes into it is read
// in batches, what the session writes goes back to the kernel.
class TunTunnel : public TunnelInterface, public std::enable_shared_from_this<TunTunnel> {
public:
    TunTunnel(boost::asio::io_context& io, orvinta::lab::Fd fd) : stream_(io, fd.release()) {
        // Without this, the read loop below would block the whole io_context once the device had
        // no more packets.
        stream_.non_blocking(true);
    }
    void setReadHandler(boost::asio::any_io_executor queue, ReadHandler handler) override {
        queue_ = std::move(queue);
        handler_ = std::move(handler);
        receive();
    }
    void writePacket(Data packet, WriteCompletion completion) override {
        writePackets({std::move(packet)}, std::move(completion));
    }
    void writePackets(std::vector<Data> packets, WriteCompletion completion) override {
        // A TUN device takes one packet per write, so a batch cannot be joined into one call.
        // Failures only raise writeErrors; the completion still reports success.
        for (const auto& packet : packets) {
            if (::write(stream_.native_handle(), packet.data(), packet.size()) < 0) ++writeErrors;
        }
        if (completion) completion(nullptr);
    }
    bool isPersistent() const override { return false; }
    void close() {
        boost::system::error_code ignored;
        stream_.close(ignored);
    }
    std::size_t writeErrors = 0;

private:
    void receive() {
        auto self = shared_from_this();
        // Waits for readiness without reading, so that one wake-up can drain many packets with
        // direct reads, each returning one packet.
        stream_.async_wait(boost::asio::posix::stream_descriptor::wait_read, [self](boost::system::error_code code) {
            if (code || !self->stream_.is_open()) return;
            std::vector<Data> packets;
            while (packets.size() < 64) {
                const ssize_t n = ::read(self->stream_.native_handle(), self->buffer_.data(), self->buffer_.size());
                // Usually this means the device is empty for now, and the next wait takes over.
                if (n <= 0) break;
                packets.emplace_back(self->buffer_.begin(), self->buffer_.begin() + n);
            }
            // Called in place on the thread running the io_context, where the links post to their
            // queue.
            if (!packets.empty()) self->handler_(std::move(packets), nullptr);
            self->receive();
        });
    }

    boost::asio::posix::stream_descriptor stream_;
    boost::asio::any_io_executor queue_;
    ReadHandler handler_;
    std::array<std::uint8_t, 65536> buffer_{};
};

// Keeps the latest start and stop details for a test to inspect, and the counts show whether
// either call came more than once.
class RecordingDelegate : public OpenVPNSessionDelegate {
public:
    void sessionDidStart(OpenVPNSession& session, const std::string& remoteAddress,
                         const std::optional<std::string>& remoteProtocol,
                         const OpenVPN::Configuration& options) override {
        ++starts;
        startedAt = std::chrono::steady_clock::now();
        address = remoteAddress;
        protocol = remoteProtocol;
        pushed = options;
        // Runs before the tunnel is attached, so a test can use the pushed options to set up the
        // device before packets flow through it.
        if (onStart) onStart(options);
        if (tunTunnel) session.setTunnel(tunTunnel);
        else session.setTunnel(tunnel);
    }
    void sessionDidStop(OpenVPNSession&, std::exception_ptr error, bool shouldReconnect) override {
        // A stop without an error leaves stopError null, which errorCase turns into nullopt.
        ++stops;
        stopError = error;
        reconnect = shouldReconnect;
    }

    std::shared_ptr<MemoryTunnel> tunnel = std::make_shared<MemoryTunnel>();
    // Given instead of the memory tunnel when set.
    std::shared_ptr<TunTunnel> tunTunnel;
    std::function<void(const OpenVPN::Configuration&)> onStart;
    int starts = 0;
    int stops = 0;
    std::chrono::steady_clock::time_point startedAt;
    std::string address;
    std::optional<std::string> protocol;
    std::optional<OpenVPN::Configuration> pushed;
    std::exception_ptr stopError;
    bool reconnect = false;
};

// The error's OpenVPNError case; `native` for any other error.
inline std::optional<OpenVPNError::Case> errorCase(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        // An exception_ptr cannot be inspected directly; its type shows only when it is thrown
        // again and caught.
        std::rethrow_exception(error);
    } catch (const OpenVPNError& e) {
        return e.kind();
    } catch (...) {
        return OpenVPNError::Case::native;
    }
}

// Tests the condition between slices of up to 20 ms, so it may return slightly past the limit. The
// condition is called many times and must bear repeating.
inline bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        io.run_for(std::chrono::milliseconds(20));
        // An io_context that runs out of work stops, and run_for would then return at once without
        // running handlers posted later.
        if (io.stopped()) io.restart();
    }
    // Asked once more, so a condition met in the last slice still counts as success.
    return done();
}

// The list must not be empty: the first entry is the program and also names it in the error.
inline void runOrThrow(const std::vector<std::string>& argv) {
    const auto result = orvinta::lab::runCommand(argv);
    if (result.status != 0) throw std::runtime_error(argv[0] + ": " + result.output);
}

// An EC P-256 CA with a server (serverAuth, CN "server") and a client
// (clientAuth, CN "client") certificate, as ca.crt/.key, server.*, client.*.
inline void makePKI(const std::filesystem::path& folder) { orvinta::lab::makeOpenVPNPKI(folder); }

// A client of the PKI that makePKI wrote into the folder: its CA, the client
// certificate and key, and the server's name and EKU checked.
inline OpenVPN::ConfigurationBuilder clientBuilder(const std::filesystem::path& folder) {
    OpenVPN::ConfigurationBuilder builder(false);
    builder.ca = OpenVPN::CryptoContainer(textOf(folder / "ca.crt"));
    builder.clientCertificate = OpenVPN::CryptoContainer(textOf(folder / "client.crt"));
    builder.clientKey = OpenVPN::CryptoContainer(textOf(folder / "client.key"));
    builder.peerCommonName = std::string("server");
    builder.checksEKU = true;
    return builder;
}

// Starts the server in the namespace into `server` and waits until it is
// ready; false when it did not come up within 3 s (its log then tells why).
using orvinta::lab::startOpenVPNServer;

// A socket of the namespace connected to 127.0.0.1:port there.
inline int connectedSocket(const orvinta::lab::Namespace& ns, int type, int port) {
    // The socket belongs to the namespace it was made in, so the connect below reaches the
    // loopback device there although it is called from outside.
    const int fd = ns.run([type] { return ::socket(AF_INET, type, 0); });
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // For a datagram socket this only fixes the peer, so success does not show that a server is
    // listening; for a stream socket it completes a handshake.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        ::close(fd);
        return -1;
    }
    // The caller owns the descriptor until it hands it to a link.
    return fd;
}

// The byte at offset i of a transfer.
inline std::uint8_t transferByte(std::uint64_t i) { return static_cast<std::uint8_t>((i * 131 + (i >> 12)) & 0xFF); }

// The receiving end of a TCP transfer: listens in its namespace, takes one
// connection and checks every byte against the pattern.
class TransferSink {
public:
    TransferSink(const orvinta::lab::Namespace& ns, const std::string& address, int port) {
        // Listening is set up before the constructor returns, so a source may connect right after.
        // A failure throws before the thread exists.
        listener_ = ns.run([&] {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            // Lets a later run bind the same port while old connections still linger in TIME_WAIT.
            const int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(static_cast<std::uint16_t>(port));
            at.sin_addr.s_addr = inet_addr(address.c_str());
            if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 || ::listen(fd, 1) != 0) {
                ::close(fd);
                throw std::runtime_error("cannot listen on " + address);
            }
            return fd;
        });
        thread_ = std::thread([this] {
            const int fd = ::accept(listener_, nullptr, nullptr);
            // Also the way out when the destructor shuts the listener down before anyone
            // connected; finished then stays false.
            if (fd < 0) return;
            // Published before the first recv, so the destructor can find the connection and wake
            // the thread.
            connection_ = fd;
            accepted = true;
            std::vector<std::uint8_t> buffer(1 << 16);
            while (true) {
                const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                // End of stream and errors both end up here, so finished says that reading is
                // over, not that everything arrived; compare received as well.
                if (n <= 0) break;
                const auto offset = received.load();
                for (ssize_t i = 0; i < n; ++i) {
                    // The expected value follows from the position in the stream, so lost or
                    // repeated data shows up too. Bytes 0 and 256 are both 0, but byte 4096 is 1
                    // through the shifted term, so the pattern does not simply repeat every 256
                    // bytes.
                    if (buffer[static_cast<std::size_t>(i)] != transferByte(offset + static_cast<std::uint64_t>(i))) {
                        corrupted = true;
                    }
                }
                // Written before received rises above zero, so it can be read once received is not
                // 0. lastByte changes with each read and should be read only after finished is
                // true.
                if (offset == 0) firstByte = std::chrono::steady_clock::now();
                received += static_cast<std::uint64_t>(n);
                lastByte = std::chrono::steady_clock::now();
            }
            finished = true;
        });
    }
    ~TransferSink() {
        // The shutdown wakes a recv that is waiting for data; without it the join could wait for
        // ever on an idle connection.
        if (const int fd = connection_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        if (thread_.joinable()) thread_.join();
        // Closed only after the join, so the thread cannot be using a descriptor number that has
        // been given to something else.
        if (const int fd = connection_.load(); fd >= 0) ::close(fd);
    }
    TransferSink(const TransferSink&) = delete;
    TransferSink& operator=(const TransferSink&) = delete;

    std::atomic<bool> accepted{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> corrupted{false};
    std::atomic<std::uint64_t> received{0};
    std::chrono::steady_clock::time_point firstByte;
    std::chrono::steady_clock::time_point lastByte;

private:
    int listener_ = -1;
    std::atomic<int> connection_{-1};
    std::thread thread_;
};

// The sending end: connects from its namespace and writes `total` bytes of
// the pattern, then closes.
class TransferSource {
public:
    TransferSource(const orvinta::lab::Namespace& ns, const std::string& address, int port, std::uint64_t total) {
        fd_ = ns.run([] { return ::socket(AF_INET, SOCK_STREAM, 0); });
        // Connecting happens on the thread, so a caller that also drives the session's loop can
        // keep it turning while the handshake passes through the tunnel.
        thread_ = std::thread([this, address, port, total] {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<std::uint16_t>(port));
            to.sin_addr.s_addr = inet_addr(address.c_str());
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
                failed = true;
                return;
            }
            std::vector<std::uint8_t> buffer(1 << 16);
            std::uint64_t offset = 0;
            while (offset < total && !stop) {
                // The last chunk is cut to fit: a total of 100000 goes out as 65536 and then 34464
                // bytes.
                const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), total - offset));
                for (std::size_t i = 0; i < chunk; ++i) buffer[i] = transferByte(offset + i);
                std::size_t done = 0;
                while (done < chunk) {
                    // send may take only part of the chunk, hence the loop. MSG_NOSIGNAL makes a
                    // closed peer an error return instead of a SIGPIPE that would end the process.
                    const ssize_t n = ::send(fd_, buffer.data() + done, chunk - done, MSG_NOSIGNAL);
                    if (n <= 0) {
                        failed = true;
                        return;
                    }
                    done += static_cast<std::size_t>(n);
                }
                offset += chunk;
                // Counts bytes handed to the kernel in whole chunks, which may be ahead of what
                // the sink has received.
                sent = offset;
            }
            ::shutdown(fd_, SHUT_WR);
            // Reached as well when stop ended the loop early, so compare sent with the total to
            // know that everything was written.
            finished = true;
        });
    }
    ~TransferSource() {
        // Set before the shutdown, which wakes a blocked send. An interrupted send also sets
        // failed, so read the results before destroying the source.
        stop = true;
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    TransferSource(const TransferSource&) = delete;
    TransferSource& operator=(const TransferSource&) = delete;

    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    std::atomic<bool> finished{false};
    std::atomic<std::uint64_t> sent{0};

private:
    int fd_ = -1;
    std::thread thread_;
};

}  // namespace corvane::testing
