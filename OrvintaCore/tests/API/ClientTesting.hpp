#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/API/ClientBuildLabels.hpp"
#include "OrvintaCore/Core/StoredSession.hpp"
#include "ScriptedTransport.hpp"
#include "support/APIClientTesting.hpp"
#include "support/Sleepers.hpp"
#include "support/ThrownProblem.hpp"

namespace orvinta::testing {

// A memory vault that can list its keys and be told to fail writes.
class ListingVault final : public Vault {
public:
    std::optional<Bytes> read(const std::string& key) const override;
    void write(const std::optional<Bytes>& data, const std::string& key) override;
    void update(const std::string& key, const Transform& transform) override;

    std::vector<std::string> keys(const std::string& prefix = "") const;
    // While set, write and update of keys with this prefix fail with APIProblem "keychain_-36".
    std::optional<std::string> failingPrefix;
    // Runs at the start of every update, inside the vault's lock (another
    // process's change just before this one). It may write to the vault.
    std::function<void(const std::string& key)> beforeUpdate;

private:
    void check(const std::string& key) const;
    mutable std::recursive_mutex lock_;
    std::map<std::string, Bytes> values_;
};

// The outcome of an operation started on the loop.
template <class T>
struct Outcome {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;

    T get() {
        if (!done) throw std::runtime_error("the operation has not finished");
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
};

struct Nothing {};

// Runs coroutines on one io_context, driven by the test's thread.
class Loop {
public:
    boost::asio::io_context io;

    template <class T>
    auto start(boost::asio::awaitable<T> operation) {
        using Value = std::conditional_t<std::is_void_v<T>, Nothing, T>;
        auto outcome = std::make_shared<Outcome<Value>>();
        if constexpr (std::is_void_v<T>) {
            boost::asio::co_spawn(io, std::move(operation), [outcome](std::exception_ptr error) {
                outcome->done = true;
                outcome->error = error;
                if (!error) outcome->value.emplace();
            });
        } else {
            boost::asio::co_spawn(io, std::move(operation), [outcome](std::exception_ptr error, T value) {
                outcome->done = true;
                outcome->error = error;
                if (!error) outcome->value.emplace(std::move(value));
            });
        }
        return outcome;
    }

    // Runs every ready handler until nothing is left to do without waiting.
    void settle() {
        for (;;) {
            io.restart();
            if (io.poll() == 0) return;
        }
    }

    // Starts the operation, settles and returns its result or throws its error.
    template <class T>
    T run(boost::asio::awaitable<T> operation) {
        auto outcome = start(std::move(operation));
        settle();
        if (!outcome->done) throw std::runtime_error("the operation is still waiting");
        if constexpr (std::is_void_v<T>) {
            outcome->get();
        } else {
            return outcome->get();
        }
    }
};

inline constexpr const char* origin = "https://api.example.test";
inline constexpr double startWall = 1.8e9;

// Expects `call` to raise this problem, without a request identifier.
void expectProblem(const std::function<void()>& call, const std::string& code, std::int64_t status);

User activeUser(const std::string& id = "user-1");
// A session whose tokens carry `label`, with its access token valid for
// `accessSeconds` after `now`.
NativeSession makeSession(const std::string& label, Date now, double accessSeconds, const std::string& userID = "user-1");
std::string sessionJSON(const NativeSession& session);
std::string pageJSON(const std::vector<std::string>& itemsJSON, const std::optional<std::string>& cursor);

// Clocks, vault, transport and sleeper of one client under test.
class ClientTest : public ::testing::Test {
protected:
    std::shared_ptr<platform::ManualClock> clock =
        std::make_shared<platform::ManualClock>(1000, 1000, startWall);
    std::shared_ptr<SteppingSleeper> sleeper = std::make_shared<SteppingSleeper>(clock);
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>(clock);
    std::shared_ptr<ListingVault> vault = std::make_shared<ListingVault>();
    Loop loop;

    std::shared_ptr<APIClient> makeClient(bool refreshAllowed = true, const std::string& baseURL = origin,
                                          AppleClientRuntime runtime = AppleClientRuntime::native);

    Date now() const { return Date::fromEpochSeconds(clock->wall()); }
    void putStored(const StoredSession& stored);
    void putSession(const NativeSession& session) { putStored(StoredSession{session, std::nullopt}); }
    std::optional<StoredSession> stored() const;
    std::optional<std::string> text(const std::string& key) const;
    void putText(const std::string& key, const std::string& value);
    std::vector<std::string> mutationKeys() const { return vault->keys("mutation:"); }

    template <class T>
    T run(boost::asio::awaitable<T> operation) {
        return loop.run(std::move(operation));
    }
};

}  // namespace orvinta::testing
