// The protected, lease-gated bind around a plain UDP bind.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "backend/DeviceAssembly.hpp"
#include "backend/LeaseGate.hpp"
#include "support/EngineFixtures.hpp"

namespace orvinta::backend {
namespace {

namespace wg = wireguard;

// Reveals the descriptors it is told to and counts opens, closes and sends.
class FakeBind final : public wg::Bind, public wg::SocketFDs {
public:
    // Invented numbers that serve as labels. The fake makes no system call on them, so they need
    // not be open.
    std::optional<int> fd4 = 40;
    std::optional<int> fd6 = 60;
    // Set separately from the descriptors, so that a test can claim more receivers than there are
    // visible sockets.
    std::size_t receivers = 2;
    bool isOpen = false;
    int sends = 0;

    wg::OpenResult open(std::uint16_t port) override {
        isOpen = true;
        wg::OpenResult r;
        r.port = port;
        // The receivers are empty and must not be called; the tests look only at how many there
        // are.
        r.receivers.resize(receivers);
        return r;
    }
    std::optional<wg::Failure> close() override {
        isOpen = false;
        return std::nullopt;
    }
    std::optional<wg::Failure> send(std::span<const wg::ByteView>, const wg::Endpoint&) override {
        ++sends;
        return std::nullopt;
    }
    std::optional<wg::Endpoint> parseEndpoint(std::string_view text) const override { return wg::Endpoint::parse(text); }
    std::optional<wg::Failure> setMark(std::uint32_t) override { return std::nullopt; }
    std::size_t batchSize() const override { return 1; }
    // A descriptor is shown only while the bind is open, so ProtectedBind has to open the wrapped
    // bind before it can ask for protection.
    std::optional<int> ipv4Socket() const override { return isOpen ? fd4 : std::nullopt; }
    std::optional<int> ipv6Socket() const override { return isOpen ? fd6 : std::nullopt; }
};

struct ProtectedBindTest : ::testing::Test {
    // Must be declared before gate, whose initialiser takes the time function from it.
    testing::VirtualClock clock;
    std::shared_ptr<LeaseGate> gate = std::make_shared<LeaseGate>(clock.function());
    std::shared_ptr<FakeBind> fake = std::make_shared<FakeBind>();
    std::vector<int> asked;

