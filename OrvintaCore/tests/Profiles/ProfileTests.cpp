#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "L10n/Fixture.hpp"
#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Core/MemoryVault.hpp"
#include "OrvintaCore/Tunnel/PersonalImport.hpp"
#include "OrvintaCore/Tunnel/PersonalProfile.hpp"
#include "OrvintaCore/Tunnel/PersonalProfileStore.hpp"
#include "OrvintaCore/Tunnel/PersonalProviderBootstrap.hpp"
#include "OrvintaCore/Tunnel/PersonalProviderConfiguration.hpp"
#include "Samples.hpp"

using namespace orvinta;
using namespace orvinta::testing;

namespace {

const std::string wireGuardText = "[Interface] # home\nPrivateKey = " + alicePrivate +
                                  "\nAddress = 10.7.0.2/32\n[Peer]\nPublicKey = " + bobPublic +
                                  "\nEndpoint = vpn.example.com:51820\nAllowedIPs = 0.0.0.0/0\n";
const std::string wireGuardWithDNS = "[Interface]\nPrivateKey = " + alicePrivate +
                                     "\nAddress = 10.7.0.2/32\nDNS = 10.7.0.1\n[Peer]\nPublicKey = " + bobPublic +
                                     "\nEndpoint = vpn.example.com:51820\nAllowedIPs = 0.0.0.0/0\n";
const std::string openVPNText =
    "client\ndev tun\nremote vpn.example.com\nauth-user-pass\n" + block("ca", certificatePEM);
const std::string openVPNCertificateText = "client\ndev tun\nremote vpn.example.com\ndhcp-option DNS 10.8.0.1\n" +
                                           block("ca", certificatePEM) + block("cert", certificatePEM) +
                                           block("key", clientKeyPEM);

std::string repeated(const std::string& piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

// A profile decoded from its coded form, for fields the importer never makes.
PersonalProfile decoded(const std::string& kind, const std::string& source) {
    return JSON::decoder().decode<PersonalProfile>(R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"n","kind":")" +
                                                   kind + R"(","source":)" + JSON::encoder().encode(source) +
                                                   R"(,"dns":"encrypted","username":"","password":""})");
}

Bytes asBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string asText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(PersonalProfile, CreationDecidesTheFormat) {
    const PersonalProfile wireGuard("Home", wireGuardText);
    EXPECT_EQ(wireGuard.kind(), "wireguard");
    EXPECT_EQ(wireGuard.source(), wireGuardText);
    EXPECT_EQ(wireGuard.name, "Home");
    EXPECT_EQ(wireGuard.dns, PersonalDNS::encrypted);
    EXPECT_EQ(wireGuard.username, "");
    EXPECT_EQ(wireGuard.password, "");
    EXPECT_TRUE(wireGuard.wireGuard());
    EXPECT_FALSE(wireGuard.openVPN());

    const PersonalProfile openVPN("Office", openVPNText);
    EXPECT_EQ(openVPN.kind(), "openvpn");
    EXPECT_TRUE(openVPN.openVPN());
    EXPECT_FALSE(openVPN.wireGuard());
    EXPECT_NE(openVPN.id(), wireGuard.id());
    EXPECT_NE(openVPN.id(), UUID());

    // A WireGuard file that does not begin with its interface is read as OpenVPN.
    const std::string peerFirst = "[Peer]\nPublicKey = " + bobPublic + "\n[Interface]\nPrivateKey = " + alicePrivate;
    EXPECT_EQ(outcome([&] { PersonalProfile("x", peerFirst); }), "unsupportedOption([Peer])");
    EXPECT_EQ(outcome([&] { PersonalProfile("x", "# only a comment\n"); }), "invalid");
    EXPECT_EQ(outcome([&] { PersonalProfile("x", ""); }), "invalid");
    // The parser's error passes unchanged.
    EXPECT_EQ(outcome([&] { PersonalProfile("x", wireGuardText + "ListenPort = 1\n"); }),
              "unsupportedOption(ListenPort)");
    std::string hostDNS = wireGuardWithDNS;
    hostDNS.replace(hostDNS.find("10.7.0.1"), 8, "host.example");
    EXPECT_EQ(outcome([&] { PersonalProfile("x", hostDNS); }), "problem:config_unsupported");
}

TEST(PersonalProfile, NameRulesAtCreation) {
    const std::string accent = "e\xCC\x81";  // one character, three bytes
    const std::vector<std::pair<std::string, std::string>> cases{
        {std::string(80, 'a'), "ok"},
        {repeated(accent, 80), "ok"},
        {repeated("名", 80), "ok"},
        {std::string(81, 'a'), "invalid"},
        {repeated(accent, 81), "invalid"},
        {"", "invalid"},
        {"   ", "invalid"},
        {"\t\n\u3000\u00A0\u2028", "invalid"},
        {"\xFF", "invalid"},
        {"  spaced  ", "ok"},
    };
    for (const auto& [name, result] : cases) {
        EXPECT_EQ(outcome([&, &name = name] { PersonalProfile(name, wireGuardText); }), result) << name;
    }
    EXPECT_EQ(PersonalProfile("  spaced  ", wireGuardText).name, "  spaced  ");
}

TEST(PersonalProfile, Validation) {
    const auto check = [](const PersonalProfile& profile, bool requireCredentials = false) {
        return outcome([&] { profile.validate(requireCredentials); });
    };
    PersonalProfile profile("Home", wireGuardText);
    EXPECT_EQ(check(profile), "ok");
    profile.name = "   ";  // blank names are refused only at creation
    EXPECT_EQ(check(profile), "ok");
    profile.name = "";
    EXPECT_EQ(check(profile), "invalid");
    profile.name = std::string(81, 'a');
    EXPECT_EQ(check(profile), "invalid");
    profile.name = "Home";
    profile.username = std::string(256, 'u');
    EXPECT_EQ(check(profile), "ok");
    profile.username += "u";
    EXPECT_EQ(check(profile), "invalid");
    profile.username = "";
    profile.password = std::string(4096, 'p');
    EXPECT_EQ(check(profile), "ok");
    profile.password = repeated("密", 1366);  // 4,098 bytes
    EXPECT_EQ(check(profile), "invalid");
    profile.password = "";

    // Configured DNS needs servers in the file.
    profile.dns = PersonalDNS::configuration;
    EXPECT_EQ(check(profile), "invalid");
    PersonalProfile withDNS("Home", wireGuardWithDNS);
    withDNS.dns = PersonalDNS::configuration;
    EXPECT_EQ(check(withDNS), "ok");
    PersonalProfile office("Office", openVPNCertificateText);
    office.dns = PersonalDNS::configuration;
    EXPECT_EQ(check(office, true), "ok");

    // Kinds the importer never makes, and sources that no longer parse.
    EXPECT_EQ(check(decoded("ikev2", wireGuardText)), "unsupported");
    EXPECT_EQ(check(decoded("openvpn", wireGuardText)), "unsupportedOption([Interface])");
    EXPECT_EQ(check(decoded("wireguard", wireGuardText + "Table = off\n")), "unsupportedOption(Table)");
}

TEST(PersonalProfile, Credentials) {
    PersonalProfile profile("Office", openVPNText);
    EXPECT_TRUE(profile.needsCredentials());
    EXPECT_EQ(outcome([&] { profile.validate(false); }), "ok");
    EXPECT_EQ(outcome([&] { profile.validate(true); }), "credentials");
    profile.username = "me";
    EXPECT_TRUE(profile.needsCredentials());
    EXPECT_EQ(outcome([&] { profile.validate(true); }), "credentials");
    profile.password = "secret";
    EXPECT_FALSE(profile.needsCredentials());
    EXPECT_EQ(outcome([&] { profile.validate(true); }), "ok");
    profile.username = "";
    EXPECT_EQ(outcome([&] { profile.validate(true); }), "credentials");

    EXPECT_FALSE(PersonalProfile("Cert", openVPNCertificateText).needsCredentials());
    EXPECT_FALSE(PersonalProfile("Home", wireGuardText).needsCredentials());
    EXPECT_FALSE(decoded("openvpn", "not a profile").needsCredentials());
}

TEST(PersonalProfile, CodedForm) {
    PersonalProfile profile = decoded("wireguard", wireGuardText);
    profile.name = "Home";
    profile.dns = PersonalDNS::configuration;
    profile.username = "u";
    profile.password = "p";
    const std::string coded = JSON::encoder().encode(profile);
    EXPECT_EQ(coded, R"({"dns":"configuration","id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","kind":"wireguard",)"
                     R"("name":"Home","password":"p","source":)" +
                         JSON::encoder().encode(wireGuardText) + R"(,"username":"u"})");
    EXPECT_EQ(JSON::decoder().decode<PersonalProfile>(coded), profile);

    // A lower-case id reads as the same UUID.
    std::string lower = coded;
    lower.replace(lower.find("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), 36, "e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    EXPECT_EQ(JSON::decoder().decode<PersonalProfile>(lower), profile);

    const std::vector<std::string> broken{
        R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"n","kind":"wireguard","source":"s","dns":"Encrypted","username":"","password":""})",
        R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"n","kind":"wireguard","source":"s","dns":"encrypted","username":""})",
        R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"n","kind":"wireguard","source":"s","dns":"encrypted","username":"","password":null})",
        R"({"id":"not-a-uuid","name":"n","kind":"wireguard","source":"s","dns":"encrypted","username":"","password":""})",
        R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":1,"kind":"wireguard","source":"s","dns":"encrypted","username":"","password":""})",
        R"([])",
    };
    for (const auto& text : broken) {
        EXPECT_THROW(JSON::decoder().decode<PersonalProfile>(text), DecodingError) << text;
    }
}

