/*
 * Turns JSON start and lease documents into typed values, checks them against the tunnel's rules,
 * and derives X25519 keys and a SHA-256 configuration digest. ParseStart decodes strictly into a
 * StartConfig, then has ValidateStart judge the lease first and the configuration second;
 * ParseLease does the same for a lease alone. Decoding settles the shape and types of members,
 * while ranges, address forms and agreement between fields are left to the validation step.
 * Validation refuses by throwing Error with a stable code and a message, so the first rule that
 * fails decides which code the caller sees. Buffers that hold private key material are overwritten
 * by destructors, which also covers exits by exception.
 */
#include "backend/Documents.hpp"

#include <OrvintaCoding/Base64.hpp>
#include <OrvintaCoding/JSON.hpp>
#include <OrvintaCoding/TextRules.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

#include "OrvintaCoding/ConnectionLimits.hpp"
#include "backend/vpnmodel/StrictObject.hpp"
#include "backend/Error.hpp"
#include "backend/IPAddress.hpp"
#include "backend/vpnmodel/Checks.hpp"

#ifndef ORVINTA_HUSH_ENGINE_LABEL
#error "ORVINTA_HUSH_ENGINE_LABEL must name the Hushveil engine release"
#endif

namespace orvinta::backend {
namespace {

using vpnmodel::StrictObject;
using vpnmodel::isZeroTime;

// Decoded key bytes, wiped when they go.
struct KeyBytes {
    std::array<std::uint8_t, 32> bytes{};
    // Runs on every exit from a scope holding a key, including when a later check throws, so
    // callers need no cleanup of their own.
    ~KeyBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// The private key form: canonical padded Base64 of 32 bytes, not all zero.
std::optional<KeyBytes> privateBytes(std::string_view text) {
    // Base64 decoders may accept several spellings of the same bytes, so the decoded value is
    // encoded again and compared with the input. 32 bytes encode to 44 characters with one
    // trailing "="; the last character before it carries two unused bits, and a text that sets
    // them does not survive the comparison.
    auto decoded = base64::decode(text);
    if (!decoded) return std::nullopt;
    const bool ok = decoded->size() == 32 && base64::encode(*decoded) == text &&
                    std::any_of(decoded->begin(), decoded->end(), [](std::uint8_t b) { return b != 0; });
    std::optional<KeyBytes> key;
    // The result stays empty unless every test passed, so a caller that sees a value can rely on
    // 32 bytes that are not all zero.
    if (ok) {
        key.emplace();
        std::copy(decoded->begin(), decoded->end(), key->bytes.begin());
    }
    // The temporary decode buffer is wiped on the accepted and the refused path alike, which is
    // why the copy into key comes before this and the return after it.
    OPENSSL_cleanse(decoded->data(), decoded->size());
    return key;
}

// Lets OpenSSL build an X25519 key from the raw scalar and reads back the matching public half as
// Base64. Returns nothing if OpenSSL refuses either step or reports a length other than 32.
std::optional<std::string> publicKeyFromBytes(const std::array<std::uint8_t, 32>& privateKey) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()), EVP_PKEY_free);
    if (!key) return std::nullopt;
    std::array<std::uint8_t, 32> publicKey{};
    std::size_t length = publicKey.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &length) != 1 || length != publicKey.size()) {
        return std::nullopt;
    }
    return base64::encode(publicKey);
}

// Marked noreturn because callers go on to use values that are only valid when the check before
// them passed.
[[noreturn]] void refuse(std::string code, std::string message) { throw Error(std::move(code), std::move(message)); }
[[noreturn]] void invalidConfig(std::string message) { refuse("invalid_config", std::move(message)); }

// --- Strict decoding of the two documents -------------------------------------

