/*
 * Exercises the browser protocol over real sockets, from length-prefixed frames up through JSON
 * requests and replies to the socket path. The frame tests open a connected socket pair, put raw
 * bytes or a writeFrame call on one end and read from the other; big payloads are written on a
 * second thread, because a blocking write may have to wait for the reader. The request tests build
 * their JSON with request(), and decode() turns the ways a call can end into an enum that a table
 * can list. Exception types carry meaning throughout: Invalid is for content that breaks a rule,
 * Transport for a stream that ends early or fails.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "TempFolder.hpp"
#include "browser/BrowserWire.hpp"

namespace orvinta {
namespace {

using BrowserWire::Invalid;
using BrowserWire::Transport;

// Lowest byte first: 65536 is 0x00010000 and becomes 00 00 01 00. It is built here and not through
// writeFrame, because the tests also need lengths that writeFrame refuses, such as 65537.
std::string header(std::uint32_t length) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    return bytes;
}

// Both ends of a stream; the writer's end closed on request.
struct Pair {
    // -1 stands for no descriptor. closeWriter() relies on it to tell whether there is still
    // something to close.
    int reader = -1;
    int writer = -1;
    Pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
        reader = fds[0];
        writer = fds[1];
    }
    // The reader is closed without a check. When a test has already closed it and set it to -1,
    // this close merely fails with EBADF.
    ~Pair() {
        ::close(reader);
        closeWriter();
    }
    // The thread is joined before send() returns, so the bytes must fit in the socket's buffer.
    // The caller has not begun to read yet, and a write that filled the buffer would wait forever.
    void send(const std::string& bytes) {
        // Big frames need a reader on the other side.
        std::thread([fd = writer, bytes] { (void)!::write(fd, bytes.data(), bytes.size()); }).join();
    }
    // May be called repeatedly: after the first call writer is -1 and later calls do nothing. The
    // reset also keeps the destructor from closing a number that the system has meanwhile given to
    // another descriptor.
    void closeWriter() {
        if (writer >= 0) ::close(writer);
        writer = -1;
    }
    // Returns what is still unread. The writer has to be closed first, since read() reports the
    // end of the stream only then; with the writer open the loop would block after the last byte.
    std::string rest() {
        closeWriter();
        std::string bytes;
        char buffer[256];
        // The loop ends on 0, the end of the stream, and on -1, an error, so a failed read looks
        // like a shorter result.
        for (ssize_t got; (got = ::read(reader, buffer, sizeof buffer)) > 0;) bytes.append(buffer, std::size_t(got));
        return bytes;
    }
};

// Tries both sides of both limits: 0 and 65537 are refused, 1 and 65536 are taken. 0xffffffff
// would show a length that is treated as signed or that overflows when added to.
TEST(BrowserFrame, LengthsAtAndPastTheLimits) {
    struct Case {
        std::uint32_t length;
        bool accepted;
    };
    for (const Case c : {Case{0, false}, Case{1, true}, Case{65536, true}, Case{65537, false}, Case{0xffffffff, false}}) {
        SCOPED_TRACE(c.length);
        Pair pair;
        // Refused lengths are followed by just three bytes, so the refusal has to come from the
        // length itself and the test need not allocate 4 GB for the largest case.
        const std::string payload(c.accepted ? c.length : 3, 'x');
        // Runs beside the reader because the largest frame, 4 + 65536 bytes, may not fit in the
        // socket's buffer in one go.
        std::thread writer([&] {
            const std::string bytes = header(c.length) + payload;
            (void)!::write(pair.writer, bytes.data(), bytes.size());
            // With the writer closed, a readFrame that wants more bytes than were sent meets the
            // end of the stream instead of hanging the test.
            pair.closeWriter();
        });
        if (c.accepted) {
            EXPECT_EQ(BrowserWire::readFrame(pair.reader), payload);
            writer.join();
        } else {
            // The writer thread is joined before rest() is called, as both of them change
            // pair.writer through closeWriter().
            EXPECT_THROW(BrowserWire::readFrame(pair.reader), Invalid);
            writer.join();
            // Nothing past the length was taken.
            EXPECT_EQ(pair.rest(), payload);
        }
    }
}

TEST(BrowserFrame, ShortStreamsFailAsTransport) {
    // Three places to break off: before any byte, inside the length (three of four bytes), and
    // inside the payload (ten announced, five sent). The explicit size 3 is needed because the
    // literal contains NUL bytes, at which a plain conversion would stop.
    for (const std::string& bytes : std::vector<std::string>{std::string(), std::string("\x05\x00\x00", 3), header(10) + "short"}) {
        Pair pair;
        pair.send(bytes);
        pair.closeWriter();
        EXPECT_THROW(BrowserWire::readFrame(pair.reader), Transport) << bytes.size() << " bytes";
    }
    // A count of zero is answered without touching the descriptor; a read on -1 would fail.
    EXPECT_TRUE(BrowserWire::readFully(-1, 0).empty());
}

TEST(BrowserFrame, WritesTheLengthLittleEndianAndRefusesWhatDoesNotFit) {
    Pair pair;
    // The largest payload allowed also shows the byte order: 65536 is 00 00 01 00 with the lowest
    // byte first, but 00 01 00 00 the other way round.
    std::string big(65536, 'b');
    std::thread writer([&] { BrowserWire::writeFrame(pair.writer, big); });
    EXPECT_EQ(BrowserWire::readFully(pair.reader, 4), std::string("\x00\x00\x01\x00", 4));
    EXPECT_EQ(BrowserWire::readFully(pair.reader, 65536), big);
    writer.join();
    BrowserWire::writeFrame(pair.writer, "{}");
    // Six bytes in all, four of length and two of payload. The size is given because the literal
    // has NUL bytes inside.
    EXPECT_EQ(BrowserWire::readFully(pair.reader, 6), std::string("\x02\x00\x00\x00{}", 6));
    EXPECT_THROW(BrowserWire::writeFrame(pair.writer, ""), Invalid);
    EXPECT_THROW(BrowserWire::writeFrame(pair.writer, std::string(65537, 'b')), Invalid);
    // A gone reader fails the write instead of raising SIGPIPE.
    ::close(pair.reader);
    // Keeps the destructor away from the old number, which the pipe opened below may well receive.
    pair.reader = -1;
    EXPECT_THROW(BrowserWire::writeFrame(pair.writer, "{}"), Transport);
    // A pipe needs SIGPIPE ignored, as the program does at start.
    const auto previous = ::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    EXPECT_THROW(BrowserWire::writeFrame(fds[1], "{}"), Transport);
    ::close(fds[1]);
    ::signal(SIGPIPE, previous);
}

// A well-formed UUID in upper case; the tables below vary it to find out which forms are taken.
constexpr const char* id = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// The rest is either empty or starts with a comma, as it is placed right after the environment.
// The text begins with {"v":1, which puts the value of v at index 5; the cases that call
// replace(5, 1, ...) depend on that.
std::string request(const std::string& rest) {
    return std::string(R"({"v":1,"id":")") + id + R"(","environment":"local")" + rest + "}";
}

// The value reader stands for an exception of the JSON library, raised for text that is not JSON
// and also for a missing key or a value of the wrong type. Such input is told apart from input
// that a rule of the protocol refuses.
enum class Outcome { valid, invalid, reader };

// Exceptions of other types are not caught, so they fail the test instead of being counted as one
// of the outcomes.
Outcome decode(const std::string& payload, const std::string& environment = "local") {
    try {
        (void)BrowserWire::decodeRequest(payload, environment);
        return Outcome::valid;
    } catch (const Invalid&) {
        return Outcome::invalid;
    } catch (const nlohmann::json::exception&) {
        return Outcome::reader;
    }
}

TEST(BrowserRequest, RulesInTheirOrder) {
    // One letter and 63 hyphens make 64 characters, the longest region taken. It also shows that
    // hyphens may follow one another and stand at the end.
    const std::string region64 = "a" + std::string(63, '-');
    struct Case {
        const char* what;
        std::string payload;
        Outcome outcome;
    };
    // Where a payload has two faults, the outcome tells which check ran first. With v 2 and a
    // numeric id the result is reader, because the type of id is examined before the value of v; v
    // 2 alone gives invalid. The id without hyphens is padded to 36 characters, so its length
    // cannot be what gives it away. A null region counts as absent, which status allows and
    // connect does not, while an empty text counts as a region and is refused.
    const Case cases[] = {
        {"status", request(R"(,"command":"status")"), Outcome::valid},
        {"each other command", request(R"(,"command":"disconnect")"), Outcome::valid},
        {"openApp", request(R"(,"command":"openApp")"), Outcome::valid},
        {"connect with a region", request(R"(,"command":"connect","region":"us-east-2")"), Outcome::valid},
        {"not JSON", "{\"v\":1", Outcome::reader},
        {"not an object", "[1,2]", Outcome::invalid},
        {"deeply nested", std::string(40, '[') + std::string(40, ']'), Outcome::invalid},
        {"extra key", request(R"(,"command":"status","extra":1)"), Outcome::invalid},
        {"extra key with null", request(R"(,"command":"status","extra":null)"), Outcome::invalid},
        // The key rule comes before the missing fields.
        {"extra key alone", R"({"x":1})", Outcome::invalid},
        {"no keys", "{}", Outcome::reader},
        {"v as text", R"({"v":"1","id":"x","environment":"local","command":"status"})", Outcome::reader},
        {"v as a fraction", request(R"(,"command":"status")").replace(5, 1, "1.5"), Outcome::reader},
        {"v true", request(R"(,"command":"status")").replace(5, 1, "true"), Outcome::reader},
        {"command as number", request(R"(,"command":7)"), Outcome::reader},
        {"region as number", request(R"(,"command":"connect","region":7)"), Outcome::reader},
        // Types are checked before values.
        {"v 2 and a bad id type", R"({"v":2,"id":5,"environment":"local","command":"status"})", Outcome::reader},
        {"v 2", request(R"(,"command":"status")").replace(5, 1, "2"), Outcome::invalid},
        {"id not a UUID", R"({"v":1,"id":"not-a-uuid","environment":"local","command":"status"})", Outcome::invalid},
        {"id without hyphens",
         R"({"v":1,"id":"0F8FAD5BD9CB469FA16570867728950E0000","environment":"local","command":"status"})",
         Outcome::invalid},
        {"id with a letter past f",
         R"({"v":1,"id":"0F8FAD5B-D9CB-469F-A165-70867728950G","environment":"local","command":"status"})",
         Outcome::invalid},
        {"id with its hyphens moved",
         R"({"v":1,"id":"0F8FAD5BD-9CB-469F-A165-70867728950E","environment":"local","command":"status"})",
         Outcome::invalid},
        {"id in braces",
         R"({"v":1,"id":"{0F8FAD5B-D9CB-469F-A165-70867728950E}","environment":"local","command":"status"})",
         Outcome::invalid},
        {"id of mixed case",
         R"({"v":1,"id":"0f8FAD5b-D9cb-469F-a165-70867728950E","environment":"local","command":"status"})",
         Outcome::valid},
        {"no command", request(""), Outcome::reader},
        {"id lower case", R"({"v":1,"id":"0f8fad5b-d9cb-469f-a165-70867728950e","environment":"local","command":"status"})",
         Outcome::valid},
        {"other environment", R"({"v":1,"id":")" + std::string(id) + R"(","environment":"dev","command":"status"})",
         Outcome::invalid},
        {"unknown command", request(R"(,"command":"Status")"), Outcome::invalid},
        {"connect without region", request(R"(,"command":"connect")"), Outcome::invalid},
        {"connect with null region", request(R"(,"command":"connect","region":null)"), Outcome::invalid},
        {"status with null region", request(R"(,"command":"status","region":null)"), Outcome::valid},
        {"status with empty region", request(R"(,"command":"status","region":"")"), Outcome::invalid},
        {"openApp with region", request(R"(,"command":"openApp","region":"us")"), Outcome::invalid},
        {"upper-case region", request(R"(,"command":"connect","region":"Us")"), Outcome::invalid},
        {"region with hyphen first", request(R"(,"command":"connect","region":"-us")"), Outcome::invalid},
        {"region with underscore", request(R"(,"command":"connect","region":"us_e")"), Outcome::invalid},
        {"region of 64", request(R"(,"command":"connect","region":")" + region64 + "\""), Outcome::valid},
        {"region of 65", request(R"(,"command":"connect","region":")" + region64 + "x\""), Outcome::invalid},
        {"region with a newline", request(R"(,"command":"connect","region":"us\n")"), Outcome::invalid},
    };
    for (const Case& c : cases) EXPECT_EQ(decode(c.payload), c.outcome) << c.what << ": " << c.payload;
    // A receiver of an environment no build has accepts nothing.
    EXPECT_EQ(decode(R"({"v":1,"id":")" + std::string(id) + R"(","environment":"qa","command":"status"})", "qa"),
              Outcome::invalid);
}

TEST(BrowserRequest, DecodedFieldsAndTheirEncoding) {
    const BrowserWire::Request connect =
        BrowserWire::decodeRequest(request(R"(,"command":"connect","region":"jp")"), "local");
    EXPECT_EQ(connect.id, id);
    EXPECT_EQ(connect.environment, "local");
    EXPECT_EQ(connect.command, "connect");
    EXPECT_EQ(connect.region, "jp");
    // Both sides are parsed before they are compared, so the order in which encode() writes its
    // keys does not matter.
    EXPECT_EQ(nlohmann::json::parse(connect.encode()), nlohmann::json::parse(request(R"(,"command":"connect","region":"jp")")));
    // A null region decodes to no region, and encode() then leaves the key out instead of writing
    // null back.
    const BrowserWire::Request status = BrowserWire::decodeRequest(request(R"(,"region":null,"command":"status")"), "local");
    EXPECT_FALSE(status.region);
    EXPECT_FALSE(nlohmann::json::parse(status.encode()).contains("region"));
}

TEST(BrowserReply, OkExactlyWithoutAnErrorAndOnlyTheKeysGiven) {
    // Replies repeat the id and the environment of the request they answer, so a decoded request
    // is needed first.
    const BrowserWire::Request asked = BrowserWire::decodeRequest(request(R"(,"command":"status")"), "local");
    const auto parsed = [](const std::string& text) { return nlohmann::json::parse(text); };
    EXPECT_EQ(parsed(BrowserWire::encodeResponse(asked, std::nullopt, std::nullopt)),
              parsed(R"({"v":1,"id":")" + std::string(id) + R"(","environment":"local","ok":true})"));
    EXPECT_EQ(parsed(BrowserWire::encodeResponse(asked, std::string("login_required"), std::nullopt)),
              parsed(R"({"v":1,"id":")" + std::string(id) +
                     R"(","environment":"local","ok":false,"error":"login_required"})"));
    const nlohmann::ordered_json snapshot{{"state", "connected"}, {"regions", nlohmann::ordered_json::array()}};
    EXPECT_EQ(parsed(BrowserWire::encodeResponse(asked, std::nullopt, snapshot)),
              parsed(R"({"v":1,"id":")" + std::string(id) +
                     R"(","environment":"local","ok":true,"snapshot":{"state":"connected","regions":[]}})"));
    // Compact: no whitespace between tokens.
    EXPECT_EQ(BrowserWire::encodeResponse(asked, std::nullopt, std::nullopt).find(' '), std::string::npos);
}

TEST(BrowserSocketPath, LongestPathThatFitsAndTheFolderRule) {
    // A slash and 102 letters make 103 characters, the longest path taken; 104 are refused. On
    // macOS a socket address holds 104 bytes including the closing NUL.
    EXPECT_NO_THROW(BrowserWire::socketAddress("/" + std::string(102, 'p')));
    EXPECT_THROW(BrowserWire::socketAddress("/" + std::string(103, 'p')), Invalid);
    EXPECT_THROW(BrowserWire::relay("{}", std::filesystem::path("/" + std::string(103, 'p'))), Invalid);

    {
        // Lives in its own block so that this change of the variable has ended before the next one
        // begins.
        testing::ScopedVariable runtime("XDG_RUNTIME_DIR", "/run/test-runtime");
        EXPECT_EQ(BrowserWire::socketPath("dev"), "/run/test-runtime/orvinta/.orvinta-browser-dev.sock");
    }
    testing::ScopedVariable noRuntime("XDG_RUNTIME_DIR", std::nullopt);
    const std::filesystem::path userRuntime = "/run/user/" + std::to_string(::getuid());
    const std::filesystem::path fallback = BrowserWire::socketFolder();
    // Without the variable, the folder is either the user's runtime folder or the home folder.
    // Which one comes out depends on the machine, so the test takes both.
    EXPECT_TRUE(fallback == userRuntime / "orvinta" || fallback == std::getenv("HOME")) << fallback;
}

}  // namespace
}  // namespace orvinta
