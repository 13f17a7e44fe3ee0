// libFuzzer target: the Rushline grant token and credentials that the backend
// hands out, checked against a session that passes validation. The first byte
// chooses what the rest is:
//   0  the token itself;
//   1  the grant JSON, signed here with a throwaway issuer key so that the
//      decoding behind the signature is reached;
//   2  the credentials record as JSON (its token as the backend minted it);
//   3  the grant JSON as the session carries it, signed here as well, so that
//      the grant's own checks see what the backend sends.
// Only APIProblem and DecodingError may escape, and a start text may come out
// only for a grant equal to the session's and within the grant's rules.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Core/VPNSession.hpp"
#include "OrvintaCore/Tunnel/RushlineCredentials.hpp"
#include "OrvintaCore/Tunnel/RushlineGrant.hpp"
#include "FuzzFixtures.hpp"
#include "support/TunnelFixtures.hpp"

using namespace orvinta;
using fuzzing::check;
using fuzzing::fuzzNow;
using fuzzing::mustHold;

namespace {

constexpr std::string_view fuzzUser = fixture::rushlineUser;
constexpr std::string_view fuzzEnvironment = "prod";

// A self-signed certificate made for these inputs; its key was thrown away.
constexpr std::string_view fuzzCA = R"pem(-----BEGIN CERTIFICATE-----
MIIBizCCATGgAwIBAgIUPiAuSOl6k4XVePMHJYWKRug2YHcwCgYIKoZIzj0EAwIw
GzEZMBcGA1UEAwwQRnV6eiBSdXNobGluZSBDQTAeFw0yNjEyMTUxMzA0NDBaFw0z
NjEyMTIxMzA0NDBaMBsxGTAXBgNVBAMMEEZ1enogUnVzaGxpbmUgQ0EwWTATBgcq
hkjOPQIBBggqhkjOPQMBBwNCAAQGMZ2xDvsnSWnOTl5MykyjmsG19HWn41ejY8v4
G91ZxqaExkjcJeZAJVYmqRMx/bdpOoM+X4fARp66JuyW6abho1MwUTAdBgNVHQ4E
FgQUks5hzpqSwS1TYDQ6ZOXYZWpCIo0wHwYDVR0jBBgwFoAUks5hzpqSwS1TYDQ6
ZOXYZWpCIo0wDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNIADBFAiEAuSne
DLMns4XWvCibvPlaHOdPLjX4DvSam+02kJpfgTQCIBbjLjW0rcsyYHCHIPtpKkF3
8wwh4hCJ3Kgdr+RgHZ9i
-----END CERTIFICATE-----
)pem";

// The issuer key, the same in every run. It signs fuzz inputs only.
const fixture::Ed25519Key& issuer() {
    static const fixture::Ed25519Key key("orvinta fuzz rushline issuer");
    return key;
}

RushlineCredentials credentialsWith(const VPNSession& session, std::string grant) {
    return fixture::rushlineCredentials(session, issuer(), std::move(grant));
}

// What every start text must be: bounded, JSON, and carrying the token it was made for.
void checkStartText(const std::string& text, const RushlineCredentials& credentials) {
    check(text.size() <= RushlineCredentials::maximumStartTextBytes);
    mustHold([&] {
        const JSONDocument document = JSONDocument::parse(text);
        return document.reader().required("grant").string() == credentials.grant &&
               document.reader().required("expected_environment").string() == fuzzEnvironment;
    });
}

// A grant that opened a start text keeps the rules of every grant.
void checkGrantRules(const RushlineGrant& grant) {
    const auto now = static_cast<std::int64_t>(fuzzNow.epochSeconds());
    check(grant.max_connections == 1 && grant.issued_at < grant.expires_at && grant.expires_at > now &&
          grant.issued_at <= now + 5 && grant.expires_at - grant.issued_at <= 600);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const VPNSession session = fixture::rushlineSessionWithCA(std::string(fuzzCA));
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        switch (data[0] % 4) {
        case 0: {
            const RushlineCredentials credentials = credentialsWith(session, std::string(input));
            const std::string text = credentials.bootstrap(session, fuzzUser, fuzzEnvironment, fuzzNow);
            checkStartText(text, credentials);
            break;
        }
        case 1: {
            const RushlineCredentials credentials = credentialsWith(session, fixture::mintToken(input, issuer()));
            const std::string text = credentials.bootstrap(session, fuzzUser, fuzzEnvironment, fuzzNow);
            checkStartText(text, credentials);
            mustHold([&] { return JSON::decoder().decode<RushlineGrant>(input) == *session.connection->rushline; });
            break;
        }
        case 2: {
            const auto credentials = JSON::decoder().decode<RushlineCredentials>(input);
            mustHold([&] {
                return JSON::decoder().decode<RushlineCredentials>(JSON::encoder().encode(credentials)) == credentials;
            });
            const std::string text = credentials.bootstrap(session, fuzzUser, fuzzEnvironment, fuzzNow);
            checkStartText(text, credentials);
            break;
        }
        default: {
            VPNSession carried = session;
            carried.connection->rushline = JSON::decoder().decode<RushlineGrant>(input);
            const RushlineCredentials credentials = credentialsWith(carried, fixture::mintToken(input, issuer()));
            const std::string text = credentials.bootstrap(carried, fuzzUser, fuzzEnvironment, fuzzNow);
            checkStartText(text, credentials);
            checkGrantRules(*carried.connection->rushline);
            break;
        }
        }
    } catch (const APIProblem&) {
    } catch (const DecodingError&) {
    }
    return 0;
}