// --- Store ---------------------------------------------------------------------

class PersonalProfileStoreTest : public ::testing::Test {
protected:
    std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
    PersonalProfileStore store{vault};
    const std::string key{PersonalProfileStore::vaultKey};

    std::vector<UUID> storedIDs() const {
        std::vector<UUID> out;
        for (const auto& profile : store.all()) out.push_back(profile.id());
        return out;
    }
};

TEST_F(PersonalProfileStoreTest, SavingReadingAndDeleting) {
    EXPECT_TRUE(store.all().empty());
    EXPECT_FALSE(vault->read(key));

    PersonalProfile home("Home", wireGuardText);
    PersonalProfile office("Office", openVPNText);  // credentials not needed to store
    store.save(home);
    store.save(office);
    EXPECT_EQ(storedIDs(), (std::vector<UUID>{home.id(), office.id()}));

    // The item is the coded array.
    const auto item = vault->read(key);
    ASSERT_TRUE(item);
    EXPECT_EQ(asText(*item), JSON::encoder().encode(std::vector<PersonalProfile>{home, office}));

    // Saving again replaces the profile and moves it to the end.
    home.name = "Home again";
    store.save(home);
    const auto all = store.all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], office);
    EXPECT_EQ(all[1], home);

    const std::string before = asText(*vault->read(key));
    store.deleteProfile(UUID::random());
    EXPECT_EQ(asText(*vault->read(key)), before);

    store.deleteProfile(home.id());
    store.deleteProfile(office.id());
    EXPECT_TRUE(store.all().empty());
    EXPECT_EQ(asText(*vault->read(key)), "[]");
}

