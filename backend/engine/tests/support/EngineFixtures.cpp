/*
 * Implements the scripted side of the engine tests and the documents they start from.
 * ScriptedAssembly hands out controls that share one EngineScript with the test: the test sets
 * failure flags and counters there, and the controls record what was done to them, all under the
 * script's mutex. ManualScheduler keeps tasks until the test runs them. The document builders
 * derive from startDocument, so service, Hushveil, personal and lease documents agree on keys and
 * times.
 */
#include "support/EngineFixtures.hpp"

#include <OrvintaCoding/Date.hpp>
#include <OrvintaCoding/TextRules.hpp>

#include <algorithm>

#include "backend/Error.hpp"

namespace orvinta::backend::testing {

Scheduler::Id ManualScheduler::schedule(std::chrono::nanoseconds delay, std::function<void()> task) {
    std::lock_guard lock(mutex_);
    lastDelay_ = delay;
    // Ids start at 1 and grow, so 0 is never handed out and the map's key order is the order of
    // scheduling.
    tasks_.emplace(++next_, std::move(task));
    return next_;
}

void ManualScheduler::cancel(Id id) {
    std::lock_guard lock(mutex_);
    tasks_.erase(id);
}

std::size_t ManualScheduler::runPending() {
    std::map<Id, std::function<void()>> due;
    {
        std::lock_guard lock(mutex_);
        // The tasks are taken out under the lock but run after it is released, since a task may
        // call schedule or cancel, which lock the same non-recursive mutex. A task already taken
        // out can no longer be cancelled.
        due.swap(tasks_);
    }
    for (auto& [id, task] : due) task();
    return due.size();
}

std::size_t ManualScheduler::pending() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

std::chrono::nanoseconds ManualScheduler::lastDelay() const {
    std::lock_guard lock(mutex_);
    return lastDelay_;
}

namespace {

// Stands in for a running engine. It reads the flags at the moment of each call, so a test can
// change them after the engine was built.
class ScriptedControl final : public EngineControl {
public:
    explicit ScriptedControl(std::shared_ptr<EngineScript> script) : script_(std::move(script)) {}
    void BindUpdate() override {
        std::lock_guard lock(script_->mutex);
        ++script_->rebinds;
        if (script_->failBindUpdate) throw std::runtime_error("socket gone");
    }
    void Close() override {
        std::lock_guard lock(script_->mutex);
        ++script_->closes;
    }
    std::string IpcGet() override {
        std::lock_guard lock(script_->mutex);
        return "rx_bytes=" + std::to_string(script_->rxBytes) + "\ntx_bytes=" + std::to_string(script_->txBytes) + "\n";
    }
    void IpcSet(std::string_view text) override {
        std::lock_guard lock(script_->mutex);
        // Recorded before the failure check, so a rejected text can still be inspected.
        script_->lastConfigText = std::string(text);
        if (script_->failIpcSet) throw std::runtime_error("bad line");
    }
    void Up() override {
        std::lock_guard lock(script_->mutex);
        if (script_->failUp) throw std::runtime_error("bind failed");
    }

private:
    std::shared_ptr<EngineScript> script_;
};

}  // namespace

std::string ScriptedAssembly::resolveEndpoint(const StartConfig& config) {
    std::lock_guard lock(script_->mutex);
    if (script_->failResolve) throw Error("endpoint_unavailable", "Endpoint host could not be resolved");
    return "192.0.2.1:" + std::to_string(config.connection.endpoint_port);
}

EngineAssembly::Built ScriptedAssembly::build(const StartConfig& config, const std::shared_ptr<LeaseGate>& gate,
                                              const Protect&) {
    // Only the control is scripted. The PacketBridge is the real one and works with the caller's
    // gate, so packet results in the tests come from production code.
    return {std::make_unique<ScriptedControl>(script_), std::make_shared<PacketBridge>(gate, config)};
}

std::string ScriptedAssembly::configText(const StartConfig&, const std::string& resolvedEndpoint) {
    return "endpoint=" + resolvedEndpoint + "\n";
}

Stats ScriptedAssembly::readStats(EngineControl& control) {
    const std::string text = control.IpcGet();
    Stats stats;
    // Cuts out the text between "key=" and the line end. For "rx_bytes=12\n" the newline is at 11,
    // and 11 - 0 - 8 - 1 leaves the 2 characters "12". The key must be present, which IpcGet above
    // ensures.
    const auto value = [&](const std::string& key) {
        const auto at = text.find(key + "=");
        return text.substr(at + key.size() + 1, text.find('\n', at) - at - key.size() - 1);
    };
    stats.rx_bytes = value("rx_bytes");
    stats.tx_bytes = value("tx_bytes");
    return stats;
}

const KeyPair& clientKeys() {
    // Generated once per process, so documents built by separate calls carry the same key and can
    // be compared as text.
    static const KeyPair keys = Keygen();
    return keys;
}

const KeyPair& serverKeys() {
    static const KeyPair keys = Keygen();
    return keys;
}

nlohmann::json startDocument(const std::string& sessionID, const std::string& revision, int leaseSeconds,
                             int serverTimeOffset) {
    // serverTimeOffset moves all three times together. With the defaults the lease ends 61 seconds
    // after the server time and the entitlement 3600 seconds after it.
    const double base = 1'797'000'000 + serverTimeOffset;
    const auto at = [](double seconds) { return rfc3339::format(Date::fromEpochSeconds(seconds)); };
    return {{"mode", "packet_bridge"},
            {"protocol", "wireguard"},
            {"private_key", clientKeys().privateKey},
            {"session_id", sessionID},
            {"revision", revision},
            {"server_time", at(base)},
            {"lease_expires_at", at(base + leaseSeconds)},
            {"entitlement_expires_at", at(base + 3600)},
            {"round_trip_ms", 0},
            {"connection",
             {{"protocol", "wireguard"},
              {"endpoint_host", "node-1.example.net"},
              {"endpoint_port", 51820},
              {"server_public_key", serverKeys().publicKey},
              {"tunnel_addresses", {"10.7.0.2/32"}},
              {"allowed_ips", {"0.0.0.0/0"}},
              {"dns_servers", {"10.7.0.1"}},
              {"mtu", 1420}}}};
}

nlohmann::json hushStartDocument(const std::string& parameters) {
    nlohmann::json doc = startDocument();
    // The protocol stands both at the top and inside the connection, so both are changed. Likewise
    // engine_config repeats the version and generation given in selection.
    doc["protocol"] = "orvinta_hush";
    auto& c = doc["connection"];
    c["protocol"] = "orvinta_hush";
    c["transport"] = "udp";
    c["selection"] = {{"engine", "amneziawg"},
                      {"client_engine_version", std::string(hushEngineVersion())},
                      {"node_engine_version", std::string(hushEngineVersion())},
                      {"config_version", "orvinta-awg-v1"},
                      {"config_generation", "7"}};
    c["engine_config"] = {{"config_id", "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d"},
                          {"config_version", "orvinta-awg-v1"},
                          {"config_generation", "7"},
                          {"parameters_sha256", text::sha256Hex(parameters)},
                          {"parameters_text", parameters}};
    return doc;
}

// Leaves out the session, revision and lease times, since a personal tunnel has none of them.
nlohmann::json personalDocument() {
    const nlohmann::json start = startDocument();
    return {{"mode", "packet_bridge"},
            {"protocol", "wireguard"},
            {"private_key", start["private_key"]},
            {"connection", start["connection"]},
            {"persistent_keepalive", 25}};
}

// Copies only the session and time fields, so a lease made from a later startDocument renews the
// same session without key or connection.
nlohmann::json leaseDocument(const nlohmann::json& start) {
    nlohmann::json lease;
    for (const auto* key : {"session_id", "revision", "server_time", "lease_expires_at", "entitlement_expires_at",
                            "round_trip_ms"}) {
        lease[key] = start[key];
    }
    return lease;
}

// Goes through the real parser as text, so a document that breaks a rule throws here.
StartConfig startConfig(const nlohmann::json& document) { return ParseStart(document.dump()); }

std::vector<std::uint8_t> ipv4Packet(const std::array<std::uint8_t, 4>& source,
                                     const std::array<std::uint8_t, 4>& destination, std::size_t length) {
    // At least 20 bytes are allocated so the header writes stay in bounds even for a shorter
    // length; the final resize then cuts the packet to the requested size.
    std::vector<std::uint8_t> packet(std::max<std::size_t>(length, 20), 0);
    // Version 4 with a header of 5 words, 20 bytes. The total length follows in big-endian order,
    // 60 becoming 0x00 0x3c, and protocol 17 is UDP. The header checksum stays zero.
    packet[0] = 0x45;
    packet[2] = static_cast<std::uint8_t>(length >> 8);
    packet[3] = static_cast<std::uint8_t>(length);
    packet[9] = 17;
    std::copy(source.begin(), source.end(), packet.begin() + 12);
    std::copy(destination.begin(), destination.end(), packet.begin() + 16);
    packet.resize(length);
    return packet;
}

}  // namespace orvinta::backend::testing
