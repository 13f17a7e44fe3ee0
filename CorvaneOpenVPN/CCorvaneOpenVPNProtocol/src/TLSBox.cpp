/*
 * Runs the client side of a TLS session entirely in memory and decrypts private keys whose
 * derivation cost is bounded. Bytes from the server go into one memory BIO, bytes for the server
 * come out of another, and an SSL BIO in between carries plain text. startWithError must come
 * first; after that the caller alternates put and pull calls, and pulling cipher text is what
 * drives the handshake and checks the server's certificate once it completes. A failed check is
 * remembered and blocks further transfers in either direction.
 */
#include "CCorvaneOpenVPNProtocol/TLSBox.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "CCorvaneOpenVPNProtocol/Errors.hpp"
#include "CorvaneCore/SafeAllocation.hpp"
#include "CorvaneUtils/Fatal.hpp"
#include "platform/netext/NotificationCenter.hpp"

namespace corvane {
namespace {

struct BIOFree {
    void operator()(BIO* bio) const { BIO_free_all(bio); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using BIOPtr = std::unique_ptr<BIO, BIOFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// Writes the key unencrypted as PEM into wiped memory and returns the text.
std::optional<std::string> decryptedKeyFromPrivateKey(EVP_PKEY* key) {
    BIOPtr output(BIO_new(BIO_s_secmem()));
    if (!output) return std::nullopt;
    if (PEM_write_bio_PrivateKey(output.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return std::nullopt;
    // BIO_read takes an int length, hence the upper limit. No output at all also counts as
    // failure.
    const std::size_t pending = BIO_ctrl_pending(output.get());
    if (pending == 0 || pending > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
    std::string text(pending, '\0');
    if (BIO_read(output.get(), text.data(), static_cast<int>(pending)) != static_cast<int>(pending)) {
        // A partly read key is wiped before the string gives its memory back. On success the plain
        // key passes to the caller, who then has to wipe it.
        OPENSSL_cleanse(text.data(), text.size());
        return std::nullopt;
    }
    return text;
}

// The work that an encrypted key may ask of its key derivation: far above what
// key tools write (OpenSSL writes 2048 PBKDF2 rounds, scrypt at most what fits
// its 32 MiB), far below the minutes that a key made to stall would take.
#ifndef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
constexpr std::uint64_t maximumIterations = 1'000'000;
// A key with N = 16384, r = 8 and p = 1 costs 2^14 * 2^3 = 2^17, an eighth of this limit.
constexpr std::uint64_t maximumScryptWork = std::uint64_t{1} << 20;  // N * r * p
#else
// Coverage and sanitizers make a key derivation some hundred times slower; a
// fuzzing build keeps every input within the fuzzers' time limit.
constexpr std::uint64_t maximumIterations = 20'000;
// Still admits N = 16384, r = 8, p = 1, whose cost is exactly 2^17.
constexpr std::uint64_t maximumScryptWork = std::uint64_t{1} << 17;
#endif

// Declared without a body, so an ASN1Ptr for a type that has no specialization fails to compile
// instead of freeing with the wrong function.
template <class T>
struct ASN1Free;
template <>
struct ASN1Free<PBEPARAM> {
    void operator()(PBEPARAM* p) const { PBEPARAM_free(p); }
};
template <>
struct ASN1Free<PBE2PARAM> {
    void operator()(PBE2PARAM* p) const { PBE2PARAM_free(p); }
};
template <>
struct ASN1Free<PBKDF2PARAM> {
    void operator()(PBKDF2PARAM* p) const { PBKDF2PARAM_free(p); }
};
template <>
struct ASN1Free<SCRYPT_PARAMS> {
    void operator()(SCRYPT_PARAMS* p) const { SCRYPT_PARAMS_free(p); }
};
template <>
struct ASN1Free<X509_SIG> {
    void operator()(X509_SIG* p) const { X509_SIG_free(p); }
};
template <class T>
using ASN1Ptr = std::unique_ptr<T, ASN1Free<T>>;

// Null stands both for absent parameters and for parameters that do not decode as T, and callers
// treat either as a reason to refuse the key.
template <class T>
ASN1Ptr<T> unpacked(const ASN1_ITEM* item, const ASN1_TYPE* parameter) {
    if (parameter == nullptr) return nullptr;
    return ASN1Ptr<T>(static_cast<T*>(ASN1_TYPE_unpack_sequence(item, parameter)));
}

// A negative number or one beyond 64 bits gives nothing, so an oversized count is refused rather
// than cut down to a small one.
std::optional<std::uint64_t> value(const ASN1_INTEGER* integer) {
    std::uint64_t out = 0;
    if (integer == nullptr || ASN1_INTEGER_get_uint64(&out, integer) != 1) return std::nullopt;
    return out;
}

bool iterationsWithin(const ASN1_INTEGER* iterations) {
    const auto count = value(iterations);
    return count && *count <= maximumIterations;
}

// Whether an encrypted PKCS #8 key derives its key with bounded work. Other
// structures (plain keys, the traditional encrypted format, which derives with
// one round) need no bound.
bool boundedKeyDerivation(const unsigned char* der, long length) {
    // d2i_X509_SIG advances the pointer it is given; that is this function's own copy, so the
    // caller's block pointer stays put. A failed parse is an ordinary outcome here, which is why
    // its errors are cleared before it is tested.
    ASN1Ptr<X509_SIG> encrypted(d2i_X509_SIG(nullptr, &der, length));
    ERR_clear_error();
    if (!encrypted) return true;
    const X509_ALGOR* scheme = nullptr;
    X509_SIG_get0(encrypted.get(), &scheme, nullptr);
    if (scheme == nullptr) return false;
    if (OBJ_obj2nid(scheme->algorithm) != NID_pbes2) {
        // PKCS #5 v1.5 and PKCS #12 schemes.
        const auto parameters = unpacked<PBEPARAM>(ASN1_ITEM_rptr(PBEPARAM), scheme->parameter);
        return parameters && iterationsWithin(parameters->iter);
    }
    const auto pbes2 = unpacked<PBE2PARAM>(ASN1_ITEM_rptr(PBE2PARAM), scheme->parameter);
    if (!pbes2 || pbes2->keyfunc == nullptr) return false;
    switch (OBJ_obj2nid(pbes2->keyfunc->algorithm)) {
    case NID_id_pbkdf2: {
        const auto parameters = unpacked<PBKDF2PARAM>(ASN1_ITEM_rptr(PBKDF2PARAM), pbes2->keyfunc->parameter);
        return parameters && iterationsWithin(parameters->iter);
    }
    case NID_id_scrypt: {
        const auto parameters = unpacked<SCRYPT_PARAMS>(ASN1_ITEM_rptr(SCRYPT_PARAMS), pbes2->keyfunc->parameter);
        if (!parameters) return false;
        const auto cost = value(parameters->costParameter);
        const auto blockSize = value(parameters->blockSize);
        const auto parallel = value(parameters->parallelizationParameter);
        if (!cost || !blockSize || !parallel || *cost == 0 || *blockSize == 0 || *parallel == 0) return false;
        // Dividing the limit instead of multiplying the inputs keeps huge values from overflowing.
        // With N = 16384 the block size may be at most 2^20 / 2^14 = 64; with r = 8 the
        // parallelism may then be at most 2^20 / 2^17 = 8. The zero test above must stay first, as
        // N and r serve as divisors.
        return *cost <= maximumScryptWork && *blockSize <= maximumScryptWork / *cost &&
               *parallel <= maximumScryptWork / (*cost * *blockSize);
    }
    // The cost of any other derivation function is unknown here, so such keys are refused.
    default: return false;
    }
}

// Owns the three buffers that PEM_read_bio allocates. The data may be an unencrypted key, so it is
// wiped as it is freed.
struct PEMBlock {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    PEMBlock() = default;
    // Emptying the source leaves its destructor nothing to free; otherwise returning a block from
    // firstKeyBlock would free the buffers twice.
    PEMBlock(PEMBlock&& other) noexcept
        : name(std::exchange(other.name, nullptr)), header(std::exchange(other.header, nullptr)),
          data(std::exchange(other.data, nullptr)), length(std::exchange(other.length, 0)) {}
    PEMBlock& operator=(PEMBlock&&) = delete;
    ~PEMBlock() {
        OPENSSL_free(name);
        OPENSSL_free(header);
        if (data != nullptr) OPENSSL_clear_free(data, static_cast<std::size_t>(length));
    }
};

// The first PEM block whose label names a private key ("EC PARAMETERS" and
// the like may come before it); nothing once a block cannot be read.
std::optional<PEMBlock> firstKeyBlock(BIO* input) {
    for (;;) {
        // Created anew on each pass, so the buffers of a skipped block are released before the
        // next one is read.
        PEMBlock block;
        if (PEM_read_bio(input, &block.name, &block.header, &block.data, &block.length) != 1) return std::nullopt;
        // Matching the ending covers "PRIVATE KEY", "ENCRYPTED PRIVATE KEY" and labels with an
        // algorithm in front, such as "RSA PRIVATE KEY".
        if (std::string_view(block.name).ends_with("PRIVATE KEY")) return block;
    }
}

// Finds the key block, checks its key derivation and hands only that block,
// written out again, to the key reader: the reader never sees text that the
// check did not (OpenSSL's key reader looks past a block it cannot read).
std::optional<std::string> decryptedPrivateKeyFromBIO(BIO* input, std::string_view passphrase) {
    const auto block = firstKeyBlock(input);
    if (!block || !boundedKeyDerivation(block->data, block->length)) {
        ERR_clear_error();
        return std::nullopt;
    }
    BIOPtr checked(BIO_new(BIO_s_secmem()));
    // The header must be copied too: in the traditional encrypted format it names the cipher and
    // holds the IV, without which the key cannot be decrypted.
    if (!checked || PEM_write_bio(checked.get(), block->name, block->header, block->data, block->length) <= 0) {
        ERR_clear_error();
        return std::nullopt;
    }
    // The passphrase goes to OpenSSL as a NUL-terminated text; the copy is wiped.
    std::string secret(passphrase);
    // With no callback, OpenSSL takes the last argument as the passphrase and reads it up to the
    // first zero byte. Because the pointer is not null, it does not prompt on the terminal.
    KeyPtr key(PEM_read_bio_PrivateKey(checked.get(), nullptr, nullptr, secret.data()));
    // Done before the result is tested, so the copy is wiped whether or not the key could be read.
    OPENSSL_cleanse(secret.data(), secret.size());
    if (!key) {
        ERR_clear_error();
        return std::nullopt;
    }
    auto text = decryptedKeyFromPrivateKey(key.get());
    if (!text) ERR_clear_error();
    return text;
}

struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// A key read for the context never asks for a passphrase (OpenSSL's default
// would prompt on the terminal).
int noPassphrase(char*, int, int, void*) { return -1; }

// The entry as UTF-8 when it is non-empty and holds no zero byte.
std::optional<std::string> utf8Text(const ASN1_STRING* entry) {
    // OpenSSL allocates this buffer, so each way out has to release it with OPENSSL_free.
    unsigned char* text = nullptr;
    const int length = ASN1_STRING_to_UTF8(&text, entry);
    if (length <= 0 || text == nullptr) {
        OPENSSL_free(text);
        ERR_clear_error();
        return std::nullopt;
    }
    std::string out(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
    OPENSSL_free(text);
    if (out.find('\0') != std::string::npos) return std::nullopt;
    return out;
}

// Guards the narrowing casts before OpenSSL calls that take an int length.
bool fitsInt(std::int64_t length) { return length >= 0 && length <= std::numeric_limits<int>::max(); }

}  // namespace

std::optional<std::string> TLSBox::decryptedPrivateKeyFromPEM(std::string_view pem, std::string_view passphrase) {
    if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
    // The BIO reads the caller's text in place without copying it, so the text must outlive the
    // BIO, as it does within this call.
    BIOPtr input(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!input) return std::nullopt;
    return decryptedPrivateKeyFromBIO(input.get(), passphrase);
}

std::optional<std::string> TLSBox::decryptedPrivateKeyFromPath(const std::filesystem::path& path,
                                                               std::string_view passphrase) {
    BIOPtr input(BIO_new_file(path.c_str(), "r"));
    if (!input) return std::nullopt;
    return decryptedPrivateKeyFromBIO(input.get(), passphrase);
}

}  // namespace corvane

namespace corvane {

// OpenSSL calls this during chain verification. It only announces a rejection and hands the
// verdict back unchanged; returning 1 for a rejected certificate would let the handshake go on.
int TLSBoxVerifyPeer(int preverified, X509_STORE_CTX*) {
    if (preverified == 0) {
        orvinta::platform::Notification notification{TLSBoxPeerVerificationErrorNotification, {}};
        notification.userInfo.emplace(std::string(OpenVPNErrorKey), OpenVPNErrorWithCode(OpenVPNErrorCodePeerRejected));
        orvinta::platform::NotificationCenter::defaultCenter().post(notification);
    }
    return preverified;
}

// Only stores the settings and allocates the cipher text buffer. No OpenSSL object exists until
// startWithError runs.
TLSBox::TLSBox(std::optional<std::string> caPath, std::optional<std::string> clientCertificatePEM,
               std::optional<std::string> clientKeyPEM, bool checksEKU, bool checksSANHost,
               std::optional<std::string> hostname)
    : checksEKU_(checksEKU), checksSANHost_(checksSANHost), caPath_(std::move(caPath)),
      clientCertificatePEM_(std::move(clientCertificatePEM)), clientKeyPEM_(std::move(clientKeyPEM)),
      hostname_(std::move(hostname)), bufferCipherText_(allocate_safely(TLSBoxMaxBufferLength)) {}

// The plain text BIO was attached with BIO_NOCLOSE, so freeing it leaves ssl_ alone, and SSL_free
// then releases both cipher text BIOs, which it has owned since SSL_set_bio. Freeing those two
// here as well would be a double free.
TLSBox::~TLSBox() {
    if (ctx_ != nullptr) {
        BIO_free_all(bioPlainText_);
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        ctx_ = nullptr;
        isConnected_ = false;
    }
    // The key text and the transfer buffer are overwritten before their memory is given back.
    if (clientKeyPEM_) OPENSSL_cleanse(clientKeyPEM_->data(), clientKeyPEM_->size());
    OPENSSL_cleanse(bufferCipherText_, TLSBoxMaxBufferLength);
    std::free(bufferCipherText_);
}

// Returns false in every case, so a caller can report and leave in one statement. A null error
// pointer just drops the code.
bool TLSBox::fail(ErrorOut error, std::int64_t code) {
    if (error != nullptr) error->emplace(std::string(OpenVPNErrorDomain), code);
    return false;
}

// An object can be started only once, even if the start fails: ctx_ is set first and kept on
// failure for the destructor to free, so a second call breaks the precondition.
bool TLSBox::startWithError(ErrorOut error) {
    CORVANE_PRECONDITION(ctx_ == nullptr, "ctx == nil");
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) return fail(error, OpenVPNErrorCodeTLSTransport);
    SSL_CTX_set_options(ctx_, SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    // With SSL_VERIFY_PEER a client ends the handshake when the server's chain does not verify.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, TLSBoxVerifyPeer);
    // Set ahead of the client certificate because OpenSSL checks a certificate against the level
    // in force when it is loaded.
    SSL_CTX_set_security_level(ctx_, static_cast<int>(securityLevel_));

    if (caPath_ && SSL_CTX_load_verify_locations(ctx_, caPath_->c_str(), nullptr) != 1) {
        ERR_print_errors_fp(stdout);
        return fail(error, OpenVPNErrorCodeCAFile);
    }
    // The client key is looked at only when there is a certificate; a key on its own is ignored.
    if (clientCertificatePEM_) {
        if (!fitsInt(static_cast<std::int64_t>(clientCertificatePEM_->size()))) {
            return fail(error, OpenVPNErrorCodeClientCertificateParse);
        }
        BIOPtr input(BIO_new_mem_buf(clientCertificatePEM_->data(), static_cast<int>(clientCertificatePEM_->size())));
        X509Ptr certificate(input ? PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr) : nullptr);
        if (!certificate) {
            ERR_clear_error();
            return fail(error, OpenVPNErrorCodeClientCertificateParse);
        }
        // The context takes its own reference, so the smart pointer may still free the certificate
        // at the end of the block. The key below is handled the same way.
        if (SSL_CTX_use_certificate(ctx_, certificate.get()) != 1) {
            ERR_print_errors_fp(stdout);
            return fail(error, OpenVPNErrorCodeClientCertificateLoad);
        }
        if (clientKeyPEM_) {
            if (!fitsInt(static_cast<std::int64_t>(clientKeyPEM_->size()))) {
                return fail(error, OpenVPNErrorCodeClientKeyParse);
            }
            BIOPtr keyInput(BIO_new_mem_buf(clientKeyPEM_->data(), static_cast<int>(clientKeyPEM_->size())));
            KeyPtr key(keyInput ? PEM_read_bio_PrivateKey(keyInput.get(), nullptr, noPassphrase, nullptr) : nullptr);
            if (!key) {
                ERR_clear_error();
                return fail(error, OpenVPNErrorCodeClientKeyParse);
            }
            // The certificate has to be loaded first, because OpenSSL compares the key with the
            // certificate already held for that key type and refuses one that does not match.
            if (SSL_CTX_use_PrivateKey(ctx_, key.get()) != 1) {
                ERR_print_errors_fp(stdout);
                return fail(error, OpenVPNErrorCodeClientKeyLoad);
            }
        }
    }

    // SSL_new copies the context's settings, so the verification, protocol and certificate setup
    // above must be finished by now.
    ssl_ = SSL_new(ctx_);
    bioPlainText_ = BIO_new(BIO_f_ssl());
    bioCipherTextIn_ = BIO_new(BIO_s_mem());
    bioCipherTextOut_ = BIO_new(BIO_s_mem());
    if (ssl_ == nullptr || bioPlainText_ == nullptr || bioCipherTextIn_ == nullptr || bioCipherTextOut_ == nullptr) {
        // Nothing is attached yet: each part goes on its own.
        BIO_free(bioCipherTextIn_);
        BIO_free(bioCipherTextOut_);
        BIO_free(bioPlainText_);
        SSL_free(ssl_);
        bioCipherTextIn_ = bioCipherTextOut_ = bioPlainText_ = nullptr;
        ssl_ = nullptr;
        ERR_clear_error();
        return fail(error, OpenVPNErrorCodeTLSTransport);
    }
    SSL_set_connect_state(ssl_);
    // From here on ssl_ owns both memory BIOs. The first receives what the server sent, the second
    // collects what has to be sent to it.
    SSL_set_bio(ssl_, bioCipherTextIn_, bioCipherTextOut_);
    BIO_set_ssl(bioPlainText_, ssl_, BIO_NOCLOSE);

    // Nothing has arrived yet, so this call writes the first handshake message to the outgoing BIO
    // and normally returns -1 for want of input. That is the expected result, and only 0 counts as
    // failure here.
    if (SSL_do_handshake(ssl_) == 0) {
        ERR_clear_error();
        return fail(error, OpenVPNErrorCodeTLSTransport);
    }
    ERR_clear_error();
    return true;
}

// An empty result with no error set means there is nothing to send at the moment. The handshake is
// advanced before the read, so that messages it produces are returned by the same call.
std::optional<Data> TLSBox::pullCipherTextWithError(ErrorOut error) {
    CORVANE_PRECONDITION(ssl_ != nullptr, "ssl");
    if (verificationFailure_) {
        fail(error, *verificationFailure_);
        return std::nullopt;
    }
    if (!isConnected_ && !SSL_is_init_finished(ssl_)) {
        SSL_do_handshake(ssl_);
        ERR_clear_error();
    }
    // Read ahead of the certificate checks, so if one of them fails, the bytes just taken out are
    // dropped instead of being sent to the server.
    const int read = BIO_read(bioCipherTextOut_, bufferCipherText_, static_cast<int>(TLSBoxMaxBufferLength));
    if (!isConnected_ && SSL_is_init_finished(ssl_)) {
        // Set before the checks, so they run exactly once. Their outcome lasts in
        // verificationFailure_, which the transfer methods consult first.
        isConnected_ = true;
        std::optional<std::int64_t> failure;
        // The first failing check decides the code: a certificate with both the wrong usage and
        // the wrong name is reported as a usage failure. The common name is checked only when one
        // was set.
        if (checksEKU_ && !verifyEKUWithSSL(ssl_)) {
            failure = OpenVPNErrorCodeServerUsage;
        } else if (peerCommonName_ && !verifyCommonNameWithSSL(ssl_)) {
            failure = OpenVPNErrorCodeServerName;
        } else if (checksSANHost_ && !verifySANHostWithSSL(ssl_)) {
            failure = OpenVPNErrorCodeServerName;
        }
        if (failure) {
            verificationFailure_ = failure;
            fail(error, *failure);
            return std::nullopt;
        }
    }
    if (read > 0) return Data(bufferCipherText_, bufferCipherText_ + read);
    // An empty memory BIO returns -1 with the retry flag set, which means "nothing yet" and is no
    // error.
    if (read < 0 && !BIO_test_flags(bioCipherTextOut_, BIO_FLAGS_SHOULD_RETRY)) {
        fail(error, OpenVPNErrorCodeTLSTransport);
    }
    return std::nullopt;
}

bool TLSBox::putCipherText(ByteView data, ErrorOut error) {
    return putRawCipherText(data.data(), static_cast<std::int64_t>(data.size()), error);
}

// Only queues the bytes. They are processed when a later call to pullCipherTextWithError or
// pullRawPlainText makes OpenSSL read them.
bool TLSBox::putRawCipherText(const std::uint8_t* text, std::int64_t length, ErrorOut error) {
    CORVANE_PRECONDITION(text != nullptr || length == 0, "text");
    CORVANE_PRECONDITION(ssl_ != nullptr, "ssl");
    if (verificationFailure_) return fail(error, *verificationFailure_);
    if (length == 0) return true;
    if (!fitsInt(length)) return fail(error, OpenVPNErrorCodeTLSTransport);
    const int written = BIO_write(bioCipherTextIn_, text, static_cast<int>(length));
    if (written != length) return fail(error, OpenVPNErrorCodeTLSTransport);
    return true;
}

// The buffer must have room for TLSBoxMaxBufferLength bytes, since the read is given that size
// whatever *length holds. *length is written only on success. False without an error means that no
// plain text is available.
bool TLSBox::pullRawPlainText(std::uint8_t* text, std::int64_t* length, ErrorOut error) {
    CORVANE_PRECONDITION(text != nullptr, "text");
    CORVANE_PRECONDITION(length != nullptr, "length");
    CORVANE_PRECONDITION(ssl_ != nullptr, "ssl");
    if (verificationFailure_) return fail(error, *verificationFailure_);
    const int read = BIO_read(bioPlainText_, text, static_cast<int>(TLSBoxMaxBufferLength));
    if (read > 0) {
        *length = read;
        return true;
    }
    const bool retry = BIO_should_retry(bioPlainText_);
    // OpenSSL consults the thread's error queue when it classifies the result of an SSL call, so
    // entries left behind could be blamed on a later, unrelated operation.
    ERR_clear_error();
    if (read < 0 && !retry) fail(error, OpenVPNErrorCodeTLSTransport);
    return false;
}

bool TLSBox::putPlainText(std::string_view text, ErrorOut error) {
    return putRawPlainText(reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<std::int64_t>(text.size()),
                           error);
}

// The encrypted record lands in the outgoing BIO, so the caller has to pull cipher text afterwards
// to send it. While the handshake still waits for the server, the write fails with the transport
// code.
bool TLSBox::putRawPlainText(const std::uint8_t* text, std::int64_t length, ErrorOut error) {
    CORVANE_PRECONDITION(text != nullptr || length == 0, "text");
    CORVANE_PRECONDITION(ssl_ != nullptr, "ssl");
    if (verificationFailure_) return fail(error, *verificationFailure_);
    if (length == 0) return true;
    if (!fitsInt(length)) return fail(error, OpenVPNErrorCodeTLSTransport);
    const int written = BIO_write(bioPlainText_, text, static_cast<int>(length));
    ERR_clear_error();
    if (written != length) return fail(error, OpenVPNErrorCodeTLSTransport);
    return true;
}

// Requires the extended key usage extension to be present and to list server authentication; a
// certificate without the extension is rejected.
bool TLSBox::verifyEKUWithSSL(SSL* ssl) const {
    X509Ptr certificate(SSL_get1_peer_certificate(ssl));
    if (!certificate) return false;
    const int index = X509_get_ext_by_NID(certificate.get(), NID_ext_key_usage, -1);
    if (index < 0) return false;
    X509_EXTENSION* extension = X509_get_ext(certificate.get(), index);
    auto* usage = static_cast<EXTENDED_KEY_USAGE*>(X509V3_EXT_d2i(extension));
    if (usage == nullptr) {
        ERR_clear_error();
        return false;
    }
    bool found = false;
    for (int i = 0; i < sk_ASN1_OBJECT_num(usage); ++i) {
        // An unrecognized usage maps to OpenSSL's name for an undefined object, which does not
        // match the text below.
        const char* name = OBJ_nid2ln(OBJ_obj2nid(sk_ASN1_OBJECT_value(usage, i)));
        if (name != nullptr && std::strcmp(name, "TLS Web Server Authentication") == 0) {
            found = true;
            break;
        }
    }
    EXTENDED_KEY_USAGE_free(usage);
    return found;
}

// The subject must hold exactly one common name, equal byte for byte to the expected one, so a
// difference in case is a mismatch.
bool TLSBox::verifyCommonNameWithSSL(SSL* ssl) const {
    if (!peerCommonName_) return false;
    X509Ptr certificate(SSL_get1_peer_certificate(ssl));
    if (!certificate) return false;
    const X509_NAME* subject = X509_get_subject_name(certificate.get());
    if (subject == nullptr) return false;
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    // The second lookup resumes after the first hit. Finding another common name rejects the
    // certificate, as it would be unclear which of them counts.
    if (index < 0 || X509_NAME_get_index_by_NID(subject, NID_commonName, index) >= 0) return false;
    const auto text = utf8Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    return text && *text == *peerCommonName_;
}

// Compares DNS entries exactly: a wildcard entry is not expanded, and a difference in letter case
// is a mismatch. Entries of other types, such as IP addresses, are skipped.
bool TLSBox::verifySANHostWithSSL(SSL* ssl) const {
    X509Ptr certificate(SSL_get1_peer_certificate(ssl));
    if (!certificate) return false;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate.get(), NID_subject_alt_name, nullptr, nullptr));
    if (names == nullptr) {
        ERR_clear_error();
        return false;
    }
    bool found = false;
    // Testing hostname_ in the loop condition makes an unset host name end as "not found" while
    // the name list is still freed below.
    for (int i = 0; hostname_ && !found && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type != GEN_DNS) continue;
        const auto text = utf8Text(name->d.dNSName);
        found = text && *text == *hostname_;
    }
    GENERAL_NAMES_free(names);
    return found;
}

// The digest covers the certificate's DER encoding, not the text of the file, so other line breaks
// or remarks around the PEM block give the same result. A file that cannot be opened or parsed
// gives nothing.
std::optional<std::string> TLSBox::md5ForCertificatePath(const std::filesystem::path& path, ErrorOut) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "r"), std::fclose);
    if (!file) return std::nullopt;
    X509Ptr certificate(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
    if (!certificate) {
        ERR_clear_error();
        return std::nullopt;
    }
    const EVP_MD* md5 = EVP_get_digestbyname("MD5");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (md5 == nullptr || X509_digest(certificate.get(), md5, digest, &length) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    if (length != 16) {
        fatalError("Unexpected MD5 size (" + std::to_string(length) + " != 16)");
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // The high half of each byte comes first: 0xa7 becomes "a7", and 16 bytes make 32
        // characters.
        hex.push_back(digits[digest[i] >> 4]);
        hex.push_back(digits[digest[i] & 0x0f]);
    }
    return hex;
}

}  // namespace corvane
