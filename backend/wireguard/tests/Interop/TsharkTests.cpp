// tshark's WireGuard dissector checks a capture of our handshake and
// transport packets: mac1 under the responder's key, the initiator's static
// key and timestamp, the handshake, and the decrypted inner packets.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "packet/Checksum.hpp"
#include "support/Harness.hpp"
#include "support/UdpRunner.hpp"

namespace {

using namespace wgtest;

// Standard Base64 with padding, the form in which tshark takes and prints WireGuard keys. A
// 32-byte key gives ten full groups and two bytes over, so 40 + 3 characters and one '=', 44 in
// all.
std::string b64(wg::ByteView data) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size rather than i < size - 2, which would wrap around for inputs shorter
    // than two bytes.
    for (; i + 2 < data.size(); i += 3) {
        const unsigned v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
        for (int s = 18; s >= 0; s -= 6) out += a[(v >> s) & 63];
    }
    if (data.size() - i == 2) {
        const unsigned v = data[i] << 16 | data[i + 1] << 8;
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        out += '=';
    } else if (data.size() - i == 1) {
        const unsigned v = data[i] << 16;
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += "==";
    }
    return out;
}

// A pcap of raw IPv4/UDP frames.
class PcapWriter {
public:
    explicit PcapWriter(const std::string& path) : out_(path, std::ios::binary) {
        // The pcap file header: magic number for microsecond times, version 2.4, two unused
        // fields, the largest frame length, and link type 101, which means that frames start at
        // the IP header. The fields are in host byte order, which readers detect from the magic;
        // the version word assumes a little-endian host.
        const std::uint32_t header[] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 101};
        out_.write(reinterpret_cast<const char*>(header), sizeof header);
    }

    void add(const Datagram& d, wg::Nanos when) {
        // 20 bytes of IPv4 header and 8 of UDP header. The zero fill matters: the UDP checksum
        // stays 0, which IPv4 reads as not computed, and the IP checksum field is 0 while the sum
        // is taken.
        Buffer frame(28 + d.bytes.size(), 0);
        frame[0] = 0x45;
        frame[2] = static_cast<std::uint8_t>(frame.size() >> 8);
        frame[3] = static_cast<std::uint8_t>(frame.size());
        frame[8] = 64;
        frame[9] = 17;
        // The first four bytes are used as the IPv4 address and the next two as the port, copied
        // unchanged, so IPv6 datagrams do not fit here.
        const std::string from = d.from.addressBytes(), to = d.to.addressBytes();
        std::memcpy(&frame[12], from.data(), 4);
        std::memcpy(&frame[16], to.data(), 4);
        // Has to follow the writes to the other header fields, since the sum covers all 20 bytes.
        const std::uint16_t sum = orvinta::packet::checksum({frame.data(), 20});
        frame[10] = static_cast<std::uint8_t>(sum >> 8);
        frame[11] = static_cast<std::uint8_t>(sum);
        std::memcpy(&frame[20], from.data() + 4, 2);
        std::memcpy(&frame[22], to.data() + 4, 2);
        const std::size_t udpLength = 8 + d.bytes.size();
        frame[24] = static_cast<std::uint8_t>(udpLength >> 8);
        frame[25] = static_cast<std::uint8_t>(udpLength);
        std::memcpy(&frame[28], d.bytes.data(), d.bytes.size());
        const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(when).count();
        // Seconds, the microseconds within the second, then the captured and the original length,
        // which are equal because nothing is cut off.
        const std::uint32_t record[] = {static_cast<std::uint32_t>(usec / 1000000), static_cast<std::uint32_t>(usec % 1000000),
                                        static_cast<std::uint32_t>(frame.size()), static_cast<std::uint32_t>(frame.size())};
        out_.write(reinterpret_cast<const char*>(record), sizeof record);
        out_.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
    }

private:
    std::ofstream out_;
};

// Returns what the command printed, or an empty string if it could not be started; the frame count
// check in the test then fails.
std::string capture(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    ::pclose(p);
    return out;
}

