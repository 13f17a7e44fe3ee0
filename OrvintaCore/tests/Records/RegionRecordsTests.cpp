/*
 * Checks how regions and relay candidates read and write their JSON, with attention to members
 * whose names differ from their keys. A region is built in code and compared with a fixed text in
 * both directions, so the key mapping is tested apart from the round trip. The refusal rows then
 * reach into lists, maps and page items to check that the error path names the exact element.
 */
#include <gtest/gtest.h>

#include "OrvintaCore/Core/Candidate.hpp"
#include "OrvintaCore/Core/Page.hpp"
#include "OrvintaCore/Core/Region.hpp"
#include "Records/RecordTesting.hpp"

using namespace orvinta;
using namespace orvinta::fixture;
using namespace orvinta::testing;
using Kind = DecodingError::Kind;

namespace {

const std::string regionJSON = R"({"available":true,"available_protocols":["wireguard","ikev2"],"code":"jp-tyo",)"
                           R"("country_code":"JP","name":"Tokyo","unavailable_reasons":{"openvpn":"device_binding_required",)"
                           R"("orvinta_hush":"protocol_approval_required"}})";

const std::string candidate = R"({"load_band":"low","node_id":"n1","probe_endpoint":"203.0.113.7:443",)"
                              R"("protocols":["wireguard","orvinta_hush"],"region_code":"jp-tyo"})";

}  // namespace

TEST(RegionRecords, CamelCaseFieldsUseSnakeCaseKeys) {
    // The map is filled with orvinta_hush first, yet openvpn leads in the text because std::map
    // orders its keys. The protocol list keeps the order given here.
    const Region built{"jp-tyo", "Tokyo", true, {"wireguard", "ikev2"}, "JP",
                       std::map<std::string, std::string>{{"orvinta_hush", "protocol_approval_required"},
                                                          {"openvpn", "device_binding_required"}}};
    EXPECT_EQ(encode(built), regionJSON);
    EXPECT_EQ(decode<Region>(regionJSON), built);

    // The two empty optionals vanish from the text, while the empty protocol list is written as
    // []. It has to be, since a region without that key is refused.
    const Region bare{"us-nyc", "New York", false, {}, std::nullopt, std::nullopt};
    EXPECT_EQ(encode(bare), R"({"available":false,"available_protocols":[],"code":"us-nyc","name":"New York"})");
    EXPECT_EQ(decode<Region>(encode(bare)), bare);

    // The field names are not keys: they are ignored like any unknown key.
    const auto misnamed = decode<Region>(with(without(regionJSON, "country_code"), "countryCode", R"("JP")"));
    EXPECT_FALSE(misnamed.countryCode);
    // An empty object would be a valid map, so a missing result shows that the key was ignored,
    // not that its value was rejected.
    EXPECT_FALSE(decode<Region>(with(without(regionJSON, "unavailable_reasons"), "unavailableReasons", "{}"))
                     .unavailableReasons);
}

TEST(RegionRecords, RequiredFieldsAndKinds) {
    EXPECT_TRUE(decode<Region>(with(regionJSON, "available_protocols", "[]")).available_protocols.empty());
    // An empty map is still a present one: the optional holds a value here, unlike when the key is
    // absent.
    EXPECT_TRUE(decode<Region>(with(regionJSON, "unavailable_reasons", "{}")).unavailableReasons->empty());

    // List elements appear as Index 1, map entries by their key. A null reason is refused because
    // the map's values aren't optional, even though the map itself is.
    expectRefused<Region>({
        {"no available_protocols", without(regionJSON, "available_protocols"), Kind::keyNotFound, ""},
        {"available as text", with(regionJSON, "available", R"("yes")"), Kind::typeMismatch, "available"},
        {"protocol not a text", with(regionJSON, "available_protocols", R"(["wireguard",1])"), Kind::typeMismatch,
         "available_protocols.Index 1"},
        {"reason not a text", with(regionJSON, "unavailable_reasons.openvpn", "true"), Kind::typeMismatch,
         "unavailable_reasons.openvpn"},
        {"reason null", with(regionJSON, "unavailable_reasons.openvpn", "null"), Kind::valueNotFound,
         "unavailable_reasons.openvpn"},
    });
}

TEST(CandidateRecords, CodingAndPages) {
    expectRoundTrip<Candidate>(candidate);
    // A candidate may lack its probe endpoint, and the key must then stay out of the encoded text.
    expectRoundTrip<Candidate>(without(candidate, "probe_endpoint"));

    const std::string page = R"({"items":[)" + candidate + R"(],"server_time":"2026-03-01T12:00:00Z"})";
    const auto read = decode<Page<Candidate>>(page);
    ASSERT_EQ(read.items.size(), 1u);
    EXPECT_EQ(read.items[0].protocols, (std::vector<std::string>{"wireguard", "orvinta_hush"}));

    // Two notations meet here: the edit path says items.0, while the error reports the same
    // element as items.Index 0.
    expectRefused<Page<Candidate>>({
        {"element without load_band", without(page, "items.0.load_band"), Kind::keyNotFound, "items.Index 0"},
        {"protocols not a list", with(page, "items.0.protocols", R"("wireguard")"), Kind::typeMismatch,
         "items.Index 0.protocols"},
    });
}
