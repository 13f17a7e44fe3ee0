#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "OrvintaCoding/Date.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/API/ServerSample.hpp"
#include "OrvintaCore/API/Sleeper.hpp"
#include "OrvintaCore/Core/VPNSession.hpp"
#include "OrvintaMacTunnel/RuntimeTask.hpp"

namespace orvinta::tunnel {

class CountryRoutingPipe;

// The country policy in force on a smart-routing tunnel and the loop that
// keeps it current: expiry checks every 5 s, a backend check at most once a
// minute, newer policies installed into the pipe. Used on the runtime's
// strand only.
class CountryPolicyUpkeep {
public:
    // The policy in force; only its presence matters to the failure path.
    struct Policy {
        std::string environment;
        std::string direct_country_code;
        std::uint64_t version = 0;
        Date expires_at;
    };

    // What the upkeep reads of its runtime and asks of it, on the strand.
    struct Run {
        // The continuous clock's now, in nanoseconds.
        std::function<std::int64_t()> now;
        // Whether the run of this generation is still in force (not stopped).
        std::function<bool(std::int64_t generation)> inForce;
        std::function<std::shared_ptr<APIClient>()> api;
        std::function<const std::optional<VPNSession>&()> session;
        // The pipe the policy is installed in; none once it is gone.
        std::function<std::shared_ptr<CountryRoutingPipe>()> pipe;
        // The runtime's failure path, already on the strand.
        std::function<boost::asio::awaitable<void>(std::exception_ptr)> fail;
        // Hands the session's lease to the pipe, already on the strand.
        std::function<boost::asio::awaitable<void>(const VPNSession&, const ServerSample&)> sendLease;
        // The pauses between the passes.
        std::function<std::shared_ptr<Sleeper>()> pause;
    };

    explicit CountryPolicyUpkeep(Run run) : run_(std::move(run)) {}
    CountryPolicyUpkeep(const CountryPolicyUpkeep&) = delete;
    CountryPolicyUpkeep& operator=(const CountryPolicyUpkeep&) = delete;

    // Puts a policy in force: its selection's hash and its end on the
    // continuous clock.
    void install(Policy policy, std::optional<std::string> hash, std::optional<std::int64_t> deadline);
    // Moves the end of the policy in force (continuous nanoseconds).
    void endAt(std::int64_t deadline) { deadline_ = deadline; }
    // Forgets the policy, its hash and its end.
    void clear();

    const std::optional<Policy>& policy() const { return policy_; }
    const std::optional<std::string>& hash() const { return hash_; }
    std::optional<std::int64_t> deadline() const { return deadline_; }
    // Whether a policy's end has been reached by `now`; false without an end.
    bool expired(std::int64_t now) const { return deadline_ && now >= *deadline_; }

    // The loop of the run `generation`. Never throws; between passes the
    // upkeep is held only weakly (through its runtime).
    static boost::asio::awaitable<void> upkeep(std::weak_ptr<CountryPolicyUpkeep> upkeep, std::int64_t generation);

    // The running loop, cancelled by the end.
    void adopt(RuntimeTask task) { task_ = std::move(task); }
    bool running() const { return task_.has_value(); }
    void end();

private:
    enum class Next { sleep, end };
    boost::asio::awaitable<Next> pass(std::int64_t generation, std::int64_t& nextFetchAt);
    boost::asio::awaitable<Next> fetch(std::int64_t generation);

    Run run_;
    std::optional<Policy> policy_;
    std::optional<std::string> hash_;
    std::optional<std::int64_t> deadline_;  // continuous-clock nanoseconds
    std::optional<RuntimeTask> task_;
};

}  // namespace orvinta::tunnel
