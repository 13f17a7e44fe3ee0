/*
 * Runs one tunnel at a time behind a numeric handle. A start decodes and verifies the config,
 * builds a managed client, puts a bridge over it and enters both in a table, holding the table's
 * lock throughout. Calls that take a handle look it up under that lock, keep a shared reference
 * and then work unlocked, so a stop can remove the entry while a read is still waiting. A supplied
 * token is left in a slot shared with the renewal, which is then woken to fetch it. A watchdog
 * thread stops the tunnel through its handle once the renewal has ended.
 */
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/JoiningThread.hpp"
#include "rushline/engine/CInterfaceTesting.hpp"
#include "rushline/engine/Errors.hpp"
#include "rushline/engine/client/RushlineClient.hpp"
#include "rushline/engine/contract/Grant.hpp"
#include "rushline/engine/packetbridge/Bridge.hpp"
#include "rushline/ov_rushline.h"
#include "OrvintaCoding/JSONLimits.hpp"

namespace orvinta::rushline::cinterface {
namespace {

using namespace std::chrono_literals;

constexpr std::int32_t maxConfigLength = 16'384;
constexpr std::int32_t minPacket = OV_RUSH_PACKET_MIN;
constexpr std::int32_t maxPacket = OV_RUSH_PACKET_MAX;
constexpr std::int32_t maxBurst = OV_RUSH_BURST_MAX;
// Equal to the largest packet OVWrite takes.
constexpr std::int32_t minCapacity = 1280;
constexpr std::int32_t maxCapacity = 16'384;
constexpr auto renewalWindow = std::chrono::nanoseconds(10s);
constexpr auto readWait = std::chrono::nanoseconds(100ms);

// A key missing from the JSON leaves its string empty, and start decides what empty means. The
// fixtures are optional because an empty object still counts as given: it skips the resolver
// restriction and is refused for a session grant.
struct config {
    std::string ExpectedRuntime;
    std::string ExpectedEnvironment;
    std::string DNSTarget;
    std::string Grant;
    std::string IssuerPublicKey;
    std::string ServerCA;
    std::optional<std::map<std::string, std::string>> LocalFixtureTargets;
};

// One object of the declared keys, string values (fixtures an object of
// strings), nothing but white space after it.
std::optional<config> decodeConfig(const std::string& text) {
    nlohmann::json doc;
    // A result here means the text broke a limit, so it is refused before the parser sees it.
    if (orvinta::jsonlimits::check(text)) return std::nullopt;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!doc.is_object()) return std::nullopt;
    config c;
    // Points into c, so the loop can fill fields by key; the pointers must not outlive this call.
    const std::map<std::string, std::string*> strings = {
        {"expected_runtime", &c.ExpectedRuntime}, {"expected_environment", &c.ExpectedEnvironment},
        {"dns_target", &c.DNSTarget},             {"grant", &c.Grant},
        {"issuer_public_key", &c.IssuerPublicKey}, {"server_ca", &c.ServerCA}};
    for (const auto& [key, value] : doc.items()) {
        if (key == "local_fixture_targets") {
            if (!value.is_object()) return std::nullopt;
            std::map<std::string, std::string> targets;
            for (const auto& [from, to] : value.items()) {
                if (!to.is_string()) return std::nullopt;
                targets[from] = to.get<std::string>();
            }
            c.LocalFixtureTargets = std::move(targets);
            continue;
        }
        const auto field = strings.find(key);
        // An unknown key or a non-string value, null included, fails the whole config, so a
        // misspelt key cannot pass unnoticed.
        if (field == strings.end() || !value.is_string()) return std::nullopt;
        *field->second = value.get<std::string>();
    }
    return c;
}

// Standard alphabet, no padding.
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text) {
    auto digit = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    // A remainder of one character carries 6 bits, too few for a byte. A 32-byte key takes 43
    // characters: 258 bits, of which 2 are left over.
    if (text.size() % 4 == 1) return std::nullopt;
    std::vector<std::uint8_t> out;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        const int d = digit(c);
        if (d < 0) return std::nullopt;
        // Bits already written out may shift off the top; just the lowest count bits still matter.
        // For "TWE" the digits are 19, 22 and 4: after W, 1238 >> 4 gives 77; after E, 79236 >> 2
        // cut to a byte gives 97, and 2 bits are dropped.
        bits = (bits << 6) | static_cast<std::uint32_t>(d);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> count));
        }
    }
    return out;
}

std::int64_t unixNow() { return client::systemClock()->unixSeconds(); }

