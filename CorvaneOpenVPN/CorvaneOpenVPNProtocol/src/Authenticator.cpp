/*
 * Builds the client's key-method-2 message, writes it into the TLS box as plain text and takes the
 * server's reply apart. The constructor draws the secrets, authMessage lays them out with the
 * options string, credentials and peer information, and putAuth hands the result to the box.
 * Decrypted bytes gather in the shared control buffer, where parseAuthReply finds the server's two
 * randoms; only then is keyMethod2Secrets complete. Keys must be derived before reset, which wipes
 * the same buffers that the getters give out.
 */
#include "CorvaneOpenVPNProtocol/Authenticator.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

#include "CCorvaneOpenVPNProtocol/ControlPacket.hpp"
#include "CCorvaneOpenVPNProtocol/Crypto.hpp"
#include "CCorvaneOpenVPNProtocol/TLSBox.hpp"
#include "CorvaneCore/CoreConfiguration.hpp"
#include "CorvaneCore/LZOFactory.hpp"
#include "CorvaneCore/Log.hpp"
#include "CorvaneCore/SecureRandom.hpp"
#include "CorvaneOpenVPNCore/OpenVPNError.hpp"

namespace corvane::OpenVPN {
namespace {

constexpr std::int64_t prefixLength = 5;
// The longest text whose size with the added zero byte still fits the 16-bit length: 65534 + 1 =
// 65535.
constexpr std::size_t maximumText = std::numeric_limits<std::uint16_t>::max() - 1;

// An embedded zero byte is refused because the field ends in one, so a reader that stops at the
// first zero would see a shortened credential. An empty text passes and becomes a single zero
// byte.
std::shared_ptr<ZeroingData> credential(const std::string& text) {
    if (text.size() > maximumText || text.find('\0') != std::string::npos) throw OpenVPNError::badCredentials();
    return Z(text, true);
}

// Big-endian, high byte first: 300 (0x012c) is written as 01 2c. The cast keeps only the low 16
// bits, so the length must not exceed 65535.
void appendLength(ZeroingData& buffer, std::int64_t length) {
    const auto value = static_cast<std::uint16_t>(length);
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xff)};
    buffer.appendData(ZeroingData(bytes, 2));
}

// A text with its zero byte, after its 16-bit length.
void appendText(ZeroingData& buffer, std::string_view text) {
    // The length counts the zero byte too: "abc" goes out as 00 04 61 62 63 00.
    ZeroingData bytes(text, true);
    appendLength(buffer, bytes.count());
    buffer.appendData(bytes);
}

// "major.minor" of the running kernel.
std::string systemVersion() {
    // Takes the leading digits and those after the first dot, so a release of "6.1.0-18" gives
    // "6.1" and a bare "6" gives "6.0". A failing uname gives "0.0".
    utsname name{};
    if (uname(&name) != 0) return "0.0";
    std::string_view release(name.release);
    std::string major;
    std::string minor;
    std::size_t i = 0;
    while (i < release.size() && std::isdigit(static_cast<unsigned char>(release[i]))) major.push_back(release[i++]);
    if (i < release.size() && release[i] == '.') {
        ++i;
        while (i < release.size() && std::isdigit(static_cast<unsigned char>(release[i]))) minor.push_back(release[i++]);
    }
    return (major.empty() ? "0" : major) + "." + (minor.empty() ? "0" : minor);
}

}  // namespace

Authenticator::Authenticator(const std::optional<std::string>& username, const std::optional<std::string>& password)
    : controlBuffer_(Z()), preMaster_(SecureRandom::safeData(48)), random1_(SecureRandom::safeData(32)),
      random2_(SecureRandom::safeData(32)) {
    // One credential without the other is dropped, and the message then carries none.
    if (username && password) {
        username_ = credential(*username);
        password_ = credential(*password);
    }
}

std::string Authenticator::localOptionsString(const Configuration& options) {
    const Cipher cipher = options.fallbackCipher();
    std::string text = "V4,dev-type tun";
    if (const auto& framing = options.compressionFraming()) {
        if (*framing == CompressionFraming::compLZO) text += ",comp-lzo";
        if (*framing == CompressionFraming::compress) text += ",compress";
    }
    const auto& wrap = options.tlsWrap();
    // The key direction is optional, so a wrap without one adds no keydir but still adds its
    // tls-auth or tls-crypt word below.
    if (wrap && wrap->key().direction()) {
        text += ",keydir " + std::to_string(static_cast<int>(*wrap->key().direction()));
    }
    text += ",cipher ";
    text += rawValue(cipher);
    text += ",auth ";
    text += rawValue(options.fallbackDigest());
    text += ",keysize " + std::to_string(keySize(cipher));
    if (wrap) text += wrap->strategy() == TLSWrap::Strategy::auth ? ",tls-auth" : ",tls-crypt";
    text += ",key-method 2,tls-client";
    return text;
}

std::string Authenticator::optionsString(const Configuration& options) const {
    return withLocalOptions ? localOptionsString(options) : "V0 UNDEF";
}

