#pragma once

// Internals of the local backend: its state, the route table and the helpers
// that route handlers share.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "LocalBackend/LocalBackend.hpp"
#include "LocalBackend/TestCertificates.hpp"

namespace orvinta::tools::backend {

using nlohmann::json;

// Thrown by handlers; becomes the error body with this status and code.
struct Failure {
    int status;
    std::string code;
};

struct User {
    std::string id;
    std::string email;
    std::string password;
    std::string status = "active";
    bool emailVerified = true;
    double createdAt = 0;
};

struct Session {
    std::string id;
    std::string userID;
    std::string accessToken;
    std::string refreshToken;
    double accessExpiresAt = 0;
    double expiresAt = 0;
    std::optional<std::string> deviceID;
    bool ended = false;
};

// Signs country policies with the local environment's key (a PEM EC private key).
class CountryPolicySigner {
public:
    // Throws std::runtime_error when the file holds no usable key.
    explicit CountryPolicySigner(const std::string& keyFile);
    // "local-" and the first 16 hex digits of the SHA-256 of the DER public key.
    const std::string& keyID() const { return keyID_; }
    // Base64 of the DER ECDSA signature (SHA-256) over the payload.
    std::string sign(std::string_view payload) const;

private:
    struct Key;
    std::shared_ptr<Key> key_;
    std::string keyID_;
};

// The countries that have a built-in signed policy, in order.
std::vector<std::string> builtInPolicyCountries();

// An Ed25519 key that signs Rushline grants as the service's issuer does.
class RushlineIssuer {
public:
    RushlineIssuer();
    // 32 bytes, standard base64 without "=".
    const std::string& publicKeyText() const { return publicKeyText_; }
    // base64url(payload) "." base64url(signature), both without padding.
    std::string token(std::string_view payload) const;

private:
    struct Key;
    std::shared_ptr<Key> key_;
    std::string publicKeyText_;
};

struct StoredAnswer {
    std::string fingerprint;  // method, target and body of the first request
    Answer answer;
};

struct State {
    mutable std::recursive_mutex mutex;  // recursive: test handlers may call the backend

    // Clock: frozen at `frozenAt` when set, else the system clock plus `offset`.
    std::optional<double> frozenAt;
    double offset = 0;
    double now() const;

    double accessTokenLifetime = 900;
    double sessionLifetime = 30 * 86400.0;
    bool verificationRequired = false;
    LocalBackend::VerificationPage verificationPage = LocalBackend::VerificationPage::proof;
    std::string origin;

    std::uint64_t counter = 0;
    std::string newID(const std::string& prefix);
    std::string newToken(const std::string& prefix);

