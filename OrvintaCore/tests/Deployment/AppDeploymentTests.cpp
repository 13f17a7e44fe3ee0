/*
 * Checks which API URLs each environment accepts, both when a deployment is built and when a URL
 * is offered to it later, and which markers and VPN configurations a deployment counts as its own.
 * The dev and prod rows are built from the hosts in the build settings, so they follow a change of
 * host. Larger rules are written as tables of inputs and expected verdicts, and a failing row
 * prints its input. The construction table goes through a helper that turns a refusal into false;
 * the other tests build their deployments directly, so a refused URL there ends the test with an
 * exception.
 */
#include <gtest/gtest.h>

#include <optional>

#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/AppDeployment.hpp"
#include "OrvintaCore/Core/BuildSettings.hpp"
#include "support/ThrownProblem.hpp"

using namespace orvinta;

namespace {

// Bare hosts, without scheme, port or slash, so that the tables can put each variant around them.
// Constants of one file are initialised from top to bottom, so the two URLs below must stay after
// the hosts they are made of.
const std::string devHost(BuildSettings::developmentAPIHost);
const std::string prodHost(BuildSettings::productionAPIHost);
// The closing slash matters: `permits` compares text outside local, and there the same URL without
// the slash is refused.
const std::string devURL = "https://" + devHost + "/";
const std::string prodURL = "https://" + prodHost + "/";

// Changes only ASCII letters, so dots, digits and hyphens of a host stay as they are: 'd' (100)
// becomes 100 - 97 + 65 = 68, 'D'. The text is taken by value, which leaves the shared host
// constants untouched.
std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// Tells whether a deployment can be built from `url`. A refusal must carry the one expected
// problem: any other problem fails the expectation here, even where the returned false is what the
// table wants.
bool constructs(AppEnvironment environment, const std::string& url) {
    std::optional<AppDeployment> deployment;
    const auto problem = orvinta::testing::problemOf([&] { deployment.emplace(environment, url); });
    if (problem) {
        EXPECT_EQ(*problem, APIProblem::local("unsafe_endpoint"));
        return false;
    }
    // Reached only after a successful construction, since the optional is empty after a refusal.
    // The URL must come back letter for letter: a host given in capitals or with ":443" is
    // accepted but not rewritten.
    EXPECT_EQ(deployment->defaultAPIURL(), url);
    EXPECT_EQ(deployment->environment(), environment);
    return true;
}

}  // namespace

// Fixes the order of the cases as well as their texts. Reading a raw value back is exact: other
// capitals or a longer word give no environment rather than a near match.
TEST(AppEnvironment, RawValues) {
    std::vector<std::string> raw;
    for (auto environment : appenvironments::allCases()) raw.emplace_back(rawValue(environment));
    EXPECT_EQ(raw, (std::vector<std::string>{"local", "dev", "prod"}));
    EXPECT_EQ(fromRawValue<AppEnvironment>("prod"), AppEnvironment::prod);
    EXPECT_EQ(fromRawValue<AppEnvironment>("Prod"), std::nullopt);
    EXPECT_EQ(fromRawValue<AppEnvironment>("production"), std::nullopt);
}

TEST(AppDeployment, ConstructionRefusesUnsafeOrForeignEndpoints) {
    struct Case {
        AppEnvironment environment;
        std::string url;
        bool accepted;
    };
    const std::vector<Case> cases{
        {AppEnvironment::dev, devURL, true},
        {AppEnvironment::dev, "https://" + devHost, true},
        {AppEnvironment::dev, "https://" + upper(devHost) + "/", true},
        {AppEnvironment::dev, "https://" + devHost + ":443/", true},
        {AppEnvironment::dev, "https://" + devHost + "/v1", false},
        {AppEnvironment::dev, "https://" + devHost + "//", false},
        {AppEnvironment::dev, "https://" + devHost + ":8443/", false},
        {AppEnvironment::dev, "https://" + devHost + ":/", false},
        {AppEnvironment::dev, devURL + "?a=1", false},
        {AppEnvironment::dev, devURL + "?", false},
        {AppEnvironment::dev, devURL + "#top", false},
        {AppEnvironment::dev, devURL + "#", false},
        {AppEnvironment::dev, "https://user@" + devHost + "/", false},
        {AppEnvironment::dev, "https://user:pw@" + devHost + "/", false},
        {AppEnvironment::dev, "https://@" + devHost + "/", false},
        {AppEnvironment::dev, "http://" + devHost + "/", false},
        {AppEnvironment::dev, "HTTPS://" + devHost + "/", false},
        {AppEnvironment::dev, "https://" + devHost + ".evil.example/", false},
        {AppEnvironment::dev, "https://x" + devHost + "/", false},
        {AppEnvironment::dev, prodURL, false},
        {AppEnvironment::prod, prodURL, true},
        {AppEnvironment::prod, devURL, false},
        {AppEnvironment::local, "http://LOCALHOST:8080/api/v1", true},
        {AppEnvironment::local, "http://[::1]:18080/", true},
        {AppEnvironment::local, "http://127.0.0.1:18080", true},
        {AppEnvironment::local, "https://localhost/", true},
        {AppEnvironment::local, "https://192.168.1.10/", false},
        {AppEnvironment::local, "http://10.0.0.1:8080/", false},
        {AppEnvironment::local, "http://127.0.0.2/", false},
        {AppEnvironment::local, "ftp://localhost/", false},
        {AppEnvironment::local, "ws://localhost/", false},
        {AppEnvironment::local, "//localhost/", false},
        {AppEnvironment::local, "http://%6Cocalhost/", false},
        {AppEnvironment::local, "http://localhost.evil.example/", false},
        {AppEnvironment::local, "http:///path", false},
        {AppEnvironment::local, "not a url", false},
        {AppEnvironment::local, "", false},
    };
    for (const auto& c : cases) {
        // The helper has expectations of its own, so a row can fail inside it although the verdict
        // matches.
        EXPECT_EQ(constructs(c.environment, c.url), c.accepted) << rawValue(c.environment) << " " << c.url;
    }
}

