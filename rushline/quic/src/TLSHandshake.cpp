/*
 * Forwards each handshake call to a session created by the separately loaded TLS module, so this
 * code holds no protocol state beyond the session pointer. The constructor must obtain that
 * session first, since the other calls go straight through it.
 */
#include "rushline/quic/TLSHandshake.hpp"

#include <utility>

#include "TLSModuleLoader.hpp"

namespace orvinta::rushline::quic {

// The handshake runs in the TLS module, loaded by the first one.
struct TLSHandshake::State {
    std::unique_ptr<tlsmodule::Session> session;
};

TLSHandshake::TLSHandshake(TLSHandshakeConfig config) : state_(std::make_unique<State>()) {
    // module() throws Error when no module could be loaded, so construction fails before a session
    // exists. The load result is kept in a static, failure included: a later handshake throws the
    // same error without looking again.
    state_->session.reset(tlsmodule::module().create(std::move(config)));
}

// Defaulted here because State is a complete type only in this source file; destroying it deletes
// the session.
TLSHandshake::~TLSHandshake() = default;

void TLSHandshake::start() { state_->session->start(); }

void TLSHandshake::handleCryptoData(EncryptionLevel level, std::span<const std::uint8_t> data) {
    state_->session->handleCryptoData(level, data);
}

std::vector<std::uint8_t> TLSHandshake::takeCryptoData(EncryptionLevel level) {
    return state_->session->takeCryptoData(level);
}

std::vector<TrafficSecret> TLSHandshake::takeSecrets() { return state_->session->takeSecrets(); }

bool TLSHandshake::handshakeComplete() const { return state_->session->handshakeComplete(); }

std::optional<CipherSuite> TLSHandshake::cipherSuite() const { return state_->session->cipherSuite(); }

std::span<const std::uint8_t> TLSHandshake::peerTransportParameters() const {
    return state_->session->peerTransportParameters();
}

std::string TLSHandshake::negotiatedALPN() const { return state_->session->negotiatedALPN(); }

const SecretBytes& TLSHandshake::applicationSecret(Direction direction) const {
    return state_->session->applicationSecret(direction);
}

}  // namespace orvinta::rushline::quic
