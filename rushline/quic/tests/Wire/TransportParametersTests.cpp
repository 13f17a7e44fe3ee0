/*
 * Checks how QUIC transport parameters turn into bytes and back, and which encodings are refused.
 * An encoding is a run of identifier, length and value entries, where the first two are
 * variable-length integers. The Sender argument says whose parameters they are, which decides both
 * what may appear and what must. The tests start from a known encoding, go on to full round trips
 * and control over order and GREASE, and end with malformed input and values just inside and
 * outside the limits.
 */
#include "rushline/quic/TransportParameters.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "rushline/quic/Bytes.hpp"
#include "rushline/quic/ErrorCodes.hpp"
#include "rushline/quic/Errors.hpp"
#include "support/QuicHex.hpp"

namespace orvinta::rushline::quic {
namespace {

using testing::FromHex;
using testing::ToHex;
using namespace std::chrono_literals;
namespace tp = transport_parameter;

const ConnectionID clientID(FromHex("8394c8f03e515708"));

// The parameters ids of an encoding, in order.
std::vector<std::uint64_t> ids(const std::vector<std::uint8_t>& encoded) {
    // Steps over values by their length without interpreting them. The integers are dereferenced
    // unchecked, so this is only for well-formed input such as the encoder's own output.
    std::vector<std::uint64_t> out;
    ByteReader reader(encoded);
    while (!reader.empty()) {
        out.push_back(*reader.varint());
        reader.skip(static_cast<std::size_t>(*reader.varint()));
    }
    return out;
}

TEST(TransportParameters, ReadsTheClientParametersOfTheRFCExample) {
    // The quic_transport_parameters extension of RFC 9001, Appendix A.2.
    const auto encoded = FromHex(
        "0408ffffffffffffffff05048000ffff07048000ffff0801100104800075300901100f088394c8f03e51570806048000ffff");
    const auto p = DecodeTransportParameters(encoded, Sender::Client);
    // The eight-byte form spends its top two bits on the size, so all ones leaves 62 bits of
    // value, 2^62 - 1.
    EXPECT_EQ(p.initialMaxData, (std::uint64_t{1} << 62) - 1);
    EXPECT_EQ(p.initialMaxStreamDataBidiLocal, 65'535u);
    EXPECT_EQ(p.initialMaxStreamDataBidiRemote, 65'535u);
    EXPECT_EQ(p.initialMaxStreamDataUni, 65'535u);
    EXPECT_EQ(p.initialMaxStreamsBidi, 16u);
    EXPECT_EQ(p.initialMaxStreamsUni, 16u);
    // The value is carried in milliseconds: 0x7530 is 30,000.
    EXPECT_EQ(p.maxIdleTimeout, 30s);
    EXPECT_EQ(p.initialSourceConnectionID, clientID);
    // This and the next two are not in the encoding, so they show what absence means: the defaults
    // 3 and 25 ms, and no value at all for the datagram size.
    EXPECT_EQ(p.ackDelayExponent, 3u);
    EXPECT_EQ(p.maxAckDelay, 25ms);
    EXPECT_FALSE(p.maxDatagramFrameSize);
}

// Gives the fields values that differ from their defaults, as a field left at its default is not
// sent and a round trip would prove nothing about it. Several are server-only, so this set can be
// encoded only as Sender::Server.
TransportParameters serverParameters() {
    TransportParameters p;
    p.originalDestinationConnectionID = clientID;
    p.initialSourceConnectionID = ConnectionID(FromHex("f067a5502a4262b5"));
    p.retrySourceConnectionID = ConnectionID(FromHex("0102"));
    p.maxIdleTimeout = 30s;
    StatelessResetToken token{};
    token.fill(0xab);
    p.statelessResetToken = token;
    p.maxUDPPayloadSize = 1472;
    p.initialMaxData = 20'971'520;
    // The three stream data limits differ from one another, so that swapping two of them in the
    // encoder or decoder shows up.
    p.initialMaxStreamDataBidiLocal = 1;
    p.initialMaxStreamDataBidiRemote = 8'388'608;
    p.initialMaxStreamDataUni = 3;
    p.initialMaxStreamsBidi = 100;
    // The largest stream count allowed; the same holds for the exponent of 20 and the delay of
    // 16,383 ms below. One more is an error in each case.
    p.initialMaxStreamsUni = std::uint64_t{1} << 60;
    p.ackDelayExponent = 20;
    p.maxAckDelay = 16'383ms;
    p.disableActiveMigration = true;
    PreferredAddress address;
    address.ipv4Address = {192, 0, 2, 1};
    address.ipv4Port = 443;
    address.ipv6Address[15] = 1;
    address.ipv6Port = 8443;
    address.connectionID = ConnectionID(FromHex("aabbccdd"));
    address.statelessResetToken.fill(0xcd);
    p.preferredAddress = address;
    p.activeConnectionIDLimit = 8;
    p.maxDatagramFrameSize = 1200;
    return p;
}

TEST(TransportParameters, EverythingRoundTrips) {
    const auto server = serverParameters();
    const auto encoded = EncodeTransportParameters(server, Sender::Server);
    EXPECT_EQ(DecodeTransportParameters(encoded, Sender::Server), server);
    // Defaults are not sent.
    TransportParameters client;
    client.initialSourceConnectionID = clientID;
    client.maxDatagramFrameSize = 1200;
    const auto clientEncoded = EncodeTransportParameters(client, Sender::Client);
    // The two set fields are all that is written. 0x20 is max_datagram_frame_size with a two-byte
    // value, where 0x44b0 is the size prefix 01 followed by 0x4b0 = 1200.
    EXPECT_EQ(ToHex(clientEncoded), "0f088394c8f03e515708" "2002" "44b0");
    EXPECT_EQ(DecodeTransportParameters(clientEncoded, Sender::Client), client);
}

TEST(TransportParameters, OrderAndGreaseAsAsked) {
    TransportParameters client;
    client.initialSourceConnectionID = clientID;
    client.initialMaxData = 15'728'640;
    client.maxIdleTimeout = 30s;
    client.maxDatagramFrameSize = 65'536;
    // GREASE identifiers have the form 31 * N + 27; N = 5 gives 182.
    const GreaseTransportParameter grease{31 * 5 + 27, {0x01, 0x02}};
    TransportParameterEncoding encoding;
    // Naming a parameter here fixes its place and forces out a default value, but it cannot make a
    // false flag appear, because a flag is expressed by presence alone.
    encoding.order = {tp::maxIdleTimeout, tp::maxUDPPayloadSize, grease.id, tp::initialMaxData,
                      tp::disableActiveMigration};
    encoding.grease = grease;
    const auto encoded = EncodeTransportParameters(client, Sender::Client, encoding);
    // Named ones first (max_udp_payload_size at its default, written anyway;
    // a clear flag is not), then the rest by identifier.
    const std::vector<std::uint64_t> expected{tp::maxIdleTimeout, tp::maxUDPPayloadSize, grease.id, tp::initialMaxData,
                                              tp::initialSourceConnectionID, tp::maxDatagramFrameSize};
    EXPECT_EQ(ids(encoded), expected);
    // Neither the order, the forced default nor the GREASE entry may change what the receiver
    // reads.
    EXPECT_EQ(DecodeTransportParameters(encoded, Sender::Client), client);

    // Without a place in the order the GREASE parameter goes last.
    TransportParameterEncoding last;
    last.grease = grease;
    EXPECT_EQ(ids(EncodeTransportParameters(client, Sender::Client, last)).back(), grease.id);

    // The generator is random, so it is sampled repeatedly for properties that have to hold
    // whatever it picks.
    for (int i = 0; i < 50; ++i) {
        const auto random = RandomGreaseTransportParameter();
        EXPECT_TRUE(IsGreaseTransportParameter(random.id));
        EXPECT_LE(random.value.size(), 16u);
    }
    // 27 is the smallest such identifier, with N = 0. For 0x20 = 32, 32 - 27 = 5 is not a multiple
    // of 31.
    EXPECT_TRUE(IsGreaseTransportParameter(27));
    EXPECT_FALSE(IsGreaseTransportParameter(28));
    EXPECT_FALSE(IsGreaseTransportParameter(0x20));

    // The encoder refuses requests it cannot honour rather than dropping them: an identifier it
    // does not know, one named twice, GREASE with an ordinary identifier, and a server-only
    // parameter from a client.
    TransportParameterEncoding bad;
    bad.order = {0x21};
    EXPECT_THROW(EncodeTransportParameters(client, Sender::Client, bad), std::invalid_argument);
    bad.order = {tp::initialMaxData, tp::initialMaxData};
    EXPECT_THROW(EncodeTransportParameters(client, Sender::Client, bad), std::invalid_argument);
    // Clears the duplicate order, so that the GREASE identifier is the only reason left to throw.
    bad.order = {};
    bad.grease = GreaseTransportParameter{28, {}};
    EXPECT_THROW(EncodeTransportParameters(client, Sender::Client, bad), std::invalid_argument);
    auto serverOnly = client;
    serverOnly.statelessResetToken = StatelessResetToken{};
    EXPECT_THROW(EncodeTransportParameters(serverOnly, Sender::Client), std::invalid_argument);
}

TEST(TransportParameters, UnknownAndGreaseParametersAreSkipped) {
    // 0x1b is the GREASE identifier 27, and 4d21 is a two-byte identifier with an empty value. The
    // value ffff under 0x21 would not parse as an integer, as its prefix announces eight bytes, so
    // unknown values have to be skipped by length alone.
    const auto encoded = FromHex("0f0101" "1b03aabbcc" "4d2100" "2102ffff");
    const auto p = DecodeTransportParameters(encoded, Sender::Client);
    EXPECT_EQ(ToHex(p.initialSourceConnectionID->view()), "01");
    // An unknown identifier twice is not ours to judge.
    EXPECT_NO_THROW(DecodeTransportParameters(FromHex("0f0101 2100 2100"), Sender::Client));
}

TEST(TransportParameters, InvalidParametersAreTransportParameterErrors) {
    // The smallest valid client encoding, put before most of the faults below so that a missing
    // mandatory parameter is not what raises the error.
    const std::string isc = "0f0101";          // initial_source_connection_id
    // The smallest valid server encoding, as a server also has to echo the client's original
    // destination ID.
    const std::string odc = "0001aa" + isc;     // plus original_destination_connection_id
    // A preferred address takes 4 + 2 + 16 + 2 = 24 bytes for addresses and ports, one for the ID
    // length, the ID, and 16 for the token. With a four-byte ID that is 45 = 0x2d, so 0x2c and
    // 0x2e are one byte off.
    struct Case {
        const char* name;
        std::string hex;
        Sender sender;
    } const cases[] = {
        {"truncated identifier", isc + "40", Sender::Client},
        {"length past the end", isc + "0405aabb", Sender::Client},
        {"sent twice", isc + "040100" "040100", Sender::Client},
        {"value with a trailing byte", isc + "04020000", Sender::Client},
        {"value cut short", isc + "040140", Sender::Client},
        {"empty integer value", isc + "0400", Sender::Client},
        {"max_udp_payload_size 1199", isc + "0302 44af", Sender::Client},
        {"ack_delay_exponent 21", isc + "0a0115", Sender::Client},
        {"max_ack_delay 2^14", isc + "0b04 80004000", Sender::Client},
        {"active_connection_id_limit 1", isc + "0e0101", Sender::Client},
        {"initial_max_streams_bidi past 2^60", isc + "0808 d000000000000001", Sender::Client},
        {"initial_max_streams_uni past 2^60", isc + "0908 d000000000000001", Sender::Client},
        {"disable_active_migration with a value", isc + "0c0100", Sender::Client},
        {"connection ID of 21 bytes", "0f15" + std::string(42, '0'), Sender::Client},
        {"initial_source_connection_id missing", "040100", Sender::Client},
        {"original_destination_connection_id from a client", odc, Sender::Client},
        {"stateless_reset_token from a client", isc + "0210" + std::string(32, '0'), Sender::Client},
        {"retry_source_connection_id from a client", isc + "1001aa", Sender::Client},
        {"preferred_address from a client", isc + "0d00", Sender::Client},
        {"original_destination_connection_id missing", isc, Sender::Server},
        {"stateless reset token of 15 bytes", odc + "020f" + std::string(30, '0'), Sender::Server},
        {"preferred address with an empty connection ID",
         odc + "0d29" + std::string(48, '0') + "00" + std::string(32, '0'), Sender::Server},
        {"preferred address one byte short",
         odc + "0d2c" + std::string(48, '0') + "04aabbccdd" + std::string(30, '0'), Sender::Server},
        {"preferred address one byte long",
         odc + "0d2e" + std::string(48, '0') + "04aabbccdd" + std::string(34, '0'), Sender::Server},
    };
    for (const auto& c : cases) {
        try {
            (void)DecodeTransportParameters(FromHex(c.hex), c.sender);
            // Reached only when decoding succeeds. It records the failure without leaving the
            // loop, so the remaining cases still run.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const TransportError& error) {
            // The code matters as well as the throw, because TransportError carries other codes
            // too.
            EXPECT_EQ(error.code, transport_error::transportParameterError) << c.name;
        }
    }
    // The well-formed neighbours of those cases are accepted.
    const auto address = DecodeTransportParameters(
        FromHex(odc + "0d2d" + std::string(48, '0') + "04aabbccdd" + std::string(32, '0')), Sender::Server);
    // Stops the test here if the address is absent, before it is dereferenced.
    ASSERT_TRUE(address.preferredAddress);
    EXPECT_EQ(ToHex(address.preferredAddress->connectionID.view()), "aabbccdd");
    // The values sit right on the limits: 1200, 20, 16,383 and 2. 7fff is the largest two-byte
    // integer.
    EXPECT_NO_THROW(DecodeTransportParameters(FromHex(isc + "0302 44b0" "0a0114" "0b02 7fff" "0e0102"), Sender::Client));
}

}  // namespace
}  // namespace orvinta::rushline::quic
