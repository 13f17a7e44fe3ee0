/*
 * Checks how a directory of country selections becomes a sorted list of codes, and when it is
 * refused as a whole. The first tests call countries() on directories built in memory or decoded
 * from JSON, with the expected environment as argument. The last drives routingCountries() through
 * a source whose callback stands in for the network: the base URL decides the environment, the
 * callback delivers the directory, and the same checks then apply to it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Routing/CountryRoutingPolicy.hpp"
#include "OrvintaCore/Routing/RoutingCountryDirectory.hpp"
#include "PolicyFixture.hpp"
#include "support/IOThread.hpp"
#include "support/ThrownProblem.hpp"

using namespace orvinta;
using orvinta::testing::firstVersion;
using orvinta::testing::problemCode;
using orvinta::testing::problemOf;

namespace {

using Codes = std::vector<std::string>;

// Valid in every respect by default, at the lowest accepted version, so a test that changes one
// field knows what caused the refusal.
RoutingSelection item(std::string code, std::uint64_t version = firstVersion) {
    return RoutingSelection{"dev", version, std::string(64, 'a'), true, std::move(code)};
}

// 300 distinct valid codes: AA, AB, ... skipping ZZ.
std::vector<RoutingSelection> distinct(std::size_t count) {
    std::vector<RoutingSelection> items;
    for (char a = 'A'; a <= 'Z' && items.size() < count; ++a) {
        // The braces matter: std::string{a, b} is the two characters, while parentheses would mean
        // a count and a fill character. 300 items end at LN (11 full rows of 26, then 14) and 301
        // at LO.
        for (char b = 'A'; b <= 'Z' && items.size() < count; ++b) items.push_back(item(std::string{a, b}));
    }
    return items;
}

TEST(RoutingCountryDirectory, SortedCodes) {
    const RoutingCountryDirectory directory{"dev", {item("JP"), item("DE"), item("US", firstVersion + 9)}};
    EXPECT_EQ(directory.countries("dev"), (Codes{"DE", "JP", "US"}));
    // 300 is the largest size accepted; the table below refuses 301.
    EXPECT_EQ(RoutingCountryDirectory({"dev", distinct(300)}).countries("dev").size(), 300u);

    // The unknown "next" key must not disturb decoding, while a missing "items" is an error and
    // not an empty directory.
    const auto decoded = JSON::decoder().decode<RoutingCountryDirectory>(
        R"({"environment":"dev","items":[{"environment":"dev","version":2026111502,"policy_sha256":"",)"
        R"("enabled":true,"direct_country_code":"FR"}],"next":1})");
    EXPECT_EQ(decoded.countries("dev"), (Codes{"FR"}));
    EXPECT_THROW(JSON::decoder().decode<RoutingCountryDirectory>(R"({"environment":"dev"})"), DecodingError);
}

TEST(RoutingCountryDirectory, RefusedWhole) {
    // Places the odd item between two good ones, so a check that looked at just the first or last
    // entry would miss it.
    auto withItem = [](RoutingSelection odd) {
        return RoutingCountryDirectory{"dev", {item("DE"), std::move(odd), item("JP")}};
    };
    RoutingSelection disabled = item("FR");
    disabled.enabled = false;
    RoutingSelection otherEnvironment = item("FR");
    otherEnvironment.environment = "prod";
    RoutingSelection noCode = item("FR");
    noCode.direct_country_code.reset();

    const struct {
        const char* name;
        RoutingCountryDirectory directory;
    } cases[] = {
        {"no items", {"dev", {}}},
        {"301 items", {"dev", distinct(301)}},
        {"directory of another environment", {"prod", {item("DE")}}},
        {"disabled item", withItem(disabled)},
        {"item of another environment", withItem(otherEnvironment)},
        {"item without code", withItem(noCode)},
        {"lower-case code", withItem(item("fr"))},
        {"ZZ", withItem(item("ZZ"))},
        {"below the minimum version", withItem(item("FR", firstVersion - 1))},
        {"duplicate", withItem(item("DE"))},
    };
    // Compares the whole problem, not just its code. One bad item has to fail the call instead of
    // being left out of the list.
    for (const auto& c : cases) {
        EXPECT_EQ(problemOf([&] { c.directory.countries("dev"); }), APIProblem::local("routing_policy_unavailable"))
            << c.name;
    }
}

TEST(RoutingCountryDirectory, Fetch) {
    orvinta::testing::IOThread io;
    std::vector<std::string> paths;
    RoutingCountrySource source;
    // The trailing slash must not keep the origin from being recognised as dev.
    source.baseURL = "https://api.dev.orvinta.com/";
    source.getDirectory = [&](std::string path) -> boost::asio::awaitable<RoutingCountryDirectory> {
        paths.push_back(path);
        co_return RoutingCountryDirectory{"dev", {item("US"), item("DE")}};
    };
    EXPECT_EQ(io.run(routingCountries(source)), (Codes{"DE", "US"}));
    EXPECT_EQ(paths, (Codes{"/v1/routing-policy/countries"}));

    // The directory of the wrong environment for this origin.
    source.baseURL = "https://api.orvinta.com";
    // The callback still answers with a dev directory, so the mismatch shows up after the fetch.
    EXPECT_THROW(io.run(routingCountries(source)), APIProblem);

    // Cleared so that the final check proves an unknown origin is refused before the callback
    // runs.
    paths.clear();
    source.baseURL = "https://example.com";
    EXPECT_EQ(problemCode([&] { io.run(routingCountries(source)); }), "routing_mode_unsupported");
    EXPECT_TRUE(paths.empty());
}

}  // namespace