// Holds the host's protect callback until the tunnel stops.
struct protectionGate {
    std::mutex mu;
    bool closed = false;
    ov_rush_protect_fn fn = nullptr;
    uintptr_t ctx = 0;

    bool protect(int fd) {
        std::lock_guard lock(mu);
        if (closed) return false;
        // The callback runs with mu held, so close() waits for a call in progress, and once it
        // returns fn is not called through this gate again. For the same reason fn must not close
        // this gate itself.
        return ov_rush_call_protect(fn, fd, ctx) == 1;
    }
    void close() {
        std::lock_guard lock(mu);
        closed = true;
    }
};

// The token the grant source hands out next, shared with the renewal.
struct pendingGrant {
    std::mutex mu;
    std::string token;
    // The decoded form of token, kept so that a new token can be compared with it; both change
    // together under mu.
    contract::Grant grant;
    // How often the renewal asked for a token.
    std::uint64_t reads = 0;
};

struct instance {
    // Ends the watchdog with the instance: it stops asking, the renewal ends.
    ~instance() {
        // The stop request comes first, so that a watchdog woken by the Close below returns
        // instead of calling OVStop. Closing the client ends the renewal, which spares the
        // watchdog the rest of its one-second wait. OVStop on the watchdog's own thread may drop
        // the last reference, so this must also work there.
        watchdog.requestStop();
        if (managed) managed->Close();
        watchdog.release();
    }

    std::unique_ptr<packetbridge::Bridge> bridge;
    std::shared_ptr<client::Managed> managed;
    std::shared_ptr<pendingGrant> pending = std::make_shared<pendingGrant>();
    // Kept for checking the tokens supplied later.
    std::array<std::uint8_t, 32> issuer{};
    std::shared_ptr<protectionGate> protection;
    // Stops the instance once the renewal gives up.
    platform::JoiningThread watchdog;
};

// The gate closes before the bridge, so no socket is offered to the host during the shutdown. The
// managed client is closed by the instance's destructor, when the last call using it lets go.
void stopInstance(instance& inst) {
    if (inst.protection) inst.protection->close();
    inst.bridge->Close();
}

struct table {
    // Instances still running at exit end here, before the statics they use.
    ~table() {
        std::map<uintptr_t, std::shared_ptr<instance>> running;
        {
            std::lock_guard lock(mu);
            // The entries are moved out so that stopping happens without the lock, which a
            // watchdog in OVStop may be waiting for.
            running.swap(entries);
        }
        for (auto& [handle, inst] : running) stopInstance(*inst);
    }

    std::mutex mu;
    std::map<uintptr_t, std::shared_ptr<instance>> entries;
    // Raised just before a successful start is entered, so the first handle is 1 and 0 stays free
    // to mean failure.
    uintptr_t counter = 0;
};

table& instances() {
    static table t;
    return t;
}

// The returned reference keeps the instance alive after the lock is released, even if it is
// stopped meanwhile.
std::shared_ptr<instance> lookup(uintptr_t handle) {
    table& t = instances();
    std::lock_guard lock(t.mu);
    const auto it = t.entries.find(handle);
    return it == t.entries.end() ? nullptr : it->second;
}

