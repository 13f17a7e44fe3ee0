/*
 * Feeds key=value configuration text to an engine and checks the text it gives back or the error
 * it reports. The fixture builds engines on a virtual clock with callbacks that discard their
 * data, so these cases need no network. Errors are compared word for word, which makes their
 * wording and line numbers part of what callers can rely on. Where a test calls set several times
 * on one engine, each step builds on the state left by the one before, so the order matters. The
 * last test uses a connected pair instead, to see real counters in the text.
 */
#include <gtest/gtest.h>

#include "support/Harness.hpp"

namespace {

using namespace wgtest;

struct WireGuardConfig : ::testing::Test {
    // Engines hold a pointer to this clock, so they must not outlive the fixture; the tests keep
    // them as locals.
    VirtualClock clock;
    wg::Key key = wg::crypto::generatePrivateKey();
    wg::Key peerKey = wg::crypto::generatePrivateKey();
    std::string peer = hex(wg::crypto::publicKey(peerKey));

    std::unique_ptr<wg::Engine> engine(wg::Flavor flavor) {
        wg::EngineOptions o;
        o.flavor = flavor;
        o.clock = &clock;
        return std::make_unique<wg::Engine>(o, [](const wg::Endpoint&, wg::ByteView) {}, [](wg::ByteView) {});
    }

    std::string serviceText(const std::string& hushveil = {}) {
        return "private_key=" + hex(key) + "\nlisten_port=0\nreplace_peers=true\n" + hushveil + "public_key=" + peer +
               "\nreplace_allowed_ips=true\nendpoint=198.51.100.7:443\npersistent_keepalive_interval=25\nallowed_ip=0.0.0.0/0\n";
    }
};

TEST_F(WireGuardConfig, ServiceTextIsAcceptedAndReadBack) {
    auto e = engine(wg::Flavor::WireGuard);
    const auto result = e->set(serviceText());
    ASSERT_TRUE(result.ok) << result.error;
    // The read-back is not a copy of the input: the replace commands are actions and leave no
    // line, while counters, handshake time and protocol version are added.
    EXPECT_EQ(e->get(),
              "listen_port=0\npublic_key=" + peer +
                  "\nendpoint=198.51.100.7:443\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=0\n"
                  "rx_bytes=0\npersistent_keepalive_interval=25\nallowed_ip=0.0.0.0/0\nprotocol_version=1\n");
    EXPECT_EQ(e->publicKey(), wg::crypto::publicKey(key));
    // Secrets are never in the read-back text.
    EXPECT_EQ(e->get().find(hex(key)), std::string::npos);
}

TEST_F(WireGuardConfig, HushveilKeysOnlyOnTheHushveilEngine) {
    const std::string lines = "jc=4\njmin=40\njmax=70\ns1=0\ns2=0\ns3=0\ns4=0\nh1=5\nh2=6\nh3=7\nh4=8\n";
    auto hush = engine(wg::Flavor::Hushveil);
    ASSERT_TRUE(hush->set(serviceText(lines)).ok);
    // Parameters set to zero are written too, and the block keeps its place between the interface
    // and the peer.
    EXPECT_NE(hush->get().find("listen_port=0\n" + lines + "public_key="), std::string::npos);

    auto plain = engine(wg::Flavor::WireGuard);
    const auto refused = plain->set(serviceText(lines));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "line 4: key jc needs the Hushveil engine");
    // The three lines before the refused one were valid, yet neither the key nor the peer was
    // kept.
    EXPECT_EQ(plain->get(), "listen_port=0\n");  // nothing applied
}