void readLease(const StrictObject& object, Lease& lease) {
    lease.session_id = object.string("session_id");
    lease.revision = object.string("revision");
    lease.lease_expires_at = object.time("lease_expires_at");
    lease.entitlement_expires_at = object.time("entitlement_expires_at");
    lease.server_time = object.time("server_time");
    lease.round_trip_ms = object.int64("round_trip_ms");
}

// The Rushline grant record under "rushline": the grant's own decoding rules
// (17 typed members; the session format writes its revision as a string).
std::string readGrant(const JSONReader& reader) {
    const StrictObject grant(reader, {"format", "protocol", "environment", "client_engine", "node_engine", "account_id",
                                      "device_id", "session_id", "node_id", "node_epoch", "region_code", "endpoint",
                                      "server_name", "revision", "issued_at", "expires_at", "max_connections"});
    const auto format = grant.value("format");
    // The format value is dereferenced further down, so this branch must not fall through.
    if (!format || format->type() != JSONReader::Type::string) reader.typeMismatch("a grant with a format");
    for (const auto key : {"protocol", "environment", "client_engine", "node_engine", "account_id", "device_id",
                           "session_id", "node_id", "node_epoch", "region_code", "endpoint", "server_name"}) {
        (void)grant.string(key);
    }
    if (format->string() == "orvinta-hy2-v1") {
        const auto revision = grant.value("revision");
        const auto digits = revision && revision->type() == JSONReader::Type::string
                                ? text::parseDigits(revision->string())
                                : std::nullopt;
        // Printing the parsed number back and comparing rejects other spellings of the same value:
        // "7" passes, while "007" is refused because 7 prints as "7".
        if (!digits || std::to_string(*digits) != revision->string()) {
            reader.fail(DecodingError::Kind::dataCorrupted, "grant revision must be a canonical decimal string");
        }
    } else {
        (void)grant.uint64("revision");
    }
    (void)grant.int64("issued_at");
    (void)grant.int64("expires_at");
    // The connection count may be absent, but when present it has to fit an unsigned 32-bit
    // integer.
    if (const auto count = grant.value("max_connections")) (void)count->integer<std::uint32_t>();
    return reader.rawJSON();
}

// Checks both members for type and keeps the object as JSON text, as readGrant does.
std::string readEAP(const JSONReader& reader) {
    const StrictObject eap(reader, {"username", "expires_at"});
    (void)eap.string("username");
    (void)eap.time("expires_at");
    return reader.rawJSON();
}

// Only the types are checked here: the ciphertext and the digest are read as plain strings and are
// neither decoded nor compared.
std::string readNodeCredential(const JSONReader& reader) {
    const StrictObject credential(reader, {"version", "key_id", "environment", "node_id", "session_id", "device_id",
                                           "config_id", "config_generation", "username", "issued_at", "expires_at",
                                           "recipient_sha256", "ciphertext"});
    for (const auto key : {"version", "key_id", "environment", "node_id", "session_id", "device_id", "config_id",
                           "config_generation", "username", "recipient_sha256", "ciphertext"}) {
        (void)credential.string(key);
    }
    (void)credential.time("issued_at");
    (void)credential.time("expires_at");
    return reader.rawJSON();
}

}  // namespace

