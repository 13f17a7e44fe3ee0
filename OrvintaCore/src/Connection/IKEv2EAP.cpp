/*
 * Obtains and checks the short-lived name and password for an IKEv2 tunnel with EAP. The expected
 * name is derived from the environment and the session's UUID, and sessionID() reverses that step.
 * credentials() checks the session first, then asks the server for the password, then checks
 * session and answer again at a newer server time. Every check made through require() ends in the
 * same config_unsupported problem, so a caller cannot tell from the error which one failed.
 */
#include "OrvintaCore/Connection/IKEv2EAP.hpp"

#include <array>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "OrvintaCoding/Base64.hpp"
#include "OrvintaCoding/TextRules.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/API/APIPath.hpp"
#include "OrvintaCore/Connection/AppleClientRuntime.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/EmptyBody.hpp"
#include "OrvintaCore/Tunnel/ConnectionValidation.hpp"

namespace orvinta {
namespace {

APIProblem unsupported() { return APIProblem::local("config_unsupported"); }

void require(bool condition) {
    if (!condition) throw unsupported();
}

constexpr std::string_view usernamePrefix = "ov-eap-";
constexpr std::string_view usernameSuffix = ".vpn.invalid";

// Less than 3601 s of validity left, and some.
bool freshExpiry(Date expiresAt, Date serverTime) {
    // Both bounds are strict: with whole seconds, 1 to 3600 s left pass, while 0 s and 3601 s are
    // refused.
    return expiresAt > serverTime && expiresAt.secondsSince(serverTime) < 3601;
}

}  // namespace

Capability IKEv2EAP::capability() {
    return Capability("apple-ikev2-eap", std::string(clientEngine), {std::string(configVersion)});
}

ClientAuth IKEv2EAP::clientAuth() {
    return ClientAuth("ikev2", std::nullopt, capability(), std::nullopt, std::string(authenticationMethod),
                      std::string(*appleclientruntimes::headerValue(AppleClientRuntime::iosOnMac)));
}

// For "prod" the result is "ov-eap-prod-", the UUID in canonical spelling, then ".vpn.invalid". A
// session ID that is not a UUID gives no name.
std::optional<std::string> IKEv2EAP::username(std::string_view environment, std::string_view sessionID) {
    const auto uuid = text::canonicalUUID(sessionID);
    if (!uuid) return std::nullopt;
    return std::string(usernamePrefix) + std::string(environment) + "-" + *uuid + std::string(usernameSuffix);
}

std::optional<std::string> IKEv2EAP::username(AppEnvironment environment, std::string_view sessionID) {
    return username(rawValue(environment), sessionID);
}

std::optional<std::string> IKEv2EAP::sessionID(std::string_view username, AppEnvironment environment) {
    const std::string prefix = std::string(usernamePrefix) + std::string(rawValue(environment)) + "-";
    // Keeps the length subtraction below from wrapping around. For "prod", prefix and suffix take
    // 12 characters each, so anything under 24 is refused here.
    if (username.size() < prefix.size() + usernameSuffix.size()) return std::nullopt;
    if (!username.starts_with(prefix) || !username.ends_with(usernameSuffix)) return std::nullopt;
    const std::string_view middle =
        username.substr(prefix.size(), username.size() - prefix.size() - usernameSuffix.size());
    const auto canonical = text::canonicalUUID(middle);
    // Only the canonical spelling is accepted, so one session has exactly one valid name and the
    // name converts back without loss.
    if (!canonical || *canonical != middle) return std::nullopt;
    return *canonical;
}

boost::asio::awaitable<IKEv2EAPCredentials> IKEv2EAP::credentials(APIClient& api, VPNSession session,
                                                                  AppEnvironment environment) {
    // Validity is measured against the server's time rather than the device clock.
    const ServerSample before = co_await api.sample();
    const Connection connection = ConnectionValidation::validate(session, before.serverTime, api.runtime());
    require(api.runtime() == AppleClientRuntime::iosOnMac);
    require(session.protocol == "ikev2");
    require(connection.eap.has_value());
    const IKEv2EAPMetadata metadata = *connection.eap;
    // Rebuilding the name from the session refuses metadata that belongs to another session or
    // environment before any password is requested.
    const auto expectedName = username(environment, session.id);
    require(expectedName && *expectedName == metadata.username);

    IKEv2EAPCredentials answer = co_await api.mutate<IKEv2EAPCredentials>(
        apipath::vpnSessionIKEv2Credentials(session.id), EmptyBody{}, "POST");
    // The request may finish although cancellation was asked for meanwhile. Throwing here keeps
    // the new password from reaching a caller that has given up.
    const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }

    // Time has passed during the request, so session and answer are judged by a second sample; the
    // first could let something through that has expired since.
    const ServerSample after = co_await api.sample();
    (void)ConnectionValidation::validate(session, after.serverTime, AppleClientRuntime::iosOnMac);
    answer.validate(metadata, after.serverTime);
    co_return answer;
}

// A renewed session must carry the same EAP metadata as before; missing or changed metadata is
// refused.
void IKEv2EAP::validateRenewal(const VPNSession& renewed, const IKEv2EAPMetadata& previous, Date serverTime,
                               AppleClientRuntime runtime) {
    const Connection connection = ConnectionValidation::validate(renewed, serverTime, runtime);
    require(connection.eap && *connection.eap == previous);
}

void IKEv2EAPCredentials::validate(const IKEv2EAPMetadata& metadata, Date serverTime) const {
    require(username == metadata.username);
    // The expiry must equal the one announced in the session exactly; a later one is refused as
    // well.
    require(expires_at == metadata.expires_at);
    require(freshExpiry(expires_at, serverTime));
    require(isCanonicalEAPPassword(password));
}

// The environment is not passed in, so the name may match any of the three known ones. A session
// ID that is not a UUID already fails on the first pass.
void matchEAPUsername(const IKEv2EAPMetadata& metadata, const VPNSession& session, Date serverTime) {
    constexpr std::array<std::string_view, 3> environments{"local", "dev", "prod"};
    bool matched = false;
    for (const auto environment : environments) {
        const auto name = IKEv2EAP::username(environment, session.id);
        require(name.has_value());
        if (*name == metadata.username) {
            matched = true;
            break;
        }
    }
    require(matched);
    require(metadata.expires_at > serverTime);
    // The credentials must last at least as long as the lease but not beyond the entitlement;
    // equal times pass at both ends.
    require(session.lease_expires_at <= metadata.expires_at && metadata.expires_at <= session.entitlement_expires_at);
    require(metadata.expires_at.secondsSince(serverTime) < 3601);
}

bool isCanonicalEAPPassword(std::string_view password) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // 32 bytes are 256 bits, which need 43 characters of 6 bits. The one '=' added below makes 44,
    // a multiple of four as padded Base64 requires.
    if (password.size() != 43) return false;
    if (password.find_first_not_of(alphabet) != std::string_view::npos) return false;
    std::string standard(password);
    for (char& c : standard) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    standard += '=';
    const auto bytes = base64::decode(standard);
    if (!bytes || bytes->size() != 32) return false;
    // Encoding again gives the same text: no stray bits in the last character.
    std::string again = base64::encode(*bytes);
    for (char& c : again) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    if (!again.empty() && again.back() == '=') again.pop_back();
    // The 43 characters hold 258 bits, so the last two must be zero: a final "E" (value 4) can
    // pass, a final "F" (value 5) cannot.
    return again == password;
}

}  // namespace orvinta
