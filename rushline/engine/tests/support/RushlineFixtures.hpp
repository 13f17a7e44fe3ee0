#pragma once

// Grants signed in the test and a clock the test moves by hand.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "rushline/engine/client/Clock.hpp"
#include "OrvintaCoding/RushlineGrantRules.hpp"
#include "rushline/engine/contract/Grant.hpp"
#include "support/GrantSigning.hpp"

namespace orvinta::rushline::testing {

// Both clocks stand still until the test advances them.
class VirtualClock final : public client::Clock {
public:
    explicit VirtualClock(std::int64_t unixStart) : unix0_(unixStart) {}
    std::int64_t unixSeconds() override {
        std::lock_guard lock(mu_);
        return unix0_ + std::chrono::duration_cast<std::chrono::seconds>(now_ - start).count();
    }
    std::chrono::nanoseconds continuous() override {
        std::lock_guard lock(mu_);
        return now_;
    }
    void advance(std::chrono::nanoseconds by) {
        std::lock_guard lock(mu_);
        now_ += by;
        ++moves_;
    }
    // Once `waiters` threads wait on the clock, moves time on and waits until
    // each waiter has looked at the new time and waits on; one that found its
    // deadline reached counts once it waits again. False when that does not
    // come within the limit.
    bool advanceSeen(std::chrono::nanoseconds by, std::size_t waiters,
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(mu_);
        if (!looked_.wait_for(lock, limit, [&] { return waiting_.size() >= waiters; })) return false;
        now_ += by;
        const std::uint64_t move = ++moves_;
        return looked_.wait_for(lock, limit, [&] {
            if (!reached_.empty() || waiting_.size() < waiters) return false;
            for (const auto& [waiter, seen] : waiting_) {
                if (seen < move) return false;
            }
            return true;
        });
    }
    // Waiters look at the virtual time every millisecond of real time.
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::nanoseconds deadline,
                   const std::function<bool()>& wake) override {
        const std::thread::id self = std::this_thread::get_id();
        const auto leave = [&](bool reached) {
            std::lock_guard own(mu_);
            waiting_.erase(self);
            if (reached) reached_.insert(self);
            looked_.notify_all();
        };
        for (;;) {
            if (wake()) {
                leave(false);
                return true;
            }
            bool reached = false;
            {
                std::lock_guard own(mu_);
                reached_.erase(self);
                reached = now_ >= deadline;
                if (!reached) waiting_[self] = moves_;
                looked_.notify_all();
            }
            if (reached) {
                leave(true);
                return false;
            }
            cv.wait_for(lock, std::chrono::milliseconds(1));
        }
    }

private:
    std::mutex mu_;
    std::condition_variable looked_;
    const std::int64_t unix0_;
    static constexpr std::chrono::nanoseconds start = std::chrono::seconds(1000);
    std::chrono::nanoseconds now_{start};
    std::uint64_t moves_ = 0;
    // The move each thread in a wait has looked at last, and the threads
    // whose wait ended at its deadline and that have not waited again since.
    std::map<std::thread::id, std::uint64_t> waiting_;
    std::set<std::thread::id> reached_;
};

inline std::int64_t wallSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// A valid session grant for a node at `endpoint`, issued at `issued`.
inline contract::Grant sessionGrant(std::int64_t issued, std::string endpoint, std::string environment = "dev") {
    contract::Grant g;
    g.Format = std::string(contract::sessionFormat);
    g.Protocol = std::string(rushlinegrant::protocol);
    g.Environment = std::move(environment);
    g.ClientEngine = std::string(contract::SessionClientEngineID);
    g.NodeEngine = std::string(contract::sessionNodeEngine);
    g.AccountID = "0a1b2c3d-0000-4000-8000-000000000001";
    g.DeviceID = "0a1b2c3d-0000-4000-8000-000000000002";
    g.SessionID = "0a1b2c3d-0000-4000-8000-000000000003";
    g.NodeID = "0a1b2c3d-0000-4000-8000-000000000004";
    g.NodeEpoch = "0a1b2c3d-0000-4000-8000-000000000005";
    g.Region = "de-fra1";
    g.Endpoint = std::move(endpoint);
    g.ServerName = "localhost";
    g.Revision = 1;
    g.IssuedAt = issued;
    g.ExpiresAt = issued + 600;
    g.MaxConnections = 1;
    return g;
}

// The proof-of-concept profile of the same grant.
inline contract::Grant proofGrant(std::int64_t issued, std::string endpoint, std::string environment = "local") {
    contract::Grant g = sessionGrant(issued, std::move(endpoint), std::move(environment));
    g.Format = std::string(contract::proofFormat);
    g.ClientEngine = std::string(contract::ProofClientEngineID);
    g.NodeEngine = std::string(contract::proofNodeEngine);
    return g;
}

inline std::string tokenFor(const TestIssuer& issuer, const contract::Grant& grant) {
    return issuer.token(grant.MarshalJSON());
}

// Base64 with the standard alphabet and no padding.
inline std::string base64Std(std::string_view bytes) {
    std::string text = base64URL(bytes);
    for (char& c : text) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    return text;
}

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

}  // namespace orvinta::rushline::testing
