/*
 * Turns the asynchronous transport into blocking calls: a worker thread runs the io_context while
 * the calling thread waits on a future. The get, post and login helpers go through send, which
 * builds the request and returns a Reply. The work guard keeps the loop running between requests,
 * until the destructor ends it.
 */
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "LocalBackend/LocalBackend.hpp"
#include "OrvintaCore/API/URLTransport.hpp"
#include "OrvintaCore/Routing/CountryRoutingPolicy.hpp"

namespace orvinta::tools::testing {

// A blocking HTTP client for backend tests, over the core's transport.
class Client {
public:
    struct Reply {
        int status = 0;
        std::string body;
        HTTPResponse response;
        // An empty body reads as an empty object, because parsing an empty string would throw.
        nlohmann::json json() const { return nlohmann::json::parse(body.empty() ? "{}" : body); }
        // Throws when the body has no error code, since the missing entry reads as null and null
        // does not convert to a string.
        std::string errorCode() const { return json()["error"]["code"].get<std::string>(); }
    };

    // An empty certificate text means there is no trust anchor to hand over.
    explicit Client(const LocalBackend& backend)
        : Client(backend.origin(), backend.caCertificatePEM().empty() ? std::nullopt
                                                                      : std::optional<std::string>(backend.caCertificatePEM())) {}
    explicit Client(std::string origin, std::optional<std::string> trustAnchorPEM = std::nullopt)
        : origin_(std::move(origin)),
          guard_(io_.get_executor()),
          transport_(io_.get_executor(), false, {}, std::move(trustAnchorPEM)),
          thread_([this] { io_.run(); }) {}
    // stop() makes run() return even with work pending. The join must come before the members go,
    // as destroying a joinable std::thread terminates the program.
    ~Client() {
        guard_.reset();
        io_.stop();
        thread_.join();
    }

    Reply send(const std::string& method, const std::string& target, std::optional<std::string> body = std::nullopt,
               std::optional<std::string> token = std::nullopt, std::optional<std::string> key = std::nullopt) {
        HTTPRequest request;
        request.url = origin_ + target;
        request.method = method;
        request.body = std::move(body);
        // The largest answer a client takes: the country snapshot.
        request.responseBodyLimit = CountryRoutingPolicy::maxBytes;
        if (request.body) request.setHeader("Content-Type", "application/json");
        if (token) request.setHeader("Authorization", "Bearer " + *token);
        if (key) request.setHeader("Idempotency-Key", *key);
        // get() blocks until the coroutine ends and rethrows what it threw; an HTTP error status
        // is returned as an ordinary Reply. Calling this on the worker thread would wait for
        // itself.
        auto exchange = boost::asio::co_spawn(io_, transport_.send(std::move(request)), boost::asio::use_future).get();
        return Reply{exchange.response.statusCode, exchange.body, exchange.response};
    }
    Reply get(const std::string& target, std::optional<std::string> token = std::nullopt) {
        return send("GET", target, std::nullopt, std::move(token));
    }
    Reply post(const std::string& target, const nlohmann::json& body, std::optional<std::string> token = std::nullopt,
               std::optional<std::string> key = std::nullopt) {
        return send("POST", target, body.dump(), std::move(token), std::move(key));
    }

    // Signs in and returns the session JSON.
    nlohmann::json login(const std::string& email, const std::string& password) {
        return post("/v1/auth/login", {{"email", email}, {"password", password}, {"client_kind", "native"}}).json();
    }

private:
    // Members are built in this order, so the thread stays last: it starts run() at once and needs
    // io_, guard_ and transport_ ready.
    std::string origin_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    URLTransport transport_;
    std::thread thread_;
};

}  // namespace orvinta::tools::testing
