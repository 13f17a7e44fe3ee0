/*
 * Checks the byte layout of the TCP request and response and of the varints that carry their
 * lengths. Requests are captured by a recording writer and taken apart by parseRequest,
 * independently of the production reader. Responses are built as bytes and fed through a scripted
 * reader that can hand them out in small pieces and reports how far it was read. That position
 * matters because proxied data follows the response on the same stream, so one byte too many would
 * be lost to it.
 */
#include <gtest/gtest.h>

#include <string>

#include "rushline/proxycore/Errors.hpp"
#include "rushline/proxycore/Protocol.hpp"
#include "rushline/quic/Bytes.hpp"
#include "support/ByteStreams.hpp"

using namespace orvinta::rushline::proxycore;
using namespace orvinta::rushline::proxycore::testing;

namespace {

struct ParsedRequest {
    std::uint64_t type = 0;
    std::string address;
    std::string padding;
    // Width of the length field itself, which shows whether the shortest varint form was used.
    std::size_t addressLengthBytes = 0;
};

// Reads the fields in wire order: type, address length, address, padding length, padding. The
// input must be a complete request, because each read result is dereferenced directly.
ParsedRequest parseRequest(const std::vector<std::uint8_t>& bytes) {
    orvinta::rushline::quic::ByteReader in(bytes);
    ParsedRequest out;
    out.type = *in.varint();
    const std::size_t before = in.offset();
    const auto addressLength = *in.varint();
    out.addressLengthBytes = in.offset() - before;
    const auto address = *in.bytes(addressLength);
    out.address.assign(address.begin(), address.end());
    const auto paddingLength = *in.varint();
    const auto pad = *in.bytes(paddingLength);
    out.padding.assign(pad.begin(), pad.end());
    EXPECT_TRUE(in.empty()) << "bytes after the padding";
    return out;
}

}  // namespace

TEST(ProxyTCPRequest, IsOneWriteOfTypeAddressAndPadding) {
    // 63 is the largest value that fits a one-byte varint and 64 the first that needs two, so the
    // middle lengths sit on either side of that step.
    for (const std::size_t addressLength : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{300}}) {
        const std::string address(addressLength, 'a');
        RecordingWriter writer;
        WriteTCPRequest(writer, address);
        ASSERT_EQ(writer.writes.size(), 1u);
        const auto& bytes = writer.writes[0];
        ASSERT_GE(bytes.size(), 2u);
        // 0x401 as a two-byte varint is 0x4000 | 0x0401 = 0x4401, which gives the bytes 0x44 and
        // 0x01.
        EXPECT_EQ(bytes[0], 0x44);
        EXPECT_EQ(bytes[1], 0x01);
        const ParsedRequest request = parseRequest(bytes);
        EXPECT_EQ(request.type, 0x401u);
        EXPECT_EQ(request.address, address);
        EXPECT_EQ(request.addressLengthBytes, addressLength <= 63 ? 1u : 2u) << addressLength;
        if (addressLength == 64) {
            // The length starts after the two type bytes; 64 is encoded as 0x40 0x40.
            EXPECT_EQ(bytes[2], 0x40);
        }
        EXPECT_GE(request.padding.size(), 64u);
        EXPECT_LT(request.padding.size(), 512u);
    }
}

TEST(ProxyTCPRequest, WriteErrorPassesThrough) {
    struct FailingWriter : Writer {
        // Throws a type that the request code has no part in, so catching exactly this type proves
        // it was not wrapped.
        void Write(std::span<const std::uint8_t>) override { throw orvinta::rushline::quic::DeadlineExceededError(); }
    } writer;
    EXPECT_THROW(WriteTCPRequest(writer, "1.2.3.4:80"), orvinta::rushline::quic::DeadlineExceededError);
}

