#pragma once

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OrvintaCore/API/HTTPTransport.hpp"
#include "platform/Clock.hpp"

namespace orvinta::testing {

// One scripted outcome of an exchange: an answer, or an error thrown instead.
struct ScriptedAnswer {
    int status = 200;
    std::string body;
    HTTPHeaders headers;
    std::exception_ptr error;
    bool hold = false;     // wait for release() before answering
    double seconds = 0;    // virtual time the exchange takes

    static ScriptedAnswer json(int status, std::string body);
    static ScriptedAnswer problem(int status, std::string code, std::optional<std::string> requestID = std::nullopt);
    static ScriptedAnswer failure(URLError::Code code);
    static ScriptedAnswer throwing(std::exception_ptr error);

    ScriptedAnswer dated(std::string date) &&;
    ScriptedAnswer held() &&;
    ScriptedAnswer taking(double seconds) &&;
};

// An HTTPTransport that records every request and answers from per-route
// queues of scripted outcomes. A route is the method and the request target
// (path and query, without the origin). Unscripted requests fail the test.
// Held exchanges run on the awaiting coroutine's executor; release them from
// the thread that drives the loop.
class ScriptedTransport final : public HTTPTransport {
public:
    explicit ScriptedTransport(std::shared_ptr<platform::ManualClock> clock = nullptr) : clock_(std::move(clock)) {}

    void on(std::string method, std::string target, ScriptedAnswer answer);

    std::vector<HTTPRequest> requests() const;
    std::vector<HTTPRequest> requests(const std::string& method, const std::string& target) const;
    std::size_t count() const;
    std::size_t count(const std::string& method, const std::string& target) const;
    // Exchanges waiting for release().
    std::size_t held() const;
    void release();
    // Releases the held exchange at `index`, in the order they arrived.
    void release(std::size_t index);

    // Runs when a request arrives, before its answer is chosen.
    std::function<void(const HTTPRequest&)> onRequest;

    boost::asio::awaitable<HTTPExchange> send(HTTPRequest request) override;

    static std::string target(const std::string& url);

private:
    struct Hold;
    mutable std::mutex lock_;
    std::shared_ptr<platform::ManualClock> clock_;
    std::map<std::pair<std::string, std::string>, std::deque<ScriptedAnswer>> routes_;
    std::vector<HTTPRequest> requests_;
    std::vector<std::shared_ptr<Hold>> holds_;
};

}  // namespace orvinta::testing
