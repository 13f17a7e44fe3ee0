/*
 * Passes batches of data packets through the key's data path, tagging outgoing ones with the key
 * id, and guards access to its TLS box.
 */
#include "CorvaneOpenVPNProtocol/SessionKey.hpp"

#include "CorvaneCore/Log.hpp"
#include "CorvaneUtils/Fatal.hpp"

namespace corvane::OpenVPN {

TLSBox& SessionKey::tls() {
    if (!tlsOptional) fatalError("TLSBox accessed when nil");
    return *tlsOptional;
}

SessionKey::DataResult SessionKey::encrypt(const std::vector<Data>& packets) {
    DataResult result;
    // Without a data path, the caller gets a default-constructed result and a logged warning, not
    // an exception.
    if (!dataPath) {
        CORVANE_LOG(LogLevel::warning, "Data: Set dataPath first");
        return result;
    }
    result.packets = dataPath->encryptPackets(packets, id, &result.error);
    // Failure means no packet list came back; an empty list still counts as success.
    result.failed = !result.packets;
    return result;
}

SessionKey::DataResult SessionKey::decrypt(const std::vector<Data>& packets) {
    DataResult result;
    if (!dataPath) {
        CORVANE_LOG(LogLevel::warning, "Data: Set dataPath first");
        return result;
    }
    bool keepAlive = false;
    result.packets = dataPath->decryptPackets(packets, &keepAlive, &result.error);
    result.failed = !result.packets;
    // A ping only adds this log line; the result is returned unchanged.
    if (keepAlive) CORVANE_LOG(LogLevel::debug, "Data: Received ping, do nothing");
    return result;
}

}  // namespace corvane::OpenVPN
