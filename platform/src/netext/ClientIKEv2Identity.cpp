/*
 * Offers the import and deletion of IKEv2 identities as blocking calls over the client library's
 * service connection. Each call builds an object with an "op", and ask sends it and waits for the
 * reply, throwing the service's error if there is one. The callers then pick the reference or the
 * number of removed items out of the reply.
 */
#include <future>
#include <stdexcept>

#include "ClientConnection.hpp"
#include "ClientRegistry.hpp"
#include "OrvintaCoding/Base64.hpp"
#include "platform/PlatformError.hpp"
#include "platform/netext/IKEv2IdentityStore.hpp"
#include "platform/netext/NEVPNError.hpp"

namespace orvinta::platform::ikev2identity {

namespace {

using json = nlohmann::json;

json ask(json request) {
    // The reply is delivered on the I/O thread, so waiting for it there would never end.
    if (client::connection().onIOThread()) throw std::logic_error("an identity call on the client library's thread");
    std::promise<std::pair<std::optional<PlatformError>, json>> done;
    auto answer = done.get_future();
    // The handler may hold the promise by reference because this function stays in get() until the
    // handler has set the result.
    client::connection().request(std::move(request), [&done](const std::optional<PlatformError>& error, const json& reply) {
        done.set_value({error, reply});
    });
    auto [error, reply] = answer.get();
    if (error) throw *error;
    return reply;
}

// A reply without an integer count is reported as 0 and not as an error.
int removed(const json& reply) { return reply.contains("removed") && reply["removed"].is_number_integer() ? reply["removed"].get<int>() : 0; }

}  // namespace

std::vector<std::uint8_t> importIdentity(const std::string& privateKeyPEM, const std::string& certificatePEM,
                                         const std::string& identityLabel, const std::string& keyLabel) {
    const auto reply = ask({{"op", "importIKEv2Identity"},
                            {"privateKey", privateKeyPEM},
                            {"certificate", certificatePEM},
                            {"identityLabel", identityLabel},
                            {"keyLabel", keyLabel}});
    const auto reference = reply.contains("reference") && reply["reference"].is_string()
                               ? base64::decode(reply["reference"].get<std::string>())
                               : std::nullopt;
    // A missing reference, invalid Base64 and an empty result are all failures, so callers never
    // receive an empty reference.
    if (!reference || reference->empty())
        throw PlatformError(NEVPNErrorDomain, static_cast<std::int64_t>(NEVPNErrorCode::configurationReadWriteFailed),
                            "the service gave no identity reference");
    return std::vector<std::uint8_t>(reference->begin(), reference->end());
}

int deleteItems(const std::string& label) { return removed(ask({{"op", "deleteIKEv2Items"}, {"label", label}})); }

int deleteKey(const std::string& label) { return removed(ask({{"op", "deleteIKEv2Key"}, {"label", label}})); }

}  // namespace orvinta::platform::ikev2identity
