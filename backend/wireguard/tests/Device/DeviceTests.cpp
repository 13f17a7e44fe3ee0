// Two devices over real UDP sockets on loopback with in-memory packet devices.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/Harness.hpp"
#include "wireguard/Device.hpp"

namespace {

using namespace wgtest;

// Packet device kept in memory: the test plays the host through push, waitOutput and fill, while
// the device under test uses the overrides. One condition variable serves readers, writers and the
// test, which wait for different things, so each state change wakes them all with notify_all;
// waking a single waiter could pick one whose condition still fails.
class QueueTun : public wg::TunDevice {
public:
    void push(Buffer packet) {
        std::lock_guard lock(mutex_);
        input_.push_back(std::move(packet));
        cv_.notify_all();
    }

    std::optional<Buffer> waitOutput(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        // The condition ignores closed_, so on a closed device with no output this runs the full
        // timeout and gives nullopt.
        if (!cv_.wait_for(lock, timeout, [&] { return !output_.empty(); })) return std::nullopt;
        Buffer b = std::move(output_.front());
        output_.pop_front();
        return b;
    }

    wg::IOResult read(std::span<const std::span<std::uint8_t>> buffers, std::span<std::size_t> sizes, std::size_t offset) override {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return closed_ || !input_.empty(); });
        // Checked before the queue, so packets still queued at the close are not handed out.
        if (closed_) return {0, wg::Failure{wg::kClosed, "closed"}};
        Buffer p = std::move(input_.front());
        input_.pop_front();
        // The packet goes behind offset bytes of headroom, and the size reported leaves that
        // headroom out. Filling buffers[0] alone matches the batch size of 1, and the buffer must
        // have room for offset plus the packet.
        std::memcpy(buffers[0].data() + offset, p.data(), p.size());
        sizes[0] = p.size();
        return {1, std::nullopt};
    }

    // While full, a write waits for room like the engine's packet bridge
    // does, or drops its packets while waits are off.
    wg::IOResult write(std::span<const std::span<const std::uint8_t>> buffers, std::size_t offset) override {
        std::unique_lock lock(mutex_);
        // Counted under the same lock that the wait gives up, so another thread that sees the
        // count above zero knows the writer has reached the wait.
        ++writersWaiting_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return closed_ || !full_ || !waits_; });
        --writersWaiting_;
        if (closed_) return {0, wg::Failure{wg::kClosed, "closed"}};
        // Still full here means that waits were turned off. The packets are dropped but reported
        // as written, so the caller sees no failure.
        if (full_) return {buffers.size(), std::nullopt};
        // The views belong to the caller, so the bytes after the headroom are copied into buffers
        // that outlive the call.
        for (auto b : buffers) output_.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(offset), b.end());
        cv_.notify_all();
        return {buffers.size(), std::nullopt};
    }

    void waitForRoom(bool on) override {
        std::lock_guard lock(mutex_);
        // Turning waits off also wakes writers that are already blocked; they then leave through
        // the dropping branch of write.
        waits_ = on;
        cv_.notify_all();
    }

    // A plain switch, not a measure of the queue: taking output does not clear it, and packets
    // already in output_ can still be taken while it is on.
    void fill(bool full) {
        std::lock_guard lock(mutex_);
        full_ = full;
        cv_.notify_all();
    }

    bool writerWaits(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        // A write passes through the count even when it need not wait, so the flags are tested as
        // well: with full_ and waits_ both set, a counted writer is blocked until something
        // changes.
        return cv_.wait_for(lock, timeout, [&] { return writersWaiting_ > 0 && full_ && waits_; });
    }

    int mtu() const override { return 1420; }
    std::size_t batchSize() const override { return 1; }
    std::optional<wg::TunEvent> takeEvent() override {
        std::lock_guard lock(mutex_);
        // The exchange sets the flag and returns its old value: the first call gives Up and later
        // calls give nothing.
        if (std::exchange(eventTaken_, true)) return std::nullopt;
        return wg::TunEvent::Up;
    }
    void close() override {
        std::lock_guard lock(mutex_);
        closed_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    // input_ holds packets from the host for the tunnel, output_ those that came out of the tunnel
    // for the host.
    std::deque<Buffer> input_, output_;
    bool closed_ = false;
    bool eventTaken_ = false;
    bool full_ = false;
    bool waits_ = true;
    int writersWaiting_ = 0;
};