// Outside local the offered URL must equal the configured text. Capitals and ":443", which
// construction accepts, are therefore refused here when the deployment was built without them.
TEST(AppDeployment, PermitsOnlyTheConfiguredURLOutsideLocal) {
    const AppDeployment prod(AppEnvironment::prod, prodURL);
    EXPECT_TRUE(prod.permits(prodURL));
    EXPECT_FALSE(prod.permits("https://" + prodHost));  // same origin, other text
    EXPECT_FALSE(prod.permits("https://" + upper(prodHost) + "/"));
    EXPECT_FALSE(prod.permits("https://" + prodHost + ":443/"));
    EXPECT_FALSE(prod.permits(devURL));
    EXPECT_FALSE(prod.permits("http://localhost/"));

    // A local deployment judges by rule instead: built for port 18080, it still permits port 9,
    // https, the IPv6 loopback and other paths.
    const AppDeployment local(AppEnvironment::local, "http://127.0.0.1:18080/");
    for (const char* url : {"http://127.0.0.1:9/", "https://localhost/x", "http://[::1]/", "http://LocalHost:1/a/b"}) {
        EXPECT_TRUE(local.permits(url)) << url;
    }
    // A loopback host alone is not enough. The query, the fragment, the user and the file scheme
    // each rule out a URL whose host is localhost.
    for (const char* url : {"http://localhost/?q", "http://localhost/#f", "http://u@localhost/", "https://example.com/",
                            "file://localhost/etc/passwd"}) {
        EXPECT_FALSE(local.permits(url)) << url;
    }
}

// An override replaces the default only in local and only if it meets the local rule. Otherwise,
// also for empty, absent or unreadable text, the default is returned and nothing is thrown.
TEST(AppDeployment, LocalOverrideOfTheAPIURL) {
    const std::string fallback = "http://127.0.0.1:18080/";
    const AppDeployment local(AppEnvironment::local, fallback);
    EXPECT_EQ(local.apiURL("http://127.0.0.1:9999/"), "http://127.0.0.1:9999/");
    EXPECT_EQ(local.apiURL("https://localhost/api"), "https://localhost/api");
    EXPECT_EQ(local.apiURL("https://api.example.com/"), fallback);
    EXPECT_EQ(local.apiURL("http://192.168.0.2/"), fallback);
    EXPECT_EQ(local.apiURL("http://localhost/?debug=1"), fallback);
    EXPECT_EQ(local.apiURL("no url at all"), fallback);
    EXPECT_EQ(local.apiURL(""), fallback);
    EXPECT_EQ(local.apiURL(std::nullopt), fallback);

    // Dev and prod ignore every override tried here, even one on their own host: adding "v2" to
    // the URL gives the path "/v2", and the configured URL still comes back.
    for (const auto& [environment, url] : {std::pair{AppEnvironment::dev, devURL}, std::pair{AppEnvironment::prod, prodURL}}) {
        const AppDeployment deployment(environment, url);
        EXPECT_EQ(deployment.apiURL("http://127.0.0.1:9999/"), url);
        EXPECT_EQ(deployment.apiURL(url + "v2"), url);
        EXPECT_EQ(deployment.apiURL(std::nullopt), url);
    }
}

// The expected names are spelled out here, so a change of format shows up. The local vault prefix
// is a build setting of its own and does not follow the ".mac.dev" and ".mac.prod" pattern.
TEST(AppDeployment, StorageNamesAndWebOrigins) {
    const AppDeployment local(AppEnvironment::local, "http://localhost/");
    const AppDeployment dev(AppEnvironment::dev, devURL);
    const AppDeployment prod(AppEnvironment::prod, prodURL);
    const std::string organization(BuildSettings::organizationIdentifier);
    EXPECT_EQ(local.macVaultServicePrefix(), BuildSettings::localDevelopmentIdentifier);
    EXPECT_EQ(dev.macVaultServicePrefix(), organization + ".mac.dev");
    EXPECT_EQ(prod.macVaultServicePrefix(), organization + ".mac.prod");
    EXPECT_EQ(local.ikev2OwnershipPrefix(), "orvinta:local:");
    EXPECT_EQ(prod.ikev2OwnershipPrefix(), "orvinta:prod:");
    EXPECT_EQ(local.webOrigin(), "http://127.0.0.1:15173/");
    EXPECT_EQ(dev.webOrigin(), "https://" + std::string(BuildSettings::developmentWebHost) + "/");
    EXPECT_EQ(prod.webOrigin(), "https://" + std::string(BuildSettings::productionWebHost) + "/");
}