// Maps the connection object onto a Connection. Three nested records are kept as JSON text after
// their own type checks, while selection and engine_config become optional structs whose absence
// later rules depend on. The name list passed to StrictObject and the reads below belong together,
// so a new member has to be added to both.
Connection readConnection(const JSONReader& reader) {
    const StrictObject object(reader, {"rushline", "authentication_method", "eap", "eap_node_credential", "protocol",
                                       "endpoint_host", "endpoint_port", "server_public_key", "tunnel_addresses",
                                       "allowed_ips", "dns_servers", "mtu", "transport", "selection", "engine_config",
                                       "server_name", "server_trust", "ca_certificate_pem", "client_certificate_pem",
                                       "profile", "local_id", "certificate_expires_at"});
    Connection c;
    if (const auto grant = object.value("rushline")) c.rushline = readGrant(*grant);
    c.authentication_method = object.string("authentication_method");
    if (const auto eap = object.value("eap")) c.eap = readEAP(*eap);
    if (const auto credential = object.value("eap_node_credential")) c.eap_node_credential = readNodeCredential(*credential);
    c.protocol = object.string("protocol");
    c.endpoint_host = object.string("endpoint_host");
    c.endpoint_port = object.int64("endpoint_port");
    c.server_public_key = object.string("server_public_key");
    c.tunnel_addresses = object.strings("tunnel_addresses");
    c.allowed_ips = object.strings("allowed_ips");
    c.dns_servers = object.strings("dns_servers");
    c.mtu = object.int64("mtu");
    c.transport = object.string("transport");
    // Left unset when the member is absent; checkHush requires it, and plain WireGuard refuses it.
    if (const auto selection = object.value("selection")) {
        const StrictObject s(*selection, {"engine", "client_engine_version", "node_engine_version", "config_version",
                                          "config_generation"});
        c.selection = HushSelection{s.string("engine"), s.string("client_engine_version"),
                                    s.string("node_engine_version"), s.string("config_version"),
                                    s.string("config_generation")};
    }
    if (const auto config = object.value("engine_config")) {
        const StrictObject e(*config, {"config_id", "config_version", "config_generation", "parameters_sha256",
                                       "parameters_text"});
        c.engine_config = HushEngineConfig{e.string("config_id"), e.string("config_version"),
                                           e.string("config_generation"), e.string("parameters_sha256"),
                                           e.string("parameters_text")};
    }
    c.server_name = object.string("server_name");
    c.server_trust = object.string("server_trust");
    c.ca_certificate_pem = object.string("ca_certificate_pem");
    c.client_certificate_pem = object.string("client_certificate_pem");
    c.profile = object.string("profile");
    c.local_id = object.string("local_id");
    // The time is parsed only to prove that it is well formed, and the original text is what gets
    // stored. An absent member leaves the field as it was constructed.
    if (object.has("certificate_expires_at")) {
        (void)object.time("certificate_expires_at");
        c.certificate_expires_at = object.string("certificate_expires_at");
    }
    return c;
}

namespace {

// Fills the caller's config in place, so a decoding failure partway through can leave earlier
// fields already set. The name list includes the six lease members because readLease reads them
// from this same object.
void readStart(const JSONReader& reader, StartConfig& config) {
    const StrictObject object(reader, {"mode", "protocol", "private_key", "connection", "session_id", "revision",
                                       "lease_expires_at", "entitlement_expires_at", "server_time", "round_trip_ms",
                                       "router_fd", "tun_fd", "tun_name", "routing"});
    config.mode = object.string("mode");
    config.protocol = object.string("protocol");
    config.private_key = object.string("private_key");
    if (const auto connection = object.value("connection")) config.connection = readConnection(*connection);
    readLease(object, config.lease);
    // The descriptors stay optional so that validation can tell an absent one from descriptor 0,
    // which is a legal value.
    config.router_fd = object.optionalInt64("router_fd");
    config.tun_fd = object.optionalInt64("tun_fd");
    config.tun_name = object.string("tun_name");
    if (const auto routing = object.value("routing")) {
        const StrictObject r(*routing, {"environment", "direct_country_code", "version", "policy_sha256", "policy_fd"});
        config.routing = CountrySelection{r.string("environment"), r.string("direct_country_code"), r.uint64("version"),
                                          r.string("policy_sha256"), r.int64("policy_fd")};
    }
}

// --- Start rules ---------------------------------------------------------------

bool matchesHostName(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    const auto alnum = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    };
    if (!alnum(name.front()) || !alnum(name.back())) return false;
    return std::all_of(name.begin(), name.end(), [&](char c) { return alnum(c) || c == '.' || c == '-'; });
}

