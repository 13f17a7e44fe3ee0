// Policy replacement (command 3): a newer policy for the same tunnel swaps
// the whole device under the same handle; anything else leaves the running
// device as it is.
#include "CountryLab.hpp"

namespace orvinta::backend::countrytest {
namespace {

// Each test builds its own CountryLab on the shared manager, so a running device never passes from
// one test to the next. Commands go through the host namespace and traffic through the client
// namespace, which is why replace() and tcpEcho() run their lambdas in different places.
class CountryReplacement : public ::testing::Test {
protected:
    void SetUp() override { COUNTRY_NEEDS_LAB(); }

    // Sends command 3 from the host namespace, where the new device's direct
    // sockets must live.
    std::string replace(CountryLab& lab, const SignedStart& next) {
        // Kept in a local because the command takes a bare pointer and length, so the bytes have
        // to live until the call returns.
        const std::string text = next.text();
        return lab.host.run(
            [&] { return replyText(countryCommand(fixture.manager, lab.handle, 3, text.data(), text.size())); });
    }
    // Returns what came back instead of asserting: a failed dial yields "dial failed", which
    // equals none of the texts sent, so the caller's comparison reports it.
    std::string tcpEcho(CountryLab& lab, const char* text) {
        return lab.client.run([&] {
            const int fd = dial("1.0.0.10", 7000);
            std::string got = fd < 0 ? "dial failed" : echo(fd, text);
            if (fd >= 0) close(fd);
            return got;
        });
    }

    PolicySigner signer;
    // Declared after signer, since members are initialised in declaration order and the fixture is
    // built from it.
    CountryManagerFixture fixture{signer};
};

TEST_F(CountryReplacement, RefusalsLeaveTheRunningDeviceAndANewerPolicyReplacesIt) {
    SignedStart first(signer);
    CountryLab lab(fixture.manager, first.text());
    ASSERT_TRUE(lab.startReply.value("ok", false)) << lab.startReply.dump();
    auto server = lab.host.run([] { return std::make_unique<TCPEcho>("1.0.0.10", 7000); });
    ASSERT_EQ(tcpEcho(lab, "one"), "one");

    const std::string mismatch =
        R"({"error":{"code":"routing_policy_unavailable","message":"Country policy rollback or identity mismatch"},"ok":false})";
    const std::string notCurrent = R"({"error":{"code":"lease_expired","message":"Country lease is not current"},"ok":false})";
    PolicySigner stranger;
    struct Case {
        const char* name;
        std::function<std::unique_ptr<SignedStart>()> make;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"same version", [&] { return std::make_unique<SignedStart>(signer); }, mismatch},
        {"older version",
         [&] { return std::make_unique<SignedStart>(signer, policyPayload(policyVersion - 1), policyVersion - 1); },
         mismatch},
        {"another country",
         [&] {
             // The policy and the selection both say FR, so the document agrees with itself, and
             // the version is newer. What is left to refuse is the difference from the running DE
             // device.
             auto s = std::make_unique<SignedStart>(signer, policyPayload(policyVersion + 1, 86400, "FR"), policyVersion + 1);
             s->document["routing"]["direct_country_code"] = "FR";
             return s;
         },
         mismatch},
        {"another tunnel",
         [&] {
             // The version is raised so that the DNS server is the difference that counts, not a
             // rollback.
             auto s = std::make_unique<SignedStart>(signer, policyPayload(policyVersion + 1), policyVersion + 1);
             s->document["connection"]["dns_servers"] = {"1.0.0.54"};
             return s;
         },
         mismatch},
        {"a lease that is not the running one",
         [&] { return std::make_unique<SignedStart>(signer, policyPayload(policyVersion + 1), policyVersion + 1, "6"); },
         notCurrent},
        {"a newer policy that fails verification",
         [&] { return std::make_unique<SignedStart>(stranger, policyPayload(policyVersion + 1), policyVersion + 1); },
         R"({"error":{"code":"internal_error","message":"Client engine operation failed"},"ok":false})"},
    };
    for (const auto& c : cases) {
        const auto next = c.make();
        EXPECT_EQ(replace(lab, *next), c.reply) << c.name;
    }
    // Still the first device: its counters went on.
    EXPECT_EQ(tcpEcho(lab, "two"), "two");
    // One start for "one" and one for "two". A swap during any of the six refusals would have
    // begun a new count, as the zero after the accepted replacement shows.
    EXPECT_EQ(lab.stats()["direct_diagnostics"]["tcp_started"], "2");

    SignedStart newer(signer, policyPayload(policyVersion + 1), policyVersion + 1);
    EXPECT_EQ(replace(lab, newer), R"({"ok":true})");
    const json after = lab.stats();
    EXPECT_EQ(after["state"], "running");
    EXPECT_EQ(after["routing_country"], "DE");
    // The new device starts its own counters, so the two earlier connections are gone from the
    // figures even though the handle is the same.
    EXPECT_EQ(after["direct_diagnostics"]["tcp_started"], "0");
    EXPECT_EQ(after["direct_tx_bytes"], "0");
    // The same handle carries traffic through the new split.
    EXPECT_EQ(tcpEcho(lab, "three"), "three");
    EXPECT_EQ(lab.stats()["direct_diagnostics"]["tcp_started"], "1");
    // Going back to the first version is a rollback.
    EXPECT_EQ(replace(lab, first), mismatch);

    // After command 0 the handle no longer accepts a replacement: a version above the running one
    // gets the lease reply here, not the mismatch reply.
    EXPECT_EQ(replyText(countryCommand(fixture.manager, lab.handle, 0, nullptr, 0)), R"({"ok":true})");
    SignedStart latest(signer, policyPayload(policyVersion + 2), policyVersion + 2);
    EXPECT_EQ(replace(lab, latest), notCurrent);
}

TEST_F(CountryReplacement, TheNewGateNeverOutlivesTheOldDeadline) {
    SignedStart first(signer);
    CountryLab lab(fixture.manager, first.text());
    ASSERT_TRUE(lab.startReply.value("ok", false)) << lab.startReply.dump();
    // The virtual clock moves without sleeping. A 60 s lease that has used 20 s leaves the 40'000
    // ms expected below; a deadline counted afresh from the replacement would show more.
    fixture.clock.advance(std::chrono::seconds(20));
    // The same lease read again: its duration would reach 60 s from now, but
    // the running deadline is 40 s away.
    SignedStart newer(signer, policyPayload(policyVersion + 1), policyVersion + 1);
    ASSERT_EQ(replace(lab, newer), R"({"ok":true})");
    EXPECT_EQ(lab.stats()["lease_remaining_ms"], 40'000);
    // Lands exactly on the deadline, with 0 ms left, and the push already answers -2. The boundary
    // instant therefore counts as expired.
    fixture.clock.advance(std::chrono::seconds(40));
    const auto packet = ipv4Packet({.destination = "9.9.9.9"});
    EXPECT_EQ(countryPush(fixture.manager, lab.handle, 0, packet.data(), packet.size()), -2);
}

}  // namespace
}  // namespace orvinta::backend::countrytest