TEST_F(WireGuardConfig, BadLinesGiveErrorsWithoutValues) {
    const std::string secret = hex(key);
    // The flavor comes last and has a default, so that just the Hushveil cases need to name it.
    struct Case {
        std::string text;
        std::string error;
        wg::Flavor flavor = wg::Flavor::WireGuard;
    };
    // Errors found in a single line carry its number. Conflicts between values do not: in jmin=20
    // with jmax=10 both lines are well formed and only the pair is wrong. After public_key the
    // lines belong to a peer, so a private_key there is an unknown peer key.
    const std::vector<Case> cases = {
        {"private_key=" + secret.substr(1) + "\n", "line 1: invalid value for private_key"},
        {"private_key=" + secret.substr(0, 63) + "g\n", "line 1: invalid value for private_key"},
        {secret + "\n", "line 1: expected key=value"},
        {"private_key=" + secret, "line 1: line does not end in a line feed"},
        {"listen_port=65536\n", "line 1: invalid value for listen_port"},
        {"listen_port=01\n", "line 1: invalid value for listen_port"},
        {"secret_thing=" + secret + "\n", "line 1: unknown interface key"},
        {"replace_peers=yes\n", "line 1: invalid value for replace_peers"},
        {"\nlisten_port=1\n", "line 1: empty line"},
        {"public_key=" + peer + "\npreshared_key=" + secret.substr(2) + "\n", "line 2: invalid value for preshared_key"},
        {"public_key=" + peer + "\nendpoint=vpn.example.com:443\n", "line 2: invalid value for endpoint"},
        {"public_key=" + peer + "\nendpoint=198.51.100.7\n", "line 2: invalid value for endpoint"},
        {"public_key=" + peer + "\nendpoint=[fe80::1%eth0]:1\n", "line 2: invalid value for endpoint"},
        {"public_key=" + peer + "\nallowed_ip=10.0.0.0/33\n", "line 2: invalid value for allowed_ip"},
        {"public_key=" + peer + "\nallowed_ip=10.0.0.0\n", "line 2: invalid value for allowed_ip"},
        // The address parser reads C strings: nothing may hide behind a NUL.
        {"public_key=" + peer + "\nallowed_ip=10.0.0.0" + std::string(1, '\0') + "junk/8\n", "line 2: invalid value for allowed_ip"},
        {"public_key=" + peer + "\nallowed_ip=10.0.0.0/8" + std::string(1, '\0') + "junk\n", "line 2: invalid value for allowed_ip"},
        {"public_key=" + peer + "\nallowed_ip=fd00::" + std::string(1, '\0') + "/64\n", "line 2: invalid value for allowed_ip"},
        {"public_key=" + peer + "\nallowed_ip=10.0.0.0/+8\n", "line 2: invalid value for allowed_ip"},
        {"public_key=" + peer + "\nendpoint=198.51.100.7" + std::string(1, '\0') + "junk:443\n", "line 2: invalid value for endpoint"},
        {"public_key=" + peer + "\nendpoint=[2001:db8::7" + std::string(1, '\0') + "]:443\n", "line 2: invalid value for endpoint"},
        {"public_key=" + peer + "\npersistent_keepalive_interval=-1\n", "line 2: invalid value for persistent_keepalive_interval"},
        {"public_key=" + peer + "\nprotocol_version=2\n", "line 2: unsupported protocol_version"},
        {"public_key=" + peer + "\nprivate_key=" + secret + "\n", "line 2: unknown peer key"},
        {"jc=1\njmin=20\njmax=10\n", "invalid junk parameters", wg::Flavor::Hushveil},
        {"h1=5\nh2=5\n", "message headers must be distinct", wg::Flavor::Hushveil},
        {"s1=99999\n", "invalid padding size", wg::Flavor::Hushveil},
        {"jc=-1\n", "line 1: invalid value for jc", wg::Flavor::Hushveil},
    };
    for (const auto& c : cases) {
        // A new engine for each case, so no earlier text can influence the result.
        auto e = engine(c.flavor);
        const auto result = e->set(c.text);
        EXPECT_FALSE(result.ok) << c.text;
        EXPECT_EQ(result.error, c.error) << c.text;
        // Searching for the first 16 digits also catches an error that quotes just part of the
        // key.
        EXPECT_EQ(result.error.find(secret.substr(0, 16)), std::string::npos);
    }
}

