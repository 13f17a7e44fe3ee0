/*
 * Sends the client's requests and turns their answers into results or problems. `send` builds and
 * checks one request, notes the server's clock from the answer and throws for a status outside
 * 2xx. `authorizedSend` wraps it with a session from `refresh` and repeats once after a 401.
 * `mutateEncoded` wraps that with an idempotency key kept in the vault, so that a write whose
 * outcome is unknown can be repeated under the same key. All three run their bodies on the
 * client's strand.
 */
#include "APIClientImpl.hpp"
#include "APIClientSupport.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/API/APIPath.hpp"

namespace orvinta {

using boost::asio::awaitable;
using namespace apiclient;

namespace {

APIProblem unsafeEndpoint() { return APIProblem::local("unsafe_endpoint"); }

constexpr std::string_view snapshotPrefix = "/v1/routing-policy/country/snapshot?";
// In bytes, 3 x 1024 x 1024; a body of exactly this size is still accepted.
constexpr std::size_t largestSnapshot = 3'145'728;

// The backend's error body {"error": {"code", "request_id"}}.
struct FailureDetail {
    std::string code;
    std::optional<std::string> request_id;
    static constexpr auto codingFields() {
        return std::tuple{field("code", &FailureDetail::code), field("request_id", &FailureDetail::request_id)};
    }
};

struct Failure {
    FailureDetail error;
    static constexpr auto codingFields() { return std::tuple{field("error", &Failure::error)}; }
};

APIProblem problemOf(const HTTPExchange& exchange) {
    const int status = exchange.response.statusCode;
    // An answer without the expected error body gets its code from the status: a 502 with an HTML
    // page becomes "http_502".
    try {
        const auto failure = JSON::decoder().decode<Failure>(exchange.body);
        return APIProblem(failure.error.code, status, failure.error.request_id.value_or(""));
    } catch (const DecodingError&) {
        return APIProblem("http_" + std::to_string(status), status, "");
    }
}

}  // namespace

// --- send ----------------------------------------------------------------------

awaitable<HTTPExchange> APIClient::Impl::send(std::string path, std::string method, std::optional<std::string> body,
                                              std::optional<std::string> bearerToken,
                                              std::optional<std::string> idempotencyKey) {
    co_return co_await onStrand([&]() -> awaitable<HTTPExchange> {
        // `origin` and `path` are joined as plain text, so a path without its leading slash could
        // run on into the host. The joined URL is then parsed and must name the base URL's host,
        // or none when that has none.
        if (!path.starts_with('/') || path.starts_with("//")) throw unsafeEndpoint();
        std::string url = origin + path;
        const auto parts = parseAbsoluteURL(url);
        if (!parts || parts->hasHost != !baseHost.empty() || parts->host != baseHost) throw unsafeEndpoint();

        HTTPRequest request;
        request.url = std::move(url);
        request.method = method;
        request.body = body;
        request.timeoutSeconds = 60;
        request.setHeader("Accept", "application/json");
        request.setHeader("X-Orvinta-Rushline-Runtime", "apple-rushline-v1");
        if (const auto runtimeHeader = appleclientruntimes::headerValue(runtime))
            request.setHeader("X-Orvinta-Client-Runtime", *runtimeHeader);
        if (body) request.setHeader("Content-Type", "application/json");
        if (bearerToken) request.setHeader("Authorization", "Bearer " + *bearerToken);
        if (idempotencyKey) request.setHeader("Idempotency-Key", *idempotencyKey);

        const bool snapshot = path.starts_with(snapshotPrefix);
        // The transport reads no more of a snapshot than the guard below accepts.
        if (snapshot) request.responseBodyLimit = largestSnapshot;

        const double sentAt = clock->uptime();
        std::optional<HTTPExchange> answered;
        try {
            HTTPExchange received = co_await transport->send(std::move(request));
            answered = std::move(received);
        } catch (const URLError& failure) {
            if (!snapshot || failure.code() != URLError::Code::dataLengthExceedsMaximum) throw;
        }
        // A snapshot that the transport refused for its size is the guard's case.
        if (!answered) throw APIProblem::local("routing_policy_unavailable");
        HTTPExchange exchange = std::move(*answered);

        // Checked before the status, so an oversized error answer to a snapshot request is
        // reported this way too.
        if (snapshot && (method != "GET" || exchange.body.size() > largestSnapshot))
            throw APIProblem::local("routing_policy_unavailable");

        // Done before the status check, since an error answer tells the time as well. A request
        // sent at uptime 100.0 and answered at 100.25 gives an `rtt` of 250 ms. A missing or
        // unreadable date keeps the earlier reading.
        if (const auto dateHeader = exchange.response.header("Date")) {
            if (const auto serverTime = parseHTTPDate(*dateHeader)) {
                const double uptime = clock->uptime();
                const double elapsed = (clock->uptime() - sentAt) * 1000;
                serverClock = ServerClockReading{*serverTime, uptime, static_cast<std::int64_t>(elapsed)};
            }
        }

        const int status = exchange.response.statusCode;
        if (status >= 200 && status <= 299) co_return exchange;
        throw problemOf(exchange);
    });
}

// --- Authorised reads ------------------------------------------------------------

awaitable<std::string> APIClient::Impl::authorizedSend(std::string path, std::string method,
                                                       std::optional<std::string> body,
                                                       std::optional<std::string> idempotencyKey) {
    co_return co_await onStrand([&]() -> awaitable<std::string> {
        // Outside the `try`: a 401 from the refresh itself goes to the caller and causes no second
        // refresh.
        const NativeSession session = co_await client.refresh(false);
        try {
            HTTPExchange exchange = co_await send(path, method, body, session.access_token, idempotencyKey);
            co_return std::move(exchange.body);
        } catch (const APIProblem& failure) {
            if (failure.status != 401) throw;
        }
        // Placed after the handler, as C++ allows no `co_await` inside one. The first `send` got
        // copies of the arguments, so they are still whole here. A second 401 goes to the caller.
        const NativeSession renewed = co_await client.refresh(true);
        HTTPExchange exchange = co_await send(std::move(path), std::move(method), std::move(body),
                                              renewed.access_token, std::move(idempotencyKey));
        co_return std::move(exchange.body);
    });
}

awaitable<std::string> APIClient::getBody(std::string path) {
    co_return co_await impl_->authorizedSend(std::move(path), "GET", std::nullopt, std::nullopt);
}

// --- Idempotent writes -------------------------------------------------------------

awaitable<void> APIClient::mutateEncoded(std::string path, std::string encodedBody, std::string method,
                                         AnswerDecoder decode) {
    co_await impl_->onStrand([&]() -> awaitable<void> {
        const auto session = co_await storedSession();
        const std::string user = session ? session->user.id : "anonymous";
        // The same user, method, path and body give the same vault key, so repeating an unfinished
        // write finds its idempotency key again.
        const std::string vaultKey = "mutation:" + sha256Hex(user + ":" + method + ":" + path + ":" + encodedBody);

        auto& vault = *impl_->vault;
        // A key already present is kept; as one update, this gives two processes making the same
        // write a single key.
        vault.update(vaultKey, [](std::optional<Bytes> present) -> std::optional<Bytes> {
            if (present) return present;
            return toBytes(randomUUID());
        });
        const auto stored = vault.read(vaultKey);
        if (!stored || !isUTF8(*stored)) throw APIProblem::local("idempotency_storage");
        const std::string idempotencyKey = toText(*stored);

        std::optional<std::string> requestBody;
        if (method != "DELETE") requestBody = encodedBody;

        std::optional<APIProblem> certainFailure;
        try {
            const std::string answer =
                co_await impl_->authorizedSend(path, method, std::move(requestBody), idempotencyKey);
            decode(answer);
        } catch (const APIProblem& failure) {
            // A 4xx is taken as a definite refusal, so the key can go. After other failures, such
            // as a lost connection or a 503, the backend may have carried out the write, and the
            // key stays for the repetition.
            if (failure.status < 400 || failure.status > 499) throw;
            certainFailure = failure;
        }
        if (certainFailure) {
            try {
                vault.write(std::nullopt, vaultKey);
            } catch (...) {
            }
            throw *certainFailure;
        }
        // Deleted only once `decode` has accepted the answer; an identical write made later counts
        // as new and gets a new key.
        vault.write(std::nullopt, vaultKey);
    });
}

}  // namespace orvinta