// Members are built in the order written, so the packet devices and binds exist before the devices
// that take them, and the devices are destroyed first.
struct DevicePair {
    wg::Key clientKey = wg::crypto::generatePrivateKey(), serverKey = wg::crypto::generatePrivateKey();
    std::shared_ptr<QueueTun> clientTun = std::make_shared<QueueTun>(), serverTun = std::make_shared<QueueTun>();
    std::shared_ptr<wg::StdNetBind> clientBind = std::make_shared<wg::StdNetBind>(), serverBind = std::make_shared<wg::StdNetBind>();
    wg::Device client{{}, clientTun, clientBind};
    wg::Device server{{}, serverTun, serverBind};

    DevicePair() {
        // The server's text has no endpoint for the client, so the server learns the address from
        // the client's handshake. That is why roundTrip lets the client send first.
        EXPECT_TRUE(server.ipcSet("private_key=" + hex(serverKey) + "\nlisten_port=0\npublic_key=" +
                                  hex(wg::crypto::publicKey(clientKey)) + "\nallowed_ip=10.0.0.2/32\n").ok);
        // up() returns a failure if there is one, so an empty result means success. The server
        // must be up before its port is read, since listen_port=0 leaves the choice to the system
        // and the client's text needs the real number.
        EXPECT_FALSE(server.up());
        const std::string port = std::to_string(server.engine().listenPort());
        EXPECT_NE(port, "0");
        EXPECT_TRUE(client.ipcSet("private_key=" + hex(clientKey) + "\nlisten_port=0\nreplace_peers=true\npublic_key=" +
                                  hex(wg::crypto::publicKey(serverKey)) + "\nendpoint=127.0.0.1:" + port +
                                  "\npersistent_keepalive_interval=25\nallowed_ip=0.0.0.0/0\n").ok);
        EXPECT_FALSE(client.up());
    }

    // The last packet argument differs by direction, so a packet that came back to its sender
    // would not pass for the answer. A failed ASSERT leaves this function alone; the calling test
    // goes on.
    void roundTrip(std::size_t size) {
        clientTun->push(ipv4("10.0.0.2", "10.0.0.1", size, 1));
        const auto atServer = serverTun->waitOutput(5s);
        ASSERT_TRUE(atServer);
        EXPECT_EQ(*atServer, ipv4("10.0.0.2", "10.0.0.1", size, 1));
        serverTun->push(ipv4("10.0.0.1", "10.0.0.2", size, 2));
        const auto atClient = clientTun->waitOutput(5s);
        ASSERT_TRUE(atClient);
        EXPECT_EQ(*atClient, ipv4("10.0.0.1", "10.0.0.2", size, 2));
    }
};

TEST(WireGuardDevice, PacketsBothWaysOverLoopback) {
    DevicePair pair;
    pair.roundTrip(100);
    // Close to the device's MTU of 1420 but still below it.
    pair.roundTrip(1400);
    const std::string get = pair.client.ipcGet();
    // Either line with a zero would mean that no handshake or no received traffic was recorded.
    EXPECT_EQ(get.find("last_handshake_time_sec=0\n"), std::string::npos);
    EXPECT_EQ(get.find("rx_bytes=0\n"), std::string::npos);
}

TEST(WireGuardDevice, BindUpdateReopensSocketsAndTrafficGoesOn) {
    DevicePair pair;
    pair.roundTrip(64);
    // Just proof that a socket was open. The system may give the reopened socket the same
    // descriptor number, so the two are not compared.
    const auto before = pair.clientBind->ipv4Socket();
    ASSERT_TRUE(before);
    ASSERT_FALSE(pair.client.bindUpdate());
    ASSERT_TRUE(pair.clientBind->ipv4Socket());
    pair.roundTrip(200);
}

