#pragma once

// The key-method-2 exchange inside the TLS tunnel of a negotiating key: the
// client's message (pre-master secret, randoms, options string, credentials,
// peer information) and the server's reply with its two randoms. Every secret
// lives in a ZeroingData.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CCorvaneOpenVPNProtocol/EncryptionBridge.hpp"
#include "CorvaneCore/ZeroingData.hpp"
#include "CorvaneOpenVPNCore/Configuration.hpp"

namespace corvane {
class TLSBox;
}

namespace corvane::OpenVPN {

class Authenticator {
public:
    // Name/value lines appended to the peer information, in order.
    using PeerInfoExtra = std::vector<std::pair<std::string, std::string>>;

    // Control-data prefix (ProtocolMacros::tlsPrefix), two server randoms and the options length.
    static constexpr std::int64_t replyHeaderLength = 5 + 32 + 32 + 2;

    // Draws the pre-master secret and the two randoms (the random source's
    // error is thrown). The credentials are kept only when both are given;
    // each must fit a 16-bit length with its zero byte and hold no zero byte,
    // else OpenVPNError.badCredentials is thrown.
    Authenticator(const std::optional<std::string>& username, const std::optional<std::string>& password);
    Authenticator(const Authenticator&) = delete;
    Authenticator& operator=(const Authenticator&) = delete;

    // Whether the message carries the real options string or "V0 UNDEF".
    bool withLocalOptions = true;

    // Plain text from the server not yet consumed.
    const std::shared_ptr<ZeroingData>& controlBuffer() const { return controlBuffer_; }
    const std::shared_ptr<ZeroingData>& preMaster() const { return preMaster_; }
    const std::shared_ptr<ZeroingData>& random1() const { return random1_; }
    const std::shared_ptr<ZeroingData>& random2() const { return random2_; }
    // Absent until parseAuthReply has consumed the server's reply.
    const std::shared_ptr<ZeroingData>& serverRandom1() const { return serverRandom1_; }
    const std::shared_ptr<ZeroingData>& serverRandom2() const { return serverRandom2_; }
    bool hasCredentials() const { return username_ && password_; }
    // The randoms for the key derivation (the server's absent until its reply).
    KeyMethod2Secrets keyMethod2Secrets() const {
        return {preMaster_, random1_, random2_, serverRandom1_, serverRandom2_};
    }

    // The options string that the message carries.
    std::string optionsString(const Configuration& options) const;
    // The client's key-method-2 message.
    std::shared_ptr<ZeroingData> authMessage(const Configuration& options) const;
    // Writes the message into the box as plain text; the box's error is thrown
    // as OpenVPNError.native.
    void putAuth(TLSBox& box, const Configuration& options) const;
    // True when the server's reply was consumed from the front of the control
    // buffer, false while it is incomplete; a wrong prefix throws
    // OpenVPNError.wrongControlDataPrefix.
    bool parseAuthReply();
    // Zeroes the buffers in place (their lengths stay) and drops the credentials.
    void reset();

    // The options string of a configuration ("V4,dev-type tun,...").
    static std::string localOptionsString(const Configuration& options);
    // The peer-information text, one "NAME=value" line each.
    static std::string peerInfo(bool withPlatform, const PeerInfoExtra* extra);

private:
    std::shared_ptr<ZeroingData> controlBuffer_;
    std::shared_ptr<ZeroingData> preMaster_;
    std::shared_ptr<ZeroingData> random1_;
    std::shared_ptr<ZeroingData> random2_;
    std::shared_ptr<ZeroingData> serverRandom1_;
    std::shared_ptr<ZeroingData> serverRandom2_;
    std::shared_ptr<ZeroingData> username_;
    std::shared_ptr<ZeroingData> password_;
};

}  // namespace corvane::OpenVPN
