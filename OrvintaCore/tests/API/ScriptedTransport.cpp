#include "ScriptedTransport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvinta::testing {

ScriptedAnswer ScriptedAnswer::json(int status, std::string body) {
    ScriptedAnswer answer;
    answer.status = status;
    answer.body = std::move(body);
    answer.headers.emplace_back("Content-Type", "application/json");
    return answer;
}

ScriptedAnswer ScriptedAnswer::problem(int status, std::string code, std::optional<std::string> requestID) {
    std::string body = R"({"error":{"code":")" + code + "\"";
    if (requestID) body += R"(,"request_id":")" + *requestID + "\"";
    return json(status, body + "}}");
}

ScriptedAnswer ScriptedAnswer::failure(URLError::Code code) {
    return throwing(std::make_exception_ptr(URLError(code, "scripted")));
}

ScriptedAnswer ScriptedAnswer::throwing(std::exception_ptr error) {
    ScriptedAnswer answer;
    answer.error = std::move(error);
    return answer;
}

ScriptedAnswer ScriptedAnswer::dated(std::string date) && {
    headers.emplace_back("Date", std::move(date));
    return std::move(*this);
}

ScriptedAnswer ScriptedAnswer::held() && {
    hold = true;
    return std::move(*this);
}

ScriptedAnswer ScriptedAnswer::taking(double s) && {
    seconds = s;
    return std::move(*this);
}

struct ScriptedTransport::Hold {
    explicit Hold(const boost::asio::any_io_executor& executor)
        : timer(executor, boost::asio::steady_timer::time_point::max()) {}
    boost::asio::steady_timer timer;
    bool released = false;
};

std::string ScriptedTransport::target(const std::string& url) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const auto path = url.find('/', scheme + 3);
    return path == std::string::npos ? std::string() : url.substr(path);
}

void ScriptedTransport::on(std::string method, std::string target, ScriptedAnswer answer) {
    std::lock_guard guard(lock_);
    routes_[{std::move(method), std::move(target)}].push_back(std::move(answer));
}

std::vector<HTTPRequest> ScriptedTransport::requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

std::vector<HTTPRequest> ScriptedTransport::requests(const std::string& method, const std::string& target) const {
    std::lock_guard guard(lock_);
    std::vector<HTTPRequest> out;
    for (const auto& request : requests_) {
        if (request.method == method && ScriptedTransport::target(request.url) == target) out.push_back(request);
    }
    return out;
}

std::size_t ScriptedTransport::count() const { return requests().size(); }
std::size_t ScriptedTransport::count(const std::string& method, const std::string& target) const {
    return requests(method, target).size();
}

std::size_t ScriptedTransport::held() const {
    std::lock_guard guard(lock_);
    std::size_t n = 0;
    for (const auto& hold : holds_) n += hold->released ? 0 : 1;
    return n;
}

void ScriptedTransport::release() {
    std::vector<std::shared_ptr<Hold>> holds;
    {
        std::lock_guard guard(lock_);
        holds.swap(holds_);
    }
    for (auto& hold : holds) {
        boost::asio::post(hold->timer.get_executor(), [hold] {
            hold->released = true;
            hold->timer.cancel();
        });
    }
}

void ScriptedTransport::release(std::size_t index) {
    std::shared_ptr<Hold> hold;
    {
        std::lock_guard guard(lock_);
        if (index >= holds_.size()) {
            ADD_FAILURE() << "no held exchange " << index;
            return;
        }
        hold = holds_[index];
        holds_.erase(holds_.begin() + static_cast<std::ptrdiff_t>(index));
    }
    boost::asio::post(hold->timer.get_executor(), [hold] {
        hold->released = true;
        hold->timer.cancel();
    });
}

boost::asio::awaitable<HTTPExchange> ScriptedTransport::send(HTTPRequest request) {
    if (onRequest) onRequest(request);
    std::optional<ScriptedAnswer> answer;
    {
        std::lock_guard guard(lock_);
        requests_.push_back(request);
        auto route = routes_.find({request.method, target(request.url)});
        if (route != routes_.end() && !route->second.empty()) {
            answer = std::move(route->second.front());
            route->second.pop_front();
        }
    }
    if (!answer) {
        ADD_FAILURE() << "unscripted request " << request.method << " " << request.url;
        throw URLError(URLError::Code::unknown, "unscripted");
    }
    const auto executor = co_await boost::asio::this_coro::executor;
    if (answer->hold) {
        auto hold = std::make_shared<Hold>(executor);
        {
            std::lock_guard guard(lock_);
            holds_.push_back(hold);
        }
        boost::system::error_code ignored;
        bool aborted = false;
        try {
            co_await hold->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
        } catch (const boost::system::system_error&) {
            aborted = true;  // the awaiting coroutine was cancelled
        }
        if (aborted || !hold->released) {
            std::lock_guard guard(lock_);
            std::erase(holds_, hold);
            throw URLError(URLError::Code::cancelled, "scripted exchange cancelled");
        }
    } else {
        // An exchange always suspends, as a real one does.
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
    }
    if (clock_ && answer->seconds > 0) clock_->advance(answer->seconds);
    if (answer->error) std::rethrow_exception(answer->error);
    co_return HTTPExchange{answer->body, HTTPResponse{answer->status, answer->headers}};
}

}  // namespace orvinta::testing