TEST(WireGuardDevice, CloseIsPromptAndIdempotent) {
    DevicePair pair;
    pair.roundTrip(64);
    const auto start = std::chrono::steady_clock::now();
    pair.client.close();
    pair.client.close();
    // The limit covers both calls, so the second one may not hang either.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_FALSE(pair.clientBind->ipv4Socket());
    EXPECT_TRUE(pair.client.up().has_value());
    // Nothing leaves a closed device.
    pair.serverTun->push(ipv4("10.0.0.1", "10.0.0.2"));
    // Passing takes the full 300 ms, because waitOutput does not cut its wait short on a closed
    // device.
    EXPECT_FALSE(pair.clientTun->waitOutput(300ms));
}

// A receiver waits in a full packet device for the host to make room; a bind
// update (which the host may call from the very thread that would make room)
// and a close release it instead of waiting for the host.
TEST(WireGuardDevice, AReceiverWaitingForRoomDoesNotHoldUpABindUpdateOrTheClose) {
    struct Case {
        const char* name;
        std::function<void(DevicePair&)> act;
        bool trafficAfter;
    };
    const Case cases[] = {
        {"bind update", [](DevicePair& pair) { EXPECT_FALSE(pair.client.bindUpdate()); }, true},
        {"close", [](DevicePair& pair) { pair.client.close(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new pair for each case, as the close leaves its client unusable.
        DevicePair pair;
        pair.roundTrip(64);
        pair.clientTun->fill(true);
        pair.serverTun->push(ipv4("10.0.0.1", "10.0.0.2", 64, 3));
        // The action must start while the receiver is really blocked in write; without this wait
        // it could run before the packet arrives and prove nothing.
        ASSERT_TRUE(pair.clientTun->writerWaits(5s));
        // Run on another thread so that this one can time it and still make room if it hangs.
        auto acted = std::async(std::launch::async, [&] { c.act(pair); });
        // Noted before room is made, so an action that finishes only thanks to fill(false) still
        // counts as late.
        const bool prompt = acted.wait_for(2s) == std::future_status::ready;
        pair.clientTun->fill(false);  // lets a stuck action finish
        acted.get();
        EXPECT_TRUE(prompt);
        // This also shows that the held packet was dropped: if it came out late, roundTrip would
        // take it first and find the wrong size and contents.
        if (c.trafficAfter) pair.roundTrip(200);
    }
}

TEST(WireGuardStdNetBind, SocketsMarkAndClosedSends) {
    wg::StdNetBind bind;
    const auto opened = bind.open(0);
    ASSERT_FALSE(opened.failure) << opened.failure->message;
    EXPECT_NE(opened.port, 0);
    // One receiver for each open socket; the IPv6 one is missing on hosts without IPv6.
    EXPECT_EQ(opened.receivers.size(), bind.ipv6Socket() ? 2u : 1u);
    ASSERT_TRUE(bind.ipv4Socket());
    // Linux lets only privileged processes set SO_MARK, so other users skip this part.
    if (::geteuid() == 0) {
        ASSERT_FALSE(bind.setMark(0x5a));
        int mark = 0;
        socklen_t len = sizeof mark;
        ::getsockopt(*bind.ipv4Socket(), SOL_SOCKET, SO_MARK, &mark, &len);
        EXPECT_EQ(mark, 0x5a);
    }
    EXPECT_FALSE(bind.close());
    const std::uint8_t byte = 0;
    const wg::ByteView one[] = {wg::ByteView(&byte, 1)};
    const auto failure = bind.send(one, *wg::Endpoint::parse("127.0.0.1:9"));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, wg::kClosed);
    // A receiver of a closed bind returns at once.
    wg::ByteView datagrams[1];
    wg::Endpoint endpoints[1];
    const auto r = opened.receivers[0](datagrams, endpoints);
    ASSERT_TRUE(r.failure);
    EXPECT_EQ(r.failure->code, wg::kClosed);
}

// Datagrams come out in order, whole, with their sender, as views of the
// bind's storage: a call takes as many as it has room for and the next call
// goes on with the rest. Some leave as one UDP GSO send, which reaches the
// bind's GRO socket joined and is split again (the last segment may be
// shorter).
TEST(WireGuardStdNetBind, ReceivesEveryDatagramWholeAcrossCalls) {
    wg::StdNetBind bind;
    const auto opened = bind.open(0);
    ASSERT_FALSE(opened.failure) << opened.failure->message;
    // A plain system socket sends, so the test can choose how datagrams are grouped and judges the
    // bind's receiving side alone.
    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sender, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(sender, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    // The bind above used port 0; reading the address back gives the port the system chose, which
    // is later compared with the sender of each datagram.
    socklen_t length = sizeof from;
    ::getsockname(sender, reinterpret_cast<sockaddr*>(&from), &length);
    sockaddr_in to = from;
    to.sin_port = htons(opened.port);
    // Each send: the segment size (0: a plain datagram) and the datagrams.
    const struct {
        std::uint16_t segment;
        std::vector<std::size_t> sizes;
    } sends[] = {
        {1200, {1200, 1200, 1200, 1200, 1200}},
        {0, {700}},
        {1452, {1452, 1452, 1452, 60}},
        {0, {148}},
        {0, {1452}},
    };
    std::vector<Buffer> sent;
    for (const auto& send : sends) {
        Buffer joined;
        for (const std::size_t size : send.sizes) {
            // Each datagram is filled with its running number, 1 for the first and 12 for the
            // last, so a swapped, merged or wrongly cut one differs in content and not just in
            // length.
            sent.emplace_back(size, static_cast<std::uint8_t>(sent.size() + 1));
            joined.insert(joined.end(), sent.back().begin(), sent.back().end());
        }
        // The segments lie end to end in one buffer and the kernel cuts it: 1452 + 1452 + 1452 +
        // 60 makes 4416 bytes, which leave as three full segments and one of 60.
        iovec vector{joined.data(), joined.size()};
        msghdr message{};
        message.msg_name = &to;
        message.msg_namelen = sizeof to;
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        // Declared outside the branch because sendmsg reads it after the branch has ended.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
        if (send.segment != 0) {
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&message);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            std::memcpy(CMSG_DATA(c), &send.segment, sizeof send.segment);
        }
        ASSERT_EQ(::sendmsg(sender, &message, 0), static_cast<ssize_t>(joined.size()));
    }
    // A receive waits for data: a lost datagram ends the wait by the close.
    std::promise<void> done;
    // If a datagram is lost, the receive below would block for good. Closing the bind after five
    // seconds makes it return a failure, which ends the loop.
    auto watchdog = std::async(std::launch::async, [&bind, finished = done.get_future()] {
        if (finished.wait_for(5s) == std::future_status::timeout) (void)bind.close();
    });
    std::vector<Buffer> received;
    while (received.size() < sent.size()) {
        // Room for three is less than the five segments of the first send, so a joined read has to
        // be spread over several calls.
        wg::ByteView datagrams[3];
        wg::Endpoint endpoints[3];
        const auto r = opened.receivers[0](datagrams, endpoints);
        if (r.failure) break;
        ASSERT_LE(r.count, std::size(datagrams));
        for (std::size_t i = 0; i < r.count; ++i) {
            // Copied at once, before the next receive may reuse the storage behind the views.
            received.emplace_back(datagrams[i].begin(), datagrams[i].end());
            EXPECT_EQ(endpoints[i].port(), ntohs(from.sin_port));
        }
    }
    // Must come before the get, which would otherwise sit out the watchdog's five seconds.
    done.set_value();
    watchdog.get();
    ::close(sender);
    // Compares number, order, lengths and bytes together; a loop that ended early fails here with
    // too few datagrams.
    EXPECT_EQ(received, sent);
    EXPECT_FALSE(bind.close());
}

}  // namespace
