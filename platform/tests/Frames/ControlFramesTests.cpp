/*
 * Checks a codec for length-prefixed frames, first in memory and then over a connected Unix socket
 * pair. Encoded bytes enter a reader through append or receiveInto, and next is called until it
 * yields nothing, which is how an incomplete frame shows itself. The socket tests write at ends[0]
 * and receive at ends[1].
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/netext/ControlFrames.hpp"

namespace frames = orvinta::platform::frames;

namespace {

struct FramePair {
    // -1 marks an end that is not open, and the destructor skips it.
    int ends[2] = {-1, -1};
    FramePair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0); }
    ~FramePair() {
        for (int fd : ends)
            if (fd >= 0) ::close(fd);
    }
    void closeWriter() {
        ::close(ends[0]);
        // Without this reset the destructor would close the same number again, by which time it
        // could belong to another descriptor.
        ends[0] = -1;
    }
};

std::string headerOf(std::uint32_t size) {
    // Most significant byte first: 10 becomes 00 00 00 0a, and 70000 (0x11170) becomes 00 01 11
    // 70.
    return {static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
            static_cast<char>(size)};
}

}  // namespace

TEST(ControlFrames, FramesSurviveAnySplitOfTheStream) {
    const std::string stream = frames::encodeFrame("{\"op\":\"a\"}") + frames::encodeFrame(std::string(70000, 'x')) +
                               frames::encodeFrame("{}");
    EXPECT_EQ(stream.substr(0, 4), headerOf(10));
    // Pieces of 1 and 3 bytes cut through the four-byte header itself, 4096 cuts the large body,
    // and the whole stream delivers three frames in a single append.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, stream.size()}) {
        frames::FrameReader reader;
        std::vector<std::string> bodies;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            // The last piece may be short: the stream has 14 + 70004 + 6 = 70024 bytes, so chunks
            // of 4096 leave 392 at the end.
            reader.append(stream.data() + at, std::min(chunk, stream.size() - at));
            while (auto frame = reader.next()) bodies.push_back(frame->body);
        }
        ASSERT_EQ(bodies.size(), 3u) << "chunk " << chunk;
        EXPECT_EQ(bodies[0], "{\"op\":\"a\"}");
        EXPECT_EQ(bodies[1], std::string(70000, 'x'));
        EXPECT_EQ(bodies[2], "{}");
        EXPECT_FALSE(reader.midFrame());
    }
}

TEST(ControlFrames, BadLengthsAreRefused) {
    EXPECT_THROW(frames::encodeFrame(""), frames::FrameError);
    EXPECT_THROW(frames::encodeFrame(std::string(frames::kMaxFrameBytes + 1, 'x')), frames::FrameError);
    EXPECT_NO_THROW(frames::encodeFrame(std::string(frames::kMaxFrameBytes, 'x')));

    // Only the header is appended, so the refusal has to come from the announced length, before
    // any body arrives.
    for (std::uint32_t announced : {0u, static_cast<std::uint32_t>(frames::kMaxFrameBytes + 1), 0xffffffffu}) {
        frames::FrameReader reader;
        const std::string header = headerOf(announced);
        reader.append(header.data(), header.size());
        EXPECT_THROW(reader.next(), frames::FrameError) << announced;
    }
    // A reader of requests holds them to their own, smaller limit.
    for (const auto& [announced, refused] : {std::pair{frames::kMaxRequestBytes, false}, std::pair{frames::kMaxRequestBytes + 1, true}}) {
        frames::FrameReader reader(frames::kMaxRequestBytes);
        const std::string header = headerOf(static_cast<std::uint32_t>(announced));
        reader.append(header.data(), header.size());
        if (refused) {
            EXPECT_THROW(reader.next(), frames::FrameError) << announced;
        } else {
            // A permitted length without its body is merely incomplete, so next returns nothing
            // instead of throwing.
            EXPECT_FALSE(reader.next()) << announced;
        }
    }
}

TEST(ControlFrames, ACutStreamIsSeenAsMidFrame) {
    FramePair pair;
    const std::string frame = frames::encodeFrame("{\"op\":\"start\"}");
    // Six of the 18 bytes go out: the whole header and two bytes of the body.
    ASSERT_EQ(::write(pair.ends[0], frame.data(), 6), 6);
    pair.closeWriter();
    frames::FrameReader reader;
    EXPECT_EQ(frames::receiveInto(pair.ends[1], reader), frames::ReceiveStatus::data);
    EXPECT_FALSE(reader.next());
    // Bytes sent before the hang-up are delivered first; the end of the stream shows only on the
    // following receive.
    EXPECT_EQ(frames::receiveInto(pair.ends[1], reader), frames::ReceiveStatus::closed);
    EXPECT_TRUE(reader.midFrame());
}

TEST(ControlFrames, ADescriptorTravelsWithItsFrame) {
    FramePair pair;
    int piped[2];
    ASSERT_EQ(::pipe(piped), 0);
    frames::writeFrame(pair.ends[0], "{\"op\":\"start\"}", {piped[1]});
    ::close(piped[1]);
    frames::writeFrame(pair.ends[0], "{\"op\":\"next\"}");

    frames::FrameReader reader;
    ASSERT_EQ(frames::receiveInto(pair.ends[1], reader), frames::ReceiveStatus::data);
    std::vector<frames::Frame> got;
    // A stream socket may deliver both frames in one receive or spread them over several, so
    // receiving goes on until two are complete.
    while (got.size() < 2) {
        while (auto frame = reader.next()) got.push_back(std::move(*frame));
        if (got.size() < 2) {
            ASSERT_EQ(frames::receiveInto(pair.ends[1], reader), frames::ReceiveStatus::data);
        }
    }
    ASSERT_EQ(got[0].descriptors.size(), 1u);
    EXPECT_TRUE(got[1].descriptors.empty());
    // The passed descriptor is the pipe's write end: what goes in comes out.
    ASSERT_EQ(::write(got[0].descriptors[0].get(), "z", 1), 1);
    char byte = 0;
    ASSERT_EQ(::read(piped[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'z');
    // The received descriptor must carry close-on-exec, or it would stay open in programs this
    // process executes.
    EXPECT_NE(::fcntl(got[0].descriptors[0].get(), F_GETFD) & FD_CLOEXEC, 0);
    ::close(piped[0]);
}

TEST(ControlFrames, AnEmptySocketWouldBlock) {
    FramePair pair;
    frames::FrameReader reader;
    // The pair was created without SOCK_NONBLOCK, so receiveInto itself has to avoid waiting.
    EXPECT_EQ(frames::receiveInto(pair.ends[1], reader), frames::ReceiveStatus::wouldBlock);
    EXPECT_EQ(frames::sendSome(pair.ends[0], "abc"), 3u);
}