std::string Authenticator::peerInfo(bool withPlatform, const PeerInfoExtra* extra) {
    const auto identifier = CoreConfiguration::versionIdentifier();
    const std::string uiVersion = identifier ? *identifier
                                             : std::string(CoreConfiguration::identifier) + " " +
                                                   CoreConfiguration::version();
    std::string text = "IV_VER=2.4\n";
    text += "IV_UI_VER=" + uiVersion + "\n";
    text += "IV_PROTO=2\n";
    text += "IV_NCP=2\n";
    text += "IV_LZO_STUB=1\n";
    if (LZOFactory::isSupported()) text += "IV_LZO=1\n";
    text += "IV_SSL=" + CryptoBox::version() + "\n";
    if (withPlatform) {
        text += "IV_PLAT=mac\n";
        text += "IV_PLAT_VER=" + systemVersion() + "\n";
    }
    if (extra) {
        for (const auto& [name, value] : *extra) text += name + "=" + value + "\n";
    }
    return text;
}

std::shared_ptr<ZeroingData> Authenticator::authMessage(const Configuration& options) const {
    // The fixed part is 5 + 48 + 32 + 32 = 117 bytes and has no lengths of its own. The fields
    // after it each start with a 16-bit length, so their order must stay: options, username,
    // password, peer information.
    auto message = Z(ProtocolMacros::tlsPrefix());
    message->appendData(*preMaster_);
    message->appendData(*random1_);
    message->appendData(*random2_);

    const std::string localOptions = optionsString(options);
    CORVANE_LOG(LogLevel::debug, "TLS.auth: Local options: " + localOptions);
    appendText(*message, localOptions);

    if (username_ && password_) {
        appendLength(*message, username_->count());
        message->appendData(*username_);
        appendLength(*message, password_->count());
        message->appendData(*password_);
    } else {
        // Missing credentials are two bare zero lengths with no zero byte after them. This differs
        // from an empty username, which is sent as 00 01 00.
        appendLength(*message, 0);
        appendLength(*message, 0);
    }

    PeerInfoExtra extra;
    // Without data ciphers in the configuration the IV_CIPHERS line is left out; otherwise the
    // names are joined by colons in the configured order.
    if (const auto& ciphers = options.dataCiphers()) {
        std::string list;
        for (std::size_t i = 0; i < ciphers->size(); ++i) {
            if (i > 0) list += ":";
            list += rawValue((*ciphers)[i]);
        }
        extra.emplace_back("IV_CIPHERS", std::move(list));
    }
    appendText(*message, peerInfo(true, &extra));
    return message;
}

void Authenticator::putAuth(TLSBox& box, const Configuration& options) const {
    const auto message = authMessage(options);
    CORVANE_LOG(LogLevel::debug, "TLS.auth: Put plaintext (" + std::to_string(message->count()) + " bytes)");
    std::optional<orvinta::platform::PlatformError> error;
    if (!box.putRawPlainText(message->bytes(), message->count(), &error)) {
        // An error with an OpenVPN form is thrown in that form and another one unchanged. A
        // failure that reports no error becomes a TLS transport error.
        if (error) {
            if (auto native = asNativeOpenVPNError(*error)) throw *native;
            throw *error;
        }
        throw OpenVPNError::native(OpenVPNErrorCodeTLSTransport);
    }
}

bool Authenticator::parseAuthReply() {
    const ZeroingData& buffer = *controlBuffer_;
    // The prefix is compared only once all 71 header bytes are there, so a shorter buffer counts
    // as incomplete whatever it holds. Returning false consumes nothing, and the call can be
    // repeated when more bytes arrive.
    if (buffer.count() < replyHeaderLength) return false;
    if (!std::equal(buffer.bytes(), buffer.bytes() + prefixLength, ProtocolMacros::tlsPrefix().begin())) {
        throw OpenVPNError::wrongControlDataPrefix();
    }
    // The options length sits behind the prefix and both randoms, at offset 5 + 64 = 69. With a
    // length of 20 the reply is complete at 71 + 20 = 91 bytes.
    const std::int64_t optionsLength = buffer.networkUInt16ValueFromOffset(prefixLength + 64);
    if (buffer.count() < replyHeaderLength + optionsLength) return false;
    CORVANE_LOG(LogLevel::debug, "TLS.auth: Parsed server random");
    const std::uint8_t* options = buffer.bytes() + replyHeaderLength;
    // The server's options serve the log only and never decide the result. Text without a zero
    // byte within its length, or with a byte outside ASCII, is skipped there and the reply still
    // counts.
    if (const void* end = std::memchr(options, 0, static_cast<std::size_t>(optionsLength))) {
        const std::string_view text(reinterpret_cast<const char*>(options),
                                    static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - options));
        bool ascii = true;
        for (const unsigned char c : text) ascii = ascii && c < 0x80;
        if (ascii) CORVANE_LOG(LogLevel::debug, "TLS.auth: Parsed server options: \"" + std::string(text) + "\"");
    }
    // Both randoms are read before the removal below, which shifts the offsets. Bytes behind the
    // reply stay in the buffer for whatever the server sent next.
    serverRandom1_ = buffer.withOffset(prefixLength, 32);
    serverRandom2_ = buffer.withOffset(prefixLength + 32, 32);
    controlBuffer_->removeUntilOffset(replyHeaderLength + optionsLength);
    return true;
}

void Authenticator::reset() {
    controlBuffer_->zero();
    preMaster_->zero();
    random1_->zero();
    random2_->zero();
    // The server's randoms exist only after a parsed reply, so a reset before that has nothing to
    // wipe here.
    if (serverRandom1_) serverRandom1_->zero();
    if (serverRandom2_) serverRandom2_->zero();
    username_.reset();
    password_.reset();
}

}  // namespace corvane::OpenVPN