// A marker belongs to prod if it starts with "orvinta:prod:", even with nothing after it. Local
// also owns markers that name no environment, such as "orvinta:abc", but not "orvinta:" with
// nothing after it, nor "orvinta:a:b", whose middle part is an unknown environment. Letter case
// counts.
TEST(AppDeployment, IKEv2Markers) {
    const AppDeployment local(AppEnvironment::local, "http://localhost/");
    const AppDeployment prod(AppEnvironment::prod, prodURL);
    const std::vector<std::tuple<std::optional<std::string>, bool, bool>> cases{
        // marker, owned in local, owned in prod
        {"orvinta:prod:abc", false, true},
        {"orvinta:prod:", false, true},
        {"orvinta:dev:abc", false, false},
        {"orvinta:local:abc", true, false},
        {"orvinta:abc", true, false},
        {"orvinta:", false, false},
        {"orvinta:a:b", false, false},
        {"Orvinta:prod:abc", false, false},
        {"other:prod:abc", false, false},
        {"", false, false},
        {std::nullopt, false, false},
    };
    // Each marker is put to both deployments, and no row expects both to own it.
    for (const auto& [marker, inLocal, inProd] : cases) {
        EXPECT_EQ(local.ownsIKEv2Marker(marker), inLocal) << marker.value_or("(none)");
        EXPECT_EQ(prod.ownsIKEv2Marker(marker), inProd) << marker.value_or("(none)");
    }
}

// Local counts a configuration without environment and URL as its own, while dev needs its name
// stated: its own URL without a name is refused. A URL, where present, must also be one the
// deployment permits, so the dev host without the closing slash fails although the name matches.
TEST(AppDeployment, VPNConfigurationOwnership) {
    const AppDeployment local(AppEnvironment::local, "http://127.0.0.1:18080/");
    const AppDeployment dev(AppEnvironment::dev, devURL);
    const AppDeployment prod(AppEnvironment::prod, prodURL);
    using Text = std::optional<std::string>;
    // The rows point at the three deployments above, which must therefore outlive the table.
    const std::vector<std::tuple<const AppDeployment*, Text, Text, bool>> cases{
        {&local, std::nullopt, std::nullopt, true},
        {&local, "local", std::nullopt, true},
        {&local, std::nullopt, "http://localhost:5/", true},
        {&local, "dev", std::nullopt, false},
        {&local, "Local", std::nullopt, false},
        {&local, "local", "https://example.com/", false},
        {&local, "local", "http://localhost/?x", false},
        {&dev, std::nullopt, std::nullopt, false},
        {&dev, std::nullopt, devURL, false},
        {&dev, "dev", std::nullopt, true},
        {&dev, "dev", devURL, true},
        {&dev, "prod", devURL, false},
        {&dev, "dev", "https://" + devHost, false},
        {&prod, "prod", prodURL, true},
        {&prod, "prod", "https://" + prodHost, false},
        {&prod, "prod", devURL, false},
        {&prod, "prod", "not a url", false},
    };
    for (const auto& [deployment, environment, url, owned] : cases) {
        EXPECT_EQ(deployment->ownsVPNConfiguration(environment, url), owned)
            << rawValue(deployment->environment()) << " " << environment.value_or("(none)") << " "
            << url.value_or("(none)");
    }
}

// `owns` asks whose host a URL has, `isSafeEndpoint` whether its form is acceptable, and a URL can
// pass one and fail the other. ftp on localhost is owned by local but fails the second check, and
// so does the prod host with a query.
TEST(AppEnvironment, OwnsIgnoresSchemeAndPathOnlyForLocal) {
    EXPECT_TRUE(appenvironments::owns(AppEnvironment::local, "ftp://localhost:21/x?y"));
    EXPECT_FALSE(isSafeEndpoint("ftp://localhost:21/x"));
    EXPECT_FALSE(appenvironments::owns(AppEnvironment::local, "http://example.com/"));
    EXPECT_TRUE(appenvironments::owns(AppEnvironment::prod, "https://" + prodHost + "/?q"));  // query is the safety rule's
    EXPECT_FALSE(isSafeEndpoint("https://" + prodHost + "/?q"));
    // With a single slash the text after the scheme is a path, so the URL has no host that prod
    // could own.
    EXPECT_FALSE(appenvironments::owns(AppEnvironment::prod, "https:/" + prodHost));
}