uintptr_t start(const char* data, std::int32_t length, std::shared_ptr<protectionGate> gate) {
    if (data == nullptr || length < 1 || length > maxConfigLength) return 0;
    std::string text(data, static_cast<std::size_t>(length));
    const auto cfg = decodeConfig(text);
    std::fill(text.begin(), text.end(), '\0');
    if (!cfg) return 0;
    if (cfg->IssuerPublicKey.find('=') != std::string::npos) return 0;
    const auto key = decodeBase64(cfg->IssuerPublicKey);
    if (!key || key->size() != 32) return 0;

    table& t = instances();
    // Held until return, so two starts cannot both find the table empty. Calls that look up a
    // handle wait while a start is connecting.
    std::lock_guard tableLock(t.mu);
    if (!t.entries.empty()) return 0;
    contract::Grant grant;
    try {
        grant = contract::Verify(*key, cfg->Grant, unixNow());
    } catch (const std::exception&) {
        return 0;
    }
    if (!cfg->ExpectedEnvironment.empty() && cfg->ExpectedEnvironment != grant.Environment) return 0;
    if (!cfg->ExpectedRuntime.empty() && cfg->ExpectedRuntime != "apple") return 0;
    // Production needs its expectations spelt out: a config without expected_environment passes
    // the check above, but is refused here.
    if (grant.Environment == "prod" &&
        (cfg->ExpectedRuntime != "apple" || !grant.IsSession() || cfg->ExpectedEnvironment != "prod"))
        return 0;

    auto inst = std::make_shared<instance>();
    // Must be filled before the managed client is built, which takes its first token from the
    // source.
    inst->pending->token = cfg->Grant;
    inst->pending->grant = grant;
    std::copy(key->begin(), key->end(), inst->issuer.begin());
    inst->protection = gate;
    // Captures the slot and not the instance, so the renewal does not keep the instance alive.
    // Reading leaves the token in place; the next call gets the same one unless a newer one was
    // supplied.
    client::GrantSource source = [pending = inst->pending](const client::SourceContext&, const contract::Grant&) {
        std::lock_guard lock(pending->mu);
        ++pending->reads;
        if (pending->token.empty()) throw RushlineError("rushline_next_grant_unavailable");
        return pending->token;
    };

    std::shared_ptr<client::Managed> managed;
    try {
        if (gate) {
            managed = client::Managed::NewManagedProtected(
                inst->issuer, cfg->ServerCA, source, renewalWindow, [gate](int fd) { return gate->protect(fd); });
        } else {
            managed = client::Managed::newManaged(inst->issuer, cfg->ServerCA, source, renewalWindow, nullptr);
        }
    } catch (const std::exception&) {
        return 0;
    }

    std::unique_ptr<packetbridge::Bridge> bridge;
    try {
        // A session grant outside production may come without a runtime and then gets the plain
        // bridge.
        if (grant.IsSession() && cfg->ExpectedRuntime == "apple")
            bridge = packetbridge::Bridge::NewAndroidSession(managed, grant.Environment);
        else
            bridge = packetbridge::Bridge::New(managed, grant.Environment);
    } catch (const std::exception&) {
        // The instance does not hold the client yet, so its destructor would not close it.
        managed->Close();
        return 0;
    }
    try {
        if (cfg->LocalFixtureTargets) {
            // Given fixtures replace the restriction below, which holds a dev grant that is not a
            // session to the default resolver on ports 53 and 443.
            bridge->SetLocalFixtureTargets(*cfg->LocalFixtureTargets);
        } else if (grant.Environment == "dev" && !grant.IsSession()) {
            const std::string resolver(packetbridge::defaultResolverAddress);
            bridge->RestrictDestinations({resolver + ":53", resolver + ":443"});
        }
        if (grant.IsSession()) {
            if (cfg->LocalFixtureTargets) throw RushlineError("rushline_local_fixture_only");
            bridge->ConfigureSessionDNS(cfg->DNSTarget);
        } else if (!cfg->DNSTarget.empty()) {
            throw RushlineError(errInvalidSessionDNS);
        }
    } catch (const std::exception&) {
        bridge->Close();
        return 0;
    }

    const uintptr_t handle = ++t.counter;
    inst->bridge = std::move(bridge);
    inst->managed = managed;
    // The thread may find the renewal ended at once; its OVStop then waits for the table lock held
    // here and finds the entry in place. It captures the client and the handle, since holding the
    // instance would keep it from being destroyed.
    inst->watchdog = platform::JoiningThread([managed, handle](std::stop_token stop) {
        while (!managed->Done(std::chrono::seconds(1))) {
            if (stop.stop_requested()) return;
        }
        if (!stop.stop_requested()) OVStop(handle);
    });
    t.entries.emplace(handle, inst);
    return handle;
}

}  // namespace

std::uint64_t grantReadsForTesting(uintptr_t handle) {
    const auto inst = lookup(handle);
    if (!inst) return 0;
    std::lock_guard lock(inst->pending->mu);
    return inst->pending->reads;
}

}  // namespace orvinta::rushline::cinterface

using namespace orvinta::rushline;
using namespace orvinta::rushline::cinterface;

