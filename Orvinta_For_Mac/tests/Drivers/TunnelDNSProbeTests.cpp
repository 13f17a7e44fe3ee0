/*
 * Checks a DNS probe at two levels. The first tests compare its query encoder, reply parser and
 * name reader with messages assembled byte by byte here, so a mistake in the probe's coder cannot
 * hide in the expected data. The later tests run the whole probe inside a network namespace, where
 * a thread reads IP packets from a TUN device and plays the DNS server. Each of these starts the
 * answering thread first, then runs the probe to its end on a private io_context, and finally
 * compares the outcome with the number of queries that reached the device.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include "Orvinta_For_Mac/TunnelDNSProbe.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "lab/NetworkLab.hpp"
#include "platform/PlatformError.hpp"
#include "Packets.hpp"

namespace orvinta::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace TunnelDNSProbe;

// DNS messages written by hand, independent of the probe's own coder.
Bytes nameBytes(std::initializer_list<std::string_view> labels) {
    // Each label is preceded by its length and a zero byte ends the name: "b", "example" gives 1,
    // b, 7, example, 0, which is 11 bytes.
    Bytes out;
    for (const auto label : labels) {
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
    }
    out.push_back(0);
    return out;
}

// DNS integers travel high byte first, so 0x1234 is appended as 0x12, 0x34.
void put16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// The data length is taken from the data itself, so a case that needs a wrong length has to damage
// the finished message. Class and TTL are parameters because an extension record (type 41) reuses
// them, the class for a payload size and the TTL for its version and flags.
Bytes record(const Bytes& owner, std::uint16_t type, const Bytes& data, std::uint16_t klass = 1,
             std::uint32_t ttl = 60) {
    Bytes out = owner;
    put16(out, type);
    put16(out, klass);
    put16(out, static_cast<std::uint16_t>(ttl >> 16));
    put16(out, static_cast<std::uint16_t>(ttl));
    put16(out, static_cast<std::uint16_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Encoded in 19 bytes (1 + 9 + 1 + 7 + 1). After the 12-byte header and with 4 bytes of type and
// class, this puts the first record of a reply at offset 35.
const Bytes probeQuestion = nameBytes({"dns-probe", "example"});
// The two top bits of 0xC0 mark a compression pointer; the other 14 bits give offset 12, where the
// question name starts right after the header.
const Bytes pointerToQuestion = {0xC0, 0x0C};
const Bytes address = {192, 0, 2, 7};

// A reply to the query with the given identifier: header, the question (or
// another one) and the records.
Bytes reply(std::uint16_t id, std::uint16_t answers, std::uint16_t authorities, std::uint16_t additional,
            const std::vector<Bytes>& records, std::uint8_t flags2 = 0x81, std::uint8_t flags3 = 0x80,
            const Bytes& question = probeQuestion) {
    // The counts go into the header as given and are not checked against the records, which lets a
    // case claim 65 answers while carrying one. The default flags mean a response with recursion
    // desired (0x81), and recursion available with no error (0x80).
    Bytes out;
    put16(out, id);
    out.push_back(flags2);
    out.push_back(flags3);
    put16(out, 1);
    put16(out, answers);
    put16(out, authorities);
    put16(out, additional);
    out.insert(out.end(), question.begin(), question.end());
    // Type A and class IN of the question, fixed for every reply.
    put16(out, 1);
    put16(out, 1);
    for (const auto& r : records) out.insert(out.end(), r.begin(), r.end());
    return out;
}

TEST(TunnelDNSProbeTest, TheQueryIsOneRecursiveAQuestionForTheProbeName) {
    const Bytes expected = [] {
        // Identifier 0x1234, flags 0x0100 with only recursion desired set, one question, and no
        // records in the other three sections.
        Bytes out{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
        out.insert(out.end(), probeQuestion.begin(), probeQuestion.end());
        out.insert(out.end(), {0, 1, 0, 1});
        return out;
    }();
    EXPECT_EQ(queryMessage(0x1234, probeName()), expected);
    // A length byte has six usable bits, since its two top bits tell labels from pointers; hence
    // the limit of 63. An empty label would end the name early.
    for (const auto& label : probeName().labels) {
        EXPECT_GE(label.size(), 1u);
        EXPECT_LE(label.size(), 63u);
    }
    EXPECT_EQ(probeName().labels.back(), "example");
}

TEST(TunnelDNSProbeTest, RepliesPassOnlyWhenTheyAnswerExactlyTheQueryWithAnAddress) {
    const Bytes query = queryMessage(0x4242, probeName());
    const Bytes second = nameBytes({"b", "example"});
    const Bytes upper = nameBytes({"DNS-Probe", "EXAMPLE"});
    const Bytes optRoot = record({0}, 41, {}, 1232, 0);
    // Offsets: the question name starts at 12; its answer record right after the question (12 + 19 + 4 = 35).
    const Bytes answerOwnerPointer = {0xC0, 0x23};
    // Most cases change one thing in the first, valid reply. In the first flag byte 0x01 clears
    // the response bit, 0x89 sets an opcode, 0x83 sets truncation and 0x85 the authoritative bit.
    // In the second, 0x83 carries error code 3, 0xC0 sets the reserved bit, and 0xB0 adds the two
    // DNSSEC bits, which must not matter.
    const struct {
        const char* label;
        // Pointer cases depend on the first record's owner lying at offset 35 (0x23). 0xC0 0x23
        // there points to itself and 0xC0 0x30 points ahead to 48, so both must fail. Used as the
        // owner of a second record, 0xC0 0x23 leads back to 35 and from there to 12, which is
        // allowed because each step goes backwards.
        Bytes reply;
        // The passing replies hold a four-byte, class 1 address among the answers, owned by the
        // question name or by the name its alias leads to. A malformed or contradictory record
        // elsewhere fails the reply even if such an address is present.
        bool passes;
    } cases[] = {
        {"an address", reply(0x4242, 1, 0, 0, {record(probeQuestion, 1, address)}), true},
        {"owner by pointer", reply(0x4242, 1, 0, 0, {record(pointerToQuestion, 1, address)}), true},
        {"upper-case question and owner", reply(0x4242, 1, 0, 0, {record(upper, 1, address)}, 0x81, 0x80, upper), true},
        {"another identifier", reply(0x4243, 1, 0, 0, {record(probeQuestion, 1, address)}), false},
        {"not a response", reply(0x4242, 1, 0, 0, {record(probeQuestion, 1, address)}, 0x01), false},
        {"an opcode", reply(0x4242, 1, 0, 0, {record(probeQuestion, 1, address)}, 0x89), false},
        {"truncated", reply(0x4242, 1, 0, 0, {record(probeQuestion, 1, address)}, 0x83), false},
        {"no such name", reply(0x4242, 1, 0, 0, {record(probeQuestion, 1, address)}, 0x81, 0x83), false},
        {"the reserved bit", reply(0x4242, 1, 0, 0, {record(probeQuestion, 1, address)}, 0x81, 0xC0), false},
        {"authoritative bits are not looked at", reply(0x4242, 1, 0, 0, {record(probeQuestion, 1, address)}, 0x85, 0xB0),
         true},
        {"another question", reply(0x4242, 1, 0, 0, {record(second, 1, address)}, 0x81, 0x80, second), false},
        {"no answer", reply(0x4242, 0, 0, 0, {}), false},
        {"an alias to a name with an address",
         reply(0x4242, 2, 0, 0, {record(probeQuestion, 5, second), record(second, 1, address)}), true},
        {"an alias loop",
         reply(0x4242, 2, 0, 0, {record(probeQuestion, 5, second), record(second, 5, probeQuestion)}), false},
        {"an alias and an address for one name",
         reply(0x4242, 3, 0, 0,
               {record(probeQuestion, 5, second), record(probeQuestion, 1, address), record(second, 1, address)}),
         false},
        {"two different aliases", reply(0x4242, 3, 0, 0,
                                        {record(probeQuestion, 5, second),
                                         record(probeQuestion, 5, nameBytes({"c", "example"})), record(second, 1, address)}),
         false},
        {"an alias target that does not fill its data",
         reply(0x4242, 2, 0, 0, {record(probeQuestion, 5, [&] { Bytes b = second; b.push_back(0); return b; }()),
                                 record(second, 1, address)}),
         false},
        {"a sixteen-byte address", reply(0x4242, 1, 0, 0, {record(probeQuestion, 1, Bytes(16, 1))}), false},
        {"only an IPv6 address", reply(0x4242, 1, 0, 0, {record(probeQuestion, 28, Bytes(16, 1))}), false},
        {"an IPv6 address is skipped",
         reply(0x4242, 2, 0, 0, {record(probeQuestion, 28, Bytes(16, 1)), record(probeQuestion, 1, address)}), true},
        {"an address of another class", reply(0x4242, 1, 0, 0, {record(probeQuestion, 1, address, 3)}), false},
        {"an address in the additional records",
         reply(0x4242, 1, 0, 1, {record(probeQuestion, 16, {1, 'x'}), record(probeQuestion, 1, address)}), false},
        {"an extension record among the additional ones",
         reply(0x4242, 1, 0, 1, {record(probeQuestion, 1, address), optRoot}), true},
        {"an extension record among the answers", reply(0x4242, 2, 0, 0, {optRoot, record(probeQuestion, 1, address)}),
         false},
        {"an extension record with an owner",
         reply(0x4242, 1, 0, 1, {record(probeQuestion, 1, address), record(second, 41, {}, 1232, 0)}), false},
        {"an extension record of version 1",
         reply(0x4242, 1, 0, 1, {record(probeQuestion, 1, address), record({0}, 41, {}, 1232, 0x00010000)}), false},
        {"trailing bytes", [&] { Bytes b = reply(0x4242, 1, 0, 0, {record(probeQuestion, 1, address)}); b.push_back(0); return b; }(),
         false},
        {"a record cut short", [&] { Bytes b = reply(0x4242, 1, 0, 0, {record(probeQuestion, 1, address)}); b.pop_back(); return b; }(),
         false},
        {"a pointer to a pointer",
         reply(0x4242, 2, 0, 0, {record(pointerToQuestion, 28, Bytes(16, 1)), record(answerOwnerPointer, 1, address)}),
         true},
        {"a pointer to itself", reply(0x4242, 1, 0, 0, {record({0xC0, 0x23}, 1, address)}), false},
        {"a forward pointer", reply(0x4242, 1, 0, 0, {record({0xC0, 0x30}, 1, address)}), false},
        {"a pointer into the header", reply(0x4242, 1, 0, 0, {record({0xC0, 0x02}, 1, address)}), false},
        {"a label type of 0x40", reply(0x4242, 1, 0, 0, {record({0x41, 'a', 0}, 1, address)}), false},
        {"too many answers", reply(0x4242, 65, 0, 0, {record(probeQuestion, 1, address)}), false},
        {"too short", Bytes{0x42, 0x42, 0x81, 0x80}, false},
    };
    // The trace adds the case's label to a failure, and EXPECT lets the loop go on, so one run
    // reports every failing case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(parseReply(c.reply, query, probeName()), c.passes);
    }
    // Identifier and reply are both right for the probe name here; only the question in the sent
    // query differs, so the parser has to compare against the query as well.
    const Bytes valid = reply(0x4242, 1, 0, 0, {record(probeQuestion, 1, address)});
    EXPECT_FALSE(parseReply(valid, queryMessage(0x4242, DNSName{{"other", "example"}}), probeName()))
        << "a query for another name";
}

TEST(TunnelDNSProbeTest, NamesOfMoreThan255BytesOrWithARepeatedOffsetDoNotRead) {
    // Twelve zero bytes take the place of the header, so the name starts at offset 12 as in a real
    // message.
    Bytes message(12, 0);
    // Five labels make 5 * 64 + 1 = 321 bytes. Each label is legal by itself, so only the limit on
    // the whole name can reject this.
    for (int i = 0; i < 5; ++i) {
        message.push_back(63);
        message.insert(message.end(), 63, 'a');
    }
    message.push_back(0);
    EXPECT_FALSE(readName(message, 12)) << "5 labels of 63 bytes";
    Bytes fits(12, 0);
    for (int i = 0; i < 3; ++i) {
        fits.push_back(63);
        fits.insert(fits.end(), 63, 'a');
    }
    // The limit counts length bytes and the final zero: 3 * 64 + 62 + 1 = 255, the longest name
    // that may pass. One more byte in this label would break it.
    fits.push_back(61);
    fits.insert(fits.end(), 61, 'b');
    fits.push_back(0);
    const auto read = readName(fits, 12);
    ASSERT_TRUE(read) << "exactly 255 bytes";
    // The end is the offset just past the final zero, 12 + 255 = 267, where a caller would go on
    // reading.
    EXPECT_EQ(read->end, fits.size());
    EXPECT_EQ(read->name.labels.size(), 4u);
    EXPECT_FALSE(readName(Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 'a', 'b'}, 12)) << "label past the end";
}

// --- Through a TUN device in a namespace of the test ---

struct ProbeOutcome {
    // Set only when the probe succeeds; otherwise the failure text says why.
    std::optional<DNSProbeResult> result;
    // Holds the problem's code, or a platform error's domain and number joined by a space, or the
    // text of another exception.
    std::string failure;
    std::chrono::milliseconds took{0};
};

ProbeOutcome probeIn(const lab::Namespace& ns, const std::string& server) {
    return ns.run([&] {
        ProbeOutcome outcome;
        boost::asio::io_context io;
        // The coroutine does not run until io.run() below, so starting the clock after this line
        // still covers the whole probe. An exception from it is kept in the future and thrown
        // again by get().
        auto future = boost::asio::co_spawn(io, run(server, false), boost::asio::use_future);
        const auto begun = std::chrono::steady_clock::now();
        io.run();
        outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
        try {
            outcome.result = future.get();
        } catch (const APIProblem& problem) {
            outcome.failure = problem.code;
        } catch (const platform::PlatformError& error) {
            outcome.failure = error.domain() + " " + std::to_string(error.code());
        } catch (const std::exception& error) {
            outcome.failure = error.what();
        }
        return outcome;
    });
}

// Answers the DNS queries that come out of the TUN device with `answer`
// (given the query, the reply; empty for none).
class TunAnswerer {
public:
    TunAnswerer(int tun, std::function<Bytes(const Bytes&)> answer)
        : tun_(tun), answer_(std::move(answer)), thread_([this] { serve(); }) {}
    // The thread notices the flag after at most one 50 ms poll when no packets arrive. Joining
    // here keeps it from using the descriptor or the answer function after this object is gone.
    ~TunAnswerer() {
        stop_ = true;
        thread_.join();
    }
    // Counts queries to port 53 even when no answer is sent. The count rises before the reply is
    // written, so it is up to date once a probe has received its answer.
    int queries() const { return queries_; }

private:
    void serve() {
        while (!stop_) {
            pollfd waiting{tun_, POLLIN, 0};
            // The short timeout is what lets the loop look at the stop flag while the device is
            // quiet.
            if (::poll(&waiting, 1, 50) <= 0) continue;
            Bytes packet(65536);
            const ssize_t n = ::read(tun_, packet.data(), packet.size());
            if (n <= 0) continue;
            packet.resize(static_cast<std::size_t>(n));
            // Goes on only with IPv4 (version 4 in the top half of the first byte) carrying UDP
            // (protocol 17); the kernel may send other traffic into the device, such as IPv6.
            if ((packet[0] >> 4) != 4 || packet[9] != 17) continue;
            // The header length is counted in 32-bit words: a first byte of 0x45 gives 5 * 4 = 20.
            // The UDP ports follow at once, and the DNS message starts 8 bytes later, at 28.
            const std::size_t ihl = (packet[0] & 0x0f) * 4u;
            const std::uint16_t sourcePort = packets::get16(packet, ihl);
            const std::uint16_t destinationPort = packets::get16(packet, ihl + 2);
            if (destinationPort != 53) continue;
            ++queries_;
            const Bytes query(packet.begin() + static_cast<long>(ihl) + 8, packet.end());
            const Bytes answer = answer_(query);
            if (answer.empty()) continue;
            char source[16], destination[16];
            std::snprintf(source, sizeof source, "%u.%u.%u.%u", packet[12], packet[13], packet[14], packet[15]);
            std::snprintf(destination, sizeof destination, "%u.%u.%u.%u", packet[16], packet[17], packet[18], packet[19]);
            // Addresses and ports are swapped, so the reply seems to come from the very server and
            // port the probe asked.
            const Bytes reply = packets::ipv4Packet(
                destination, source, 17,
                packets::udpBody(53, sourcePort, std::string_view(reinterpret_cast<const char*>(answer.data()), answer.size())));
            (void)!::write(tun_, reply.data(), reply.size());
        }
    }

    // Borrowed from the fixture and not closed here, so the answerer must be destroyed before the
    // fixture's descriptor.
    int tun_;
    std::function<Bytes(const Bytes&)> answer_;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    // Declared last so that it is initialised last: the thread starts at once and uses all the
    // members above.
    std::thread thread_;
};

// Copies the identifier from the first two bytes of the query, high byte first, but repeats the
// fixed probe question, so it suits only queries for the probe name. A query shorter than a header
// gets no answer.
Bytes answerWithAddress(const Bytes& query) {
    if (query.size() < 12) return {};
    const std::uint16_t id = static_cast<std::uint16_t>((query[0] << 8) | query[1]);
    return reply(id, 1, 0, 0, {record(pointerToQuestion, 1, address)});
}

class TunnelDNSProbeThroughTun : public ::testing::Test {
protected:
    void SetUp() override {
        const auto reason = lab::unavailableReason();
        // A skip in SetUp also keeps the test body from running, so the tests may rely on the
        // interfaces made below.
        if (!reason.empty()) GTEST_SKIP() << reason;
        tun = ns->openTun("tun0");
        ns->ip({"address", "add", "10.77.0.1/24", "dev", "tun0"});
        ns->ip({"link", "set", "tun0", "up"});
        ns->ip({"link", "add", "eth-a", "type", "veth", "peer", "name", "eth-b"});
        ns->ip({"address", "add", "10.88.0.1/24", "dev", "eth-a"});
        ns->ip({"link", "set", "eth-a", "up"});
        ns->ip({"link", "set", "eth-b", "up"});
    }

    // Declared before the descriptor, so the TUN is closed before the namespace object is
    // destroyed.
    std::optional<lab::Namespace> ns{std::in_place};
    lab::Fd tun;
};

TEST_F(TunnelDNSProbeThroughTun, AnAnswerThroughTheTunIsAccepted) {
    TunAnswerer answerer(tun.get(), answerWithAddress);
    const ProbeOutcome outcome = probeIn(*ns, "10.77.0.53");
    ASSERT_TRUE(outcome.result) << outcome.failure;
    // 12 bytes of header, 19 of name and 4 of type and class make 35.
    EXPECT_EQ(outcome.result->queryBytes, 12u + probeQuestion.size() + 4);
    // The identifier does not change the length, so any value serves: 35 bytes plus a 16-byte
    // record make 51.
    EXPECT_EQ(outcome.result->replyBytes, answerWithAddress(queryMessage(1, probeName())).size());
    EXPECT_EQ(answerer.queries(), 1);
}

TEST_F(TunnelDNSProbeThroughTun, AWrongReplyEndsAtOnceAndSilenceAfterThreeSeconds) {
    {
        TunAnswerer answerer(tun.get(), [](const Bytes& query) {
            Bytes answer = answerWithAddress(query);
            // Flips the lowest bit of the identifier, for example 0x1234 to 0x1235, and leaves the
            // rest of the reply valid.
            answer[1] ^= 1;
            return answer;
        });
        const ProbeOutcome outcome = probeIn(*ns, "10.77.0.53");
        EXPECT_EQ(outcome.failure, "handshake_timeout");
        // Both failures carry the same code, so only the elapsed time tells a rejected reply from
        // silence.
        EXPECT_LT(outcome.took, std::chrono::milliseconds(2500)) << "no second reply is awaited";
        EXPECT_EQ(answerer.queries(), 1);
    }
    // The first answerer ended with the block above; two threads reading one descriptor would take
    // packets from each other and spoil the counts.
    TunAnswerer silent(tun.get(), [](const Bytes&) { return Bytes{}; });
    const ProbeOutcome outcome = probeIn(*ns, "10.77.0.53");
    EXPECT_EQ(outcome.failure, "handshake_timeout");
    EXPECT_GE(outcome.took, std::chrono::milliseconds(2900));
    EXPECT_EQ(silent.queries(), 1) << "one query, no retry";
}

TEST_F(TunnelDNSProbeThroughTun, OnlyATunnelInterfaceThatIsUpMayCarryTheQuery) {
    TunAnswerer answerer(tun.get(), answerWithAddress);
    // By the routing table this server lies behind eth-a, so a query seen on the TUN shows that
    // the probe chooses the interface itself.
    const ProbeOutcome elsewhere = probeIn(*ns, "10.88.0.53");
    EXPECT_TRUE(elsewhere.result) << elsewhere.failure;
    EXPECT_EQ(answerer.queries(), 1) << "a server routed through an Ethernet-type link is still asked through the TUN";
    // eth-a stays up, so the errors below also show that the probe does not fall back to another
    // working interface.
    ns->ip({"link", "set", "tun0", "down"});
    const std::string unreachable = std::string("NSPOSIXErrorDomain ") + std::to_string(ENETUNREACH);
    EXPECT_EQ(probeIn(*ns, "10.77.0.53").failure, unreachable) << "the TUN is down";
    EXPECT_EQ(probeIn(*ns, "10.88.0.53").failure, unreachable);
    EXPECT_EQ(answerer.queries(), 1);
}

TEST_F(TunnelDNSProbeThroughTun, AProbeCancelledBeforeItStartsFailsWithTheCancellationAndSendsNothing) {
    TunAnswerer answerer(tun.get(), answerWithAddress);
    const bool cancelled = ns->run([&] {
        boost::asio::io_context io;
        boost::asio::cancellation_signal cancel;
        // The cancellation reaches the caller's coroutine before it starts
        // the probe.
        const auto caller = []() -> boost::asio::awaitable<void> {
            // By default a cancelled coroutine throws at its next co_await, here the post, and the
            // probe would never be entered. Turning that off lets the cancelled state reach run().
            co_await boost::asio::this_coro::throw_if_cancelled(false);
            co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
            co_await run("10.77.0.53", false);
        };
        // The slot ties the signal to this coroutine; without it the emit below would have no
        // effect.
        auto future = boost::asio::co_spawn(io, caller(),
                                            boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
        // Emitted before io.run(), so the cancellation is already recorded when the coroutine
        // takes its first step.
        cancel.emit(boost::asio::cancellation_type::terminal);
        io.run();
        try {
            // Only operation_aborted counts as success; a normal return or another exception falls
            // through to false.
            future.get();
        } catch (const boost::system::system_error& error) {
            return error.code() == boost::asio::error::operation_aborted;
        } catch (...) {
        }
        return false;
    });
    EXPECT_TRUE(cancelled);
    // A query of the cancelled probe would reach the TUN before this one's.
    const ProbeOutcome after = probeIn(*ns, "10.77.0.53");
    ASSERT_TRUE(after.result) << after.failure;
    // The single query belongs to the second probe, which leaves none for the cancelled one.
    EXPECT_EQ(answerer.queries(), 1);
}

}  // namespace
}  // namespace orvinta::testing
