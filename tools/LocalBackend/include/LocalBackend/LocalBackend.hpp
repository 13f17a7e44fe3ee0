#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvinta::tools {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request as the backend received it.
struct RecordedRequest {
    std::string method;
    std::string target;  // path and query, as sent
    std::string path;    // target without the query
    std::string query;   // without "?"
    Headers headers;     // in the order received
    std::string body;
    // When the backend had read it completely (set as it is logged).
    std::chrono::steady_clock::time_point receivedAt{};

    // Header names match without regard to case.
    std::optional<std::string> header(std::string_view name) const;
    // The decoded value of a query item (percent escapes decoded, "+" read as a space).
    std::optional<std::string> queryValue(std::string_view name) const;
};

// What the backend does with one request.
struct Answer {
    enum class Kind {
        respond,          // an HTTP answer
        drop,             // close the connection without answering
        reset,            // abort the connection (TCP reset) without answering
        raw,              // write `body` as it is, then close
        closeBeforeBody,  // close as soon as the request head is read, leaving the body unread
    };
    Kind kind = Kind::respond;
    int status = 200;
    std::string body;
    // Added to the answer; a name the backend sets itself ("Date", "Content-Type")
    // is replaced, and an empty value removes it.
    Headers headers;
    std::chrono::milliseconds delay{0};    // before anything is sent
    std::chrono::milliseconds trickle{0};  // > 0: the body goes one byte at a time with this pause

    static Answer json(int status, std::string body);
    // The backend's error body {"error":{"code","request_id"}}.
    static Answer error(int status, std::string code, std::optional<std::string> requestID = "req_scripted");
    static Answer of(Kind kind);
    static Answer rawBytes(std::string bytes);
};

// The service's backend on loopback, with in-memory state, for tests and local
// development. Thread-safe: every method may be called while requests run.
class LocalBackend {
public:
    // Request heads (request line and header fields) are refused beyond this
    // many bytes: 414 when the request line alone is longer, else 431.
    static constexpr std::size_t maxRequestHead = 8 * 1024;
    // Request bodies are refused with 413 beyond this many bytes. Control
    // requests, which may carry a whole country snapshot, and requests to the
    // test's own handlers (route()) get the larger limit.
    static constexpr std::size_t maxRequestBody = 1024 * 1024;
    static constexpr std::size_t maxTestRequestBody = 8 * 1024 * 1024;
    // The request log keeps the newest requests: at most this many, holding at
    // most this many bytes of targets, header fields and bodies.
    static constexpr std::size_t maxLoggedRequests = 1000;
    static constexpr std::size_t maxLoggedBytes = 16 * 1024 * 1024;

    struct Options {
        std::string bindAddress = "127.0.0.1";
        std::uint16_t port = 0;  // 0: any free port
        bool tls = false;
        // Names of the server certificate (IP addresses become IP entries).
        std::vector<std::string> certificateNames = {"localhost"};
        // Serves the control interface under "/__control/" (the executable turns
        // it on), to peers on loopback only: others get 403 "forbidden".
        bool controlInterface = false;
        int threads = 2;
    };

