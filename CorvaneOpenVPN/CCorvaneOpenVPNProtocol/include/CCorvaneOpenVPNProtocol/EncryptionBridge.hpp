#pragma once

// Derivation of the data-channel keys of key method 2 (the TLS 1.0 PRF over
// the exchanged randoms) and the crypto box it keys.

#include <cstdint>
#include <memory>
#include <string_view>

#include "CCorvaneOpenVPNProtocol/Crypto.hpp"
#include "CorvaneCore/ZeroingData.hpp"

namespace corvane::OpenVPN {

// The randoms of one key-method-2 exchange.
struct KeyMethod2Secrets {
    std::shared_ptr<ZeroingData> preMaster;      // 48 bytes, client
    std::shared_ptr<ZeroingData> random1;        // 32 bytes, client
    std::shared_ptr<ZeroingData> random2;        // 32 bytes, client
    std::shared_ptr<ZeroingData> serverRandom1;  // 32 bytes, server (absent until its reply)
    std::shared_ptr<ZeroingData> serverRandom2;  // 32 bytes, server
};

// The TLS 1.0 PRF (RFC 2246, section 5): P_MD5 over the first half of the
// secret XOR P_SHA1 over the second half (the middle byte in both for an odd
// length), seeded with the label's ASCII bytes followed by the seed. Throws
// PlatformError (103) when an HMAC step fails.
std::shared_ptr<ZeroingData> keyMethod2PRF(std::string_view label, const ZeroingData& secret, const ZeroingData& seed,
                                           std::int64_t length);

class EncryptionBridge {
public:
    static constexpr std::int64_t keyBlockLength = 256;
    static constexpr std::int64_t keyLength = 64;

    // Master secret = PRF(pre-master, "OpenVPN master secret", random1 | server random1, 48);
    // key block = PRF(master, "OpenVPN key expansion",
    //                 random2 | server random2 | local session id | remote session id, 256).
    static std::shared_ptr<ZeroingData> keyBlock(const KeyMethod2Secrets& secrets, ByteView localSessionId,
                                                 ByteView remoteSessionId);

    // Derives the keys and configures the box for the cipher and digest names
    // ("AES-256-GCM", "SHA1", ...). Both server randoms must be present.
    // Throws the PRF's or the box's PlatformError.
    EncryptionBridge(std::string_view cipherName, std::string_view digestName, const KeyMethod2Secrets& secrets,
                     ByteView localSessionId, ByteView remoteSessionId);
    // The box keyed from a 256-byte key block: bytes 0-63 cipher and 64-127
    // HMAC client to server, 128-191 cipher and 192-255 HMAC server to client.
    EncryptionBridge(std::string_view cipherName, std::string_view digestName, const ZeroingData& keyBlock);

    CryptoBox& box() { return *box_; }

private:
    std::unique_ptr<CryptoBox> box_;
};

// Seeds OpenSSL's generator with `seedLength` bytes from the system source.
bool prepareRandomNumberGenerator(std::int64_t seedLength);

}  // namespace corvane::OpenVPN
