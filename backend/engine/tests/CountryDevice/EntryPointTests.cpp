// The routing start and the country entry points: argument checks, the
// routing validation with its codes and messages, and the replies.
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "CountryFixtures.hpp"

namespace orvinta::backend::countrytest {
namespace {

// Checks the order in which the entry points refuse bad input; no call in these tests gets as far
// as a running device, so they need no network namespace. Some calls pass the fixture's manager,
// built with the test's own signer, while the ov_ functions take none and answer from the
// process's managers. Buffers and arguments are judged first, then the document, and the handle or
// the policy last. Giving one call two things wrong, such as a bad document and an unknown handle,
// shows which check comes first.
char* start(Manager& manager, const std::string& text, ov_protect_socket_fn protect = protectAll) {
    return countryStart(manager, text.data(), text.size(), protect, nullptr);
}

TEST(CountryEntryPoints, StartWithoutProtectionAnswersWithAnEmptyMessageAndRegistersNothing) {
    PolicySigner signer;
    CountryManagerFixture fixture(signer);
    SignedStart doc(signer);
    // A valid document is passed on purpose, so the missing callback is the only reason left for
    // the refusal.
    EXPECT_EQ(replyText(start(fixture.manager, doc.text(), nullptr)),
              R"({"error":{"code":"routing_mode_unsupported","message":""},"ok":false})");
    // The real entry point answers the same before it looks at the document.
    EXPECT_EQ(replyText(ov_country_start(nullptr, 0, nullptr, nullptr)),
              R"({"error":{"code":"routing_mode_unsupported","message":""},"ok":false})");
    // The first handle a manager gives out is 1, so finding it unknown shows that the refused
    // start left nothing behind.
    EXPECT_EQ(replyText(countryCommand(fixture.manager, 1, 1, nullptr, 0)),
              R"({"error":{"code":"invalid_handle","message":"Unknown engine handle"},"ok":false})");
}

// Documents refused before any device is made; none of these needs a policy
// that verifies, so the process's own country manager answers them too.
TEST(CountryEntryPoints, RoutingValidationTable) {
    // The signer and the signed start live outside the loop and are shared by all cases; just the
    // manager and the document copy are made anew for each.
    PolicySigner signer;
    SignedStart signedStart(signer);
    const json base = signedStart.document;
    // Refusals of connection values, of the selection and of the policy share this one reply. Such
    // a case shows that the document is refused, but the text does not say by which rule, so each
    // case should change one thing only.
    const std::string internal = R"({"error":{"code":"internal_error","message":"Client engine operation failed"},"ok":false})";
    // Builds the expected reply as text. It is compared as a whole string, so the member order and
    // the spacing must match the real reply as well as the code and message.
    const auto failure = [](const std::string& code, const std::string& message) {
        return json{{"error", {{"code", code}, {"message", message}}}, {"ok", false}}.dump();
    };
    // Each change works on a valid document and breaks it in one respect; reply is the complete
    // text expected for it.
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        std::string reply;
    };
    // The rows follow the path through validation: members, descriptors, mode, lease, connection,
    // selection, then the policy itself. A lease ending at(1) leaves nothing because one second is
    // held back. The strings with a NUL give their length (9+1+4+3 makes 17, 7+1+4 makes 12),
    // since a plain literal would be cut at the NUL and become an ordinary address.
    const std::vector<Case> cases = {
        {"extra member", [](json& d) { d["extra"] = 1; }, failure("invalid_config", "Invalid routing configuration")},
        {"extra connection member", [](json& d) { d["connection"]["colour"] = "red"; },
         failure("invalid_config", "Invalid routing configuration")},
        {"private key given", [](json& d) { d["private_key"] = "x"; },
         failure("invalid_config", "Invalid routing descriptors")},
        {"tun name given", [](json& d) { d["tun_name"] = "utun3"; },
         failure("invalid_config", "Invalid routing descriptors")},
        {"descriptor in packet_bridge mode", [](json& d) { d["tun_fd"] = 3; },
         failure("invalid_config", "Invalid routing descriptors")},
        {"no routing selection", [](json& d) { d.erase("routing"); },
         failure("invalid_config", "Invalid routing descriptors")},
        {"tun_fd mode with equal descriptors",
         [](json& d) {
             // Both descriptors are present and would do singly, but tun_fd and router_fd must not
             // be the same number.
             d["mode"] = "tun_fd";
             d["tun_fd"] = 4;
             d["router_fd"] = 4;
         },
         failure("invalid_config", "Invalid routing descriptors")},
        {"openvpn in tun_fd mode passes validation but not the mode check",
         [](json& d) {
             // With 3 and 4 the descriptors differ and validation passes, so the answer comes from
             // the later mode check, which gives an empty message.
             d["mode"] = "tun_fd";
             d["tun_fd"] = 3;
             d["router_fd"] = 4;
         },
         failure("routing_mode_unsupported", "")},
        {"wireguard in tun_fd mode",
         [](json& d) {
             // The same descriptors as above, but the protocol is now wireguard. Its own message
             // shows that this combination is refused before the mode check with the empty message
             // is reached.
             d["mode"] = "tun_fd";
             d["tun_fd"] = 3;
             d["router_fd"] = 4;
             d["protocol"] = "wireguard";
         },
         failure("routing_mode_unsupported", "Packet adapter required")},
        {"auto", [](json& d) { d["protocol"] = "auto"; }, failure("routing_mode_unsupported", "Unsupported routing adapter")},
        {"round trip over the bound", [](json& d) { d["round_trip_ms"] = 30001; },
         failure("invalid_lease", "Invalid lease identity or clock sample")},
        {"no lease time left", [](json& d) { d["lease_expires_at"] = at(1); },
         failure("lease_expired", "No conservative lease time remains")},
        {"two tunnel addresses", [](json& d) { d["connection"]["tunnel_addresses"] = {"10.77.0.2/32", "10.77.0.3/32"}; },
         internal},
        {"IPv6 tunnel address", [](json& d) { d["connection"]["tunnel_addresses"] = {"fd00::2/128"}; }, internal},
        {"tunnel address with a NUL",
         [](json& d) { d["connection"]["tunnel_addresses"] = {std::string("10.77.0.2\0junk/32", 17)}; }, internal},
        {"nine DNS servers",
         [](json& d) {
             // Each of the nine is a well-formed IPv4 address, so it is their number that is
             // refused.
             d["connection"]["dns_servers"] = {"1.0.0.1", "1.0.0.2", "1.0.0.3", "1.0.0.4", "1.0.0.5",
                                               "1.0.0.6", "1.0.0.7", "1.0.0.8", "1.0.0.9"};
         },
         internal},
        {"IPv6 DNS server", [](json& d) { d["connection"]["dns_servers"] = {"2001:db8::53"}; }, internal},
        {"multicast DNS server", [](json& d) { d["connection"]["dns_servers"] = {"224.0.0.251"}; }, internal},
        {"DNS server with a NUL", [](json& d) { d["connection"]["dns_servers"] = {std::string("1.0.0.1\0junk", 12)}; },
         internal},
        {"route other than the default", [](json& d) { d["connection"]["allowed_ips"] = {"10.0.0.0/8"}; }, internal},
        {"MTU 575", [](json& d) { d["connection"]["mtu"] = 575; }, internal},
        {"MTU 9001", [](json& d) { d["connection"]["mtu"] = 9001; }, internal},
        {"country ZZ", [](json& d) { d["routing"]["direct_country_code"] = "ZZ"; }, internal},
        {"environment qa", [](json& d) { d["routing"]["environment"] = "qa"; }, internal},
        {"version below the floor", [](json& d) { d["routing"]["version"] = 2026111501; }, internal},
        {"short digest", [](json& d) { d["routing"]["policy_sha256"] = std::string(63, 'a'); }, internal},
        {"negative descriptor", [](json& d) { d["routing"]["policy_fd"] = -1; }, internal},
        // Past validation: the policy itself fails.
        {"selection digest differs from the envelope's",
         [](json& d) { d["routing"]["policy_sha256"] = std::string(64, 'b'); }, internal},
        {"selection version differs from the policy's", [](json& d) { d["routing"]["version"] = policyVersion - 1; },
         internal},
        {"descriptor of no open file", [](json& d) { d["routing"]["policy_fd"] = 1'000'000; }, internal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new manager for each case, so that no handle or session of an earlier case can
        // influence the reply.
        CountryManagerFixture fixture(signer);
        json doc = base;
        c.change(doc);
        EXPECT_EQ(replyText(start(fixture.manager, doc.dump())), c.reply);
    }
}

TEST(CountryEntryPoints, DocumentLengthIsBoundedAndCheckedBeforeDecoding) {
    PolicySigner signer;
    CountryManagerFixture fixture(signer);
    const std::string invalid = R"({"error":{"code":"invalid_json","message":"Invalid JSON buffer length"},"ok":false})";
    // One byte more than 131072, which is 128 KiB. The message names the buffer length, which
    // tells this refusal apart from a failure to decode the spaces.
    std::string tooLong(131073, ' ');
    EXPECT_EQ(replyText(start(fixture.manager, tooLong)), invalid);
    // A missing buffer with a length and a buffer with length 0 are both refused like an oversized
    // one, even though "{}" would be readable JSON.
    EXPECT_EQ(replyText(countryStart(fixture.manager, nullptr, 10, protectAll, nullptr)), invalid);
    EXPECT_EQ(replyText(countryStart(fixture.manager, "{}", 0, protectAll, nullptr)), invalid);
    // 131072 bytes are read: white space after the object is allowed, so the
    // document's own error comes back.
    SignedStart doc(signer);
    json wrong = doc.document;
    // The unsupported protocol serves as a sign: its message can only appear if the whole padded
    // buffer was accepted and decoded, and no device has to be started for that.
    wrong["protocol"] = "auto";
    std::string padded = wrong.dump();
    padded.resize(131072, ' ');
    EXPECT_EQ(replyOf(start(fixture.manager, padded))["error"]["message"], "Unsupported routing adapter");
}

TEST(CountryEntryPoints, RoutingStartOnTheServiceHandlesReportsTheDocumentBeforeTheMissingCallback) {
    PolicySigner signer;
    SignedStart doc(signer);
    const std::string text = doc.text();
    // Unlike the country start, this entry point reads the document first and gives a missing
    // callback a code of its own. With the broken document below, the document's error wins
    // although the callback is missing there too.
    EXPECT_EQ(replyText(ov_start_routing(text.data(), text.size(), nullptr, nullptr)),
              R"({"error":{"code":"socket_protect_required","message":"Socket protection is required"},"ok":false})");
    json wrong = doc.document;
    wrong["protocol"] = "auto";
    const std::string bad = wrong.dump();
    EXPECT_EQ(replyText(ov_start_routing(bad.data(), bad.size(), nullptr, nullptr)),
              R"({"error":{"code":"routing_mode_unsupported","message":"Unsupported routing adapter"},"ok":false})");
    EXPECT_EQ(replyOf(ov_start_routing(nullptr, 0, protectAll, nullptr))["error"]["code"], "invalid_json");
}

TEST(CountryEntryPoints, PacketArgumentsAreCheckedBeforeTheHandle) {
    // Filled with 0x45, so the first byte reads as IPv4 with a 20-byte header, but the length
    // field reads 0x4545, which is 17733 and not 100. The pushes below still answer -1, so the
    // handle is looked up before that mismatch matters.
    std::vector<std::uint8_t> packet(65536, 0x45);
    std::vector<std::uint8_t> buffer(65536);
    const std::uint64_t unknown = 987654321;
    struct Case {
        const char* name;
        std::int32_t result;
        std::int32_t expected;
    };
    // The calls run while the table is being built. No row has a valid handle: -3 means an
    // argument was refused first, and -1 means the arguments passed and only the handle was
    // missing. The pairs mark the limits: a time-out of 1000 passes and 1001 does not, a capacity
    // of 65535 passes and 65536 does not.
    const std::vector<Case> cases = {
        {"push channel 2", ov_country_push(unknown, 2, packet.data(), 100), -3},
        {"push channel -1", ov_country_push(unknown, -1, packet.data(), 100), -3},
        {"push 65536 bytes", ov_country_push(unknown, 0, packet.data(), 65536), -3},
        {"push 0 bytes", ov_country_push(unknown, 0, packet.data(), 0), -3},
        {"push no buffer", ov_country_push(unknown, 1, nullptr, 20), -3},
        {"read time-out 1001", ov_country_read(unknown, 0, buffer.data(), 1500, 1001), -3},
        {"read time-out -1", ov_country_read(unknown, 1, buffer.data(), 1500, -1), -3},
        {"read capacity 65536", ov_country_read(unknown, 0, buffer.data(), 65536, 0), -3},
        {"read capacity 0", ov_country_read(unknown, 0, buffer.data(), 0, 0), -3},
        {"read channel 2", ov_country_read(unknown, 2, buffer.data(), 1500, 0), -3},
        {"push unknown handle channel 0", ov_country_push(unknown, 0, packet.data(), 100), -1},
        {"push unknown handle channel 1", ov_country_push(unknown, 1, packet.data(), 100), -1},
        {"read unknown handle, time-out 1000", ov_country_read(unknown, 0, buffer.data(), 65535, 1000), -1},
        {"read unknown handle channel 1", ov_country_read(unknown, 1, buffer.data(), 1500, 0), -1},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.name;
}

TEST(CountryEntryPoints, CommandsOnUnknownHandlesAndUnknownCommands) {
    PolicySigner signer;
    SignedStart doc(signer);
    const std::string text = doc.text();
    // An unknown command number is refused before the handle is looked at, and a payload, as in
    // the next call, makes no difference.
    EXPECT_EQ(replyText(ov_country_command(1, 7, nullptr, 0)),
              R"({"error":{"code":"invalid_config","message":""},"ok":false})");
    EXPECT_EQ(replyText(ov_country_command(1, -1, text.data(), text.size())),
              R"({"error":{"code":"invalid_config","message":""},"ok":false})");
    // Command 3 takes a whole replacement document. This one is valid, so the call gets as far as
    // the handle, and its message says "country handle" where the commands below say "engine
    // handle".
    EXPECT_EQ(replyText(ov_country_command(987654321, 3, text.data(), text.size())),
              R"({"error":{"code":"invalid_handle","message":"Unknown country handle"},"ok":false})");
    // The commands for stop, statistics and rebind carry no payload, so the handle is the first
    // thing that can fail.
    for (const int command : {0, 1, 4}) {
        EXPECT_EQ(replyText(ov_country_command(987654321, command, nullptr, 0)),
                  R"({"error":{"code":"invalid_handle","message":"Unknown engine handle"},"ok":false})")
            << command;
    }
    // The payloads of commands 2 and 3 are refused as JSON although the handle is unknown too, so
    // the payload is checked first.
    const std::string lease(4097, ' ');
    EXPECT_EQ(replyOf(ov_country_command(987654321, 2, lease.data(), lease.size()))["error"]["code"], "invalid_json");
    const std::string bigDocument(131073, ' ');
    EXPECT_EQ(replyOf(ov_country_command(987654321, 3, bigDocument.data(), bigDocument.size()))["error"]["code"],
              "invalid_json");
    // A replacement document is parsed before the handle is looked up.
    EXPECT_EQ(replyOf(ov_country_command(987654321, 3, "{\"x\":1}", 7))["error"]["message"],
              "Invalid routing configuration");
}

// The process's country manager verifies with the installed trust list, in
// which the key made here has no place: a valid document still fails there.
TEST(CountryEntryPoints, TheProcessManagerTrustsOnlyItsOwnAnchors) {
    PolicySigner signer;
    SignedStart doc(signer);
    const std::string text = doc.text();
    // A document made in the same way starts in the lab, where the manager is built with the
    // signer. The refusal here carries only the general message, so the caller does not learn that
    // the policy was the cause.
    EXPECT_EQ(replyText(ov_country_start(text.data(), text.size(), protectAll, nullptr)),
              R"({"error":{"code":"internal_error","message":"Client engine operation failed"},"ok":false})");
}

}  // namespace
}  // namespace orvinta::backend::countrytest
