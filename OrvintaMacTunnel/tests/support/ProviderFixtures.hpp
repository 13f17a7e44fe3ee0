#pragma once

// A sleeper whose sleeps end when the test says so, and personal OpenVPN
// profiles around a fixed test CA.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OrvintaCore/API/Sleeper.hpp"
#include "OrvintaCore/Tunnel/PersonalProfile.hpp"

namespace orvinta::tunnel::testing {

class ManualSleeper : public Sleeper {
public:
    boost::asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override {
        auto entry = std::make_shared<Entry>(co_await boost::asio::this_coro::executor);
        {
            std::lock_guard guard(mutex_);
            requests_.push_back(duration);
            entries_.push_back(entry);
        }
        changed_.notify_all();
        (void)co_await entry->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (entry->fired) co_return;
        {
            std::lock_guard guard(mutex_);
            ++interrupted_;
        }
        changed_.notify_all();
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }

    // Ends every sleep so far normally.
    void fireAll() {
        std::lock_guard guard(mutex_);
        for (const auto& weak : entries_) {
            const auto entry = weak.lock();
            if (!entry) continue;
            boost::asio::post(entry->timer.get_executor(), [entry] {
                entry->fired = true;
                entry->timer.cancel();
            });
        }
    }
    std::vector<std::chrono::nanoseconds> requests() {
        std::lock_guard guard(mutex_);
        return requests_;
    }
    bool waitForRequests(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.size() >= count; });
    }
    // Sleeps that ended by a cancellation.
    bool waitForInterrupted(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return interrupted_ >= count; });
    }

private:
    struct Entry {
        explicit Entry(boost::asio::any_io_executor executor)
            : timer(executor, std::chrono::steady_clock::time_point::max()) {}
        boost::asio::steady_timer timer;
        bool fired = false;
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::chrono::nanoseconds> requests_;
    // Owned by the sleeping coroutines: a sleeper that outlives its
    // executor holds no timer.
    std::vector<std::weak_ptr<Entry>> entries_;
    int interrupted_ = 0;
};

// A self-signed test CA (valid 2026-2036).
inline const char* testCAPEM = R"(-----BEGIN CERTIFICATE-----
MIIBeTCCAR+gAwIBAgIUbzWJS7hPi7bmleOsvDKjiWTy/JMwCgYIKoZIzj0EAwIw
EjEQMA4GA1UEAwwHVGVzdCBDQTAeFw0yNjEyMTUwNTE4NDFaFw0zNjEyMTIwNTE4
NDFaMBIxEDAOBgNVBAMMB1Rlc3QgQ0EwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNC
AASbO2C9ugOdhFq2LnEdyqxDdQ/xUk2qVjdLv1EQVEeFnbIKU03vLNeCXB3YDQOD
J8qBPzI6G/7maqoP1kWrPaqSo1MwUTAdBgNVHQ4EFgQULK1p0SaTPbyX0wYmiTps
+sbGlhwwHwYDVR0jBBgwFoAULK1p0SaTPbyX0wYmiTps+sbGlhwwDwYDVR0TAQH/
BAUwAwEB/zAKBggqhkjOPQQDAgNIADBFAiEA62VvbYaVAJJTwTokUFnAmpEOM/Zv
oRRzpQSMk9kcbZcCIAkjz+PLVMeznZ6Coydk6qwxrT+U48tpAwpw3YXkXKyR
-----END CERTIFICATE-----
)";

// A personal OpenVPN profile: the directives given, the test CA, then the
// blocks given.
inline PersonalProfile personalOpenVPNProfile(const std::string& directives, const std::string& blocks = "") {
    return PersonalProfile("Test server", "client\ndev tun\n" + directives + "<ca>\n" + testCAPEM + "</ca>\n" + blocks);
}

// Client certificate and key blocks (the key is never used for a handshake).
inline std::string clientCertificateBlocks() {
    return std::string("<cert>\n") + testCAPEM + "</cert>\n<key>\n-----BEGIN PRIVATE KEY-----\nMC4CAQA=\n-----END PRIVATE KEY-----\n</key>\n";
}

}  // namespace orvinta::tunnel::testing
