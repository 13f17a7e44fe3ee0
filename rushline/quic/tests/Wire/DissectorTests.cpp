// Our Initial packets as an independent QUIC dissector (tshark) reads them:
// header protection, AEAD, frames and the transport-parameters extension
// inside a ClientHello.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TempFolder.hpp"
#include "rushline/quic/Frames.hpp"
#include "rushline/quic/PacketHeader.hpp"
#include "rushline/quic/PacketProtection.hpp"
#include "rushline/quic/TransportParameters.hpp"
#include "support/QuicHex.hpp"

namespace orvinta::rushline::quic {
namespace {

using testing::FromHex;
using testing::ToHex;
using namespace std::chrono_literals;
namespace tp = transport_parameter;

// True when the shell finds the program and it exits with status 0. Both tests below skip
// themselves otherwise, so a machine without tshark reports skips instead of failures.
bool haveTshark() { return std::system("tshark --version >/dev/null 2>&1") == 0; }

// A ClientHello (the one of RFC 9001, Appendix A.2) carrying these transport parameters.
std::vector<std::uint8_t> clientHello(const std::vector<std::uint8_t>& parameters) {
    // Each entry is a two-byte type, a two-byte length and a body. The writer below appends the
    // transport parameters as the last entry, so this list must not yet carry a total size.
    auto extensions = FromHex(
        "0000 0010 000e00000b6578616d706c652e636f6d"  // server_name
        "ff01 0001 00"                                // renegotiation_info
        "000a 0008 0006001d00170018"                  // supported_groups
        "0010 0005 0003026833"                        // ALPN "h3"
        "0005 0005 0100000000"                        // status_request
        "0033 0026 0024001d0020 9370b2c9caa47fbabaf4559fedba753de171fa71f50f1ce15d43e994ec74d748"
        "002b 0003 020304"                            // supported_versions
        "000d 0010 000e0403050306030203080408050806"  // signature_algorithms
        "002d 0002 0101"                              // psk_key_exchange_modes
        "001c 0002 4001");                            // record_size_limit
    std::vector<std::uint8_t> out;
    ByteWriter ext(extensions);
    // 0x39 is quic_transport_parameters. Its length field has 16 bits, so the encoded parameters
    // must stay below 64 KiB.
    ext.u16(0x39);
    ext.u16(static_cast<std::uint16_t>(parameters.size()));
    ext.bytes(parameters);
    // The 32 bytes after 0303 are the client random. The key log in the handshake test names the
    // same value on each line, and the dissector matches secrets to a connection by it, so change
    // both together. After it come an empty session ID, two cipher suites and the null compression
    // method.
    std::vector<std::uint8_t> body = FromHex("0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e86804fe3a47f06a2b69484c"
                                             "00" "000413011302" "0100");
    ByteWriter b(body);
    // The size is taken here, with the last extension already in the list. Taken earlier, it would
    // be short by the parameters and their four bytes of type and length.
    b.u16(static_cast<std::uint16_t>(extensions.size()));
    b.bytes(extensions);
    ByteWriter w(out);
    w.u8(0x01);
    // A handshake message starts with its type, 1 for a ClientHello, and a three-byte length that
    // does not count these four bytes.
    w.uint(body.size(), 3);
    w.bytes(body);
    return out;
}

// Builds one long-header packet of exactly size bytes: header, frames, zero bytes up to the tag,
// then protection in place. The caller picks suite and secret, so it serves client and server
// Initials as well as Handshake packets.
std::vector<std::uint8_t> protectedLong(PacketType type, const ConnectionID& dcid, const ConnectionID& scid,
                                        PacketNumber number, const std::vector<Frame>& frames, std::size_t size,
                                        CipherSuite suite, const SecretBytes& secret) {
    LongHeaderFields fields;
    fields.type = type;
    fields.destinationID = dcid;
    fields.sourceID = scid;
    fields.packetNumber = number;
    fields.packetNumberLength = 2;
    // All that follows the header counts here: frames, padding and tag. The header is measured
    // first because its own size depends on the connection IDs.
    fields.payloadLength = size - LongHeaderSize(fields);  // the Length field keeps two bytes either way
    std::vector<std::uint8_t> packet;
    ByteWriter writer(packet);
    const std::size_t offset = WriteLongHeader(writer, fields);
    for (const auto& frame : frames) EncodeFrame(writer, frame, 3);
    // Frames and tag must fit into size, since the resize below would otherwise cut frames off.
    // The check does not stop the test, so a failure here explains later mismatches in the
    // dissected fields.
    EXPECT_LE(packet.size() + aeadTagLength, size);
    packet.resize(size, 0);  // PADDING, then the tag
    auto aead = PacketAEAD::FromSecret(suite, secret);
    auto hp = HeaderProtection::FromSecret(suite, secret);
    // Protection has to come last. The AEAD authenticates the header and encrypts the frames with
    // their padding, and the header protection mask is computed from a sample of the resulting
    // ciphertext.
    ProtectPacket(packet, offset, number, aead, hp);
    return packet;
}

// Initial keys follow from the client's first destination connection ID alone, so the dissector
// can derive them from the packet without a key log. Initial packets use AES-128-GCM whatever
// suite the handshake picks later.
std::vector<std::uint8_t> protectedInitial(const ConnectionID& dcid, const ConnectionID& scid, PacketNumber number,
                                           const std::vector<Frame>& frames, std::size_t size) {
    const InitialSecrets secrets = DeriveInitialSecrets(dcid);
    return protectedLong(PacketType::Initial, dcid, scid, number, frames, size, CipherSuite::AES128GCMSHA256,
                         secrets.client);
}

// After a key update the packet key comes from the updated secret, header
// protection still from the first one.
std::vector<std::uint8_t> protectedShort(const ConnectionID& dcid, PacketNumber number, bool keyPhase,
                                         const std::vector<Frame>& frames, CipherSuite suite,
                                         const SecretBytes& secret, const SecretBytes& headerSecret) {
    std::vector<std::uint8_t> packet;
    ByteWriter writer(packet);
    const std::size_t offset = WriteShortHeader(writer, {dcid, number, 1, false, keyPhase});
    for (const auto& frame : frames) EncodeFrame(writer, frame, 3);
    // Header protection samples 16 bytes of ciphertext, starting four bytes after the start of the
    // packet number. A tiny packet is therefore filled up to offset + 4 before the tag is added;
    // the zero bytes read as PADDING. Larger packets grow by the tag alone.
    packet.resize(std::max(packet.size(), offset + 4) + aeadTagLength, 0);
    auto aead = PacketAEAD::FromSecret(suite, secret);
    // The two secrets differ only after a key update. Taking the header key from the updated
    // secret would leave the dissector unable to unmask the packet number and the key phase bit.
    auto hp = HeaderProtection::FromSecret(suite, headerSecret);
    ProtectPacket(packet, offset, number, aead, hp);
    return packet;
}

// One UDP payload with its direction, which decides the addresses and ports. Client to server is
// the default, so a list of client packets needs only the bytes.
struct Datagram {
    std::vector<std::uint8_t> bytes;
    bool fromServer = false;
};

// A pcap file of raw IPv4 datagrams between 192.0.2.1:50000 (the client)
// and 192.0.2.2:443.
void writePcap(const std::string& path, const std::vector<Datagram>& datagrams) {
    std::vector<std::uint8_t> file;
    // The capture's own fields are written in little-endian order, while ByteWriter puts the IP
    // and UDP fields in network order. Hence these two helpers beside it.
    auto le32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) file.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    auto le16 = [&](std::uint16_t v) {
        file.push_back(static_cast<std::uint8_t>(v));
        file.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    // The file header: the magic number, whose byte order tells a reader that the file is
    // little-endian, then version 2.4, two zero words, the snapshot length and the link type.
    le32(0xa1b2c3d4);
    le16(2);
    le16(4);
    le32(0);
    le32(0);
    le32(65'535);
    le32(101);  // raw IP
    // Timestamps lie one second apart, starting at 1, so the capture keeps the order of the list.
    std::uint32_t second = 1;
    for (const auto& datagram : datagrams) {
        const auto& payload = datagram.bytes;
        std::vector<std::uint8_t> ip;
        ByteWriter w(ip);
        // 20 bytes of IP header and 8 of UDP header come on top of the payload: a packet of 1200
        // bytes gives 1228 here and 1208 in the UDP length. Both fields have 16 bits.
        const auto total = static_cast<std::uint16_t>(20 + 8 + payload.size());
        w.bytes(FromHex("4500"));
        w.u16(total);
        // Identification 0, the don't-fragment flag, a time to live of 64, protocol 17 for UDP,
        // and a header checksum left at zero.
        w.bytes(FromHex("00004000 4011 0000"));
        w.bytes(datagram.fromServer ? FromHex("c0000202 c0000201") : FromHex("c0000201 c0000202"));
        w.u16(datagram.fromServer ? 443 : 50'000);
        w.u16(datagram.fromServer ? 50'000 : 443);
        w.u16(static_cast<std::uint16_t>(8 + payload.size()));
        // A zero UDP checksum means over IPv4 that the sender computed none.
        w.u16(0);
        w.bytes(payload);
        le32(second++);
        le32(0);
        // Captured length and original length are the same, as no datagram is cut short.
        le32(static_cast<std::uint32_t>(ip.size()));
        le32(static_cast<std::uint32_t>(ip.size()));
        file.insert(file.end(), ip.begin(), ip.end());
    }
    // The stream is a temporary, destroyed at the end of this statement. That closes and flushes
    // the file before tshark opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                static_cast<std::streamsize>(file.size()));
}

// One line per packet: field name to its values, joined by commas.
std::vector<std::map<std::string, std::string>> dissect(const std::string& path, const std::vector<std::string>& fields) {
    // The path goes into the command as it stands, and the handshake test relies on that to append
    // its key log option. Port 443 is decoded as QUIC explicitly. The tab and comma chosen here
    // are what the parsing below and the expected strings in the tests depend on.
    std::string command = "tshark -n -r " + path + " -d udp.port==443,quic -T fields -E separator=/t -E aggregator=,";
    for (const auto& field : fields) command += " -e " + field;
    command += " 2>/dev/null";
    // If the pipe cannot be opened the output stays empty and the result has no packets. Error
    // output is discarded, so a tshark failure shows up as a wrong packet count in the tests.
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    // A line longer than the buffer arrives in several pieces, which the appending joins again
    // before lines are split.
    char buffer[4096];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    if (pipe) pclose(pipe);
    std::vector<std::map<std::string, std::string>> packets;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::map<std::string, std::string> packet;
        std::size_t start = 0;
        for (const auto& field : fields) {
            const std::size_t end = line.find('\t', start);
            // A field that a packet lacks is an empty column and gives an empty string. After the
            // last tab the rest of the line is taken and start moves to its end, so further fields
            // become empty too. Each requested name thus has an entry, which the at() calls below
            // need.
            packet[field] = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
            start = end == std::string::npos ? line.size() : end + 1;
        }
        packets.push_back(packet);
    }
    return packets;
}

TEST(IndependentDissector, ReadsOurInitialPacketsFramesAndTransportParameters) {
    if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
    orvinta::testing::TempFolder folder;
    // The Initial keys of both packets derive from this ID, so both must carry the same one.
    const ConnectionID dcid(FromHex("8394c8f03e515708"));
    const ConnectionID scid(FromHex("c1c2c3c4"));

    TransportParameters client;
    client.initialSourceConnectionID = scid;
    client.maxIdleTimeout = 30s;
    client.initialMaxData = 15'728'640;
    client.initialMaxStreamDataBidiLocal = 6'291'456;
    client.initialMaxStreamsBidi = 100;
    client.maxUDPPayloadSize = 1472;
    client.maxDatagramFrameSize = 1200;
    client.disableActiveMigration = true;
    TransportParameterEncoding encoding;
    // Reserved parameter IDs have the form 31 * N + 27; N = 1000 gives 31027, which receivers must
    // ignore. The dissector should list it without stumbling over its two arbitrary bytes.
    encoding.grease = GreaseTransportParameter{31 * 1000 + 27, {0xde, 0xad}};
    // Five of the nine parameters get a fixed place. The other four, 1, 5, 12 and 15, are left out
    // here to show where the encoder puts parameters without a requested position.
    encoding.order = {tp::initialMaxStreamsBidi, tp::maxUDPPayloadSize, encoding.grease->id, tp::initialMaxData,
                      tp::maxDatagramFrameSize};
    const auto hello = clientHello(EncodeTransportParameters(client, Sender::Client, encoding));

    const auto first = protectedInitial(dcid, scid, 0, {CryptoFrame{0, hello}, PingFrame{}}, 1200);
    const std::vector<std::uint8_t> reason{'b', 'y', 'e'};
    // The ranges are chosen to give unequal gaps and lengths, and the three ECN counts differ, so
    // swapped fields would show. The close frame blames frame type 6, CRYPTO, with error code 10.
    const auto second = protectedInitial(
        dcid, scid, 1,
        {AckFrame{{{95, 100}, {89, 92}, {87, 87}}, 800us, ECNCounts{5, 6, 7}},
         ConnectionCloseFrame{false, 0x0a, 0x06, reason}},
        1200);
    const std::string pcap = (folder / "initial.pcap").string();
    writePcap(pcap, {{first}, {second}});

    const auto packets = dissect(pcap, {"quic.packet_number", "quic.dcid", "quic.scid", "quic.frame_type",
                                        "quic.decryption_failed", "quic.crypto.length", "tls.quic.parameter.type",
                                        "tls.quic.parameter.initial_max_data", "tls.quic.parameter.max_idle_timeout",
                                        "tls.quic.parameter.max_udp_payload_size",
                                        "tls.quic.parameter.initial_max_streams_bidi",
                                        "tls.quic.parameter.max_datagram_frame_size",
                                        "tls.quic.parameter.initial_source_connection_id",
                                        "quic.ack.largest_acknowledged", "quic.ack.ack_delay",
                                        "quic.ack.ack_range_count", "quic.ack.first_ack_range", "quic.ack.gap",
                                        "quic.ack.ack_range", "quic.ack.ect0_count", "quic.ack.ecn_ce_count",
                                        "quic.cc.error_code", "quic.cc.frame_type", "quic.cc.reason_phrase"});
    // Fatal on purpose: the lines below index both packets.
    ASSERT_EQ(packets.size(), 2u);
    auto p = packets[0];
    EXPECT_EQ(p["quic.packet_number"], "0");
    EXPECT_EQ(p["quic.dcid"], "8394c8f03e515708");
    EXPECT_EQ(p["quic.scid"], "c1c2c3c4");
    // The dissector sets this field only when decryption fails, so an empty column means the keys
    // and the tag were right.
    EXPECT_EQ(p["quic.decryption_failed"], "");
    EXPECT_EQ(p["quic.crypto.length"], std::to_string(hello.size()));
    EXPECT_EQ(p["tls.quic.parameter.initial_max_data"], "15728640");
    EXPECT_EQ(p["tls.quic.parameter.max_idle_timeout"], "30000");
    EXPECT_EQ(p["tls.quic.parameter.max_udp_payload_size"], "1472");
    EXPECT_EQ(p["tls.quic.parameter.initial_max_streams_bidi"], "100");
    EXPECT_EQ(p["tls.quic.parameter.max_datagram_frame_size"], "1200");
    EXPECT_EQ(p["tls.quic.parameter.initial_source_connection_id"], "c1c2c3c4");
    EXPECT_EQ(p["quic.frame_type"], "6,1,0");  // CRYPTO, PING, PADDING
    // The asked order with the GREASE parameter in its place, then the rest ascending.
    EXPECT_EQ(p["tls.quic.parameter.type"], "8,3,31027,4,32,1,5,12,15");

    auto q = packets[1];
    EXPECT_EQ(q["quic.packet_number"], "1");
    EXPECT_EQ(q["quic.decryption_failed"], "");
    EXPECT_EQ(q["quic.ack.largest_acknowledged"], "100");
    EXPECT_EQ(q["quic.ack.ack_delay"], "100");  // 800 us in units of 8 us
    // The first range is not counted, so three ranges give 2.
    EXPECT_EQ(q["quic.ack.ack_range_count"], "2");
    // Lengths are written as largest minus smallest: 100 - 95 = 5 here, then 92 - 89 = 3 and 87 -
    // 87 = 0 below.
    EXPECT_EQ(q["quic.ack.first_ack_range"], "5");
    // A gap is the previous smallest minus the next largest minus 2: 95 - 92 - 2 = 1 and 89 - 87 -
    // 2 = 0.
    EXPECT_EQ(q["quic.ack.gap"], "1,0");
    EXPECT_EQ(q["quic.ack.ack_range"], "3,0");
    EXPECT_EQ(q["quic.ack.ect0_count"], "5");
    EXPECT_EQ(q["quic.ack.ecn_ce_count"], "7");
    EXPECT_EQ(q["quic.cc.reason_phrase"], "bye");
    EXPECT_EQ(q["quic.frame_type"], "3,28,0");  // ACK_ECN, CONNECTION_CLOSE, PADDING
    EXPECT_EQ(q["quic.cc.error_code"], "10");
    EXPECT_EQ(q["quic.cc.frame_type"], "6");
}

// A suite with its two-byte code in hex. The text is spliced into the ServerHello and, after 0x,
// compared with what the dissector reports.
struct SuiteCase {
    CipherSuite suite;
    const char* code;  // in the ServerHello
};

class IndependentDissectorSuites : public ::testing::TestWithParam<SuiteCase> {};

// A whole (made-up) handshake: both Initials, a client Handshake packet and
// client 1-RTT packets before and after a key update, each protected with
// the secret that a key log hands the dissector.
TEST_P(IndependentDissectorSuites, DecryptsHandshakeAndOneRTTPacketsAcrossAKeyUpdate) {
    if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
    const CipherSuite suite = GetParam().suite;
    orvinta::testing::TempFolder folder;
    const ConnectionID dcid(FromHex("8394c8f03e515708"));
    const ConnectionID clientID(FromHex("c1c2c3c4"));
    const ConnectionID serverID(FromHex("f067a5502a4262b5"));
    TransportParameters client;
    client.initialSourceConnectionID = clientID;
    const auto hello = clientHello(EncodeTransportParameters(client, Sender::Client));
    // The code fills the cipher suite field. It has two bytes in each case, so the message length
    // 0x56 stays right. The dissector learns from this message which suite protects the later
    // packets.
    const auto serverHello = FromHex(std::string("020000560303eefce7f7b37ba1d1632e96677825ddf73988cfc79825df566dc5430b9a045a1200") +
                                     GetParam().code +
                                     "00002e00330024001d00209d3c940d89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9"
                                     "da1a002b00020304");
    // Both directions use secrets from the client's first destination ID. The server's Initial is
    // addressed to clientID, and protectedInitial would derive client keys from that ID, so the
    // server packet calls protectedLong with the server secret instead.
    const InitialSecrets initial = DeriveInitialSecrets(dcid);

    // Secrets are as long as the suite's hash: 32 bytes for SHA-256, 48 for SHA-384. At 48 bytes
    // the patterns run from 0x10 to 0x3f and from 0x80 to 0xaf, so the two secrets share no byte.
    SecretBytes handshakeSecret(SecretLength(suite));
    SecretBytes trafficSecret(SecretLength(suite));
    for (std::size_t i = 0; i < handshakeSecret.size(); ++i) {
        handshakeSecret.mutableView()[i] = static_cast<std::uint8_t>(0x10 + i);
        trafficSecret.mutableView()[i] = static_cast<std::uint8_t>(0x80 + i);
    }
    // The client's lines in the key log stop at the first traffic secret. The dissector has to
    // compute this one itself, which makes the last packet an independent check of the key update.
    const SecretBytes updatedSecret = NextTrafficSecret(suite, trafficSecret);
    const std::vector<std::uint8_t> first{'h', 'e', 'l', 'l', 'o'};
    const std::vector<std::uint8_t> second{'w', 'o', 'r', 'l', 'd'};
    const std::vector<std::uint8_t> datagram{0xda, 0x7a};

    const std::string pcap = (folder / "handshake.pcap").string();
    // Order matters: the dissector needs the client random and the server's suite before it can
    // open later packets. The client addresses serverID once the server has sent it. In the first
    // 1-RTT packet the STREAM frame carries a length because a DATAGRAM without one follows and
    // runs to the end.
    writePcap(pcap, {
        {protectedInitial(dcid, clientID, 0, {CryptoFrame{0, hello}}, 1200)},
        {protectedLong(PacketType::Initial, clientID, serverID, 0, {AckFrame{{{0, 0}}, 0us, std::nullopt}, CryptoFrame{0, serverHello}},
                       200, CipherSuite::AES128GCMSHA256, initial.server),
         true},
        {protectedLong(PacketType::Handshake, serverID, clientID, 0, {PingFrame{}}, 60, suite, handshakeSecret)},
        {protectedShort(serverID, 0, false, {StreamFrame{0, 0, first, false, true}, DatagramFrame{datagram, false}}, suite,
                        trafficSecret, trafficSecret)},
        {protectedShort(serverID, 1, true, {StreamFrame{0, 5, second, true, false}}, suite, updatedSecret,
                        trafficSecret)},
    });
    // Each line holds a label, the client random and the secret in hex. As with the capture, the
    // temporary stream closes the file at the end of the statement, before tshark reads it.
    std::ofstream(folder / "keys.log") << "CLIENT_HANDSHAKE_TRAFFIC_SECRET ebf8fa56f12939b9584a3896472ec40bb863cfd3e86804fe3a47f06a2b69484c "
                                       << ToHex(handshakeSecret.view()) << "\n"
                                       << "CLIENT_TRAFFIC_SECRET_0 ebf8fa56f12939b9584a3896472ec40bb863cfd3e86804fe3a47f06a2b69484c "
                                       << ToHex(trafficSecret.view()) << "\n"
                                       // The dissector wants the server's secrets too; it sees no server packet under them.
                                       << "SERVER_HANDSHAKE_TRAFFIC_SECRET ebf8fa56f12939b9584a3896472ec40bb863cfd3e86804fe3a47f06a2b69484c "
                                       << ToHex(updatedSecret.view()) << "\n"
                                       << "SERVER_TRAFFIC_SECRET_0 ebf8fa56f12939b9584a3896472ec40bb863cfd3e86804fe3a47f06a2b69484c "
                                       << ToHex(updatedSecret.view()) << "\n";
    const auto packets = dissect(pcap + " -o tls.keylog_file:" + (folder / "keys.log").string(),
                                 {"quic.packet_number", "quic.decryption_failed", "quic.frame_type",
                                  "tls.handshake.ciphersuite", "quic.key_phase", "quic.stream.offset",
                                  "quic.stream.fin", "quic.stream_data", "quic.dg"});
    ASSERT_EQ(packets.size(), 5u);
    for (const auto& packet : packets) EXPECT_EQ(packet.at("quic.decryption_failed"), "");
    // Read from the server's packet, where one suite is named; the ClientHello in packet 0 offers
    // two.
    EXPECT_EQ(packets[1].at("tls.handshake.ciphersuite"), std::string("0x") + GetParam().code);
    EXPECT_EQ(packets[2].at("quic.frame_type"), "1,0");
    EXPECT_EQ(packets[3].at("quic.frame_type"), "10,48");  // STREAM with LEN, DATAGRAM to the end
    EXPECT_EQ(packets[3].at("quic.stream_data"), ToHex(first));
    EXPECT_EQ(packets[3].at("quic.dg"), ToHex(datagram));
    EXPECT_EQ(packets[4].at("quic.packet_number"), "1");
    // The flipped phase bit tells the dissector to move to the next packet key. The data check
    // below passes only if it does.
    EXPECT_EQ(packets[4].at("quic.key_phase"), "1");
    EXPECT_EQ(packets[4].at("quic.frame_type"), "13");  // STREAM with OFF and FIN
    EXPECT_EQ(packets[4].at("quic.stream.offset"), "5");
    EXPECT_EQ(packets[4].at("quic.stream_data"), ToHex(second));
}

// The three suites cover both secret lengths and both kinds of header protection, AES and
// ChaCha20.
INSTANTIATE_TEST_SUITE_P(Suites, IndependentDissectorSuites,
                         ::testing::Values(SuiteCase{CipherSuite::AES128GCMSHA256, "1301"},
                                           SuiteCase{CipherSuite::AES256GCMSHA384, "1302"},
                                           SuiteCase{CipherSuite::ChaCha20Poly1305SHA256, "1303"}));

}  // namespace
}  // namespace orvinta::rushline::quic
