/*
 * Feeds hand-written reply texts to parseEngineReply and parseEngineHandle and checks which become
 * an object or a handle, which become an APIProblem and which a parser error. The reader takes
 * ownership of the text, so the tests pass heap copies together with a counting release function
 * and expect one release per text, on failure too. The count is shared by the tests and has to be
 * reset before each measurement. The last test puts bad handles and arguments to the linked engine
 * itself.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaMacTunnel/EngineInterface.hpp"
#include "OrvintaMacTunnel/EngineReply.hpp"

namespace orvinta::tunnel {
namespace {

// How often the reader released a text.
struct Release {
    int count = 0;
};
// Global because recordingFree is a plain function and cannot capture a test's local.
Release lastRelease;

void recordingFree(char* text) {
    ++lastRelease.count;
    ov_free_string(text);
}

// A copy of the text as the engine would hand it over: C-allocated.
char* engineText(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    // The extra byte copies the terminating zero: the reader is given no length and finds the end
    // by it.
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// Gives the problem's code, or a marker that equals no expected code when the reader accepts the
// text. A parser error is not caught here and fails the calling test.
std::string codeOf(const std::string& text) {
    try {
        (void)parseEngineReply(engineText(text), &recordingFree);
    } catch (const APIProblem& problem) {
        EXPECT_EQ(problem.status, 0);
        return problem.code;
    }
    return "<returned>";
}

TEST(EngineReply, FailureRepliesCarryTheEngineCodeOrEngineError) {
    // Only the boolean true counts as success, so "true" and 1 are failures. The engine's code is
    // used only when "error" is an object with a string "code"; a number there, or a bare string
    // as "error", falls back to engine_error.
    const struct {
        const char* reply;
        const char* code;
    } cases[] = {
        {"{}", "engine_error"},
        {"[]", "engine_error"},
        {"true", "engine_error"},
        {R"({"ok":false})", "engine_error"},
        {R"({"ok":false,"error":{"message":"no code"}})", "engine_error"},
        {R"({"ok":false,"error":{"code":7}})", "engine_error"},
        {R"({"ok":false,"error":"invalid_handle"})", "engine_error"},
        {R"({"ok":false,"error":{"code":"invalid_handle","message":"Unknown engine handle"}})", "invalid_handle"},
        {R"({"ok":"true","handle":"1"})", "engine_error"},
        {R"({"ok":1})", "engine_error"},
        {R"({"handle":"1"})", "engine_error"},
        // A failure with "ok": true missing still names the engine's code.
        {R"({"error":{"code":"lease_expired"}})", "lease_expired"},
    };
    for (const auto& entry : cases) {
        lastRelease = {};
        EXPECT_EQ(codeOf(entry.reply), entry.code) << entry.reply;
        EXPECT_EQ(lastRelease.count, 1) << entry.reply;
    }
}

TEST(EngineReply, SuccessReturnsTheWholeObjectAndReleasesTheText) {
    lastRelease = {};
    const EngineReply bare = parseEngineReply(engineText(R"({"ok":true})"), &recordingFree);
    EXPECT_EQ(bare.size(), 1u);
    EXPECT_EQ(lastRelease.count, 1);

    const EngineReply start = parseEngineReply(engineText(R"( {"handle":"42","ok":true} )"), &recordingFree);
    EXPECT_EQ(start.at("handle"), "42");
    // Not reset since the first reply, so the count covers both texts.
    EXPECT_EQ(lastRelease.count, 2);
}

TEST(EngineReply, NullIsEngineUnavailableAndTextThatIsNotJSONThrowsTheParserError) {
    lastRelease = {};
    try {
        (void)parseEngineReply(nullptr, &recordingFree);
        ADD_FAILURE() << "no failure";
    } catch (const APIProblem& problem) {
        EXPECT_EQ(problem.code, "engine_unavailable");
    }
    // With a null reply there is no text to release, so the release function must not be called.
    EXPECT_EQ(lastRelease.count, 0);

    // Broken text, an unclosed object, a second value after the first and no text at all: none of
    // them is turned into an APIProblem.
    for (const char* text : {"not json", "{\"ok\":true", "{\"ok\":true} {}", ""}) {
        lastRelease = {};
        EXPECT_THROW((void)parseEngineReply(engineText(text), &recordingFree), nlohmann::json::parse_error) << text;
        EXPECT_EQ(lastRelease.count, 1) << text;
    }
}

TEST(EngineReply, HandlesAreDecimalTextOfUnsigned64BitNumbers) {
    const struct {
        nlohmann::json handle;
        // Empty means the handle must be refused. 18446744073709551615 is the largest 64-bit
        // value; one more is refused and does not wrap to 0. Signs, spaces, trailing letters and a
        // JSON number are refused as well.
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"1", 1},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1x", std::nullopt},
        {"", std::nullopt},
        {1, std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& entry : cases) {
        const EngineReply reply = {{"ok", true}, {"handle", entry.handle}};
        if (entry.value) {
            EXPECT_EQ(parseEngineHandle(reply), *entry.value) << entry.handle;
        } else {
            try {
                (void)parseEngineHandle(reply);
                ADD_FAILURE() << "accepted " << entry.handle;
            } catch (const APIProblem& problem) {
                EXPECT_EQ(problem.code, "engine_error");
            }
        }
    }
    try {
        (void)parseEngineHandle(EngineReply{{"ok", true}});
        ADD_FAILURE() << "accepted a reply without a handle";
    } catch (const APIProblem& problem) {
        EXPECT_EQ(problem.code, "engine_error");
    }
}

// The linked engines answer through the same reader.
TEST(EngineReply, LinkedEngineRepliesReadAsProblems) {
    const EngineFunctions& engine = EngineFunctions::linked();
    const std::uint64_t neverIssued = 0xFFFF'FFFF'0000'0001ULL;
    try {
        (void)parseEngineReply(engine.stop(neverIssued));
        ADD_FAILURE() << "stopped a handle never issued";
    } catch (const APIProblem& problem) {
        EXPECT_EQ(problem.code, "invalid_handle");
    }
    // The handle is unknown here too, yet the expected code is invalid_json: the text's problem is
    // reported ahead of the handle's.
    const std::string tooLong(4097, ' ');
    try {
        (void)parseEngineReply(engine.updateLease(neverIssued, tooLong.data(), tooLong.size()));
        ADD_FAILURE() << "took a lease update above the limit";
    } catch (const APIProblem& problem) {
        EXPECT_EQ(problem.code, "invalid_json");
    }
    std::uint8_t buffer[65535];
    // The packet calls answer with a plain negative number, not with a JSON reply, so there is
    // nothing to parse or release.
    EXPECT_EQ(engine.readPacket(neverIssued, buffer, sizeof buffer, 1001), -3);
    EXPECT_EQ(engine.rushRead(987654, buffer, 1279), -3);
    const std::uint8_t* burst[] = {buffer, buffer};
    const std::int32_t tooShort[] = {1280, 19};
    EXPECT_EQ(engine.rushWritePackets(987654, burst, tooShort, 2), -3);
    // Only the second length differs from the refused burst, 20 in place of 19, and the result
    // moves from -3 to -1. Lengths are therefore judged before the unknown number 987654 matters.
    const std::int32_t fits[] = {1280, 20};
    EXPECT_EQ(engine.rushWritePackets(987654, burst, fits, 2), -1);
}

}  // namespace
}  // namespace orvinta::tunnel