// Accepts 1 to 32 ASCII characters starting with a letter, then letters, digits, "_" or "-":
// "tun0" passes, "0tun" does not. The explicit ranges keep the result independent of the locale.
bool matchesDeviceName(std::string_view name) {
    if (name.empty() || name.size() > 32) return false;
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (!letter(name.front())) return false;
    return std::all_of(name.begin(), name.end(),
                       [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-'; });
}

// Accepts either a plain unicast address literal or a DNS-style name, and throws invalid_endpoint
// for anything else.
void checkEndpointHost(std::string_view host) {
    // An address literal, with or without a scope, is judged as an address.
    const auto percent = host.find('%');
    const auto address = IPAddress::parse(host);
    // The part before "%" is tried as well, so a scoped literal such as "fe80::1%eth0" is refused
    // as an address here and never reaches the host name rules, even if the full text does not
    // parse.
    if (address || (percent != std::string_view::npos && IPAddress::parse(host.substr(0, percent)))) {
        if (!address || address->isUnspecified() || address->isMulticast() || !address->zone.empty()) {
            refuse("invalid_endpoint", "Invalid endpoint address");
        }
        return;
    }
    // Walks the labels between dots and stops after the last one, where no further dot is found.
    // Each label may have at most 63 characters, whatever the total length.
    for (std::size_t from = 0;;) {
        const auto dot = host.find('.', from);
        const auto label = host.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from);
        if (label.size() > 63) refuse("invalid_endpoint", "Invalid endpoint label");
        if (dot == std::string_view::npos) break;
        from = dot + 1;
    }
    // The outer characters are already known to be alphanumeric, so banning "..", ".-" and "-."
    // makes every label start and end with a letter or digit: "a-b.example" passes, "a.-b" fails.
    if (!matchesHostName(host) || host.find("..") != std::string_view::npos || host.find(".-") != std::string_view::npos ||
        host.find("-.") != std::string_view::npos) {
        refuse("invalid_endpoint", "Invalid endpoint hostname");
    }
}

template <class T>
bool unique(const std::vector<T>& values) {
    // Compares each element with those before it, so T needs only equality. The cost grows with
    // the square of the length; validateStartConfig caps the list sizes before calling the
    // validators that use this. An empty list counts as unique.
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (std::find(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(i), values[i]) !=
            values.begin() + static_cast<std::ptrdiff_t>(i)) {
            return false;
        }
    }
    return true;
}

bool validTunnelAddresses(const std::vector<std::string>& texts) {
    std::vector<IPPrefix> prefixes;
    for (const auto& text : texts) {
        const auto prefix = IPPrefix::parse(text);
        if (!prefix || prefix->text() != text || prefix->bits != prefix->address.bitLength() ||
            prefix->address.isUnspecified() || prefix->address.isMulticast()) {
            return false;
        }
        prefixes.push_back(*prefix);
    }
    return unique(prefixes);
}

bool validRoutes(const std::vector<std::string>& texts) {
    std::vector<IPPrefix> prefixes;
    for (const auto& text : texts) {
        const auto prefix = IPPrefix::parse(text);
        if (!prefix || prefix->text() != text || prefix->masked() != *prefix) return false;
        prefixes.push_back(*prefix);
    }
    return unique(prefixes);
}

bool validDNSServers(const std::vector<std::string>& texts) {
    std::vector<IPAddress> addresses;
    for (const auto& text : texts) {
        const auto address = IPAddress::parse(text);
        // Servers are bare addresses with no prefix length or zone, written as text() would print
        // them, so the duplicate test below compares parsed values.
        if (!address || address->text() != text || !address->zone.empty() || address->isUnspecified() ||
            address->isMulticast()) {
            return false;
        }
        addresses.push_back(*address);
    }
    return unique(addresses);
}

bool isCountryCode(std::string_view code) {
    // Two capital ASCII letters are required, so "de" fails. "ZZ" has the right shape but is
    // excluded explicitly.
    return code.size() == 2 && std::all_of(code.begin(), code.end(), [](char c) { return c >= 'A' && c <= 'Z'; }) &&
           code != "ZZ";
}

