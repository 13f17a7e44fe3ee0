/*
 * Pins down the text and JSON forms of the configuration records, such as endpoints, proxies,
 * routes and URLs, along with smaller helpers for packet headers, byte counts and app group
 * storage. Most tests parse a text, compare the result with a value built directly, and then walk
 * through a list of texts that must be refused. Masking, the version identifier and the app group
 * services are settings of the whole process, so tests that change them set them back for the ones
 * that follow.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "CorvaneCore/AppGroup.hpp"
#include "TempFolder.hpp"
#include "platform/PreferenceStore.hpp"
#include "CorvaneCore/BidirectionalState.hpp"
#include "CorvaneCore/CoreConfiguration.hpp"
#include "CorvaneCore/DataCount.hpp"
#include "CorvaneCore/Endpoint.hpp"
#include "CorvaneCore/IPHeader.hpp"
#include "CorvaneCore/IPSettings.hpp"
#include "CorvaneCore/Proxy.hpp"
#include "CorvaneCore/URL.hpp"
#include "OrvintaCoding/JSON.hpp"

using namespace corvane;
using orvinta::DecodingError;

namespace {

// Turns masking back on after the test even if an assertion ended it early, since the kit identity
// test expects it to be on.
class MaskingTest : public ::testing::Test {
protected:
    void TearDown() override { CoreConfiguration::setMasksPrivateData(true); }
};

TEST(EndpointTest, ParsesTheLongestAddress) {
    // The last two colon-separated fields are the type and port and all before them is the
    // address, so "a:UDP:1:TCP4:0" splits into "a:UDP:1", TCP4 and 0. This is what lets IPv6
    // addresses through without brackets.
    const struct {
        std::string_view text;
        std::string address;
        SocketType type;
        std::uint16_t port;
    } accepted[] = {
        {"host:UDP:1194", "host", SocketType::udp, 1194},
        {"2001:db8::1:TCP6:443", "2001:db8::1", SocketType::tcp6, 443},
        {"a:UDP:1:TCP4:0", "a:UDP:1", SocketType::tcp4, 0},
        {"host:UDP:65535", "host", SocketType::udp, 65535},
        {"host:UDP:1194\n", "host", SocketType::udp, 1194},  // "$" before a final line end
    };
    for (const auto& c : accepted) {
        const auto endpoint = Endpoint::fromRawValue(c.text);
        ASSERT_TRUE(endpoint) << c.text;
        EXPECT_EQ(*endpoint, Endpoint(c.address, EndpointProtocol(c.type, c.port))) << c.text;
    }
    EXPECT_EQ(Endpoint::fromRawValue("host:UDP:1194")->rawValue(), "host:UDP:1194");
    // Refused here are a lower-case or unknown type, a missing or empty field, a port above 65535,
    // a space in the address, a sign or letter in the port, a second line end, and a digit outside
    // ASCII.
    for (std::string_view text : {"host:udp:1194", "host:UDP", "host:UDP:70000", "host:SCTP:1", "ho st:UDP:1",
                                  "host:UDP:12a", ":UDP:1", "host:UDP:", "host:UDP:+1", "host:UDP:1\n\n",
                                  "host:UDP:\xd9\xa1"}) {
        EXPECT_FALSE(Endpoint::fromRawValue(text)) << text;
    }
}

TEST(EndpointTest, ProtocolAndProxyTextForms) {
    EXPECT_EQ(EndpointProtocol::fromRawValue("TCP:443"), EndpointProtocol(SocketType::tcp, 443));
    // A protocol on its own accepts a signed port as long as the value is in range, so "+80" is 80
    // and "-0" is 0, whereas an endpoint refuses "host:UDP:+1".
    EXPECT_EQ(EndpointProtocol::fromRawValue("UDP:+80"), EndpointProtocol(SocketType::udp, 80));
    EXPECT_EQ(EndpointProtocol::fromRawValue("UDP:-0"), EndpointProtocol(SocketType::udp, 0));
    for (std::string_view text : {"TCP:443:1", "TCP", "tcp:443", "TCP:-1", "TCP:"}) {
        EXPECT_FALSE(EndpointProtocol::fromRawValue(text)) << text;
    }
    EXPECT_EQ(Proxy::fromRawValue("proxyhost:8080"), Proxy("proxyhost", 8080));
    // An empty host is accepted for a proxy, though an endpoint with an empty address is refused.
    EXPECT_EQ(Proxy::fromRawValue(":8080"), Proxy("", 8080));
    // A proxy text may hold just one colon, so IPv6 addresses fail with or without brackets.
    for (std::string_view text : {"[::1]:8080", "::1:8080", "host", "host:99999"}) {
        EXPECT_FALSE(Proxy::fromRawValue(text)) << text;
    }
}

TEST(EndpointTest, JSONForms) {
    const auto decoder = orvinta::JSON::decoder();
    // Text that is not a protocol decodes to UDP 1198 instead of failing, while a JSON value that
    // is not a string still throws.
    EXPECT_EQ(decoder.decode<EndpointProtocol>(R"("bogus")"), EndpointProtocol(SocketType::udp, 1198));
    EXPECT_THROW(decoder.decode<EndpointProtocol>("7"), DecodingError);
    EXPECT_EQ(decoder.decode<Endpoint>(R"("h:TCP:1")"), Endpoint("h", EndpointProtocol(SocketType::tcp, 1)));
    try {
        decoder.decode<Endpoint>(R"("h:TCP")");
        FAIL();
    } catch (const DecodingError& error) {
        // Text that cannot be parsed counts as corrupted data, which keeps it apart from the other
        // kinds of decoding error.
        EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
    }
    EXPECT_THROW(decoder.decode<Proxy>(R"("::1:80")"), DecodingError);
    EXPECT_EQ(orvinta::JSON::encoder().encode(Proxy("p", 3128)), R"("p:3128")");
    EXPECT_EQ(decoder.decode<DNSProtocol>(R"("https")"), DNSProtocol::https);
    EXPECT_THROW(decoder.decode<DNSProtocol>(R"("HTTPS")"), DecodingError);
}

TEST(EndpointTest, RandomPrefixOnlyForHostNames) {
    const Endpoint server("server", EndpointProtocol(SocketType::udp, 1194));
    const auto prefixed = server.withRandomPrefixLength(6);
    // The length counts bytes and each is written as two hex digits: 6 bytes give 12 characters,
    // then a dot and the 6 letters of "server", 19 in all.
    ASSERT_EQ(prefixed.address.size(), 12u + 1 + 6);
    EXPECT_EQ(prefixed.address.substr(12), ".server");
    // The first character that is not a lower-case hex digit is the dot at index 12, so the 12
    // before it all are.
    EXPECT_EQ(prefixed.address.find_first_not_of("0123456789abcdef"), 12u);
    EXPECT_EQ(prefixed.proto, server.proto);
    EXPECT_NE(server.withRandomPrefixLength(6).address, prefixed.address);
    for (std::string address : {"10.0.0.1", "2001:db8::1"}) {
        const Endpoint literal(address, server.proto);
        // A numeric address comes back unchanged, since a label in front would turn it into a
        // name.
        EXPECT_EQ(literal.withRandomPrefixLength(6), literal);
        EXPECT_FALSE(literal.isHostname());
    }
    EXPECT_TRUE(Endpoint("10.0.0.1", server.proto).isIPv4());
    EXPECT_TRUE(Endpoint("2001:db8::1", server.proto).isIPv6());
    EXPECT_TRUE(server.isHostname());
}

TEST(EndpointTest, EqualityAndHashFollowTheTextForm) {
    const Endpoint a("h", EndpointProtocol(SocketType::udp, 1));
    const Endpoint b = *Endpoint::fromRawValue("h:UDP:1");
    EXPECT_EQ(a, b);
    EXPECT_NE(a, Endpoint("h", EndpointProtocol(SocketType::udp4, 1)));
    // The set collapses the two only if equal endpoints also have equal hashes.
    const std::unordered_set<Endpoint> set{a, b};
    EXPECT_EQ(set.size(), 1u);
}

// The first half relies on masking being on at the start. Turning it off later changes what the
// same objects print, so the setting is read when the description is made and not when the object
// is built.
TEST_F(MaskingTest, DescriptionsMaskPrivateAddresses) {
    const Endpoint endpoint("host", EndpointProtocol(SocketType::udp, 1194));
    const IPv6Settings::Route route6("2001:db8::", std::uint8_t{32}, std::string("fe80::1"));
    const IPv4Settings::Route route4("10.0.0.0", std::string("255.0.0.0"), std::nullopt);
    EXPECT_EQ(endpoint.description(), "<masked>:UDP:1194");
    // Only the addresses are hidden and the prefix length stays readable. A route without a
    // gateway prints "*" in its place.
    EXPECT_EQ(route6.description(), "{<masked>/32 <masked>}");
    EXPECT_EQ(IPv6Settings::Route("fd00::", std::uint8_t{8}, std::nullopt).description(), "{<masked>/8 *}");
    EXPECT_EQ(route4.description(), "{10.0.0.0/255.0.0.0 *}");
    // An IPv4 route prints its addresses even with masking on, so a caller that wants them hidden
    // has to go through maskedDescription, which replaces the whole text.
    EXPECT_EQ(maskedDescription(route4), "<masked>");
    EXPECT_EQ(Proxy("p", 80).description(), "p:80");
    EXPECT_EQ((IPv4Settings{"10.8.0.2", "255.255.255.0", "10.8.0.1"}).description(),
              "addr 10.8.0.2 netmask 255.255.255.0 gw 10.8.0.1");
    EXPECT_EQ((IPv6Settings{"fd00::2", 64, "fd00::1"}).description(), "addr fd00::2/64 gw fd00::1");

    CoreConfiguration::setMasksPrivateData(false);
    EXPECT_EQ(endpoint.description(), "host:UDP:1194");
    EXPECT_EQ(route6.description(), "{2001:db8::/32 fe80::1}");
    EXPECT_EQ(maskedDescription(route4), "{10.0.0.0/255.0.0.0 *}");
}

TEST(IPSettingsTest, RouteDefaultsAndJSON) {
    // Without a mask an IPv4 route covers the single address, while an IPv6 route without a prefix
    // length gets 3.
    EXPECT_EQ(IPv4Settings::Route("10.0.0.1", std::nullopt, std::nullopt).mask, "255.255.255.255");
    EXPECT_EQ(IPv6Settings::Route("fd00::", std::nullopt, std::nullopt).prefixLength, 3);

    const auto decoder = orvinta::JSON::decoder();
    const auto route = decoder.decode<IPv4Settings::Route>(R"({"destination":"10.0.0.0","mask":"255.0.0.0"})");
    // A missing gateway decodes to no value and is left out again on encoding, so the JSON text
    // survives the round trip.
    EXPECT_EQ(route.gateway, std::nullopt);
    EXPECT_EQ(orvinta::JSON::encoder().encode(route), R"({"destination":"10.0.0.0","mask":"255.0.0.0"})");
    // The mask default belongs to the constructor, and JSON without a mask is an error.
    EXPECT_THROW(decoder.decode<IPv4Settings::Route>(R"({"destination":"10.0.0.0"})"), DecodingError);
    // Prefix lengths are unsigned 8-bit integers.
    for (std::string_view length : {"256", "-1", "1.5", "\"8\"", "true"}) {
        const std::string json = R"({"destination":"fd00::","prefixLength":)" + std::string(length) + "}";
        EXPECT_THROW(decoder.decode<IPv6Settings::Route>(json), DecodingError) << length;
    }
    EXPECT_EQ(decoder.decode<IPv6Settings>(R"({"address":"a","addressPrefixLength":255,"defaultGateway":"g"})")
                  .addressPrefixLength,
              255);
}

TEST(IPHeaderTest, AddressFamilyOfAPacket) {
    // The top four bits of a packet's first byte carry the IP version: 0x60 is version 6 and gives
    // 30, 0x45 is version 4 and gives 2. An empty packet has no byte to read and also gives 2.
    EXPECT_EQ(IPHeader::protocolNumber(Data{0x60, 0, 0, 0}), 30);
    EXPECT_EQ(IPHeader::protocolNumber(Data{0x45, 0, 0, 0}), 2);
    EXPECT_EQ(IPHeader::protocolNumber(Data{}), 2);
}

TEST(DataUnitTest, HumanReadableCounts) {
    // The rows sit on the switching points. A unit takes over at about a tenth of its size, so 101
    // is still bytes but 102 is already kilobytes, and 104857 is the first shown in megabytes.
    // Kilobytes drop the fraction, turning 1536 into "1kB" and 102 into "0kB", while megabytes and
    // gigabytes are rounded to two decimals, as in 5000000 / 1048576 = 4.77.
    const struct {
        std::uint64_t count;
        std::string_view text;
    } cases[] = {{0, "0B"},           {1, "1B"},          {101, "101B"},          {102, "0kB"},
                 {1023, "0kB"},       {1536, "1kB"},      {2048, "2kB"},          {104857, "0.10MB"},
                 {1048576, "1.00MB"}, {5000000, "4.77MB"}, {107374182, "0.10GB"}, {1073741824, "1.00GB"}};
    for (const auto& c : cases) EXPECT_EQ(descriptionAsDataUnit(c.count), c.text) << c.count;
    EXPECT_EQ(descriptionAsDataUnit(std::int64_t{2048}), "2kB");
    EXPECT_EQ(descriptionAsDataUnit(std::uint32_t{5}), "5B");
    EXPECT_EQ(dataUnitFromRawValue(1024), DataUnit::kilobyte);
    // Units are powers of 1024, so 1000 matches none.
    EXPECT_EQ(dataUnitFromRawValue(1000), std::nullopt);
    EXPECT_EQ(description(DataUnit::megabyte), "MB");
}

TEST(DataUnitDeathTest, NegativeCountStops) { EXPECT_DEATH(descriptionAsDataUnit(std::int64_t{-1}), "count >= 0"); }

TEST(BidirectionalStateTest, ResetsToItsValue) {
    BidirectionalState<int> state(0);
    state.inbound = 5;
    state.outbound = 7;
    EXPECT_EQ(state.pair(), std::make_pair(5, 7));
    // Reset restores the value given to the constructor in both directions.
    state.reset();
    EXPECT_EQ(state.pair(), std::make_pair(0, 0));
}

TEST(URLTest, ReferencesAndFiles) {
    EXPECT_TRUE(URL::string("http://proxy.example/wpad.dat"));
    EXPECT_TRUE(URL::string("relative/path"));
    // Refused are an empty text, an unclosed IPv6 bracket, a raw space and a malformed percent
    // escape.
    for (std::string_view text : {"", "http://[::1", "http://a b", "%zz"}) EXPECT_FALSE(URL::string(text)) << text;
    // A file path is taken literally and escaped on the way in, so its space becomes %20.
    EXPECT_EQ(URL::fileURL("/tmp/a b.ovpn").absoluteString(), "file:///tmp/a%20b.ovpn");
    EXPECT_THROW(orvinta::JSON::decoder().decode<URL>(R"("http://[::1")"), DecodingError);
}

TEST(CoreConfigurationTest, KitIdentity) {
    EXPECT_EQ(CoreConfiguration::identifier, "com.orvinta.corvane");
    EXPECT_FALSE(CoreConfiguration::version().empty());
    EXPECT_TRUE(CoreConfiguration::masksPrivateData());
    CoreConfiguration::setVersionIdentifier("9.9");
    EXPECT_EQ(CoreConfiguration::versionIdentifier(), "9.9");
    // Clears the identifier again, since it would otherwise stay set for the rest of the process.
    CoreConfiguration::setVersionIdentifier(std::nullopt);
    EXPECT_EQ(CoreConfiguration::versionIdentifier(), std::nullopt);
}

TEST(AppGroupTest, WithoutServicesNothingOpens) {
    setAppGroupServices(nullptr);
    EXPECT_EQ(appGroupSuite("group.example"), nullptr);
    EXPECT_EQ(appGroupContainer("group.example"), std::nullopt);
    // The in-memory store needs no services, so it works even while the group lookups return
    // nothing.
    MemoryUserDefaults suite;
    suite.set("k", UserDefaults::Value("v"));
    EXPECT_EQ(suite.object("k"), UserDefaults::Value("v"));
    suite.removeObject("k");
    EXPECT_EQ(suite.object("k"), std::nullopt);
}

TEST(AppGroupTest, PlatformServicesShareTheGroupSuiteAndContainer) {
    // The folder is declared first and so destroyed last, after the variable that holds its path.
    // The variable has to be in place before the services are made and used.
    orvinta::testing::TempFolder folder;
    orvinta::testing::ScopedVariable groupDir("ORVINTA_GROUP_DIR", folder.path().string());
    setAppGroupServices(makePlatformAppGroupServices());

    auto suite = appGroupSuite("group.com.orvinta.dev");
    ASSERT_NE(suite, nullptr);
    suite->set("k", UserDefaults::Value("v"));
    // Another reader of the same suite (e.g. the other program) sees the value.
    EXPECT_EQ(orvinta::platform::PreferenceStore::suite("group.com.orvinta.dev").string("k"), "v");
    suite->removeObject("k");
    EXPECT_EQ(suite->object("k"), std::nullopt);

    const auto container = appGroupContainer("group.com.orvinta.dev");
    ASSERT_TRUE(container);
    EXPECT_EQ(*container, folder.path() / "Containers" / "group.com.orvinta.dev");
    // Asking for the container also leaves it present on disk, so a caller can write into it
    // straight away.
    EXPECT_TRUE(std::filesystem::is_directory(*container));
    // A group name that is not a plain file name opens nothing.
    EXPECT_EQ(appGroupSuite("../escape"), nullptr);
    EXPECT_EQ(appGroupContainer("../escape"), std::nullopt);
    // Takes the services out while the folder still exists, so later tests don't reach a removed
    // path.
    setAppGroupServices(nullptr);
}

}  // namespace
