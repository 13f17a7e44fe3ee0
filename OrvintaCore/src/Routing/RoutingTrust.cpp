/*
 * Finds and reads the routing resource files and checks ECDSA signatures over policy payloads.
 * routingresources searches the data folders, unless an override guarded by folderMutex replaces
 * them. policysignature requires the P-256 key and the signature in canonical DER before OpenSSL
 * checks the signature with SHA-256. Malformed input throws SignatureFormatError, while a
 * well-formed signature that does not match gives false.
 */
#include "OrvintaCore/Routing/RoutingTrust.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/MainBundle.hpp"

namespace orvinta {
namespace {

std::mutex folderMutex;
std::optional<std::filesystem::path> folderOverride;

// In order of preference: the folder under the install prefix, then the full path set at build
// time. The result is a copy, so the lock is not held while files are accessed.
std::vector<std::filesystem::path> dataFolders() {
    {
        std::lock_guard lock(folderMutex);
        if (folderOverride) return {*folderOverride};
    }
    std::vector<std::filesystem::path> folders;
    const std::filesystem::path datadir(ORVINTA_DATADIR);
    const auto prefix = platform::mainbundle::installPrefix();
    // An absolute data directory is left out here, because joining it with / would discard the
    // prefix.
    if (prefix && datadir.is_relative()) folders.push_back(*prefix / datadir / "orvinta");
    folders.emplace_back(ORVINTA_FULL_DATADIR "/orvinta");
    return folders;
}

// With the error_code overload, a path that cannot be examined counts as no file instead of
// throwing.
bool isFile(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

}  // namespace

namespace routingresources {

std::optional<std::filesystem::path> locate(std::string_view name) {
    const std::string file = std::string(name) + ".json";
    for (const auto& folder : dataFolders()) {
        std::error_code error;
        if (!std::filesystem::is_directory(folder, error)) continue;
        if (auto inRouting = folder / "routing" / file; isFile(inRouting)) return inRouting;
        if (auto atTop = folder / file; isFile(atTop)) return atTop;
        // The first folder that exists decides. A file missing there is not looked up in a later
        // folder, so files from two installations do not mix.
        return std::nullopt;
    }
    return std::nullopt;
}

Bytes read(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    // The standard does not require a failed open to set errno, so EIO stands in when it is zero.
    if (!stream) throw std::system_error(errno ? errno : EIO, std::generic_category(), file.string());
    // The extra parentheses keep this from being parsed as a function declaration.
    Bytes bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (stream.bad()) throw std::system_error(EIO, std::generic_category(), file.string());
    return bytes;
}

// An oversized file gives nullopt, while a failure to open or read throws.
std::optional<Bytes> readAtMost(const std::filesystem::path& file, std::size_t maxBytes) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream) throw std::system_error(errno ? errno : EIO, std::generic_category(), file.string());
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    // A shortcut that avoids reading a large file. A size that cannot be determined is no error,
    // since the loop enforces the limit itself.
    if (!error && size > maxBytes) return std::nullopt;
    Bytes bytes;
    std::array<char, 65536> buffer{};
    while (stream) {
        // The last read usually comes up short and sets the fail bit, yet gcount still reports the
        // bytes it got, so they are stored before the loop condition is tested again.
        stream.read(buffer.data(), buffer.size());
        const auto got = static_cast<std::size_t>(stream.gcount());
        // Files whose size is not known beforehand (such as /proc) are cut off too.
        if (bytes.size() + got > maxBytes) return std::nullopt;
        bytes.insert(bytes.end(), buffer.data(), buffer.data() + got);
    }
    if (stream.bad()) throw std::system_error(EIO, std::generic_category(), file.string());
    return bytes;
}

// Passing nullopt restores the normal search.
void setDataFolderForTesting(std::optional<std::filesystem::path> folder) {
    std::lock_guard lock(folderMutex);
    folderOverride = std::move(folder);
}

}  // namespace routingresources

namespace policysignature {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

std::string textParameter(const EVP_PKEY* key, const char* name) {
    std::array<char, 64> buffer{};
    std::size_t length = 0;
    // A failed query gives an empty string, which equals neither name that parseKey expects, so
    // the key is refused.
    if (EVP_PKEY_get_utf8_string_param(key, name, buffer.data(), buffer.size(), &length) != 1) return {};
    return std::string(buffer.data(), length);
}

Key parseKey(std::span<const std::uint8_t> der) {
    const unsigned char* cursor = der.data();
    Key key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())), &EVP_PKEY_free);
    if (!key) throw SignatureFormatError("public key is not a DER SubjectPublicKeyInfo");
    // d2i_PUBKEY moves the cursor past what it consumed, so anything left over shows up here.
    if (cursor != der.data() + der.size()) throw SignatureFormatError("public key is followed by other bytes");
    if (!EVP_PKEY_is_a(key.get(), "EC") || textParameter(key.get(), OSSL_PKEY_PARAM_GROUP_NAME) != "prime256v1" ||
        textParameter(key.get(), OSSL_PKEY_PARAM_EC_ENCODING) != OSSL_PKEY_EC_ENCODING_GROUP) {
        throw SignatureFormatError("public key is not a named-curve P-256 key");
    }
    unsigned char* encoded = nullptr;
    // Encodes the parsed key again and compares it with the input, so a different encoding of the
    // same key is refused. OpenSSL allocates the buffer because encoded is null; it is freed
    // before the throw.
    const int length = i2d_PUBKEY(key.get(), &encoded);
    const bool canonical = length > 0 && static_cast<std::size_t>(length) == der.size() &&
                           std::equal(der.begin(), der.end(), encoded);
    OPENSSL_free(encoded);
    if (!canonical) throw SignatureFormatError("public key is not in canonical DER");
    return key;
}

// Works like parseKey: parse, refuse trailing bytes, encode again and compare. One pair of
// signature numbers is thus accepted in a single byte form.
void checkSignature(std::span<const std::uint8_t> der) {
    const unsigned char* cursor = der.data();
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> signature(
        d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())), &ECDSA_SIG_free);
    if (!signature) throw SignatureFormatError("signature is not a DER ECDSA signature");
    if (cursor != der.data() + der.size()) throw SignatureFormatError("signature is followed by other bytes");
    unsigned char* encoded = nullptr;
    const int length = i2d_ECDSA_SIG(signature.get(), &encoded);
    const bool canonical = length > 0 && static_cast<std::size_t>(length) == der.size() &&
                           std::equal(der.begin(), der.end(), encoded);
    OPENSSL_free(encoded);
    if (!canonical) throw SignatureFormatError("signature is not in canonical DER");
}

}  // namespace

bool verify(std::span<const std::uint8_t> publicKeyDER, std::span<const std::uint8_t> signatureDER,
            std::span<const std::uint8_t> message) {
    const Key key = parseKey(publicKeyDER);
    checkSignature(signatureDER);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // A context that cannot be set up counts as not verified.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
    // EVP_DigestVerify can also return a negative value on error, so the result is compared with 1
    // and not used as a truth value.
    return EVP_DigestVerify(context.get(), signatureDER.data(), signatureDER.size(), message.data(), message.size()) ==
           1;
}

}  // namespace policysignature
}  // namespace orvinta
