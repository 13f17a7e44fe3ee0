#pragma once

// The service side of a tunnel start for tests: the local backend with a
// signed-in user, a device and an entitlement; VPN sessions opened there; and
// the start options and saved configuration that the application's tunnel
// driver hands to the packet-tunnel process for them.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "LocalBackend/LocalBackend.hpp"
#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/API/URLTransport.hpp"
#include "OrvintaCore/Connection/CertificateIdentity.hpp"
#include "OrvintaCore/Core/BuildInfo.hpp"
#include "OrvintaCore/Core/Account.hpp"
#include "OrvintaCore/Core/MemoryVault.hpp"
#include "OrvintaCore/Core/VPNSession.hpp"
#include "OrvintaCore/Routing/RoutingSelection.hpp"
#include "OrvintaCore/Routing/RoutingTrust.hpp"
#include "OrvintaCore/Tunnel/ProviderBootstrap.hpp"
#include "OrvintaCore/Tunnel/TunnelStartupSession.hpp"
#include "Orvinta_For_Mac/AppConfiguration.hpp"
#include "platform/Clock.hpp"
#include "platform/MainBundle.hpp"
#include "platform/netext/NETunnelProviderProtocol.hpp"
#include "support/RuntimeFixtures.hpp"

namespace orvinta::tunnel::testing {

inline constexpr const char* kAppBundleID = "com.orvinta.test";

inline std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

class StartLab {
public:
    struct Opened {
        VPNSession session;
        nlohmann::json raw;
    };

    StartLab() {
        platform::mainbundle::setInfoDictionaryForTesting(platform::PropertyValue::Dictionary{
            {"OrvintaEnvironment", "local"},
            {"OrvintaAPIURL", "http://127.0.0.1:18080/"},
            {"OrvintaAppBundleID", kAppBundleID}});
        AppConfiguration::resetDeploymentForTesting();
#ifdef ORVINTA_BUILD_DATA_DIR
        routingresources::setDataFolderForTesting(std::filesystem::path(ORVINTA_BUILD_DATA_DIR));
#endif
        backend.setAccessTokenLifetime(3 * 86400.0);
        userID = backend.addUser("ada@example.com", "pw");
        backend.grantEntitlement(userID);
        const nlohmann::json login =
            post("/v1/auth/login", {{"email", "ada@example.com"}, {"password", "pw"}, {"client_kind", "native"}});
        credentials = AccessCredentials(JSON::decoder().decode<NativeSession>(login.dump()));
        deviceID = post("/v1/devices", {{"name", "Laptop"}, {"platform", "macos"}, {"app_version", "1"}}, true)["id"];
    }
    ~StartLab() {
        platform::mainbundle::setInfoDictionaryForTesting(std::nullopt);
        AppConfiguration::resetDeploymentForTesting();
        routingresources::setDataFolderForTesting(std::nullopt);
    }

    std::string origin() const { return backend.origin(); }

    // A session of the protocol, acknowledged by its node.
    Opened open(const std::string& protocol, const std::string& region = "jp-tyo") {
        nlohmann::json body = {
            {"device_id", deviceID}, {"region_code", region}, {"client_auth", {{"protocol", protocol}}}};
        if (protocol == "openvpn") {
            MemoryVault vault;
            body["client_auth"]["csr_pem"] = CertificateIdentity(vault, "6F9619FF-8B86-D011-B42D-00C04FC964FF").csrPEM;
        }
        // Hushveil sessions go to clients that run the node's engine build.
        if (protocol == "orvinta_hush") {
            body["client_auth"]["capability"] = {{"engine", "amneziawg"},
                                                 {"engine_version", std::string(BuildInfo::hushEngine)},
                                                 {"supported_config_versions", nlohmann::json::array({"orvinta-awg-v1"})}};
        }
        nlohmann::json raw = post("/v1/vpn-sessions", body, true, "key-" + std::to_string(++keys_));
        return {JSON::decoder().decode<VPNSession>(raw.dump()), raw};
    }

    // The backend's country selection and signed envelope for a country.
    std::pair<RoutingSelection, std::string> countryPolicy(const std::string& country) {
        const std::string selection = get("/v1/routing-policy/country?country=" + country);
        const std::string envelope = get("/v1/routing-policy/country/snapshot?country=" + country);
        return {JSON::decoder().decode<RoutingSelection>(selection), envelope};
    }