namespace {


struct ResponseCase {
    const char* name;
    std::uint8_t status;
    std::size_t messageLength;
    std::size_t paddingLength;
    bool ok;
    const char* error;  // nullptr: accepted
};

const ResponseCase responseCases[] = {
    {"connected", 0, 0, 0, true, nullptr},
    {"refused with status 1", 1, 7, 0, false, nullptr},
    {"refused with status 0xff", 0xff, 5, 10, false, nullptr},
    {"largest message", 0, 2048, 0, true, nullptr},
    {"message too long", 0, 2049, 0, false, "protocol error: invalid message length"},
    {"largest padding", 0, 3, 4096, true, nullptr},
    {"padding too long", 0, 3, 4097, false, "protocol error: invalid padding length"},
};

}  // namespace

TEST(ProxyTCPResponse, LengthLimitsAndStatus) {
    for (const auto& c : responseCases) {
        SCOPED_TRACE(c.name);
        // "blocked" has 7 characters, matching the messageLength of the status 1 row; the other
        // rows are filled to length.
        const std::string message = c.status == 1 ? std::string("blocked") : std::string(c.messageLength, 'm');
        // "DATA" stands in the place of proxied bytes right behind the padding.
        const auto bytes = tcpResponseBytes(c.status, message, c.paddingLength, "DATA");
        // Small pieces show that the reader assembles fields across reads.
        ScriptedReader reader(bytes, 7);
        if (c.error) {
            try {
                ReadTCPResponse(reader);
                ADD_FAILURE() << "accepted";
            } catch (const ProtocolError& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
            continue;
        }
        const TCPResponse result = ReadTCPResponse(reader);
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(result.message, message);
        // The last 4 bytes are "DATA" and must be left unread.
        EXPECT_EQ(reader.offset(), bytes.size() - 4) << "read into the proxied data";
    }
}

TEST(ProxyTCPResponse, NeverReadsPastTheResponse) {
    // A reader that would hand out everything at once must still stop at the
    // last padding byte: the proxied bytes follow on the same stream.
    const auto bytes = tcpResponseBytes(0, "", 0, "HTTP/1.1 200 OK\r\n");
    ScriptedReader reader(bytes);
    EXPECT_TRUE(ReadTCPResponse(reader).ok);
    // One status byte plus two one-byte lengths of zero make 3.
    EXPECT_EQ(reader.offset(), 3u);
}

TEST(ProxyTCPResponse, AcceptsNonShortestVarints) {
    std::vector<std::uint8_t> bytes{0x01};
    append(bytes, {0x80, 0x00, 0x00, 0x02});  // message length 2 in four bytes
    append(bytes, "no");
    append(bytes, {0x40, 0x01, 'p'});  // padding length 1 in two bytes
    // One byte at a time splits both varints across reads.
    ScriptedReader reader(bytes, 1);
    const TCPResponse result = ReadTCPResponse(reader);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "no");
    EXPECT_EQ(reader.offset(), bytes.size());
}

TEST(ProxyTCPResponse, TruncatedResponseGivesTheReadersError) {
    const auto whole = tcpResponseBytes(0, "hello", 20);
    // Goes through each proper prefix, from no bytes to one short of the whole, so the cut falls
    // in every field once. Whichever field it hits, the result is EndOfStream and not a
    // ProtocolError.
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        ScriptedReader reader(std::vector<std::uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
        EXPECT_THROW(ReadTCPResponse(reader), orvinta::rushline::quic::EndOfStream) << "cut at " << cut;
    }
}

TEST(ProxyVarint, PutWritesShortestFormAndRefusesValuesBeyond62Bits) {
    std::uint8_t buffer[8];
    EXPECT_EQ(varintPut(buffer, 63), 1u);
    EXPECT_EQ(buffer[0], 0x3f);
    EXPECT_EQ(varintPut(buffer, 64), 2u);
    EXPECT_EQ(buffer[0], 0x40);
    EXPECT_EQ(buffer[1], 0x40);
    // 1025 is 0x401, the request type, so these are the same two bytes that open a request.
    EXPECT_EQ(varintPut(buffer, 1025), 2u);
    EXPECT_EQ(buffer[0], 0x44);
    EXPECT_EQ(buffer[1], 0x01);
    try {
        // The top two bits of a varint's first byte give its width, which leaves 62 for the value;
        // 2^62 is the first one that does not fit.
        varintPut(buffer, std::uint64_t{1} << 62);
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "0x4000000000000000 doesn't fit into 62 bits");
    }
}
