#pragma once

// Shared pieces of the engine tests: a virtual continuous clock, a scheduler
// the test runs by hand, a scripted engine assembly and start documents.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "backend/Documents.hpp"
#include "backend/Manager.hpp"
#include "backend/PacketBridge.hpp"

namespace orvinta::backend::testing {

struct VirtualClock {
    std::shared_ptr<std::atomic<std::int64_t>> nanos = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000'000);
    ContinuousClock function() const {
        return [n = nanos] { return n->load(); };
    }
    void advance(std::chrono::nanoseconds by) const { nanos->fetch_add(by.count()); }
    std::int64_t now() const { return nanos->load(); }
};

// Tasks run only when the test says so; their delays are kept for checks.
class ManualScheduler final : public Scheduler {
public:
    Id schedule(std::chrono::nanoseconds delay, std::function<void()> task) override;
    void cancel(Id id) override;
    // Runs every pending task once (tasks they schedule wait for the next call).
    std::size_t runPending();
    std::size_t pending() const;
    std::chrono::nanoseconds lastDelay() const;

private:
    mutable std::mutex mutex_;
    std::map<Id, std::function<void()>> tasks_;
    std::chrono::nanoseconds lastDelay_{-1};
    Id next_ = 0;
};

// What the scripted engines did and how they are to fail.
struct EngineScript {
    std::mutex mutex;
    bool failResolve = false;
    bool failIpcSet = false;
    bool failUp = false;
    bool failBindUpdate = false;
    std::uint64_t rxBytes = 0;
    std::uint64_t txBytes = 0;
    int closes = 0;
    int rebinds = 0;
    std::string lastConfigText;
};

class ScriptedAssembly final : public EngineAssembly {
public:
    explicit ScriptedAssembly(std::shared_ptr<EngineScript> script) : script_(std::move(script)) {}
    std::string resolveEndpoint(const StartConfig& config) override;
    Built build(const StartConfig& config, const std::shared_ptr<LeaseGate>& gate, const Protect& protect) override;
    std::string configText(const StartConfig& config, const std::string& resolvedEndpoint) override;
    Stats readStats(EngineControl& control) override;

private:
    std::shared_ptr<EngineScript> script_;
};

const KeyPair& clientKeys();
const KeyPair& serverKeys();

// A WireGuard start document for the session, with the lease given in
// seconds after a fixed server time.
nlohmann::json startDocument(const std::string& sessionID = "6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b",
                             const std::string& revision = "5", int leaseSeconds = 61, int serverTimeOffset = 0);
// The same start document for Hushveil with the given parameter text.
nlohmann::json hushStartDocument(const std::string& parameters);
inline const char* const hushTestParameters = "jc=4\njmin=40\njmax=70\ns1=20\ns2=30\ns3=0\ns4=0\nh1=5\nh2=6\nh3=7\nh4=8\n";
// A personal WireGuard document with the start document's key and connection.
nlohmann::json personalDocument();
nlohmann::json leaseDocument(const nlohmann::json& start);
StartConfig startConfig(const nlohmann::json& document);

// IPv4 packets between the tunnel address 10.7.0.2 and `peer`.
std::vector<std::uint8_t> ipv4Packet(const std::array<std::uint8_t, 4>& source, const std::array<std::uint8_t, 4>& destination,
                                     std::size_t length = 60);

}  // namespace orvinta::backend::testing
