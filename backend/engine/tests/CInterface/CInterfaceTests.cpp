// The C entry points with their exact reply texts, limits and codes.

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <regex>

#include "backend/Documents.hpp"
#include "backend/EngineManagers.hpp"
#include "backend/Manager.hpp"
#include "backend/Reply.hpp"
#include "backend/ov_engine.h"
#include "support/EngineFixtures.hpp"

namespace orvinta::backend {
namespace {

using nlohmann::json;
using testing::startDocument;

// The reply as a string, released with ov_free_string.
std::string take(char* reply) {
    // A non-fatal check, so execution goes on with a null reply and the next line has to handle
    // it.
    EXPECT_NE(reply, nullptr);
    std::string text = reply != nullptr ? reply : "";
    // The text has been copied by now. Each reply is released exactly once, here, so callers must
    // not keep the raw pointer.
    ov_free_string(reply);
    return text;
}

// A start document whose engine talks to a local port nobody answers on.
json localStart(int leaseSeconds = 61) {
    // The random part stays between 100000000000 and 899999999999, so it has 12 digits and
    // completes a well-formed UUID. It keeps sessions within one process apart.
    json doc = startDocument("6f1c2a9e-3b4d-4e5f-8a7b-" + std::to_string(100000000000 + std::rand() % 800000000000),
                             "5", leaseSeconds);
    doc["connection"]["endpoint_host"] = "127.0.0.1";
    doc["connection"]["endpoint_port"] = 9;
    return doc;
}

// Starts without a protect callback, so the engine's sockets are opened unprotected.
std::string startText(const std::string& text) { return take(ov_start(text.data(), text.size(), nullptr, nullptr)); }

// Accepts only the exact success reply, with the handle as a decimal string without leading zeros.
// Anything else records a failure and gives 0, which the pattern itself can never yield.
std::uint64_t handleOf(const std::string& reply) {
    std::smatch match;
    const std::regex form(R"re(^\{"handle":"([1-9][0-9]*)","ok":true\}$)re");
    EXPECT_TRUE(std::regex_match(reply, match, form)) << reply;
    return match.empty() ? 0 : std::stoull(match[1]);
}

// Pads a document with trailing white space to exactly `size` bytes.
std::string padded(const json& document, std::size_t size) {
    std::string text = document.dump();
    // The size must not be below the length of the document: resize would then cut the JSON short
    // instead of padding it.
    text.resize(size, ' ');
    return text;
}

const std::string unknownHandle = R"({"error":{"code":"invalid_handle","message":"Unknown engine handle"},"ok":false})";
const std::string invalidLength = R"({"error":{"code":"invalid_json","message":"Invalid JSON buffer length"},"ok":false})";

TEST(CInterface, TheFirstStartOfTheProcessGetsHandleOne) {
    // This style runs the test binary again for the child instead of only forking, so engines
    // started by earlier tests do not advance the child's handle counter.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a fresh process of its own, whatever ran before in this one.
    EXPECT_EXIT(
        {
            const std::string reply = startText(localStart().dump());
            std::fprintf(stderr, "%s", reply.c_str());
            std::exit(reply == R"({"handle":"1","ok":true})" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CInterface, UnknownHandlesGetOnlyTheErrorEnvelope) {
    // Handles start at 1 and grow, so a value this large is not reached during the run.
    const std::uint64_t none = 0xfffffffffffull;
    EXPECT_EQ(take(ov_stop(none)), unknownHandle);
    EXPECT_EQ(take(ov_stats(none)), unknownHandle);
    EXPECT_EQ(take(ov_rebind(none)), unknownHandle);
    // A well-formed lease, so that the handle is the only thing left to refuse.
    const std::string lease = testing::leaseDocument(localStart()).dump();
    EXPECT_EQ(take(ov_update_lease(none, lease.data(), lease.size())), unknownHandle);
}

// Each limit is tried at its last accepted size and one byte above: 131072 for start documents and
// 4096 for leases. Padding with spaces changes the length but not the content, so the length alone
// decides.
TEST(CInterface, DocumentLimitsAreExact) {
    const json start = localStart();
    EXPECT_EQ(take(ov_start(nullptr, 10, nullptr, nullptr)), invalidLength);
    // The pointer is valid but the length is 0, which gets the same reply as a null pointer with a
    // length.
    EXPECT_EQ(take(ov_start("{}", 0, nullptr, nullptr)), invalidLength);
    EXPECT_EQ(startText(padded(start, 131073)), invalidLength);
    const std::uint64_t handle = handleOf(startText(padded(start, 131072)));
    ASSERT_NE(handle, 0u);

    // Made from the same start document as the running engine, so that it belongs to that session
    // and the accepted case can succeed.
    const json lease = testing::leaseDocument(start);
    const std::string over = padded(lease, 4097);
    EXPECT_EQ(take(ov_update_lease(handle, over.data(), over.size())), invalidLength);
    const std::string at = padded(lease, 4096);
    EXPECT_EQ(take(ov_update_lease(handle, at.data(), at.size())), R"({"ok":true})");
    const std::string personalOver = padded(testing::personalDocument(), 131073);
    EXPECT_EQ(take(ov_start_personal(personalOver.data(), personalOver.size())), invalidLength);
    EXPECT_EQ(take(ov_start_personal_protected(personalOver.data(), personalOver.size(), nullptr, nullptr)), invalidLength);

    // A malformed document is the parser's error, in the same envelope.
    EXPECT_EQ(startText("{\"mode\":1}"),
              R"({"error":{"code":"invalid_config","message":"Invalid bounded configuration JSON"},"ok":false})");
    EXPECT_EQ(take(ov_stop(handle)), R"({"ok":true})");
    // Stopping again is a success, not an unknown handle: the handle stays known after the engine
    // has stopped.
    EXPECT_EQ(take(ov_stop(handle)), R"({"ok":true})");
}

// The codes show the order of the checks: -3 for bad arguments comes before -1 for an unknown
// handle. With a handle that does not exist, -1 therefore proves that the arguments passed.
TEST(CInterface, PacketArgumentsAreCheckedBeforeTheHandle) {
    const std::uint64_t none = 0xfffffffffffull;
    std::vector<std::uint8_t> buffer(65536);
    struct Read {
        std::uint8_t* buffer;
        std::size_t capacity;
        int timeout;
        int code;
    };
    // Valid timeouts run from 0 to 1000 and capacities from 1 to 65535. The last two rows sit on
    // the upper edges and get as far as the handle.
    const Read reads[] = {{buffer.data(), 1500, -1, -3},   {buffer.data(), 1500, 1001, -3},
                          {buffer.data(), 65536, 0, -3},   {buffer.data(), 0, 0, -3},
                          {nullptr, 1500, 0, -3},          {buffer.data(), 1500, 1000, -1},
                          {buffer.data(), 65535, 0, -1}};
    for (const auto& r : reads) {
        EXPECT_EQ(ov_read_packet(none, r.buffer, r.capacity, r.timeout), r.code) << r.capacity << " " << r.timeout;
    }
    const auto packet = testing::ipv4Packet({10, 7, 0, 2}, {10, 7, 0, 1});
    EXPECT_EQ(ov_push_packet(none, packet.data(), 0), -3);
    EXPECT_EQ(ov_push_packet(none, buffer.data(), 65536), -3);
    EXPECT_EQ(ov_push_packet(none, nullptr, 60), -3);
    EXPECT_EQ(ov_push_packet(none, packet.data(), packet.size()), -1);

    const std::uint64_t handle = handleOf(startText(localStart().dump()));
    // The device has an MTU of 1420, and a buffer one byte smaller is refused with -4 even though
    // no packet is waiting. At 1420 the call returns 0, meaning nothing to read.
    EXPECT_EQ(ov_read_packet(handle, buffer.data(), 1419, 0), -4);
    EXPECT_EQ(ov_read_packet(handle, buffer.data(), 1420, 0), 0);
    EXPECT_EQ(ov_push_packet(handle, packet.data(), packet.size()), 0);
    const auto stranger = testing::ipv4Packet({10, 9, 0, 2}, {10, 7, 0, 1});
    EXPECT_EQ(ov_push_packet(handle, stranger.data(), stranger.size()), -3);
    take(ov_stop(handle));
    // A stopped engine gives -2, which a caller can tell from the -1 of a handle that never
    // existed.
    EXPECT_EQ(ov_push_packet(handle, packet.data(), packet.size()), -2);
}

// A batch holds 1 to 64 packets. The result is the number of packets taken, or an error code if
// the first one is already refused.
TEST(CInterface, BatchedPushesCheckTheirArgumentsAndStopAtTheFirstRefusal) {
    const std::uint64_t none = 0xfffffffffffull;
    const auto packet = testing::ipv4Packet({10, 7, 0, 2}, {10, 7, 0, 1});
    const auto stranger = testing::ipv4Packet({10, 9, 0, 2}, {10, 7, 0, 1});
    // One entry more than the largest batch, so that the call with a count of 65 still passes
    // arrays of that size.
    const std::uint8_t* pointers[65];
    std::size_t lengths[65];
    for (int i = 0; i < 65; ++i) pointers[i] = packet.data(), lengths[i] = packet.size();
    EXPECT_EQ(ov_push_packets(none, nullptr, lengths, 1), -3);
    EXPECT_EQ(ov_push_packets(none, pointers, nullptr, 1), -3);
    EXPECT_EQ(ov_push_packets(none, pointers, lengths, 0), -3);
    EXPECT_EQ(ov_push_packets(none, pointers, lengths, 65), -3);
    // One bad length at the end spoils the whole call before the handle is looked at, so the
    // result is -3 and not -1.
    lengths[3] = 65536;
    EXPECT_EQ(ov_push_packets(none, pointers, lengths, 4), -3);
    lengths[3] = packet.size();
    EXPECT_EQ(ov_push_packets(none, pointers, lengths, 64), -1);

    const std::uint64_t handle = handleOf(startText(localStart().dump()));
    // Three pass, the stranger stops the batch; alone it reports its code.
    pointers[3] = stranger.data();
    EXPECT_EQ(ov_push_packets(handle, pointers, lengths, 5), 3);
    // The batch now begins with the refused packet. Nothing was taken before it, so its code is
    // returned instead of a count of 0.
    EXPECT_EQ(ov_push_packets(handle, pointers + 3, lengths + 3, 2), -3);
    take(ov_stop(handle));
    EXPECT_EQ(ov_push_packets(handle, pointers, lengths, 1), -2);
}

// The replies are compared as text because the order of the keys matters, which a comparison of
// parsed JSON would not notice.
TEST(CInterface, StatisticsReplyKeepsItsOrder) {
    const std::uint64_t handle = handleOf(startText(localStart().dump()));
    const std::string stats = take(ov_stats(handle));
    // The lease was given 61 seconds. The pattern accepts 59000 to 60999 ms, which leaves up to
    // two seconds for the start and requires some time to have passed.
    const std::regex form(
        R"(^\{"ok":true,"state":"running","session_id":"6f1c2a9e-[0-9a-f-]+","revision":"5",)"
        R"re("last_handshake_at":null,"rx_bytes":"0","tx_bytes":"[0-9]+","lease_remaining_ms":(59|60)[0-9]{3}\}$)re");
    EXPECT_TRUE(std::regex_match(stats, form)) << stats;
    take(ov_stop(handle));
    // Statistics stay readable after the stop, with only the state checked here.
    EXPECT_TRUE(take(ov_stats(handle)).starts_with(R"({"ok":true,"state":"stopped",)"));

    // Filled by hand to show the routing members, which the reply of a plain engine above leaves
    // out. The diagnostics are inserted as b, a and must come out sorted as a, b.
    Stats routed;
    routed.direct_diagnostics = {{"b", "2"}, {"a", "<1>"}};
    routed.routing_country = "DE";
    routed.direct_tx_bytes = "5";
    routed.direct_rx_bytes = "6";
    routed.state = "running";
    routed.last_handshake_at = "2026-12-15T10:00:00.25Z";
    EXPECT_EQ(statsReply(routed),
              R"({"ok":true,"direct_diagnostics":{"a":"\u003c1\u003e","b":"2"},"routing_country":"DE",)"
              R"("direct_tx_bytes":"5","direct_rx_bytes":"6","state":"running","session_id":"","revision":"",)"
              R"("last_handshake_at":"2026-12-15T10:00:00.25Z","rx_bytes":"0","tx_bytes":"0","lease_remaining_ms":0})");
}

TEST(CInterface, RepliesEscapeLikeTheHostExpects) {
    // The characters <, > and & and the two Unicode line separators are written as escapes even
    // though JSON does not require it. The slash and the é stay as they are.
    EXPECT_EQ(failureReply("x", "a<b>&c/d\"e\\\n\x01\u2028\u2029é"),
              R"({"error":{"code":"x","message":"a\u003cb\u003e\u0026c/d\"e\\\n\u0001\u2028\u2029é"},"ok":false})");
    EXPECT_EQ(encodingFailureReply.size(), 83u);
    // The byte 0xff cannot occur in UTF-8. Such a message is not repaired; a fixed reply takes the
    // place of the whole envelope.
    EXPECT_EQ(failureReply("x", "\xff"), encodingFailureReply);
    EXPECT_EQ(failureReply("x", "\xed\xa0\x80"), encodingFailureReply);  // a surrogate
    // The largest 64-bit handle survives because it is sent as a string. As a JSON number it could
    // lose digits in a reader that uses doubles, which are exact only up to 2^53.
    EXPECT_EQ(startReply(18446744073709551615ull), R"({"handle":"18446744073709551615","ok":true})");
}

// The 32 key bytes take 43 Base64 characters and one padding sign. Deriving the public key again
// from the private one proves that the two belong together, and the second call must not repeat
// the first pair.
TEST(CInterface, KeygenGivesAMatchingPair) {
    const std::string reply = take(ov_keygen());
    std::smatch match;
    ASSERT_TRUE(std::regex_match(reply, match,
                                 std::regex(R"re(^\{"ok":true,"private_key":"([A-Za-z0-9+/]{43}=)","public_key":"([A-Za-z0-9+/]{43}=)"\}$)re")))
        << reply;
    EXPECT_EQ(publicKeyOf(match[1].str()), match[2].str());
    EXPECT_NE(take(ov_keygen()), reply);
}

// A protect callback that ignores the descriptor and reads its answer from context on each call,
// so a test can change the answer between calls. The pointed-to value must outlive the engine that
// uses it.
std::int32_t answerWith(std::int32_t, void* context) { return *static_cast<std::int32_t*>(context); }

TEST(CInterface, OnlyAnAnswerOfOneProtects) {
    std::int32_t answer = 2;
    // Without a callback the answer is 0, which does not count as protected.
    EXPECT_EQ(ov_call_protect(nullptr, 5, &answer), 0);
    // ov_call_protect hands the raw answer through unchanged. Narrowing it to yes or no is left to
    // protectPredicate, where 2 and -1 mean no.
    EXPECT_EQ(ov_call_protect(answerWith, 5, &answer), 2);
    for (const std::int32_t value : {0, 2, -1, 1}) {
        answer = value;
        EXPECT_EQ(protectPredicate(answerWith, &answer)(5), value == 1) << value;
    }
    // A null callback gives an empty predicate rather than one that refuses, so callers can tell
    // that no protection was asked for.
    EXPECT_FALSE(protectPredicate(nullptr, nullptr));

    const std::string document = localStart().dump();
    answer = 2;
    // The answer 2 is non-zero but not 1, so the sockets count as unprotected and the start fails.
    // The same document starts once the answer is 1.
    EXPECT_EQ(take(ov_start(document.data(), document.size(), answerWith, &answer)),
              R"({"error":{"code":"engine_start_failed","message":"The protocol engine could not open its protected transport"},"ok":false})");
    answer = 1;
    const std::uint64_t handle = handleOf(take(ov_start(document.data(), document.size(), answerWith, &answer)));
    EXPECT_NE(handle, 0u);
    take(ov_stop(handle));
}

TEST(CInterface, PersonalStartsAndTheirProtection) {
    json doc = testing::personalDocument();
    doc["connection"]["endpoint_host"] = "127.0.0.1";
    const std::string text = doc.dump();
    // The protected entry point insists on a callback, while ov_start_personal takes the same text
    // without one further down.
    EXPECT_EQ(take(ov_start_personal_protected(text.data(), text.size(), nullptr, nullptr)),
              R"({"error":{"code":"socket_protect_required","message":"Socket protection is required"},"ok":false})");
    json bad = doc;
    // One above the largest 16-bit value. The callback is missing in this call too, so the reply
    // shows that the configuration is checked before the protection.
    bad["persistent_keepalive"] = 65536;
    const std::string badText = bad.dump();
    EXPECT_EQ(take(ov_start_personal_protected(badText.data(), badText.size(), nullptr, nullptr)),
              R"({"error":{"code":"invalid_config","message":"Unsupported personal tunnel configuration"},"ok":false})");

    const std::uint64_t handle = handleOf(take(ov_start_personal(text.data(), text.size())));
    // A valid service lease, so it is refused for the kind of engine and not for its content.
    const std::string lease = testing::leaseDocument(localStart()).dump();
    EXPECT_EQ(take(ov_update_lease(handle, lease.data(), lease.size())),
              R"({"error":{"code":"session_conflict","message":"Personal engines do not accept service leases"},"ok":false})");
    const std::string stats = take(ov_stats(handle));
    EXPECT_TRUE(stats.starts_with(R"({"ok":true,"state":"running","session_id":"","revision":"",)")) << stats;
    EXPECT_TRUE(stats.ends_with(R"("lease_remaining_ms":0})")) << stats;
    std::int32_t one = 1;
    const std::uint64_t guarded = handleOf(take(ov_start_personal_protected(text.data(), text.size(), answerWith, &one)));
    // Both personal engines run at the same time, and the later one gets the higher handle.
    EXPECT_GT(guarded, handle);
    take(ov_stop(handle));
    take(ov_stop(guarded));
}

TEST(CInterface, ContinuousClockAndReplyRelease) {
    timespec before{};
    ::clock_gettime(CLOCK_BOOTTIME, &before);
    // Read between two direct readings of CLOCK_BOOTTIME, so the value must lie between them. That
    // clock also counts time spent in suspend, unlike CLOCK_MONOTONIC on Linux.
    const std::int64_t now = ov_continuous_nanos();
    timespec after{};
    ::clock_gettime(CLOCK_BOOTTIME, &after);
    EXPECT_GE(now, before.tv_sec * 1'000'000'000LL + before.tv_nsec);
    EXPECT_LE(now, after.tv_sec * 1'000'000'000LL + after.tv_nsec);

    char text[] = "{\"private_key\":\"secret\"}";
    // Taken before the wipe, because afterwards strlen would see a zero in the first byte and the
    // loop would check nothing.
    const std::size_t length = std::strlen(text);
    wipeReplyText(text);
    for (std::size_t i = 0; i < length; ++i) EXPECT_EQ(text[i], '\0') << i;
    // Releasing a null reply has to be harmless, as take() does so when it receives one.
    ov_free_string(nullptr);
}

}  // namespace
}  // namespace orvinta::backend
