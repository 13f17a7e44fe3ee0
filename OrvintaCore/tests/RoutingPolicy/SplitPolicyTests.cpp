#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Routing/RoutingPolicy.hpp"
#include "PolicyFixture.hpp"
#include "support/ThrownProblem.hpp"

using namespace orvinta;
using namespace orvinta::testing;

namespace {

using Blocks = std::vector<std::string>;

std::string dotted(std::uint64_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// The fewest aligned CIDR blocks covering [start, end).
Blocks cover(std::uint64_t start, std::uint64_t end) {
    Blocks blocks;
    while (start < end) {
        int bits = 32;
        while (bits > 0) {
            const std::uint64_t size = std::uint64_t{1} << (33 - bits);
            if (start % size != 0 || start + size > end) break;
            --bits;
        }
        blocks.push_back(dotted(start) + "/" + std::to_string(bits));
        start += std::uint64_t{1} << (32 - bits);
    }
    return blocks;
}

Blocks join(Blocks a, const Blocks& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

constexpr std::uint64_t all = 4'294'967'296;
constexpr std::uint64_t one = 1u << 24;  // 1.0.0.0

std::string partitionCode(const Blocks& direct, const Blocks& tunnel) {
    return problemCode([&] { RoutingPolicy::validatePartition(direct, tunnel); });
}

TEST(SplitPartition, CoversTheSpaceExactlyOnce) {
    const Blocks direct{"1.0.0.0/8"};
    const Blocks rest = join({"0.0.0.0/8"}, cover(2 * one, all));
    EXPECT_EQ(partitionCode(direct, rest), "<none>");
    EXPECT_EQ(partitionCode({"2.0.0.0/8", "3.0.0.0/8"}, join(cover(0, 2 * one), cover(4 * one, all))), "<none>");

    const struct {
        const char* name;
        Blocks direct;
        Blocks tunnel;
    } refused[] = {
        {"whole space direct", {"0.0.0.0/0"}, rest},
        {"whole space tunnel", direct, {"0.0.0.0/0"}},
        {"direct prefix 7", {"2.0.0.0/7"}, join(cover(0, 2 * one), cover(4 * one, all))},
        {"direct in reserved 10/8", {"10.0.0.0/8"}, join(cover(0, 10 * one), cover(11 * one, all))},
        {"direct in reserved 192.168/16",
         {"1.0.0.0/8", "192.168.0.0/16"},
         join(join({"0.0.0.0/8"}, cover(2 * one, 3'232'235'520)), cover(3'232'301'056, all))},
        {"block in both lists", direct, join(rest, {"1.0.0.0/8"})},
        {"gap", direct, join({"0.0.0.0/8"}, cover(3 * one, all))},
        {"ends early", direct, join({"0.0.0.0/8"}, cover(2 * one, all - 256))},
        {"empty direct", {}, cover(0, all)},
        {"empty tunnel", direct, {}},
        {"leading zero in octet", {"01.0.0.0/8"}, rest},
        {"leading zero in prefix", {"1.0.0.0/08"}, rest},
        {"signed prefix", {"1.0.0.0/+8"}, rest},
        {"signed octet", {"+1.0.0.0/8"}, rest},
        {"space", {" 1.0.0.0/8"}, rest},
        {"three octets", {"1.0.0/8"}, rest},
        {"five octets", {"1.0.0.0.0/8"}, rest},
        {"no prefix", {"1.0.0.0"}, rest},
        {"two prefixes", {"1.0.0.0/8/1"}, rest},
        {"host bits set", {"1.0.0.1/8"}, rest},
        {"octet over 255", {"1.0.0.256/32"}, rest},
        {"prefix over 32", {"1.0.0.0/33"}, rest},
        {"empty prefix", {"1.0.0.0/"}, rest},
    };
    for (const auto& c : refused) EXPECT_EQ(partitionCode(c.direct, c.tunnel), "routing_policy_unavailable") << c.name;
}

TEST(SplitPartition, EntryLimits) {
    // 16,384 direct /24 blocks make 1.0.0.0/10; one more is over the limit.
    const std::uint64_t limit = 16'384;
    Blocks direct;
    for (std::uint64_t i = 0; i <= limit; ++i) direct.push_back(dotted(one + i * 256) + "/24");
    Blocks atLimit(direct.begin(), direct.end() - 1);
    EXPECT_EQ(partitionCode(atLimit, join({"0.0.0.0/8"}, cover(one + limit * 256, all))), "<none>");
    EXPECT_EQ(partitionCode(direct, join({"0.0.0.0/8"}, cover(one + (limit + 1) * 256, all))),
              "routing_policy_unavailable");

    Blocks tunnel{"0.0.0.0/8"};
    for (std::uint64_t i = 0; i < limit; ++i) tunnel.push_back(dotted(2 * one + i * 256) + "/24");
    const Blocks tail = cover(2 * one + limit * 256, all);
    EXPECT_EQ(partitionCode({"1.0.0.0/8"}, join(tunnel, tail)), "routing_policy_unavailable");
}

RoutingPolicy policyWithTunnel(Blocks tunnel) {
    RoutingPolicy policy;
    policy.tunnel_ipv4 = std::move(tunnel);
    return policy;
}

TEST(SplitPolicy, ProtectedRoutesAppendTheDNSServers) {
    const RoutingPolicy policy = policyWithTunnel({"0.0.0.0/8", "2.0.0.0/7", "10.0.0.0/8"});
    EXPECT_EQ(policy.protectedIPv4Routes({}), policy.tunnel_ipv4);
    EXPECT_EQ(policy.protectedIPv4Routes({"1.1.1.1", "10.0.0.53", "1.1.1.1"}),
              (Blocks{"0.0.0.0/8", "2.0.0.0/7", "10.0.0.0/8", "1.1.1.1/32", "10.0.0.53/32", "1.1.1.1/32"}));
    for (const char* server : {"::1", "2001:db8::1", "08.8.8.8", "0.0.0.0", "8.8.8", "8.8.8.8/32", ""}) {
        EXPECT_THROW(policy.protectedIPv4Routes({"1.1.1.1", server}), APIProblem) << server;
    }
}

// --- The shipped policy file -----------------------------------------------------

const Date policyNow = at("2026-12-15T00:00:00Z");

class BundledSplitPolicy : public PolicyFixture {
protected:
    RoutingPolicy document() const {
        RoutingPolicy policy;
        policy.format = "orvinta-cn-ipv4-v1";
        policy.environment = "dev";
        policy.version = 42;
        policy.issued_at = at("2026-12-01T00:00:00Z");
        policy.expires_at = at("2026-12-20T00:00:00Z");
        policy.source_sha256 = std::string(64, 'e');
        policy.direct_ipv4 = {"1.0.0.0/8"};
        policy.tunnel_ipv4 = join({"0.0.0.0/8"}, cover(2 * one, all));
        policy.dns = "tunnel";
        policy.ipv6 = "block";
        return policy;
    }

    // Writes the signed document as dev-policy.json; returns the matching selection.
    RoutingSelection install(const RoutingPolicy& policy, const TestKey& signer, std::size_t padTo = 0) {
        const std::string payload = JSON::encoder().encode(policy);
        std::string file = envelopeJSON(envelope(payload, signer));
        if (padTo > file.size()) file.append(padTo - file.size(), ' ');
        writeResource(policy.environment + "-policy", file);
        return RoutingSelection{policy.environment, policy.version, sha256Hex(payload), true, std::nullopt};
    }

    std::string code(const RoutingSelection& selection) const {
        return policyOutcome([&] { RoutingPolicy::bundled(selection, policyNow); });
    }
};

TEST_F(BundledSplitPolicy, LoadsAndVerifies) {
    const RoutingPolicy expected = document();
    const RoutingSelection selection = install(expected, key_);
    EXPECT_EQ(RoutingPolicy::bundled(selection, policyNow), expected);

    RoutingPolicy local = expected;
    local.environment = "local";
    EXPECT_EQ(RoutingPolicy::bundled(install(local, key_), policyNow), local);

    // The file at the top of the data folder serves when the routing folder has none.
    std::filesystem::rename(folder_ / "routing" / "dev-policy.json", folder_ / "dev-policy.json");
    EXPECT_EQ(code(selection), "accepted");
}

TEST_F(BundledSplitPolicy, NoPolicyForProdOrDisabledSelections) {
    std::filesystem::remove(folder_ / "routing" / "trust.json");
    EXPECT_EQ(code(RoutingSelection{"prod", 42, std::string(64, 'a'), true, std::nullopt}), "routing_mode_unsupported");
    EXPECT_EQ(code(RoutingSelection{"dev", 42, std::string(64, 'a'), false, std::nullopt}), "routing_mode_unsupported");
    EXPECT_EQ(code(RoutingSelection{"dev", 42, std::string(64, 'a'), true, std::nullopt}),
              "routing_policy_unavailable");
}

TEST_F(BundledSplitPolicy, FileSizeLimit) {
    EXPECT_EQ(code(install(document(), key_, RoutingPolicy::maxResourceBytes)), "accepted");
    EXPECT_EQ(code(install(document(), key_, RoutingPolicy::maxResourceBytes + 1)), "routing_policy_unavailable");
}

// The peak resident size of this process in kB ("VmHWM"), after `reset` set it
// back to the current size.
long splitPolicyPeakKB(bool reset) {
    if (reset) std::ofstream("/proc/self/clear_refs") << "5";
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return -1;
}

TEST_F(BundledSplitPolicy, OversizedFileIsRefusedBeforeItIsRead) {
    const RoutingSelection selection = install(document(), key_);
    // 256 MiB that take no disk space: reading them would take as much memory.
    std::filesystem::resize_file(folder_ / "routing" / "dev-policy.json", std::uintmax_t{256} << 20);
    const long before = splitPolicyPeakKB(true);
    ASSERT_GT(before, 0);
    EXPECT_EQ(code(selection), "routing_policy_unavailable");
    EXPECT_LT(splitPolicyPeakKB(false) - before, 32 * 1024) << "the file was read before its size was checked";
}

TEST_F(BundledSplitPolicy, RefusedDocuments) {
    EXPECT_EQ(code(RoutingSelection{"dev", 42, std::string(64, 'a'), true, std::nullopt}),
              "routing_policy_unavailable");  // no file

    const TestKey other("P-256");
    EXPECT_EQ(code(install(document(), other)), "routing_policy_unavailable");

    RoutingSelection selection = install(document(), key_);
    selection.version = 43;
    EXPECT_EQ(code(selection), "routing_policy_unavailable");

    writeTrust(key_, 43);
    EXPECT_EQ(code(install(document(), key_)), "routing_policy_unavailable");
    writeTrust(key_, 42);
    EXPECT_EQ(code(install(document(), key_)), "accepted");
    writeTrust(key_, 42, "rotated");
    EXPECT_EQ(code(install(document(), key_)), "routing_policy_unavailable");
    writeTrust(key_);

    const std::vector<std::pair<std::function<void(RoutingPolicy&)>, const char*>> cases{
        {[](auto& p) { p.format = "orvinta-country-ipv4-v2"; }, "routing_policy_unavailable"},
        {[](auto& p) { p.dns = "direct"; }, "routing_policy_unavailable"},
        {[](auto& p) { p.ipv6 = "allow"; }, "routing_policy_unavailable"},
        {[](auto& p) { p.source_sha256 = "abc"; }, "routing_policy_unavailable"},
        {[](auto& p) { p.expires_at = policyNow; }, "routing_policy_unavailable"},
        {[](auto& p) { p.issued_at = policyNow.addingSeconds(301); }, "routing_policy_unavailable"},
        {[](auto& p) { p.issued_at = policyNow.addingSeconds(300); }, "accepted"},
        {[](auto& p) { p.direct_ipv4 = {"10.0.0.0/8"}; }, "routing_policy_unavailable"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        RoutingPolicy policy = document();
        cases[i].first(policy);
        EXPECT_EQ(code(install(policy, key_)), cases[i].second) << "case " << i;
    }

    // The payload's digest pinned by the selection, but another document in the file.
    RoutingSelection pinned = install(document(), key_);
    RoutingPolicy changed = document();
    changed.direct_ipv4 = {"2.0.0.0/8"};
    changed.tunnel_ipv4 = join(cover(0, 2 * one), cover(3 * one, all));
    install(changed, key_);
    EXPECT_EQ(code(pinned), "routing_policy_unavailable");

    // A date with a fraction is not the document's format.
    const std::string payload = JSON::encoder().encode(document());
    std::string fractional = payload;
    fractional.replace(fractional.find("2026-12-01T00:00:00Z"), 20, "2026-12-01T00:00:00.0Z");
    writeResource("dev-policy", envelopeJSON(envelope(fractional, key_)));
    EXPECT_EQ(code(RoutingSelection{"dev", 42, sha256Hex(fractional), true, std::nullopt}), "decoding");
}

}  // namespace