// Runs the rules that apply only to the orvinta_hush protocol, after validateStartConfig has
// passed the fields shared by both protocols.
void checkHush(const Connection& c) {
    if (c.transport != "udp") invalidConfig("Hush requires UDP transport");
    const auto incompatible = [] {
        refuse("protocol_incompatible", "Unsupported or mismatched Hush engine configuration");
    };
    // Both optionals are dereferenced right below, which is valid only because incompatible()
    // always throws.
    if (!c.selection || !c.engine_config) incompatible();
    const auto& s = *c.selection;
    const auto& e = *c.engine_config;
    // Client and node must both name exactly the engine label this build was compiled with; there
    // is no range of accepted versions. The selection and the engine configuration must also carry
    // the same generation, compared as text.
    if (s.engine != "amneziawg" || s.client_engine_version != hushEngineVersion() ||
        s.node_engine_version != hushEngineVersion() || s.config_version != hushConfigVersion ||
        e.config_version != hushConfigVersion || !vpnmodel::UUID(e.config_id) ||
        !vpnmodel::PositiveDecimal(s.config_generation) || s.config_generation != e.config_generation) {
        incompatible();
    }
    // The parameter text is checked together with its digest, and a failure gets its own code,
    // separate from a version mismatch.
    if (vpnmodel::ValidateHushParameters(e.parameters_text, e.parameters_sha256).error) {
        refuse("config_unsupported", "Invalid Hush parameter set or digest");
    }
}

// --- Digest encoding -----------------------------------------------------------

class DigestWriter {
public:
    void text(std::string_view value) {
        // The length prefix keeps "ab" followed by "c" distinct from "a" followed by "bc",
        // although both join to "abc".
        number(value.size());
        bytes_.append(value);
    }
    void number(std::uint64_t value) {
        // Writes eight bytes, most significant first, whatever the host byte order: 258 becomes
        // six zero bytes, then 1, then 2.
        for (int shift = 56; shift >= 0; shift -= 8) bytes_.push_back(static_cast<char>(value >> shift));
    }
    void texts(const std::vector<std::string>& values) {
        // The count marks where a list ends, so an entry cannot move from one list to the next
        // without changing the digest.
        number(values.size());
        for (const auto& value : values) text(value);
    }
    // Separates an absent optional from one that is present with empty fields.
    void present(bool flag) { bytes_.push_back(flag ? '\1' : '\0'); }
    std::string& bytes() { return bytes_; }
    // The buffer contains the private key text that configDigest writes into it, hence the wipe.
    ~DigestWriter() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

private:
    std::string bytes_;
};

}  // namespace

// Wipes the Base64 text of the key, which reveals as much as the raw bytes do.
StartConfig::~StartConfig() { OPENSSL_cleanse(private_key.data(), private_key.size()); }

KeyPair::~KeyPair() { OPENSSL_cleanse(privateKey.data(), privateKey.size()); }

std::string_view hushEngineVersion() { return ORVINTA_HUSH_ENGINE_LABEL; }

// A truthy result from the decoder means failure, and the details are folded into one
// invalid_config error. Rule violations found afterwards keep their own codes.
StartConfig ParseStart(std::string_view document) {
    StartConfig config;
    if (vpnmodel::DecodeStrictBounded(document, [&](const JSONReader& reader) { readStart(reader, config); },
                                      startDocumentLimit)) {
        invalidConfig("Invalid bounded configuration JSON");
    }
    ValidateStart(config);
    return config;
}

// Decodes without applying any rule and without turning the decoder's result into an Error. On
// false the config may be partly filled and should not be used; on true it still needs
// ValidateStart.
bool DecodeStart(std::string_view document, StartConfig& config) {
    return !vpnmodel::DecodeStrictBounded(document, [&](const JSONReader& reader) { readStart(reader, config); },
                                          startDocumentLimit);
}