TEST(WireGuardTshark, ValidatesAndDecryptsOurHandshakeAndData) {
    if (std::system("tshark -G fields 2>/dev/null | grep -q 'wg.handshake_ok'") != 0)
        GTEST_SKIP() << "tshark with the WireGuard dissector is not installed";
    const std::string dir = ::testing::TempDir();
    const std::string keylog = dir + "wg_keylog.txt", pcap = dir + "wg_capture.pcap";

    Network net;
    std::ofstream keys(keylog);
    // The hook is set just while the client is added and cleared before the server is.
    net.keyLog = [&](const std::string& line) { keys << line << "\n"; };
    Node& client = net.add("192.0.2.2:40000");
    net.keyLog = nullptr;
    Node& server = net.add("192.0.2.1:51820");
    Pair::configure(client, server, {}, "0.0.0.0/0", true);
    Pair::configure(server, client, {}, "10.0.0.2/32", false);

    client.engine->send(ipv4("10.0.0.2", "10.0.0.1", 84, 7));
    net.pump();
    server.engine->send(ipv4("10.0.0.1", "10.0.0.2", 100, 9));
    net.pump();
    net.run(11s);  // the server's keepalive
    // A transport packet with a broken tag.
    Datagram broken = net.log[2];
    broken.bytes.back() ^= 1;
    net.log.push_back(broken);
    // Flushes the keys to disk before tshark reads them.
    keys.close();
    {
        // The inner block ends the writer's life, which flushes and closes the capture before
        // tshark opens it.
        PcapWriter writer(pcap);
        for (const auto& d : net.log) writer.add(d, net.clock.wall());
    }

    // The order of the -e options fixes the column numbers used below: 0 frame number, 1 message
    // type, 2 receiver key, 3 static key, 4 timestamp, 5 handshake result, 6 answered frame, 7
    // destination addresses, 8 keepalive, 9 decryption error.
    const std::string output = capture(
        "tshark -r " + pcap + " -d udp.port==51820,wg -o wg.keylog_file:" + keylog + " -o 'uat:wg_keys:\"Private\",\"" +
        b64(server.privateKey) + "\"' -T fields -E separator='|' -e frame.number -e wg.type -e wg.receiver_pubkey "
        "-e wg.static -e wg.timestamp.value -e wg.handshake_ok -e wg.response_to -e ip.dst -e wg.keepalive "
        "-e wg.decryption_error 2>&1");
    std::map<int, std::vector<std::string>> frames;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream in(line);
        for (std::string f; std::getline(in, f, '|');) fields.push_back(f);
        // getline yields no field after a final separator, so a row with an empty last column
        // splits into nine; padding to ten keeps the indexes below in range.
        fields.resize(10);
        if (std::atoi(fields[0].c_str()) <= 0) continue;  // tshark's own notices
        frames[std::atoi(fields[0].c_str())] = fields;
    }
    // Frame numbers start at 1, so with the counts equal the lookups below find real rows instead
    // of creating empty ones.
    ASSERT_EQ(frames.size(), net.log.size()) << output;
    // 1: initiation: mac1 verified under the responder's key, static and
    // timestamp decrypted.
    EXPECT_EQ(frames[1][1], "1");
    EXPECT_EQ(frames[1][2], b64(server.publicKey)) << output;
    EXPECT_EQ(frames[1][3], b64(client.publicKey));
    EXPECT_FALSE(frames[1][4].empty());
    // 2: response: the whole handshake checks out.
    EXPECT_EQ(frames[2][1], "2");
    EXPECT_EQ(frames[2][5], "1") << output;
    EXPECT_EQ(frames[2][6], "1");
    // 3 and 4: transport data decrypted to the inner packets.
    EXPECT_EQ(frames[3][1], "4");
    EXPECT_NE(frames[3][7].find("10.0.0.1"), std::string::npos) << output;
    EXPECT_EQ(frames[4][1], "4");
    EXPECT_NE(frames[4][7].find("10.0.0.2"), std::string::npos) << output;
    EXPECT_TRUE(frames[3][9].empty() && frames[4][9].empty());
    // the keepalive, and the broken copy
    bool keepalive = false;
    for (auto& [n, f] : frames)
        if (!f[8].empty()) keepalive = true;
    EXPECT_TRUE(keepalive) << output;
    // The broken copy was appended last, so its frame number equals the size of the log.
    EXPECT_FALSE(frames[static_cast<int>(net.log.size())][9].empty()) << output;
}

}  // namespace