TEST_F(WireGuardConfig, ReplaceRemoveAndUpdateOnly) {
    auto e = engine(wg::Flavor::WireGuard);
    const std::string other = hex(wg::crypto::publicKey(wg::crypto::generatePrivateKey()));
    ASSERT_TRUE(e->set("public_key=" + peer + "\nallowed_ip=10.0.0.0/24\nallowed_ip=fd00::/64\npublic_key=" + other +
                       "\nendpoint=[2001:db8::7]:443\n")
                    .ok);
    std::string text = e->get();
    EXPECT_NE(text.find("allowed_ip=10.0.0.0/24\nallowed_ip=fd00::/64\n"), std::string::npos);
    EXPECT_NE(text.find("endpoint=[2001:db8::7]:443\n"), std::string::npos);

    // Adding keeps old routes; replace_allowed_ips drops them first.
    ASSERT_TRUE(e->set("public_key=" + peer + "\nallowed_ip=10.1.0.0/16\n").ok);
    // The new route is listed after the old ones.
    EXPECT_NE(e->get().find("allowed_ip=fd00::/64\nallowed_ip=10.1.0.0/16\n"), std::string::npos);
    ASSERT_TRUE(e->set("public_key=" + peer + "\nreplace_allowed_ips=true\nallowed_ip=10.2.0.0/16\n").ok);
    text = e->get();
    EXPECT_EQ(text.find("10.0.0.0/24"), std::string::npos);
    EXPECT_NE(text.find("allowed_ip=10.2.0.0/16\n"), std::string::npos);
    // Host bits are masked off; IPv6 is written as RFC 5952 has it.
    ASSERT_TRUE(e->set("public_key=" + peer + "\nallowed_ip=10.3.4.5/16\nallowed_ip=::1.2.3.7/126\n").ok);
    text = e->get();
    EXPECT_NE(text.find("allowed_ip=10.3.0.0/16\nallowed_ip=::102:304/126\n"), std::string::npos) << text;

    ASSERT_TRUE(e->set("public_key=" + other + "\nremove=true\n").ok);
    EXPECT_EQ(e->get().find(other), std::string::npos);
    // With update_only, naming an unknown peer is no error, but the peer is not created and its
    // route is ignored.
    ASSERT_TRUE(e->set("public_key=" + other + "\nupdate_only=true\nallowed_ip=10.9.0.0/16\n").ok);
    EXPECT_EQ(e->get().find(other), std::string::npos);
    ASSERT_TRUE(e->set("replace_peers=true\n").ok);
    EXPECT_EQ(e->get(), "listen_port=0\n");

    // A failing line anywhere leaves the engine as it was.
    ASSERT_TRUE(e->set("listen_port=5000\n").ok);
    // The port line is valid and comes before the bad one, so reading 5000 back shows that the
    // whole text is checked before any of it takes effect.
    EXPECT_FALSE(e->set("listen_port=6000\npublic_key=" + peer + "\nallowed_ip=bad\n").ok);
    EXPECT_EQ(e->get(), "listen_port=5000\n");
}

TEST(WireGuardConfigCounters, GetReportsTrafficAndLastHandshake) {
    Pair pair;
    pair.connect();
    pair.server.engine->send(ipv4("10.0.0.1", "10.0.0.2", 500));
    pair.net.pump();
    const std::string text = pair.client.engine->get();
    const auto c = *pair.client.engine->counters(pair.server.publicKey);
    // The 500-byte packet arrives encrypted, with its header and tag, so the count has to be above
    // its plain size.
    EXPECT_GT(c.rxBytes, 500u);
    EXPECT_NE(text.find("rx_bytes=" + std::to_string(c.rxBytes) + "\n"), std::string::npos);
    EXPECT_NE(text.find("tx_bytes=" + std::to_string(c.txBytes) + "\n"), std::string::npos);
    // Time in the simulated network moves only when told to, so the handshake time can be compared
    // to the exact second.
    EXPECT_NE(text.find("last_handshake_time_sec=1700000000\nlast_handshake_time_nsec=0\n"), std::string::npos);
}

}  // namespace