    LocalBackend();
    explicit LocalBackend(Options options);
    ~LocalBackend();
    LocalBackend(const LocalBackend&) = delete;
    LocalBackend& operator=(const LocalBackend&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:PORT", or "https://localhost:PORT" with TLS.
    std::string origin() const;
    // The CA that issued the server certificate (empty without TLS).
    const std::string& caCertificatePEM() const;

    // --- The server's clock (answers' "Date", token expiry, server_time) ---
    double now() const;
    void setTime(double epochSeconds);  // stops the clock at this time
    void advance(double seconds);
    void useSystemTime();
    static std::string httpDate(double epochSeconds);
    static std::string rfc3339(double epochSeconds);

    // --- Accounts and fixtures ---
    // Adds an active user with a verified e-mail address; returns the user id.
    std::string addUser(const std::string& email, const std::string& password);
    void setUserStatus(const std::string& userID, const std::string& status);
    // The id of the account with this address; none when there is none.
    std::optional<std::string> userIDOf(const std::string& email) const;
    // What following the activation link of a registration does: the account
    // becomes active and its address verified.
    void activateUser(const std::string& userID);
    // The code last mailed to the address (password reset, e-mail change).
    std::optional<std::string> mailedCode(const std::string& email) const;
    // The user's current address; none for an unknown user.
    std::optional<std::string> userEmail(const std::string& userID) const;
    // Adds orders to the user's history (newest first in the list); returns their ids.
    std::vector<std::string> addOrders(const std::string& userID, int count, const std::string& status = "paid");
    // Adds a pass; returns its id.
    std::string addPass(const std::string& userID, const std::string& status = "available",
                        const std::optional<std::string>& orderID = std::nullopt,
                        const std::string& source = "purchase", std::int64_t durationSeconds = 30 * 86400);
    // Gives the user an entitlement in force until now + seconds; returns its id.
    std::string grantEntitlement(const std::string& userID, double seconds = 30 * 86400.0);
    // Marks a registered device revoked.
    void revokeDevice(const std::string& deviceID);
    std::vector<std::string> deviceIDs(const std::string& userID) const;
    void setAccessTokenLifetime(double seconds);
    // New VPN sessions answer this many reads unacknowledged before their node
    // takes them up (< 0: never; default 0, acknowledged at once).
    void setAcknowledgementReads(int reads);
    // The lease that a VPN session gets when it is created or renewed
    // (default 600 s).
    void setLeaseLifetime(double seconds);
    // After a renewal the node answers this many reads with the old revision
    // applied before it takes the new one up (< 0: never; default 0).
    void setRenewalAcknowledgementReads(int reads);
    // Renewals are answered with this error (status and code) from now on,
    // as by a backend that stops renewing; status 0 renews again.
    void setRenewalRefusal(int status, const std::string& code = "maintenance");
    // The node candidates of the region name this probe endpoint
    // ("host:port") instead of loopback ones; an empty one goes back to those.
    void setProbeEndpoint(const std::string& regionCode, const std::string& endpoint);
    // Sets a VPN session's "status" and "desired_state" (a node that failed,
    // a session revoked elsewhere); false for an unknown session.
    bool setVPNSessionState(const std::string& sessionID, const std::string& status, const std::string& desiredState);
    // Lifetime of the EAP credential of new IKEv2 EAP sessions (default 1800 s).
    void setEAPCredentialLifetime(double seconds);
    // New sessions of the protocol get these connection fields (a JSON object,
    // merged into the built-in connection; null removes a field), so that they
    // name a node the test runs: its endpoint, key and tunnel addresses.
    void setNodeConnection(const std::string& protocol, const std::string& fieldsJSON);
    void setVerificationRequired(bool required);
    // The verification page "/app-verification" of the local web origin (a
    // backend on that origin's port serves it): one that completes through
    // the app's message handler, one whose answer never comes, one that
    // tries to leave for another page and one that tries to open windows
    // (both complete afterwards, so a test sees the page still works).
    enum class VerificationPage { proof, silent, navigatesAway, opensWindow };
    void setVerificationPage(VerificationPage page);
    // Cursor of the page that starts at `offset` (for tests that page by hand).
    static std::string cursorFor(std::size_t offset);
    // Serves the selection and the envelope (JSON texts, signed by the caller's
    // key) as the country's policy in force, replacing an earlier one; the
    // directory lists the published selections by country code. A country
    // without one gets 404 "not_found".
    void publishCountryPolicy(const std::string& country, const std::string& selectionJSON,
                              const std::string& envelopeJSON);
    // Serves policies of its own for CN, DE, JP and US (where none is
    // published), signed with the local environment's key: by default the key
    // the build made (<build>/local-routing/signing-key.pem), which the build's
    // trust list trusts for "local". Throws std::runtime_error when the key
    // cannot be read.
    void serveSignedCountryPolicies(const std::string& keyFile = "");

    // --- Rushline ---
    // The node that new Rushline sessions go to. Until one is set, Rushline
    // sessions get a placeholder connection without a grant.
    struct RushlineNode {
        std::string endpointHost;  // IPv4 address
        std::uint16_t endpointPort = 4433;
        std::string serverName = "localhost";  // in the node's certificate
        std::string caPEM;                     // the CA that issued the node's certificate
        std::string dnsServer;                 // IPv4 address of the tunnel's resolver
        std::string tunnelAddress = "10.77.0.2/32";
        std::string environment = "dev";
        std::string regionCode = "us-sjc";
        std::string nodeEpoch;  // a UUID; empty: one made when the node is set
    };
    void setRushlineNode(RushlineNode node);
    // The test issuer's Ed25519 public key (standard base64 without padding),
    // made with the backend; every Rushline grant is signed with it.
    std::string rushlineIssuerPublicKey() const;
    // Called with each grant token that a credentials request hands out,
    // before the answer is sent (so a test node can be told to accept it).
    void onRushlineGrant(std::function<void(const std::string& token)> observer);

    // --- Test controls ---
    // The next `times` requests to method and path (no query) get `answer`
    // instead of the built-in handling; times < 0 means until cleared.
    void script(const std::string& method, const std::string& path, Answer answer, int times = 1);
    void clearScripts();
    // Requests to method and path wait (after they were read and logged) until released.
    void hold(const std::string& method, const std::string& path);
    void release(const std::string& method, const std::string& path);
    std::size_t heldCount(const std::string& method, const std::string& path) const;
    bool waitForHeld(const std::string& method, const std::string& path, std::size_t count,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // A handler of the test's own; it takes precedence over the built-in routes.
    // `pattern` may hold "{name}" segments.
    void route(const std::string& method, const std::string& pattern,
               std::function<Answer(const RecordedRequest&)> handler);

    // Requests in the order they were completely read (control requests are not
    // logged); the oldest are dropped beyond the log's limits.
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(const std::string& method, const std::string& path) const;
    void clearRequests();
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Accepts that failed (descriptors exhausted, for example) since the start.
    std::uint64_t acceptFailures() const;

    // The CA that issues the client certificates of OpenVPN and IKEv2
    // certificate sessions (made on first use), for a test node that checks them.
    std::string deviceCertificateCAPEM();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvinta::tools