    // Each test starts with an open gate whose deadline lies 10 seconds ahead, written in
    // nanoseconds of the virtual clock.
    void SetUp() override { gate->replace(nullptr, GateState{false, clock.now() + 10'000'000'000, true}); }

    // Wraps an answer so that each descriptor asked about is recorded in order. The result holds a
    // pointer to the fixture and must not outlive it.
    Protect answering(std::function<bool(int)> answer) {
        return [this, answer](int fd) {
            asked.push_back(fd);
            return answer(fd);
        };
    }
};

// Opening succeeds only if the predicate accepts each visible socket and there are as many sockets
// as receivers. In the last case one socket is protected but two receivers exist, so the open
// fails although the predicate never said no.
TEST_F(ProtectedBindTest, OpenProtectsEverySocketOrClosesAgain) {
    struct Case {
        const char* name;
        std::optional<int> fd6;
        std::size_t receivers;
        std::function<bool(int)> answer;
        std::optional<std::string> failure;
        std::vector<int> asked;
    };
    const Case cases[] = {
        {"both families protected", 60, 2, [](int) { return true; }, std::nullopt, {40, 60}},
        {"IPv6 refused", 60, 2, [](int fd) { return fd != 60; }, "VPN socket protection failed", {40, 60}},
        {"IPv4 only", std::nullopt, 1, [](int) { return true; }, std::nullopt, {40}},
        {"two receivers, one socket", std::nullopt, 2, [](int) { return true; }, "Not every VPN socket was protected", {40}},
    };
    for (const auto& c : cases) {
        // The same fake serves all cases, so its settings and the list of asked descriptors are
        // set anew in each round.
        fake->fd6 = c.fd6;
        fake->receivers = c.receivers;
        asked.clear();
        ProtectedBind bind(fake, gate, answering(c.answer));
        const auto opened = bind.open(0);
        EXPECT_EQ(asked, c.asked) << c.name;
        if (c.failure) {
            ASSERT_TRUE(opened.failure) << c.name;
            EXPECT_EQ(opened.failure->message, *c.failure) << c.name;
            EXPECT_EQ(opened.failure->code, "protect_failed") << c.name;
            // A failed open must not leave the wrapped sockets open, since the caller sees only
            // the failure.
            EXPECT_FALSE(fake->isOpen) << c.name;
            EXPECT_FALSE(bind.ready()) << c.name;
        } else {
            EXPECT_FALSE(opened.failure) << c.name;
            EXPECT_EQ(opened.receivers.size(), c.receivers) << c.name;
            EXPECT_TRUE(bind.ready()) << c.name;
        }
        (void)bind.close();
    }
}

// A visible but negative descriptor fails as a refused socket; a bind without the SocketFDs
// interface fails with a code of its own.
TEST_F(ProtectedBindTest, ANegativeDescriptorOrAnOpaqueBindFails) {
    fake->fd4 = -1;
    ProtectedBind negative(fake, gate, answering([](int) { return true; }));
    auto opened = negative.open(0);
    ASSERT_TRUE(opened.failure);
    EXPECT_EQ(opened.failure->message, "VPN socket protection failed");
    // The descriptor is refused before the predicate sees it, even though this predicate would
    // have agreed.
    EXPECT_TRUE(asked.empty());

    // A bind that cannot show its sockets cannot be protected; without a
    // predicate nothing is asked.
    struct Opaque final : wg::Bind {
        bool isOpen = false;
        wg::OpenResult open(std::uint16_t) override {
            isOpen = true;
            wg::OpenResult r;
            r.receivers.resize(1);
            return r;
        }
        std::optional<wg::Failure> close() override {
            isOpen = false;
            return std::nullopt;
        }
        std::optional<wg::Failure> send(std::span<const wg::ByteView>, const wg::Endpoint&) override { return std::nullopt; }
        std::optional<wg::Endpoint> parseEndpoint(std::string_view) const override { return std::nullopt; }
        std::optional<wg::Failure> setMark(std::uint32_t) override { return std::nullopt; }
        std::size_t batchSize() const override { return 1; }
    };
    auto opaque = std::make_shared<Opaque>();
    ProtectedBind withPredicate(opaque, gate, [](int) { return true; });
    opened = withPredicate.open(0);
    ASSERT_TRUE(opened.failure);
    EXPECT_EQ(opened.failure->code, "protect_unavailable");
    EXPECT_EQ(opened.failure->message, "Bind cannot expose sockets for protection");
    EXPECT_FALSE(opaque->isOpen);
    // Uses the same opaque bind with an empty predicate. It now opens, so being opaque matters
    // only when protection is asked for.
    ProtectedBind unprotected(opaque, gate, {});
    EXPECT_FALSE(unprotected.open(0).failure);
    EXPECT_TRUE(unprotected.ready());
}

// Both open and send consult the gate, and a refusal from either carries the closed code.
TEST_F(ProtectedBindTest, TheGateIsAskedOnEveryOpenAndSend) {
    ProtectedBind bind(fake, gate, {});
    const auto to = *wg::Endpoint::parse("192.0.2.1:51820");
    const std::uint8_t byte = 1;
    const wg::ByteView one[] = {wg::ByteView(&byte, 1)};
    EXPECT_EQ(bind.send(one, to)->code, wg::kClosed);  // not open yet
    ASSERT_FALSE(bind.open(0).failure);
    EXPECT_FALSE(bind.send(one, to));
    EXPECT_EQ(fake->sends, 1);

    // Past the deadline sends stop at once, before any expiry check ran.
    clock.advance(std::chrono::seconds(10));
    // The clock now stands exactly at the deadline, 10 seconds after SetUp, so reaching it already
    // counts as too late. The unchanged send count below shows that the packet did not get to the
    // wrapped bind.
    EXPECT_EQ(bind.send(one, to)->code, wg::kClosed);
    EXPECT_EQ(fake->sends, 1);

    // An open with the gate closed closes the wrapped bind again.
    gate->disable();
    // The wrapped bind is still open from the first call, so a refusal that merely returned early
    // would leave isOpen true.
    const auto opened = bind.open(0);
    ASSERT_TRUE(opened.failure);
    EXPECT_EQ(opened.failure->code, wg::kClosed);
    EXPECT_FALSE(fake->isOpen);
    EXPECT_FALSE(bind.ready());
}

// Uses real sockets, because the mark is kernel state that the fake cannot show. The predicate
// reads it back, so the mark must already be set when protection is asked for.
TEST_F(ProtectedBindTest, RealSocketsCarryTheTunnelMark) {
    if (::geteuid() != 0) GTEST_SKIP() << "setting SO_MARK needs CAP_NET_ADMIN";
    std::vector<std::uint32_t> marks;
    ProtectedBind bind(std::make_shared<wg::StdNetBind>(), gate,
                       [&](int fd) {
                           std::uint32_t mark = 0;
                           socklen_t length = sizeof mark;
                           ::getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &length);
                           marks.push_back(mark);
                           return true;
                       },
                       0x4f52);
    const auto opened = bind.open(0);
    // The message is evaluated only when the assertion fails, so the empty optional is not
    // dereferenced on success.
    ASSERT_FALSE(opened.failure) << opened.failure->message;
    // Without this the loop below would pass without checking anything if the predicate had not
    // been called.
    ASSERT_FALSE(marks.empty());
    for (const auto mark : marks) EXPECT_EQ(mark, 0x4f52u);
    (void)bind.close();
}

}  // namespace
}  // namespace orvinta::backend
