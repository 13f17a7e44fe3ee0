#pragma once

// The boundary between TLSHandshake and the module that runs it on GnuTLS
// (rushline-tls.so): the handshake's programs map GnuTLS and its libraries
// only once a Rushline connection starts. Both sides come from one build; the
// entry's version and sizes refuse a module of another one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rushline/quic/TLSHandshake.hpp"

namespace orvinta::rushline::quic::tlsmodule {

// One client handshake; each call does what TLSHandshake's call of the same
// name describes, failures included (Error, TransportError).
class Session {
public:
    virtual ~Session() = default;
    virtual void start() = 0;
    virtual void handleCryptoData(EncryptionLevel level, std::span<const std::uint8_t> data) = 0;
    virtual std::vector<std::uint8_t> takeCryptoData(EncryptionLevel level) = 0;
    virtual std::vector<TrafficSecret> takeSecrets() = 0;
    virtual bool handshakeComplete() const = 0;
    virtual std::optional<CipherSuite> cipherSuite() const = 0;
    virtual std::span<const std::uint8_t> peerTransportParameters() const = 0;
    virtual std::string negotiatedALPN() const = 0;
    virtual const SecretBytes& applicationSecret(Direction direction) const = 0;
};

inline constexpr std::uint32_t kVersion = 1;

struct Entry {
    std::uint32_t version = kVersion;
    std::size_t configSize = sizeof(TLSHandshakeConfig);
    std::size_t secretSize = sizeof(TrafficSecret);
    // A new session for the configuration (the caller owns it); throws Error
    // for a configuration the handshake cannot run.
    Session* (*create)(TLSHandshakeConfig config) = nullptr;
};

// The module's one exported symbol: a function returning its Entry.
inline constexpr const char* kEntrySymbol = "orvinta_rushline_tls_entry";
using EntryFunction = const Entry* (*)();

// The module's file name, in <prefix>/lib/orvinta.
inline constexpr const char* kFileName = "rushline-tls.so";

}  // namespace orvinta::rushline::quic::tlsmodule
