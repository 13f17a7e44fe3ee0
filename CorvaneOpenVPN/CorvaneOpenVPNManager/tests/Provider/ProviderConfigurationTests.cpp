/*
 * Checks that a ProviderConfiguration survives its coded forms and exchanges state through storage
 * that belongs to an app group. The fixture installs in-memory services, so a test can plant a raw
 * value in a suite and read it through the record, or write through the record and inspect what
 * was stored. The record and the suite meet through the group name given to the constructor. A
 * group named "unavailable" stands for one without storage or container.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "CorvaneCore/Log.hpp"
#include "CorvaneOpenVPNCore/ConfigurationError.hpp"
#include "CorvaneOpenVPNManager/ProviderConfiguration.hpp"

using namespace corvane;
using namespace corvane::OpenVPN;
using orvinta::DecodingError;

namespace {

// Builds its own string from each entry's message, so the text can be compared after the log call
// has returned.
class Capture : public LogDestination {
public:
    Capture() : LogDestination(LogLevel::verbose) {}
    void write(const LogEntry& entry) override { messages.emplace_back(entry.message); }
    std::vector<std::string> messages;
};

// Suites and containers held in memory, per group.
class MemoryServices : public AppGroupServices {
public:
    // The first request for a group creates its suite and later requests return the same object,
    // so a value set through one lookup is seen by the next. "unavailable" gives null and leaves
    // no entry in the map.
    std::shared_ptr<UserDefaults> suite(std::string_view name) override {
        if (name == "unavailable") return nullptr;
        auto& suite = suites[std::string(name)];
        if (!suite) suite = std::make_shared<MemoryUserDefaults>();
        return suite;
    }
    std::optional<std::filesystem::path> containerURL(std::string_view group) override {
        if (group == "unavailable") return std::nullopt;
        return std::filesystem::path("/groups") / std::string(group);
    }
    // Public so that tests can reach a stored suite directly. at() throws unless an earlier call
    // to suite() has created the entry.
    std::map<std::string, std::shared_ptr<MemoryUserDefaults>> suites;
};

// Precondition: every text has to parse as an endpoint such as "h:UDP:1", because the parsed
// result is dereferenced without a check.
Configuration withRemotes(std::vector<std::string> remotes) {
    ConfigurationBuilder b(false);
    std::vector<Endpoint> list;
    for (auto& text : remotes) list.push_back(*Endpoint::fromRawValue(text));
    b.remotes = list;
    return b.build();
}

class ProviderConfigurationTest : public ::testing::Test {
protected:
    // A new fixture object is made for each test, so each one starts with empty suites.
    void SetUp() override { setAppGroupServices(services); }
    // Uninstalls this test's storage so that tests outside the fixture do not find it.
    void TearDown() override { setAppGroupServices(nullptr); }
    std::shared_ptr<MemoryServices> services = std::make_shared<MemoryServices>();
};

TEST_F(ProviderConfigurationTest, CodedFormAndRequiredKeys) {
    const ProviderConfiguration record("Title", "group.example", Configuration());
    const std::string json = orvinta::JSON::encoder().encode(record);
    // The exact text shows that keys come out sorted, that unset optionals such as username are
    // left out rather than written as null, and that a new record masks private data and does not
    // debug.
    EXPECT_EQ(json, R"({"appGroup":"group.example","configuration":{},"masksPrivateData":true,"shouldDebug":false,"title":"Title"})");
    EXPECT_EQ(orvinta::JSON::decoder().decode<ProviderConfiguration>(json), record);

    // Fills in optional fields and flips both switches from their defaults, so a field dropped in
    // coding would make the comparison fail.
    ProviderConfiguration full("T", "g", withRemotes({"h:UDP:1"}));
    full.versionIdentifier = "1.2";
    full.username = "user";
    full.shouldDebug = true;
    full.debugLogPath = "logs/debug.log";
    full.debugLogFormat = "$M";
    full.masksPrivateData = false;
    EXPECT_EQ(orvinta::JSON::decoder().decode<ProviderConfiguration>(orvinta::JSON::encoder().encode(full)), full);

    // Each text breaks one thing: masksPrivateData, shouldDebug and configuration missing in turn,
    // then the number 1 in place of a boolean, then a string for mtu. The switches are required
    // here although the constructor has defaults for them.
    for (const char* refused : {
             R"({"appGroup":"g","configuration":{},"shouldDebug":false,"title":"T"})",
             R"({"appGroup":"g","configuration":{},"masksPrivateData":true,"title":"T"})",
             R"({"appGroup":"g","masksPrivateData":true,"shouldDebug":false,"title":"T"})",
             R"({"appGroup":"g","configuration":{},"masksPrivateData":1,"shouldDebug":false,"title":"T"})",
             R"({"appGroup":"g","configuration":{"mtu":"x"},"masksPrivateData":true,"shouldDebug":false,"title":"T"})",
         }) {
        EXPECT_THROW(orvinta::JSON::decoder().decode<ProviderConfiguration>(refused), DecodingError) << refused;
    }
    // An unknown key is ignored, so a record with additional fields still decodes.
    EXPECT_NO_THROW(orvinta::JSON::decoder().decode<ProviderConfiguration>(
        R"({"appGroup":"g","configuration":{},"masksPrivateData":true,"shouldDebug":false,"title":"T","extra":1})"));
}

TEST_F(ProviderConfigurationTest, TunnelProtocol) {
    // The first address has colons of its own, so protocol and port must be split off from the
    // end. It becomes "2001:db8::1:443" in serverAddress: the protocol is dropped and the second
    // remote does not appear.
    ProviderConfiguration record("T", "g", withRemotes({"2001:db8::1:TCP6:443", "b:UDP:1"}));
    record.username = "user";
    const auto protocol = record.asTunnelProtocol("com.example.tunnel", std::nullopt);
    EXPECT_EQ(protocol.providerBundleIdentifier, "com.example.tunnel");
    EXPECT_EQ(protocol.serverAddress, "2001:db8::1:443");
    EXPECT_EQ(protocol.username, "user");
    EXPECT_EQ(protocol.passwordReference, std::nullopt);
    EXPECT_FALSE(protocol.disconnectOnSleep);
    EXPECT_FALSE(protocol.includeAllNetworks);
    // The protocol object carries the whole record, so converting back gives an equal one.
    EXPECT_EQ(ProviderConfiguration::fromTunnelProtocol(protocol), record);

    NetworkExtensionExtra extra;
    extra.passwordReference = Data{1, 2};
    extra.disconnectsOnSleep = true;
    extra.killSwitch = true;
    const auto withExtra = record.asTunnelProtocol("b", extra);
    EXPECT_EQ(withExtra.passwordReference, (Data{1, 2}));
    EXPECT_TRUE(withExtra.disconnectOnSleep);
    EXPECT_TRUE(withExtra.includeAllNetworks);

    // A password reference is passed on only together with a username: the same extra that gave
    // {1, 2} above gives none once the username is reset.
    record.username.reset();
    const auto anonymous = record.asTunnelProtocol("b", extra);
    EXPECT_EQ(anonymous.username, std::nullopt);
    EXPECT_EQ(anonymous.passwordReference, std::nullopt);

    // Caught by hand because the error's value is compared as well as its type; ADD_FAILURE covers
    // the case where nothing is thrown.
    try {
        ProviderConfiguration("T", "g", Configuration()).asTunnelProtocol("b", std::nullopt);
        ADD_FAILURE();
    } catch (const ConfigurationError& error) {
        EXPECT_EQ(error, ConfigurationError::missingConfiguration("remotes"));
    }
    EXPECT_THROW(ProviderConfiguration::fromTunnelProtocol({}), ConfigurationError);
}

TEST_F(ProviderConfigurationTest, PrintsSwitchesThenLocalOptions) {
    auto capture = std::make_shared<Capture>();
    log::addDestination(capture);
    ProviderConfiguration record("T", "g", withRemotes({"h:UDP:1"}));
    record.versionIdentifier = "2.0";
    record.print();
    // Removed before the assertions, because a failing ASSERT returns from the test and would
    // leave the destination registered.
    log::removeDestination(capture);
    // Guards the indexing below. The count is a lower bound, since further options may be printed
    // after the remotes.
    ASSERT_GE(capture->messages.size(), 5u);
    EXPECT_EQ(capture->messages[0], "Tunnel version: 2.0");
    EXPECT_EQ(capture->messages[1], "Debug: false");
    EXPECT_EQ(capture->messages[2], "Masks private data: true");
    EXPECT_EQ(capture->messages[3], "Local options:");
    EXPECT_EQ(capture->messages[4], "\tRemotes: [<masked>:UDP:1]");
}

TEST_F(ProviderConfigurationTest, SharedState) {
    ProviderConfiguration record("T", "group.example", withRemotes({"h:UDP:1"}));
    EXPECT_EQ(record.dataCount(), std::nullopt);
    record._appexSetDataCount(DataCount(5, 7));
    EXPECT_EQ(record.dataCount(), DataCount(5, 7));
    // An empty value clears the stored count, in contrast to the server configuration further
    // down.
    record._appexSetDataCount(std::nullopt);
    EXPECT_EQ(record.dataCount(), std::nullopt);

    record._appexSetLastError(CorvaneOpenVPNError::linkError);
    EXPECT_EQ(record.lastError(), CorvaneOpenVPNError::linkError);
    // The setters above have already created this suite, so at() finds it. The map shares
    // ownership, which keeps the reference valid.
    auto& suite = *services->suites.at("group.example");
    EXPECT_EQ(suite.object(OpenVPNLastErrorKey), PropertyValue("linkError"));
    // Raw names are case-sensitive, so this unknown spelling reads as no error rather than
    // failing.
    suite.set(OpenVPNLastErrorKey, PropertyValue("LinkError"));
    EXPECT_EQ(record.lastError(), std::nullopt);
    record._appexSetLastError(std::nullopt);
    EXPECT_EQ(suite.object(OpenVPNLastErrorKey), std::nullopt);

    ConfigurationBuilder pushed(false);
    pushed.ipv4 = IPv4Settings{"10.8.0.2", "255.255.255.0", "10.8.0.1"};
    pushed.authToken = "SESSION-TOKEN";
    pushed.peerId = 3;
    record._appexSetServerConfiguration(pushed.build());
    record._appexSetServerConfiguration(std::nullopt);  // leaves the stored one
    const auto stored = record.serverConfiguration();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->ipv4(), pushed.ipv4);
    EXPECT_EQ(stored->peerId(), 3u);
    // The auth token is a credential and is not published.
    EXPECT_EQ(stored->authToken(), std::nullopt);
    // Searches the stored bytes too: a decoded configuration without a token would not prove that
    // the text stayed out of the suite.
    const auto published = suite.object(OpenVPNServerConfigurationKey);
    ASSERT_TRUE(published);
    const auto* raw = published->get<PropertyValue::Data>();
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(std::string(raw->begin(), raw->end()).find("SESSION-TOKEN"), std::string::npos);
}

TEST_F(ProviderConfigurationTest, MalformedStoredValuesReadAsAbsent) {
    ProviderConfiguration record("T", "group.example", Configuration());
    auto suite = services->suite("group.example");
    using Array = PropertyValue::Array;
    // A count is an array of exactly two non-negative integers. These values have one element, a
    // negative one, a fraction, a string instead of an array, and three elements.
    for (const PropertyValue& value :
         {PropertyValue(Array{PropertyValue(std::int64_t{1})}), PropertyValue(Array{PropertyValue(std::int64_t{-1}), PropertyValue(std::int64_t{2})}),
          PropertyValue(Array{PropertyValue(1.5), PropertyValue(std::int64_t{2})}), PropertyValue("1,2"),
          PropertyValue(Array{PropertyValue(std::int64_t{1}), PropertyValue(std::int64_t{2}), PropertyValue(std::int64_t{3})})}) {
        suite->set(OpenVPNDataCountKey, value);
        EXPECT_EQ(record.dataCount(), std::nullopt);
    }
    // The largest unsigned 64-bit value does not fit a signed integer, so this shows that the full
    // range is kept.
    suite->set(OpenVPNDataCountKey, PropertyValue(Array{PropertyValue(std::int64_t{1}), PropertyValue(std::numeric_limits<std::uint64_t>::max())}));
    EXPECT_EQ(record.dataCount(), DataCount(1, std::numeric_limits<std::uint64_t>::max()));

    auto capture = std::make_shared<Capture>();
    log::addDestination(capture);
    // The bytes spell {"mtu":1.5}, which is valid JSON with a value that mtu cannot take. This
    // failure is logged.
    suite->set(OpenVPNServerConfigurationKey, PropertyValue(PropertyValue::Data{'{', '"', 'm', 't', 'u', '"', ':', '1', '.', '5', '}'}));
    EXPECT_EQ(record.serverConfiguration(), std::nullopt);
    // A string is the wrong stored type and reads as absent without a message, which is why
    // exactly one message is expected below.
    suite->set(OpenVPNServerConfigurationKey, PropertyValue("{}"));
    EXPECT_EQ(record.serverConfiguration(), std::nullopt);
    log::removeDestination(capture);
    ASSERT_EQ(capture->messages.size(), 1u);
    EXPECT_TRUE(capture->messages[0].starts_with("Unable to decode server configuration: "));
}

TEST_F(ProviderConfigurationTest, DebugLogLocations) {
    ProviderConfiguration record("T", "group.example", Configuration());
    record._appexSetDebugLogPath();
    EXPECT_EQ(record.urlForDebugLog(), std::nullopt);
    services->suite("group.example")->set(OpenVPNLogPathKey, PropertyValue("published.log"));
    EXPECT_EQ(record._appexDebugLogURL(), std::nullopt);  // reads the record, not the suite

    record.debugLogPath = "logs/tunnel.log";
    EXPECT_EQ(record._appexDebugLogURL(), std::filesystem::path("/groups/group.example/logs/tunnel.log"));
    // Publishes the path to the suite, from which urlForDebugLog() then reads it.
    record._appexSetDebugLogPath();
    EXPECT_EQ(record.urlForDebugLog(), std::filesystem::path("/groups/group.example/logs/tunnel.log"));

    // The log file stays inside the container.
    for (const char* path : {"../../etc/cron.d/x", "/etc/passwd", "logs/../../x", "", "./x"}) {
        // An absolute path needs refusing in its own right, because joining one to the container
        // with the filesystem's / operator would replace the container. An empty path and a "."
        // component are refused as well.
        record.debugLogPath = path;
        EXPECT_EQ(record._appexDebugLogURL(), std::nullopt) << path;
        // The valid path published earlier must not be returned any longer once the record holds a
        // refused one.
        record._appexSetDebugLogPath();
        EXPECT_EQ(record.urlForDebugLog(), std::nullopt) << path;
    }
    // Publishing without a path removes the key, so no stale location remains.
    record.debugLogPath.reset();
    record._appexSetDebugLogPath();
    EXPECT_EQ(services->suite("group.example")->object(OpenVPNLogPathKey), std::nullopt);
}

TEST_F(ProviderConfigurationTest, UnavailableSuiteIsNoOp) {
    // Neither a suite nor a container exists for this group, so the setters have nowhere to write
    // and the getters report absence.
    ProviderConfiguration record("T", "unavailable", Configuration());
    record.debugLogPath = "x.log";
    record._appexSetDataCount(DataCount(1, 2));
    record._appexSetLastError(CorvaneOpenVPNError::timeout);
    record._appexSetDebugLogPath();
    EXPECT_EQ(record.dataCount(), std::nullopt);
    EXPECT_EQ(record.lastError(), std::nullopt);
    EXPECT_EQ(record.serverConfiguration(), std::nullopt);
    EXPECT_EQ(record._appexDebugLogURL(), std::nullopt);
    // Having no services installed at all must behave the same way as a group without a suite.
    setAppGroupServices(nullptr);
    EXPECT_EQ(ProviderConfiguration("T", "g", Configuration()).dataCount(), std::nullopt);
}

TEST(CorvaneOpenVPNErrorTest, RawValues) {
    EXPECT_EQ(orvinta::rawValue(CorvaneOpenVPNError::tlsServerVerification), "tlsServerVerification");
    EXPECT_EQ(orvinta::fromRawValue<CorvaneOpenVPNError>("unexpectedReply"), CorvaneOpenVPNError::unexpectedReply);
    EXPECT_EQ(orvinta::fromRawValue<CorvaneOpenVPNError>("LinkError"), std::nullopt);
    // Pins the number of cases, so adding or removing one has to be reflected here.
    EXPECT_EQ(orvinta::JSONEnumCases<CorvaneOpenVPNError>::cases.size(), 18u);
}

}  // namespace