    // The start record for a session, with a start-up session captured now.
    ProviderBootstrap bootstrapFor(const VPNSession& session, std::optional<RoutingSelection> routing = std::nullopt,
                                   std::string privateKey = "uE3oXq1mKf6bB7mN6u2Zc8GkV0l7oW3Qx9yZk5s4p1A=") const {
        const platform::Clock& clock = platform::systemClock();
        const ServerSample sample{Date::fromEpochSeconds(backend.now()), 4};
        TunnelStartupSession startup(origin(), session, sample, clock.uptime(), Date::fromEpochSeconds(clock.wall()));
        ProviderBootstrap record;
        record.bootstrap = TunnelBootstrap(session.id, std::move(privateKey), origin(), session.protocol, std::move(startup),
                                           std::move(routing));
        record.credentials = credentials;
        return record;
    }

    static std::vector<std::uint8_t> encode(const ProviderBootstrap& record) { return bytesOf(JSON::encoder().encode(record)); }

    // The configuration that the tunnel driver saves for a service session.
    platform::NETunnelProviderProtocol savedFor(const std::string& sessionID) const {
        platform::NETunnelProviderProtocol protocol;
        protocol.providerBundleIdentifier = std::string(kAppBundleID) + ".tunnel";
        protocol.providerConfiguration = platform::PropertyValue::Dictionary{
            {"session_id", sessionID}, {"api_url", origin()}, {"environment", "local"}};
        return protocol;
    }

    tools::LocalBackend backend;
    std::string userID;
    std::string deviceID;
    AccessCredentials credentials;

private:
    nlohmann::json post(const std::string& path, const nlohmann::json& body, bool authorized = false,
                        std::optional<std::string> key = std::nullopt) {
        HTTPRequest request;
        request.url = origin() + path;
        request.method = "POST";
        request.body = body.dump();
        request.setHeader("Content-Type", "application/json");
        if (authorized) request.setHeader("Authorization", "Bearer " + credentials.access_token);
        if (key) request.setHeader("Idempotency-Key", *key);
        return nlohmann::json::parse(send(std::move(request)));
    }
    std::string get(const std::string& path) {
        HTTPRequest request;
        request.url = origin() + path;
        request.responseBodyLimit = 4 * 1024 * 1024;
        request.setHeader("Authorization", "Bearer " + credentials.access_token);
        return send(std::move(request));
    }
    std::string send(HTTPRequest request) {
        HTTPExchange exchange =
            boost::asio::co_spawn(io_.executor(), transport_.send(std::move(request)), boost::asio::use_future).get();
        EXPECT_LT(exchange.response.statusCode, 300) << exchange.body;
        return exchange.body;
    }

    IOThread io_;
    URLTransport transport_{io_.executor(), false};
    int keys_ = 0;

public:
    // An OpenVPN session and the PEM of the device key its certificate was
    // issued for (the tunnel private key of its start).
    std::pair<Opened, std::string> openOpenVPN(const std::string& region = "jp-tyo") {
        MemoryVault vault;
        const CertificateIdentity identity(vault, "6F9619FF-8B86-D011-B42D-00C04FC964FF");
        const nlohmann::json body = {{"device_id", deviceID},
                                     {"region_code", region},
                                     {"client_auth", {{"protocol", "openvpn"}, {"csr_pem", identity.csrPEM}}}};
        nlohmann::json raw = post("/v1/vpn-sessions", body, true, "key-" + std::to_string(++keys_));
        return {Opened{JSON::decoder().decode<VPNSession>(raw.dump()), raw}, identity.privateKeyPEM};
    }

    // A new sign-in of the user, whose credentials become `credentials`; its
    // refresh token is kept for refresh().
    void signIn() {
        const nlohmann::json login =
            post("/v1/auth/login", {{"email", "ada@example.com"}, {"password", "pw"}, {"client_kind", "native"}});
        credentials = AccessCredentials(JSON::decoder().decode<NativeSession>(login.dump()));
        refreshToken_ = login.at("refresh_token").get<std::string>();
    }
    // The access token rotated as the application's refresh does (the old
    // one stops working); the new credentials become `credentials`.
    AccessCredentials refresh() {
        const nlohmann::json renewed = post("/v1/auth/refresh", {{"refresh_token", refreshToken_}});
        credentials = AccessCredentials(JSON::decoder().decode<NativeSession>(renewed.dump()));
        refreshToken_ = renewed.at("refresh_token").get<std::string>();
        return credentials;
    }

    // The session's Rushline credentials, fetched as the tunnel driver
    // fetches them before it starts a Rushline session.
    RushlineCredentials rushlineCredentials(const std::string& sessionID) {
        const nlohmann::json answer =
            post("/v1/vpn-sessions/" + sessionID + "/rushline-credentials", nlohmann::json::object(), true);
        return JSON::decoder().decode<RushlineCredentials>(answer.dump());
    }

private:
    std::string refreshToken_;
};

}  // namespace orvinta::tunnel::testing