TEST_F(PersonalProfileStoreTest, AtMostThirtyTwoProfiles) {
    std::vector<PersonalProfile> profiles;
    for (int i = 0; i < 32; ++i) {
        profiles.emplace_back("P" + std::to_string(i), wireGuardText);
        store.save(profiles.back());
    }
    const std::string full = asText(*vault->read(key));
    EXPECT_EQ(outcome([&] { store.save(PersonalProfile("33", wireGuardText)); }), "unsupported");
    EXPECT_EQ(asText(*vault->read(key)), full);

    store.save(profiles[5]);
    const auto ids = storedIDs();
    ASSERT_EQ(ids.size(), 32u);
    EXPECT_EQ(ids.back(), profiles[5].id());
    EXPECT_EQ(ids.front(), profiles[0].id());
}

TEST_F(PersonalProfileStoreTest, FailuresLeaveTheItemAsItWas) {
    PersonalProfile home("Home", wireGuardText);
    store.save(home);
    const std::string before = asText(*vault->read(key));

    home.dns = PersonalDNS::configuration;  // the file has no DNS servers
    EXPECT_EQ(outcome([&] { store.save(home); }), "invalid");
    EXPECT_EQ(asText(*vault->read(key)), before);

    vault->write(asBytes("[{\"id\":1}]"), key);
    EXPECT_THROW(store.all(), DecodingError);
    EXPECT_THROW(store.save(PersonalProfile("New", wireGuardText)), DecodingError);
    EXPECT_THROW(store.deleteProfile(home.id()), DecodingError);
    EXPECT_EQ(asText(*vault->read(key)), "[{\"id\":1}]");
}