    std::map<std::string, User> users;  // by id
    std::map<std::string, Session> sessions;
    std::map<std::string, std::string> accessTokens;          // token → session id
    std::map<std::string, std::string> refreshTokens;         // current token → session id
    std::map<std::string, std::string> usedRefreshTokens;     // consumed token → session id
    std::map<std::string, std::vector<json>> devices;         // user id → devices, in registration order
    std::map<std::string, std::vector<json>> orders;          // user id → orders, newest first
    std::map<std::string, std::vector<json>> passes;          // user id → passes
    std::map<std::string, std::optional<json>> entitlements;  // user id → entitlement in force
    std::map<std::string, json> vpnSessions;                  // by id
    std::map<std::string, std::string> vpnSessionOwners;      // session id → user id
    std::map<std::string, StoredAnswer> idempotent;           // scope + key → first answer
    std::vector<json> regions;
    // Country → the selection in force and its signed envelope, as published.
    std::map<std::string, std::pair<json, json>> countryPolicies;
    // With a signer, the built-in countries without a published policy get one
    // signed here; `signedCountryPolicy` gives it (nothing for other countries).
    std::optional<CountryPolicySigner> policySigner;
    struct SignedPolicy {
        double issuedAt = 0;
        std::pair<json, json> published;
    };
    std::map<std::string, SignedPolicy> signedPolicies;
    const std::pair<json, json>* signedCountryPolicy(const std::string& country);
    std::map<std::string, std::string> mailedCodes;    // address → last code mailed to it
    std::map<std::string, std::string> resetCodes;     // address → password reset code
    std::map<std::string, std::pair<std::string, std::string>> emailChanges;  // user id → new address, code
    std::vector<json> returnServices;
    // Reads of a new VPN session that answer it unacknowledged (< 0: every
    // read), per session the reads still to go, and the lifetime of EAP
    // credentials of IKEv2 sessions.
    int acknowledgementReads = 0;
    std::map<std::string, int> unacknowledgedReads;
    // Reads that answer a renewed session with the old revision applied.
    int renewalAcknowledgementReads = 0;
    double leaseLifetime = 600;
    // Renewals answered with this failure instead (a backend that stops renewing).
    std::optional<Failure> renewalRefusal;
    double eapCredentialLifetime = 1800;
    // Region code → the probe endpoint ("host:port") of its node candidates,
    // in place of the loopback ones.
    std::map<std::string, std::string> probeEndpoints;
    // Protocol → fields that replace those of new sessions' connections (a
    // node of the test's own).
    std::map<std::string, json> nodeConnections;
    std::string newUUID();
    // Issues the client certificates of OpenVPN and certificate IKEv2 sessions;
    // made on first use.
    std::optional<TestClientCA> clientCA;

    // Rushline: the node of new Rushline sessions, its node id, the issuer
    // that signs their grants and the observer of issued tokens.
    std::optional<LocalBackend::RushlineNode> rushlineNode;
    std::string rushlineNodeID;
    std::shared_ptr<RushlineIssuer> rushlineIssuer;
    std::function<void(const std::string&)> rushlineObserver;

    void seed();
    json userJSON(const User& user) const;
    json nativeSession(const Session& session) const;
    Session& openSession(const std::string& userID);
};

// The grant of a Rushline session at its revision, from now until the lease
// ends (at most 600 s), and the session's connection that carries it.
json rushlineGrant(const State& state, const json& session, const std::string& accountID);
json rushlineConnection(const State& state, const json& session, const std::string& accountID);
// The signed token of a grant: its canonical encoding (keys in grant order).
std::string rushlineToken(const State& state, const json& grant);

// One request being handled; the state is locked for the handler's whole run.
struct Call {
    const RecordedRequest& request;
    State& state;
    std::map<std::string, std::string> params;  // "{name}" segments of the route

    json body() const;  // the body as a JSON object, else Failure 400 "invalid_request"
    std::string text(const json& object, const char* key) const;  // a required text field
    // The session of the bearer token: Failure 401 "unauthenticated" when there is none.
    Session& session() const;
    User& user() const;
};

using Handler = std::function<Answer(Call&)>;

class Router {
public:
    void add(std::string method, const std::string& pattern, Handler handler);
    // The handler for method and path; `params` gets the pattern's segments.
    const Handler* match(const std::string& method, const std::string& path, std::map<std::string, std::string>& params) const;
    // Whether some route serves the path with another method.
    bool knowsPath(const std::string& path) const;

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;
        Handler handler;
    };
    std::vector<Route> routes_;
};

std::vector<std::string> splitPath(const std::string& path);
std::string percentDecode(std::string_view text, bool plusIsSpace);

Answer ok(const json& body, int status = 200);
// A page of `items` after the query's "limit" (1 to 100, default 20) and "cursor".
Answer page(Call& call, const std::vector<json>& items);

void addAuthRoutes(Router& router);
void addVerificationPageRoutes(Router& router);
void addAccountRoutes(Router& router);
void addSessionRoutes(Router& router);
void addReadRoutes(Router& router);
void addAccountChangeRoutes(Router& router);
void addCatalogueRoutes(Router& router);

}  // namespace orvinta::tools::backend