Lease ParseLease(std::string_view document) {
    Lease lease;
    const auto failure = vpnmodel::DecodeStrictBounded(
        document,
        [&](const JSONReader& reader) {
            const StrictObject object(reader, {"session_id", "revision", "lease_expires_at", "entitlement_expires_at",
                                               "server_time", "round_trip_ms"});
            readLease(object, lease);
        },
        leaseDocumentLimit);
    // Checked before the lease is used, because a failed decode can leave some fields unset. The
    // leaseDuration call that follows is made only for the errors it throws.
    if (failure) refuse("invalid_lease", "Invalid lease JSON");
    (void)leaseDuration(lease);
    return lease;
}

Time leaseEnd(const Lease& lease) {
    // The earlier of the two expiries wins, so a lease cannot outlive the entitlement behind it.
    return nanosecondsBetween(lease.entitlement_expires_at, lease.lease_expires_at) < 0 ? lease.entitlement_expires_at
                                                                                       : lease.lease_expires_at;
}

std::int64_t nanosecondsBetween(const Time& a, const Time& b) {
    // Held within +-2^62 ns (146 years) so that sums with lease times cannot overflow.
    constexpr std::int64_t bound = std::int64_t{1} << 62;
    // Whole seconds are compared with the bound before multiplying, since the product could
    // overflow otherwise. The limit is 4611686018 - 1 seconds; the spare second leaves room for
    // the nanosecond part. Larger gaps saturate at the bound with their sign kept.
    const std::int64_t seconds = a.epochSeconds - b.epochSeconds;
    if (seconds > bound / 1'000'000'000 - 1) return bound;
    if (seconds < -(bound / 1'000'000'000 - 1)) return -bound;
    return seconds * 1'000'000'000 + (a.nanoseconds - b.nanoseconds);
}

// Works out how long the lease may be used, measured from the server's own clock sample and not
// from the local clock. Throws invalid_lease for malformed input and lease_expired when no time is
// left.
std::chrono::nanoseconds leaseDuration(const Lease& lease) {
    const auto utc = [](const Time& t) { return t.offsetSeconds == 0; };
    if (!utc(lease.server_time) || !utc(lease.lease_expires_at) || !utc(lease.entitlement_expires_at) ||
        !vpnmodel::UUID(lease.session_id) || !vpnmodel::PositiveDecimal(lease.revision) ||
        isZeroTime(lease.server_time) || isZeroTime(lease.lease_expires_at) ||
        isZeroTime(lease.entitlement_expires_at) || lease.round_trip_ms < 0 || lease.round_trip_ms > 30000) {
        refuse("invalid_lease", "Invalid lease identity or clock sample");
    }
    // Takes off the full round trip and one more second, so that delay can only shorten the
    // result. An end 120 s after server_time with a 200 ms round trip gives 120 - 0.2 - 1 = 118.8
    // s.
    const std::int64_t duration =
        nanosecondsBetween(leaseEnd(lease), lease.server_time) - lease.round_trip_ms * 1'000'000 - 1'000'000'000;
    if (duration <= 0) refuse("lease_expired", "No conservative lease time remains");
    // The 600 s ceiling applies after the deductions, so with a zero round trip an end 601 s away
    // is just accepted.
    if (duration > 600'000'000'000) refuse("invalid_lease", "Lease exceeds the client safety bound");
    return std::chrono::nanoseconds(duration);
}

// The lease comes first, so an expired one is reported even when the configuration is wrong too.
// validateStartConfig can be called by itself when the lease is not to be judged.
void ValidateStart(const StartConfig& config) {
    (void)leaseDuration(config.lease);
    validateStartConfig(config);
}

// Applies the configuration rules in a fixed order: descriptors and routing, device mode,
// protocol, keys, endpoint, address lists, then the rules of the chosen protocol. Reordering them
// changes which error code a document with several mistakes gets.
void validateStartConfig(const StartConfig& config) {
    const auto& c = config.connection;
    if (config.router_fd) invalidConfig("Unexpected router descriptor");
    // Country routing is optional but valid only in tun_fd mode. The policy digest is checked for
    // its length of 64 characters, not for its content.
    if (config.routing) {
        const auto& r = *config.routing;
        if (config.mode != "tun_fd" || (r.environment != "local" && r.environment != "dev" && r.environment != "prod") ||
            !isCountryCode(r.direct_country_code) || r.policy_fd < 0 || r.version < countryPolicyVersionFloor ||
            r.policy_sha256.size() != 64) {
            refuse("routing_mode_unsupported", "Invalid country selection");
        }
    }
    // Each mode fixes which TUN fields may appear: tun_fd needs a descriptor and no name,
    // native_tun a name and no descriptor, packet_bridge neither.
    if (config.mode == "tun_fd") {
        if (!config.tun_fd || *config.tun_fd < 0 || !config.tun_name.empty()) {
            invalidConfig("A valid platform TUN descriptor is required");
        }
    } else if (config.mode == "native_tun") {
        if (config.tun_fd || !matchesDeviceName(config.tun_name)) invalidConfig("Invalid native TUN name");
    } else if (config.mode == "packet_bridge") {
        if (config.tun_fd || !config.tun_name.empty()) invalidConfig("Unexpected TUN fields");
    } else {
        invalidConfig("Unsupported TUN mode");
    }
    if (config.protocol != "wireguard" && config.protocol != "orvinta_hush") {
        refuse("protocol_unavailable", "This protocol has no implemented client adapter");
    }
    const auto key = privateBytes(config.private_key);
    if (!key) refuse("invalid_key", "Invalid private key");
    // The protocol is stated both at the top level and inside the connection, and the two must
    // agree because later branches look only at the outer one.
    if (c.protocol != config.protocol || !vpnmodel::ValidatePublicKey(c.server_public_key) ||
        !connectionlimits::mtuInRange(c.mtu) || !connectionlimits::portInRange(c.endpoint_port)) {
        invalidConfig("Invalid connection or protocol");
    }
    if (publicKeyFromBytes(key->bytes) == c.server_public_key) invalidConfig("Client and server keys must differ");
    checkEndpointHost(c.endpoint_host);
    // Counts are checked before the entries are parsed. This is also where empty lists are
    // refused, since the validators below accept them.
    if (c.tunnel_addresses.empty() || c.tunnel_addresses.size() > connectionlimits::maxTunnelAddresses ||
        c.allowed_ips.empty() || c.allowed_ips.size() > connectionlimits::maxRoutes || c.dns_servers.empty() ||
        c.dns_servers.size() > connectionlimits::maxDNSServers) {
        invalidConfig("Invalid tunnel address, route or DNS count");
    }
    if (!validTunnelAddresses(c.tunnel_addresses)) invalidConfig("Tunnel addresses must be unique host prefixes");
    if (!validRoutes(c.allowed_ips)) invalidConfig("Routes must be unique canonical prefixes");
    if (!validDNSServers(c.dns_servers)) invalidConfig("Invalid DNS address");
    // Looks at servers and routes together, after each list has passed alone; the returned text
    // becomes the error message.
    if (const auto failure = vpnmodel::ValidateDNSRoutes(c.dns_servers, c.allowed_ips)) invalidConfig(*failure);
    if (!c.server_name.empty() || !c.server_trust.empty() || !c.ca_certificate_pem.empty() ||
        !c.client_certificate_pem.empty() || !c.profile.empty()) {
        invalidConfig("Certificate protocol fields are not accepted");
    }
    if (config.protocol == "orvinta_hush") {
        checkHush(c);
    } else {
        // The transport must be empty here, while checkHush insists on "udp", so a document cannot
        // be valid for both protocols.
        if (!c.transport.empty()) invalidConfig("WireGuard transport field is not accepted");
        if (c.selection || c.engine_config) invalidConfig("WireGuard does not accept Hush fields");
    }
}

// Hashes the protocol, private key, connection and routing choice. The lease, mode, TUN name and
// all descriptors are left out, so two configurations that differ only in those give the same
// digest. The order of the writes is part of the result, and a new Connection field does not count
// until it is added here.
std::array<std::uint8_t, 32> configDigest(const StartConfig& config) {
    DigestWriter w;
    w.text(config.protocol);
    w.text(config.private_key);
    const auto& c = config.connection;
    for (const auto* text : {&c.rushline, &c.authentication_method, &c.eap, &c.eap_node_credential, &c.local_id,
                             &c.certificate_expires_at, &c.protocol, &c.endpoint_host, &c.server_public_key,
                             &c.transport, &c.server_name, &c.server_trust, &c.ca_certificate_pem,
                             &c.client_certificate_pem, &c.profile}) {
        w.text(*text);
    }
    w.number(static_cast<std::uint64_t>(c.endpoint_port));
    w.number(static_cast<std::uint64_t>(c.mtu));
    w.texts(c.tunnel_addresses);
    w.texts(c.allowed_ips);
    w.texts(c.dns_servers);
    w.present(c.selection.has_value());
    if (c.selection) {
        w.texts({c.selection->engine, c.selection->client_engine_version, c.selection->node_engine_version,
                 c.selection->config_version, c.selection->config_generation});
    }
    w.present(c.engine_config.has_value());
    if (c.engine_config) {
        w.texts({c.engine_config->config_id, c.engine_config->config_version, c.engine_config->config_generation,
                 c.engine_config->parameters_sha256, c.engine_config->parameters_text});
    }
    // policy_fd is not written, so the same policy opened under another descriptor number leaves
    // the digest unchanged.
    w.present(config.routing.has_value());
    if (config.routing) {
        w.texts({config.routing->environment, config.routing->direct_country_code, config.routing->policy_sha256});
        w.number(config.routing->version);
    }
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    EVP_Digest(w.bytes().data(), w.bytes().size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

// Ignores server_time and round_trip_ms, which belong to one clock sample: the same lease fetched
// again with a new sample still compares equal. Revisions are compared as text, expiries as
// instants.
bool sameLease(const Lease& a, const Lease& b) {
    return a.session_id == b.session_id && a.revision == b.revision &&
           a.lease_expires_at.sameInstant(b.lease_expires_at) &&
           a.entitlement_expires_at.sameInstant(b.entitlement_expires_at);
}

// Returns nothing for text that is not a canonical non-zero key, so callers can test a key without
// catching an exception.
std::optional<std::string> publicKeyOf(std::string_view privateKey) {
    const auto key = privateBytes(privateKey);
    if (!key) return std::nullopt;
    return publicKeyFromBytes(key->bytes);
}

KeyPair Keygen() {
    KeyBytes key;
    if (RAND_priv_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1) {
        refuse("keygen_failed", "Secure key generation failed");
    }
    // Standard X25519 clamping: the low three bits of the first byte are cleared, so 255 becomes
    // 248, and in the last byte the top bit is cleared and the next one set, so 255 becomes 127
    // and 0 becomes 64. That set bit also means the key can never be all zero, which privateBytes
    // would refuse.
    key.bytes[0] &= 248;
    key.bytes[31] = static_cast<std::uint8_t>((key.bytes[31] & 127) | 64);
    // Derived after clamping, so the public key belongs to exactly the bytes that are returned.
    auto publicKey = publicKeyFromBytes(key.bytes);
    if (!publicKey) refuse("keygen_failed", "Secure key generation failed");
    KeyPair pair;
    pair.privateKey = base64::encode(key.bytes);
    pair.publicKey = std::move(*publicKey);
    return pair;
}

}  // namespace orvinta::backend
