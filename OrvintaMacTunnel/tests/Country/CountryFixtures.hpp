#pragma once

// The country-routing tests: a country manager of the tunnel engine of their
// own (the real routing device, trusting a key made at test time), policies
// signed with that key and verified by the core, and a session, sample and
// connection that the device accepts. The engine table goes through that
// manager and records every country command.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "OrvintaCoding/Date.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/UUID.hpp"
#include "OrvintaCore/Routing/CountryRoutingPolicy.hpp"
#include "OrvintaMacTunnel/CountryRoutingPipe.hpp"
#include "OrvintaMacTunnel/EngineMessages.hpp"
#include "backend/CountryDevice.hpp"
#include "backend/CountryEntryPoints.hpp"
#include "backend/DeviceAssembly.hpp"
#include "backend/Manager.hpp"
#include "backend/Scheduler.hpp"
#include "support/RoutingSigning.hpp"

namespace orvinta::tunnel::countrytest {

using nlohmann::json;

// The server's clock of these tests.
inline constexpr double kServerEpoch = 1'796'000'000;
inline constexpr std::uint64_t kVersion = CountryRoutingPolicy::minimumVersion + 100;

inline Date serverAt(double offset) { return Date::fromEpochSeconds(kServerEpoch + offset); }
inline std::string serverText(double offset) { return rfc3339::format(serverAt(offset)); }

inline std::uint64_t ipNumber(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

// Germany: 1.0.0.0-1.0.0.255 go directly.
inline std::string policyPayload(std::uint64_t version = kVersion, double expiresOffset = 7 * 86400.0,
                                 const std::string& country = "DE") {
    return json{{"format", "orvinta-country-ipv4-v2"},
                {"environment", "local"},
                {"direct_country_code", country},
                {"version", version},
                {"issued_at", serverText(-3600)},
                {"expires_at", serverText(expiresOffset)},
                {"source_sha256", std::string(64, 'a')},
                {"direct_ipv4_ranges", json::array({json::array({ipNumber(1, 0, 0, 0), ipNumber(1, 0, 0, 255)})})},
                {"dns", "tunnel"},
                {"ipv6", "block"},
                {"attribution", "IP Geolocation by DB-IP"},
                {"attribution_url", "https://db-ip.com"}}
        .dump();
}

// A session identifier the device has not seen in this process.
inline std::string freshSessionID() {
    std::string text = UUID::random().uuidString();
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

inline VPNSession smartSession(const std::string& revision = "5", const std::string& id = freshSessionID()) {
    VPNSession session;
    session.id = id;
    session.protocol = "wireguard";
    session.revision = revision;
    session.applied_revision = revision;
    session.status = "ready";
    session.desired_state = "authorized";
    session.lease_expires_at = serverAt(300);
    session.entitlement_expires_at = serverAt(3600);
    Connection connection;
    connection.protocol = "wireguard";
    connection.endpoint_host = "node-1.example.net";
    connection.endpoint_port = 51820;
    connection.tunnel_addresses = {"10.77.0.2/32"};
    connection.allowed_ips = {"0.0.0.0/0"};
    connection.dns_servers = {"1.0.0.53"};
    connection.mtu = 1400;
    session.connection = connection;
    return session;
}

inline ServerSample serverSample(double offset = 0) { return ServerSample{serverAt(offset), 0}; }

// Signs and verifies policies with a key that both the core (through its
// trust list) and the test device trust.
class CountrySigning {
public:
    CountrySigning() { data_.writeTrust(key_); }

    const orvinta::testing::TestKey& key() const { return key_; }

    RoutingEnvelope envelope(const std::string& payload) const { return orvinta::testing::signedEnvelope(payload, key_); }
    Bytes envelopeBytes(const std::string& payload) const {
        const std::string text = orvinta::testing::envelopeJSON(envelope(payload));
        return Bytes(text.begin(), text.end());
    }
    RoutingSelection selection(const std::string& payload, std::uint64_t version = kVersion) const {
        return RoutingSelection{"local", version, envelope(payload).sha256, true, "DE"};
    }
    // A policy as the start receives it.
    VerifiedCountryRouting verified(std::uint64_t version = kVersion, double expiresOffset = 7 * 86400.0) const {
        const std::string payload = policyPayload(version, expiresOffset);
        return VerifiedCountryRouting::prepared(envelopeBytes(payload), selection(payload, version), serverAt(0), 0);
    }

    backend::AnchorSource anchors() const {
        const Bytes der = key_.publicKeyDER();
        return [der](std::string_view environment) -> std::optional<backend::countryrouting::AnchorKey> {
            if (environment != "local") return std::nullopt;
            return backend::countryrouting::AnchorKey{der, "test-key"};
        };
    }

private:
    orvinta::testing::TestKey key_{"P-256"};
    orvinta::testing::RoutingDataFolder data_;
};

// What the engine table saw.
struct CountryEngineLog {
    std::mutex mutex;
    std::vector<std::int32_t> commands;
    std::vector<json> documents;  // start and replacement documents, with "policy_file" noted
    std::function<void(const json&)> inspect;

    void reset() {
        std::lock_guard guard(mutex);
        commands.clear();
        documents.clear();
        inspect = nullptr;
    }
    int count(std::int32_t code) {
        std::lock_guard guard(mutex);
        return static_cast<int>(std::count(commands.begin(), commands.end(), code));
    }
    std::vector<std::int32_t> seen() {
        std::lock_guard guard(mutex);
        return commands;
    }
};

// Never destroyed: reader threads may still ask for statistics at exit.
inline CountryEngineLog& engineLog() {
    static CountryEngineLog* log = new CountryEngineLog;
    return *log;
}

// The manager behind the table; made once per test program.
inline backend::Manager*& deviceManager() {
    static backend::Manager* manager = nullptr;
    return manager;
}

// One signing key and one manager for the whole program: the manager's
// routing assembly trusts the key for good. The program gets a temporary
// directory of its own, so that the policy files it leaves can be counted.
inline CountrySigning& programSigning() {
    static CountrySigning* signing = [] {
        std::string folder = (std::filesystem::temp_directory_path() / "orvinta-country-tests-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        ::setenv("TMPDIR", folder.c_str(), 1);
        static std::string removed;
        removed = folder;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(removed, ignored);
        });
        auto* made = new CountrySigning();
        deviceManager() = new backend::Manager([] { return ov_continuous_nanos(); },
                                               std::make_shared<backend::DeviceAssembly>(),
                                               std::make_shared<backend::ThreadScheduler>(),
                                               std::make_shared<backend::CountryRoutingAssembly>(made->anchors()));
        return made;
    }();
    return *signing;
}

inline void noteDocument(const char* document, std::size_t length) {
    json parsed = json::parse(document, document + length, nullptr, false);
    auto& log = engineLog();
    std::function<void(const json&)> inspect;
    {
        std::lock_guard guard(log.mutex);
        log.documents.push_back(parsed);
        inspect = log.inspect;
    }
    if (inspect) inspect(parsed);
}

inline char* loggedCountryStart(const char* document, std::size_t length, ov_protect_socket_fn protect, void* context) {
    noteDocument(document, length);
    return backend::countryStart(*deviceManager(), document, length, protect, context);
}

inline char* loggedCountryCommand(std::uint64_t handle, std::int32_t command, const char* document, std::size_t length) {
    {
        auto& log = engineLog();
        std::lock_guard guard(log.mutex);
        log.commands.push_back(command);
    }
    if (command == 3 && document != nullptr) noteDocument(document, length);
    return backend::countryCommand(*deviceManager(), handle, command, document, length);
}

inline std::int32_t deviceCountryPush(std::uint64_t handle, std::int32_t channel, const std::uint8_t* packet,
                                      std::size_t length) {
    return backend::countryPush(*deviceManager(), handle, channel, packet, length);
}

inline std::int32_t deviceCountryRead(std::uint64_t handle, std::int32_t channel, std::uint8_t* buffer,
                                      std::size_t capacity, std::int32_t timeout) {
    return backend::countryRead(*deviceManager(), handle, channel, buffer, capacity, timeout);
}

// The linked engines, with the country device of this program.
inline const EngineFunctions& deviceEngine() {
    static const EngineFunctions functions = [] {
        EngineFunctions f = EngineFunctions::linked();
        f.countryStart = &loggedCountryStart;
        f.countryCommand = &loggedCountryCommand;
        f.countryPush = &deviceCountryPush;
        f.countryRead = &deviceCountryRead;
        return f;
    }();
    return functions;
}

// The device's own statistics for a handle (also for one the pipe stopped).
inline json deviceStats(std::uint64_t handle) {
    char* text = backend::countryCommand(*deviceManager(), handle, 1, nullptr, 0);
    const std::string copy = text == nullptr ? std::string() : std::string(text);
    ov_free_string(text);
    return json::parse(copy);
}

// Policy files left in the temporary directory.
inline int policyFilesLeft() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
        if (entry.path().filename().string().starts_with(kCountryPolicyFilePrefix)) ++count;
    }
    return count;
}

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// The code of the APIProblem a call threw, or "none".
inline std::string problemCode(const std::function<void()>& call) {
    try {
        call();
    } catch (const APIProblem& problem) {
        return problem.code;
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
    return "none";
}

inline std::string problemCode(const std::exception_ptr& error) {
    if (!error) return "none";
    return problemCode([&] { std::rethrow_exception(error); });
}

}  // namespace orvinta::tunnel::countrytest