extern "C" {

uintptr_t OVStart(const char* config, int32_t length) { return start(config, length, nullptr); }

uintptr_t OVStartProtected(const char* config, int32_t length, ov_rush_protect_fn fn, uintptr_t ctx) {
    if (fn == nullptr) return 0;
    auto gate = std::make_shared<protectionGate>();
    gate->fn = fn;
    gate->ctx = ctx;
    const uintptr_t handle = start(config, length, gate);
    // Copies of the gate may outlive the failed start; closing it keeps them from using fn and ctx
    // after this returns.
    if (handle == 0) gate->close();
    return handle;
}

int32_t OVWrite(uintptr_t handle, const uint8_t* packet, int32_t length) {
    // Arguments are checked before the handle, so a 19-byte packet gives -3 even for an unknown
    // handle.
    if (packet == nullptr || length < minPacket || length > maxPacket) return -3;
    const auto inst = lookup(handle);
    if (!inst) return -1;
    try {
        inst->bridge->WritePacket({packet, static_cast<std::size_t>(length)});
    } catch (...) {
        return -1;
    }
    return 1;
}

int32_t OVWritePackets(uintptr_t handle, const uint8_t* const* packets, const int32_t* lengths, int32_t count) {
    if (packets == nullptr || lengths == nullptr || count < 1 || count > maxBurst) return -3;
    std::array<std::span<const std::uint8_t>, maxBurst> views;
    for (int32_t i = 0; i < count; ++i) {
        // The whole burst is checked before the bridge gets any of it: with lengths 60 and 1281
        // the answer is -3 and the first packet is not sent either.
        if (packets[i] == nullptr || lengths[i] < minPacket || lengths[i] > maxPacket) return -3;
        views[static_cast<std::size_t>(i)] = {packets[i], static_cast<std::size_t>(lengths[i])};
    }
    const auto inst = lookup(handle);
    if (!inst) return -1;
    try {
        return static_cast<int32_t>(inst->bridge->WritePackets({views.data(), static_cast<std::size_t>(count)}));
    } catch (...) {
        return -1;
    }
}

int32_t OVRead(uintptr_t handle, uint8_t* buffer, int32_t capacity) {
    if (buffer == nullptr || capacity < minCapacity || capacity > maxCapacity) return -3;
    const auto inst = lookup(handle);
    if (!inst) return -1;
    std::optional<std::vector<std::uint8_t>> packet;
    try {
        // Waits without the table lock, so OVStop can run meanwhile.
        packet = inst->bridge->ReadPacketContext(readWait);
    } catch (...) {
        return -1;
    }
    if (!packet) return -2;
    const std::size_t n = std::min(packet->size(), static_cast<std::size_t>(capacity));
    std::memcpy(buffer, packet->data(), n);
    // The full length, not the number copied: a 1400-byte packet read into 1280 bytes copies 1280
    // and answers 1400, which tells the caller it was cut.
    return static_cast<int32_t>(packet->size());
}

void OVStop(uintptr_t handle) {
    std::shared_ptr<instance> inst;
    {
        table& t = instances();
        std::lock_guard lock(t.mu);
        const auto it = t.entries.find(handle);
        if (it == t.entries.end()) return;
        // Moved out so that the instance is stopped, and perhaps destroyed, after the lock is
        // released. Of two stops at once, the second finds no entry and returns.
        inst = std::move(it->second);
        t.entries.erase(it);
    }
    stopInstance(*inst);
}

int32_t OVSupplyGrant(uintptr_t handle, const char* token, int32_t length) {
    if (token == nullptr || length < 1 || length > static_cast<int32_t>(contract::maxTokenLength)) return -3;
    const auto inst = lookup(handle);
    if (!inst) return -1;
    const std::string text(token, static_cast<std::size_t>(length));
    contract::Grant grant;
    try {
        grant = contract::Verify(inst->issuer, text, unixNow());
    } catch (...) {
        return -3;
    }
    {
        pendingGrant& pending = *inst->pending;
        std::lock_guard lock(pending.mu);
        // A late token of the same session never displaces a newer one.
        const contract::Grant& held = pending.grant;
        // Revisions are compared within one session, account and device. With revision 5 held, 4
        // is passed over and 5 replaces it, while a grant of another session replaces it even at
        // revision 1.
        const bool older = grant.SessionID == held.SessionID && grant.AccountID == held.AccountID &&
                           grant.DeviceID == held.DeviceID && grant.Revision < held.Revision;
        if (!older) {
            pending.token = text;
            pending.grant = grant;
        }
    }
    // Called after the slot's lock is released, because the woken renewal takes that lock to read
    // the token.
    inst->managed->Refresh();
    return 1;
}

uint64_t OVCounter(uintptr_t handle, int32_t index) {
    // Checked before the cast, which would turn -1 into a huge index.
    if (index < 0) return 0;
    const auto inst = lookup(handle);
    if (!inst) return 0;
    return inst->bridge->Counter(static_cast<std::uint64_t>(index));
}

uint64_t OVRevision(uintptr_t handle) {
    const auto inst = lookup(handle);
    if (!inst) return 0;
    return inst->managed->Revision();
}

int32_t ov_rush_call_protect(ov_rush_protect_fn fn, int32_t fd, uintptr_t ctx) {
    if (fn == nullptr) return 0;
    return fn(fd, ctx);
}

}  // extern "C"
