// The configuration text, endpoint resolution, statistics read-back and the
// device assembly's refusals.

#include <OrvintaCoding/Base64.hpp>
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "backend/DeviceAssembly.hpp"
#include "backend/Error.hpp"
#include "support/EngineFixtures.hpp"

namespace orvinta::backend {
namespace {

using namespace testing;
using nlohmann::json;

// Expects valid Base64, since the decoded result is dereferenced unchecked. Each byte becomes two
// lower-case digits, and the third character of the buffer holds the terminator.
std::string hexOf(const std::string& base64Text) {
    const auto bytes = base64::decode(base64Text);
    std::string out;
    char digits[3];
    for (const auto b : *bytes) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        out += digits;
    }
    return out;
}

// Turns an expected failure into "code: message", so one comparison covers both parts. Only Error
// is caught; another exception type escapes and fails the test. "ok" means that nothing was
// thrown.
std::string errorOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const Error& error) {
        return error.code() + ": " + error.message();
    }
    return "ok";
}

// The whole text is compared, so an added, missing or reordered line fails here, as does a lost
// final newline.
TEST(ConfigurationText, WireGuardHasExactlyTheEightLinesInOrder) {
    json doc = startDocument();
    const std::string text = configuration("198.51.100.7:443", startConfig(doc));
    EXPECT_EQ(text, "private_key=" + hexOf(clientKeys().privateKey) +
                        "\nlisten_port=0\nreplace_peers=true\npublic_key=" + hexOf(serverKeys().publicKey) +
                        "\nreplace_allowed_ips=true\nendpoint=198.51.100.7:443\npersistent_keepalive_interval=25\n"
                        "allowed_ip=0.0.0.0/0\n");
}

TEST(ConfigurationText, RoutesInDocumentOrderAndHushveilLinesCanonical) {
    json doc = startDocument();
    doc["connection"]["allowed_ips"] = {"10.7.0.0/16", "0.0.0.0/1"};
    EXPECT_TRUE(configuration("x:1", startConfig(doc)).ends_with("allowed_ip=10.7.0.0/16\nallowed_ip=0.0.0.0/1\n"));

    // The parameter lines in another order come out in canonical order,
    // between the interface lines and the peer's key.
    const std::string shuffled = "h4=8\nh3=7\nh2=6\nh1=5\ns4=0\ns3=0\ns2=30\ns1=20\njmax=70\njmin=40\njc=4\n";
    const std::string text = configuration("198.51.100.7:443", startConfig(hushStartDocument(shuffled)));
    // Cuts out what stands between the end of the replace_peers line and the public_key line,
    // which must be the parameter lines and nothing else.
    const auto from = text.find("replace_peers=true\n") + std::string("replace_peers=true\n").size();
    EXPECT_EQ(text.substr(from, text.find("public_key=") - from), hushTestParameters);
}

TEST(ConfigurationText, ARefusedParameterSetOrKeyIsAnError) {
    StartConfig hush = startConfig(hushStartDocument(hushTestParameters));
    // Has the length and alphabet of a SHA-256 digest in hex but belongs to other text, so the
    // refusal is about the mismatch and not the form.
    hush.connection.engine_config->parameters_sha256 = std::string(64, 'a');
    EXPECT_EQ(errorOf([&] { configuration("x:1", hush); }), "config_unsupported: Invalid Hush parameter set");
    StartConfig bad = startConfig(startDocument());
    // Valid Base64 that decodes to only three bytes, so decoding succeeds and the length is what
    // is wrong.
    bad.private_key = "AAAA";
    EXPECT_EQ(errorOf([&] { configuration("x:1", bad); }), "invalid_key: Invalid private key");
}

