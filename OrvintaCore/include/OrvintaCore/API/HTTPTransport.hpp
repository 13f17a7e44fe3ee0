#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvinta {

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

// One complete HTTP request.
struct HTTPRequest {
    std::string url;  // absolute
    std::string method = "GET";
    HTTPHeaders headers;
    std::optional<std::string> body;
    double timeoutSeconds = 60;
    // The largest answer body taken; a longer one fails the exchange with
    // URLError dataLengthExceedsMaximum.
    std::size_t responseBodyLimit = defaultResponseBodyLimit;

    // Far above any answer of the backend's API but the country snapshot,
    // which asks for its own limit.
    static constexpr std::size_t defaultResponseBodyLimit = 1024 * 1024;

    // Sets a header, replacing any earlier value of the same name (case-insensitive).
    void setHeader(std::string_view name, std::string_view value);
    std::optional<std::string> header(std::string_view name) const;
};

struct HTTPResponse {
    int statusCode = 0;
    HTTPHeaders headers;
    // Header names match without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

// The body bytes and the response of one exchange, whatever its status.
struct HTTPExchange {
    std::string body;
    HTTPResponse response;
};

// A transport failure: the exchange produced no HTTP response.
class URLError : public std::exception {
public:
    enum class Code {
        // The request certainly never left the machine.
        notConnectedToInternet,
        cannotFindHost,
        dnsLookupFailed,
        dataNotAllowed,
        internationalRoamingOff,
        // Every other failure: the outcome at the server is unknown.
        cannotConnectToHost,
        networkConnectionLost,
        timedOut,
        cancelled,
        secureConnectionFailed,
        serverCertificateUntrusted,
        badServerResponse,
        // The answer's body is longer than the request's limit.
        dataLengthExceedsMaximum,
        // The URL cannot be sent (not http or https, no host, unusable port).
        unsupportedURL,
        unknown,
    };

    explicit URLError(Code code, std::string detail = {});
    Code code() const { return code_; }
    const std::string& detail() const { return detail_; }
    // True for the five conditions of a request that never reached the server.
    bool neverLeftMachine() const;
    const char* what() const noexcept override { return message_.c_str(); }

    static std::string_view name(Code code);

private:
    Code code_;
    std::string detail_;
    std::string message_;
};

// Performs one HTTP exchange. Must accept concurrent calls. Fails with URLError
// for transport failures and with APIProblem "invalid_response" when the answer
// is not HTTP.
class HTTPTransport {
public:
    virtual ~HTTPTransport() = default;
    virtual boost::asio::awaitable<HTTPExchange> send(HTTPRequest request) = 0;
};

}  // namespace orvinta