TEST_F(PersonalProfileStoreTest, ConcurrentSavesKeepEveryProfile) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this] {
            for (int i = 0; i < 8; ++i) store.save(PersonalProfile("P", wireGuardText));
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(store.all().size(), 32u);
}

// --- Provider configuration and bootstrap ---------------------------------------

TEST(PersonalProviderConfiguration, Values) {
    const UUID id = *UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    EXPECT_EQ(PersonalProviderConfiguration::values(id, AppEnvironment::prod),
              (std::map<std::string, std::string>{{"personal_profile_id", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
                                                  {"environment", "prod"}}));
}

TEST(PersonalProviderConfiguration, ReadingTheProfileID) {
    using Dictionary = platform::PropertyValue::Dictionary;
    const std::string idText = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    const UUID id = *UUID::parse(idText);
    struct Case {
        std::string label;
        Dictionary configuration;
        AppEnvironment environment;
        std::string result;
    };
    const std::vector<Case> cases{
        {"both keys", {{"personal_profile_id", idText}, {"environment", "dev"}}, AppEnvironment::dev, "ok"},
        {"lower-case id", {{"personal_profile_id", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f"}, {"environment", "prod"}},
         AppEnvironment::prod, "ok"},
        {"id alone in a local build", {{"personal_profile_id", idText}}, AppEnvironment::local, "ok"},
        {"id alone in a dev build", {{"personal_profile_id", idText}}, AppEnvironment::dev, "problem:config_unsupported"},
        {"extra key", {{"personal_profile_id", idText}, {"environment", "dev"}, {"session_id", "s"}}, AppEnvironment::dev,
         "problem:config_unsupported"},
        {"extra key in a local build", {{"personal_profile_id", idText}, {"x", "y"}}, AppEnvironment::local,
         "problem:config_unsupported"},
        {"no id", {{"environment", "dev"}}, AppEnvironment::dev, "problem:config_unsupported"},
        {"empty", {}, AppEnvironment::local, "problem:config_unsupported"},
        {"id not a UUID", {{"personal_profile_id", "profile-1"}, {"environment", "dev"}}, AppEnvironment::dev,
         "problem:config_unsupported"},
        {"id not text", {{"personal_profile_id", std::int64_t{7}}, {"environment", "dev"}}, AppEnvironment::dev,
         "problem:config_unsupported"},
        {"id not a UUID before the environment", {{"personal_profile_id", "x"}, {"environment", "prod"}},
         AppEnvironment::dev, "problem:config_unsupported"},
        {"other environment", {{"personal_profile_id", idText}, {"environment", "prod"}}, AppEnvironment::dev,
         "problem:vpn_environment_mismatch"},
        {"environment in capitals", {{"personal_profile_id", idText}, {"environment", "DEV"}}, AppEnvironment::dev,
         "problem:vpn_environment_mismatch"},
        {"environment not text", {{"personal_profile_id", idText}, {"environment", true}}, AppEnvironment::local,
         "problem:vpn_environment_mismatch"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome([&] {
                      EXPECT_EQ(PersonalProviderConfiguration::profileID(c.configuration, c.environment), id);
                  }),
                  c.result)
            << c.label;
    }
    // What values() writes reads back.
    for (const auto environment : appenvironments::allCases()) {
        Dictionary saved;
        for (const auto& [key, value] : PersonalProviderConfiguration::values(id, environment)) saved.emplace(key, value);
        EXPECT_EQ(PersonalProviderConfiguration::profileID(saved, environment), id);
    }
}

TEST(PersonalProviderBootstrap, RoundTrip) {
    PersonalProfile profile("Office", openVPNText);
    EXPECT_EQ(outcome([&] { PersonalProviderBootstrap::encode(profile); }), "credentials");
    profile.username = "me";
    profile.password = "p4ss";
    const std::string option = PersonalProviderBootstrap::encode(profile);
    EXPECT_EQ(option, JSON::encoder().encode(profile));  // password included
    EXPECT_EQ(PersonalProviderBootstrap::decode(option, profile.id()), profile);

    EXPECT_EQ(outcome([&] { PersonalProviderBootstrap::decode(option, UUID::random()); }), "invalid");
    EXPECT_EQ(outcome([&] { PersonalProviderBootstrap::decode("", profile.id()); }), "invalid");
    EXPECT_EQ(outcome([&] { PersonalProviderBootstrap::decode(std::string(PersonalProviderBootstrap::maxBytes + 1, ' '), profile.id()); }),
              "invalid");
    EXPECT_THROW(PersonalProviderBootstrap::decode("{", profile.id()), DecodingError);
    EXPECT_THROW(PersonalProviderBootstrap::decode("{}", profile.id()), DecodingError);

    // The extension checks the profile again.
    profile.password = "";
    EXPECT_EQ(outcome([&] { PersonalProviderBootstrap::decode(JSON::encoder().encode(profile), profile.id()); }),
              "credentials");
    const auto broken = decoded("wireguard", wireGuardText + "PostUp = true\n");
    EXPECT_EQ(outcome([&] { PersonalProviderBootstrap::decode(JSON::encoder().encode(broken), broken.id()); }),
              "unsupportedOption(PostUp)");
}

TEST(PersonalProviderBootstrap, SizeLimit) {
    // Control characters take six bytes each in JSON.
    std::string source = wireGuardText;
    source += "#" + std::string(PersonalImport::maxBytes - source.size() - 1, '\x01');
    ASSERT_EQ(source.size(), PersonalImport::maxBytes);
    PersonalProfile profile("Home", source);
    const std::string option = PersonalProviderBootstrap::encode(profile);
    EXPECT_GT(option.size(), 1500000u);
    EXPECT_EQ(PersonalProviderBootstrap::decode(option, profile.id()), profile);

    profile.name = "n" + repeated("\xCC\x81", 40000);  // one character, 80,001 bytes
    profile.password = std::string(4096, '\x01');
    EXPECT_EQ(outcome([&] { profile.validate(true); }), "ok");
    EXPECT_EQ(outcome([&] { PersonalProviderBootstrap::encode(profile); }), "invalid");
}

// --- User texts -------------------------------------------------------------------

TEST(PersonalDNS, RawValues) {
    EXPECT_EQ(rawValue(PersonalDNS::encrypted), "encrypted");
    EXPECT_EQ(rawValue(PersonalDNS::configuration), "configuration");
    EXPECT_EQ(fromRawValue<PersonalDNS>("configuration"), PersonalDNS::configuration);
    EXPECT_FALSE(fromRawValue<PersonalDNS>("Encrypted"));
    EXPECT_FALSE(fromRawValue<PersonalDNS>(" encrypted"));
    EXPECT_THROW(JSON::decoder().decode<PersonalDNS>(R"("Encrypted")"), DecodingError);
}

using PersonalVPNErrorText = L10nFixture;

TEST_F(PersonalVPNErrorText, SourceTextsAndTranslations) {
    L10n::setSelection(AppLanguage::simplifiedChinese);
    EXPECT_EQ(PersonalVPNError::unsupportedOption("fragment").errorDescription(),
              "此配置选项暂不支持：fragment。请查看导入说明。");
    EXPECT_EQ(PersonalVPNError::invalid().errorDescription(), "配置文件无效，请检查密钥、证书和服务器地址。");
    EXPECT_EQ(PersonalVPNError::unsupported().errorDescription(), "配置包含暂不支持的选项，请查看自有服务器导入说明。");
    EXPECT_EQ(PersonalVPNError::fullTunnel().errorDescription(), "目前仅支持全隧道配置，请将 IPv4 路由设为 0.0.0.0/0。");
    EXPECT_EQ(PersonalVPNError::credentials().errorDescription(), "请填写此服务器的用户名和密码。");

    writeTable("en", R"({"此配置选项暂不支持：%@。请查看导入说明。":"Option %@ is not supported.","请填写此服务器的用户名和密码。":"Enter them."})");
    L10n::setSelection(AppLanguage::english);
    EXPECT_EQ(PersonalVPNError::unsupportedOption("fragment").errorDescription(), "Option fragment is not supported.");
    EXPECT_EQ(PersonalVPNError::credentials().errorDescription(), "Enter them.");
    EXPECT_EQ(PersonalVPNError::fullTunnel().errorDescription(), "目前仅支持全隧道配置，请将 IPv4 路由设为 0.0.0.0/0。");
}

TEST(ShippedTables, PersonalProfileTextsAreTranslated) {
    L10n::setResourceFolderForTesting(std::nullopt);
    const std::vector<std::string> sources{"此配置选项暂不支持：%@。请查看导入说明。", "配置文件无效，请检查密钥、证书和服务器地址。",
                                           "配置包含暂不支持的选项，请查看自有服务器导入说明。",
                                           "目前仅支持全隧道配置，请将 IPv4 路由设为 0.0.0.0/0。", "请填写此服务器的用户名和密码。"};
    for (const auto language : applanguages::allCases()) {
        if (language == AppLanguage::system || language == AppLanguage::simplifiedChinese) continue;
        const std::string code(rawValue(language));
        for (const auto& source : sources) {
            const std::string text = L10n::localizedText(source, code);
            EXPECT_NE(text, source) << code;
            if (source.find("%@") != std::string::npos) {
                EXPECT_NE(text.find("%@"), std::string::npos) << code;
            }
        }
    }
}

TEST(PersonalVPNError, CasesAndDiagnostics) {
    EXPECT_EQ(PersonalVPNError::unsupportedOption("fragment").kind(), PersonalVPNError::Kind::unsupportedOption);
    EXPECT_EQ(PersonalVPNError::unsupportedOption("fragment").option(), "fragment");
    EXPECT_STREQ(PersonalVPNError::unsupportedOption("fragment").what(), "unsupportedOption(fragment)");
    EXPECT_STREQ(PersonalVPNError::fullTunnel().what(), "fullTunnel");
    EXPECT_EQ(PersonalVPNError::invalid(), PersonalVPNError::invalid());
    EXPECT_NE(PersonalVPNError::unsupportedOption("a"), PersonalVPNError::unsupportedOption("b"));
    EXPECT_NE(PersonalVPNError::invalid(), PersonalVPNError::unsupported());
}

}  // namespace