TEST(EndpointResolution, LiteralsNamesAndTheirFailures) {
    // Throws when called. For the address literals that proves the lookup is not used; for a name
    // further down it stands for a failing resolver.
    const NameLookup never = [](const std::string&) -> std::vector<IPAddress> { throw std::runtime_error("called"); };
    EXPECT_EQ(resolveEndpoint("198.51.100.7", 443, never), "198.51.100.7:443");
    // An IPv6 literal gets brackets, otherwise its last group could not be told from the port.
    EXPECT_EQ(resolveEndpoint("2001:db8::7", 443, never), "[2001:db8::7]:443");

    // Makes a lookup that returns the given addresses in order, whatever name it is asked for. The
    // texts are captured by value, and each must parse because the result is dereferenced.
    const auto fixed = [](std::vector<std::string> texts) {
        return [texts](const std::string&) {
            std::vector<IPAddress> out;
            for (const auto& t : texts) out.push_back(*IPAddress::parse(t));
            return out;
        };
    };
    EXPECT_EQ(resolveEndpoint("node.example", 51820, fixed({"224.0.0.1", "::", "fe80::1%2", "2001:db8::9", "192.0.2.4"})),
              "[2001:db8::9]:51820");
    // The lookup itself succeeds here but leaves nothing usable, which has a message of its own,
    // unlike a lookup that throws or takes too long.
    EXPECT_EQ(errorOf([&] { resolveEndpoint("node.example", 1, fixed({"224.0.0.5", "ff02::1"})); }),
              "endpoint_unavailable: Endpoint DNS returned no usable addresses");
    EXPECT_EQ(errorOf([&] { resolveEndpoint("node.example", 1, never); }),
              "endpoint_unavailable: Endpoint DNS resolution failed");
    // A lookup that answers only once the test lets it, after the limit.
    auto let = std::make_shared<std::promise<void>>();
    // Shared with the lookup, which may still be running after resolveEndpoint has given up on it.
    // Owning the promise jointly keeps it alive for whichever side finishes last.
    auto answered = std::make_shared<std::promise<void>>();
    const NameLookup held = [opened = let->get_future().share(), answered](const std::string&) {
        // The wait is bounded, so the lookup still ends if the test stops before it fulfils the
        // promise.
        opened.wait_for(std::chrono::seconds(10));
        answered->set_value();
        return std::vector<IPAddress>{*IPAddress::parse("192.0.2.4")};
    };
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(errorOf([&] { resolveEndpoint("node.example", 1, held, std::chrono::milliseconds(50)); }),
              "endpoint_unavailable: Endpoint DNS resolution failed");
    // The limit is 50 ms and the rest is slack for a busy machine. Waiting for the held lookup
    // would take up to 10 seconds, so the two cannot be confused.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(350));
    // The late answer still comes and has no one to go to.
    let->set_value();
    EXPECT_EQ(answered->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The system resolver answers for the local name.
    const std::string local = resolveEndpoint("localhost", 7);
    // Either family is accepted, because the order of the local addresses depends on the system.
    EXPECT_TRUE(local == "127.0.0.1:7" || local == "[::1]:7") << local;
}

// A counter that is no plain number or does not fit in 64 bits reads as "0", and leading zeros are
// dropped. When a key is repeated the last value wins, and lines that make no sense are ignored.
TEST(StatisticsReadBack, ParsesTheGetText) {
    struct Case {
        const char* text;
        const char* rx;
        const char* tx;
        std::optional<std::string> handshake;
    };
    // 18446744073709551615 is the largest counter that fits, and one more gives "0". A handshake
    // needs both seconds and nanoseconds, with the latter below 1000000000. The fraction loses its
    // trailing zeros: 500000000 becomes .5 and 0 leaves no fraction at all.
    const Case cases[] = {
        {"rx_bytes=12\ntx_bytes=x\nlast_handshake_time_sec=0\n", "12", "0", std::nullopt},
        {"rx_bytes=007\ntx_bytes=18446744073709551615\n", "7", "18446744073709551615", std::nullopt},
        {"tx_bytes=18446744073709551616\nrx_bytes=-1\n", "0", "0", std::nullopt},
        {"last_handshake_time_sec=1700000000\nlast_handshake_time_nsec=500000000\n", "0", "0", "2023-11-14T22:13:20.5Z"},
        {"last_handshake_time_sec=1700000000\nlast_handshake_time_nsec=0\n", "0", "0", "2023-11-14T22:13:20Z"},
        {"last_handshake_time_sec=1700000000\nlast_handshake_time_nsec=123456789\n", "0", "0",
         "2023-11-14T22:13:20.123456789Z"},
        {"last_handshake_time_sec=1700000000\nlast_handshake_time_nsec=1000000000\n", "0", "0", std::nullopt},
        {"last_handshake_time_sec=1700000000\n", "0", "0", std::nullopt},
        {"rx_bytes=1\nrx_bytes=2\nnoise\n=3\n", "2", "0", std::nullopt},
    };
    for (const auto& c : cases) {
        const Stats stats = statsFromGetText(c.text);
        EXPECT_EQ(stats.rx_bytes, c.rx) << c.text;
        EXPECT_EQ(stats.tx_bytes, c.tx) << c.text;
        EXPECT_EQ(stats.last_handshake_at, c.handshake) << c.text;
    }
}

TEST(DeviceAssembly, OnlyThePacketBridgeModeIsBuilt) {
    DeviceAssembly assembly;
    auto gate = std::make_shared<LeaseGate>([] { return std::int64_t{0}; });
    gate->replace(nullptr, GateState{true, 0, true});

    json tun = startDocument();
    tun["mode"] = "tun_fd";
    tun["tun_fd"] = 5;
    EXPECT_EQ(errorOf([&] { assembly.build(startConfig(tun), gate, {}); }),
              "tun_open_failed: Platform TUN could not be opened");

    StartConfig routed = startConfig(startDocument());
    // Set on the parsed configuration, which otherwise equals the one built successfully below, so
    // the country selection alone causes the refusal.
    routed.routing = CountrySelection{"prod", "DE", 2026111502, std::string(64, 'a'), 3};
    EXPECT_EQ(errorOf([&] { assembly.build(routed, gate, {}); }),
              "routing_mode_unsupported: Country forwarding requires the Android protected adapter");

    // A packet-bridge document gets an engine with the bridge as its device.
    auto built = assembly.build(startConfig(startDocument()), gate, {});
    ASSERT_TRUE(built.control && built.bridge);
    EXPECT_EQ(built.bridge->MTU(), 1420);
    // The text from configuration() goes into a real engine here, which shows that the engine
    // accepts what the tests above compare only as text.
    built.control->IpcSet(configuration("127.0.0.1:9", startConfig(startDocument())));
    const Stats stats = assembly.readStats(*built.control);
    EXPECT_EQ(stats.rx_bytes, "0");
    // No peer has answered yet, so the handshake time has to be absent instead of showing the
    // epoch.
    EXPECT_FALSE(stats.last_handshake_at);
    built.control->Close();
}

}  // namespace
}  // namespace orvinta::backend
