/*
 * Exercises the key-method-2 exchange of Authenticator: the message it builds, the server reply it
 * parses, and how it handles its secrets. The fixture replaces the process-wide random source with
 * a byte counter and pins the version identifier, so expected messages can be written out byte by
 * byte. Small builders make configurations, static keys and server replies, which the tests feed
 * through authMessage, controlBuffer and parseAuthReply. Because the counter is shared state, the
 * order in which a test creates authenticators decides which bytes they draw.
 */
#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <sys/utsname.h>

#include <cstring>
#include <string>
#include <vector>

#include "CCorvaneOpenVPNProtocol/TLSBox.hpp"
#include "CorvaneCore/CoreConfiguration.hpp"
#include "CorvaneCore/CoreError.hpp"
#include "CorvaneCore/SecureRandom.hpp"
#include "CorvaneOpenVPNCore/OpenVPNError.hpp"
#include "CorvaneOpenVPNProtocol/Authenticator.hpp"
#include "support/LogLines.hpp"

using namespace corvane;
using namespace corvane::OpenVPN;

namespace {

// A random source that counts 0, 1, 2, ... over every byte it hands out.
std::uint8_t nextByte = 0;
// The counter carries on across calls and wraps from 255 to 0, so a drawn byte reveals its
// position in the overall sequence as well as in its own block.
bool countingSource(std::uint8_t* block, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) block[i] = nextByte++;
    return true;
}
// Reports failure without touching the block.
bool failingSource(std::uint8_t*, std::size_t) { return false; }

// The hooks set here are global to the process. They are put in place before the test body and
// cleared after it, so no test depends on what ran earlier.
class AuthenticatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Restarting at 0 makes the first authenticator of a test draw 0 to 111, which the layout
        // test compares directly with the offsets.
        nextByte = 0;
        testhooks::setSecureRandomSource(countingSource);
        CoreConfiguration::setVersionIdentifier(std::string("Orvinta 9.8"));
    }
    void TearDown() override {
        // A null source and an empty identifier remove the overrides, so later tests in the same
        // binary do not inherit them.
        testhooks::setSecureRandomSource(nullptr);
        CoreConfiguration::setVersionIdentifier(std::nullopt);
    }
};

// The key bytes are a plain ramp from 0 to 255. The options string shows nothing of them; the
// direction is what the expected texts depend on.
StaticKey keyOf(std::optional<StaticKey::Direction> direction) {
    Data bytes(256);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    return StaticKey(bytes, direction);
}

// An argument of nullopt leaves that setting unset in the builder, so the fallbacks apply: with
// neither cipher nor digest, the options string below names AES-128-CBC and SHA1. An empty
// dataCiphers vector differs from nullopt, and PeerInformation relies on that difference.
Configuration configuration(std::optional<Cipher> cipher, std::optional<Digest> digest,
                            std::optional<CompressionFraming> framing, std::optional<TLSWrap> wrap,
                            std::optional<std::vector<Cipher>> dataCiphers = std::nullopt) {
    ConfigurationBuilder builder(false);
    builder.cipher = cipher;
    builder.digest = digest;
    builder.compressionFraming = framing;
    builder.tlsWrap = std::move(wrap);
    builder.dataCiphers = std::move(dataCiphers);
    return builder.build();
}

// Compares the static function and the instance method for the same configurations, then switches
// the instance to withhold its options.
TEST_F(AuthenticatorTest, OptionsString) {
    using D = StaticKey::Direction;
    using S = TLSWrap::Strategy;
    struct Case {
        Configuration options;
        std::string expected;
    };
    // The cases vary several settings at once. The client direction gives keydir 1, the server
    // direction gives keydir 0, and a key without direction gives no keydir at all. Framings
    // compressV2 and disabled add no word, cryptV2 is announced as tls-crypt just like crypt, and
    // keysize follows the cipher, for example 192 for AES-192-CBC.
    const std::vector<Case> cases = {
        {configuration(Cipher::aes256gcm, Digest::sha256, CompressionFraming::compLZO, std::nullopt),
         "V4,dev-type tun,comp-lzo,cipher AES-256-GCM,auth SHA256,keysize 256,key-method 2,tls-client"},
        {configuration(std::nullopt, std::nullopt, std::nullopt, TLSWrap(S::cryptV2, keyOf(D::client))),
         "V4,dev-type tun,keydir 1,cipher AES-128-CBC,auth SHA1,keysize 128,tls-crypt,key-method 2,tls-client"},
        {configuration(Cipher::aes192cbc, Digest::sha512, CompressionFraming::compress, TLSWrap(S::auth, keyOf(D::server))),
         "V4,dev-type tun,compress,keydir 0,cipher AES-192-CBC,auth SHA512,keysize 192,tls-auth,key-method 2,tls-client"},
        {configuration(Cipher::aes128gcm, Digest::sha224, CompressionFraming::compressV2, TLSWrap(S::auth, keyOf(std::nullopt))),
         "V4,dev-type tun,cipher AES-128-GCM,auth SHA224,keysize 128,tls-auth,key-method 2,tls-client"},
        {configuration(Cipher::aes256cbc, Digest::sha384, CompressionFraming::disabled, TLSWrap(S::crypt, keyOf(std::nullopt))),
         "V4,dev-type tun,cipher AES-256-CBC,auth SHA384,keysize 256,tls-crypt,key-method 2,tls-client"},
    };
    // One authenticator serves all cases, so the flag is set again in both positions on each pass.
    Authenticator authenticator(std::nullopt, std::nullopt);
    for (const Case& c : cases) {
        EXPECT_EQ(Authenticator::localOptionsString(c.options), c.expected);
        authenticator.withLocalOptions = true;
        EXPECT_EQ(authenticator.optionsString(c.options), c.expected);
        authenticator.withLocalOptions = false;
        // With the flag off the configuration has no influence: all cases give the same fixed
        // text.
        EXPECT_EQ(authenticator.optionsString(c.options), "V0 UNDEF");
    }
}

// Reduces the running kernel's release to its first two numbers. For "6.1.0-18" the first dot is
// at 1, the search for a non-digit starts at 2 and stops at 3, and the result is "6.1". If nothing
// follows the second number, the search finds no end and substr keeps the whole text.
std::string kernelVersion() {
    utsname name{};
    EXPECT_EQ(uname(&name), 0);
    const std::string release = name.release;
    const auto first = release.find('.');
    const auto second = release.find_first_not_of("0123456789", first + 1);
    return release.substr(0, second);
}

// Builds the string from an explicit count, so NUL bytes inside the range are kept and can be
// compared. The caller must keep offset plus count within the data.
std::string text(const ZeroingData& data, std::int64_t offset, std::int64_t count) {
    return std::string(reinterpret_cast<const char*>(data.bytes() + offset), static_cast<std::size_t>(count));
}

// Walks through the message field by field with a running offset, first without credentials and
// then with them, where just the credential fields may change the size.
TEST_F(AuthenticatorTest, MessageLayoutWithAndWithoutCredentials) {
    const Configuration options =
        configuration(Cipher::aes256gcm, Digest::sha256, std::nullopt, std::nullopt,
                      std::vector<Cipher>{Cipher::aes256gcm, Cipher::aes128cbc});
    const std::string localOptions = "V4,dev-type tun,cipher AES-256-GCM,auth SHA256,keysize 256,key-method 2,tls-client";
    // The order of the lines is part of the expectation. IV_SSL and the platform version are read
    // at run time because they depend on the machine, and the last line joins the data ciphers
    // with colons in list order.
    const std::string peerInfo = std::string("IV_VER=2.4\nIV_UI_VER=Orvinta 9.8\nIV_PROTO=2\nIV_NCP=2\nIV_LZO_STUB=1\n") +
                                 "IV_SSL=" + OpenSSL_version(OPENSSL_VERSION) + "\nIV_PLAT=mac\nIV_PLAT_VER=" +
                                 kernelVersion() + "\nIV_CIPHERS=AES-256-GCM:AES-128-CBC\n";

    Authenticator anonymous(std::nullopt, std::nullopt);
    const auto message = anonymous.authMessage(options);
    // The lengths on the wire include the terminating NUL, hence the added 1.
    const std::int64_t l1 = static_cast<std::int64_t>(localOptions.size()) + 1;
    const std::int64_t l4 = static_cast<std::int64_t>(peerInfo.size()) + 1;
    // The sum is prefix, random bytes, options length and text, 4 bytes for two empty credential
    // fields, then peer info length and text. It is an ASSERT because the reads below rely on this
    // size.
    ASSERT_EQ(message->count(), 5 + 112 + 2 + l1 + 4 + 2 + l4);
    // Prefix, then the 112 random bytes in the order drawn: pre-master, random1, random2.
    const std::uint8_t prefix[] = {0, 0, 0, 0, 2};
    EXPECT_EQ(std::memcmp(message->bytes(), prefix, 5), 0);
    for (int i = 0; i < 112; ++i) ASSERT_EQ(message->bytes()[5 + i], i) << i;
    // The stored secrets must equal what was sent: 48 bytes from 5, 32 from 53 and 32 from 85,
    // which ends at 117, where the options length starts.
    EXPECT_TRUE(anonymous.preMaster()->isEqualToData(message->view().subspan(5, 48)));
    EXPECT_TRUE(anonymous.random1()->isEqualToData(message->view().subspan(53, 32)));
    EXPECT_TRUE(anonymous.random2()->isEqualToData(message->view().subspan(85, 32)));
    std::int64_t at = 117;
    EXPECT_EQ(message->networkUInt16ValueFromOffset(at), l1);
    EXPECT_EQ(text(*message, at + 2, l1), localOptions + '\0');
    at += 2 + l1;
    // Absent credentials still occupy their place as two 16-bit lengths of zero.
    EXPECT_EQ(text(*message, at, 4), std::string(4, '\0'));
    at += 4;
    EXPECT_EQ(message->networkUInt16ValueFromOffset(at), l4);
    EXPECT_EQ(text(*message, at + 2, l4), peerInfo + '\0');

    // This authenticator draws after the first one, so its random bytes differ. The comparisons
    // therefore cover the size and the fields behind the options text.
    Authenticator user(std::string("bob"), std::string("pass"));
    const auto withCredentials = user.authMessage(options);
    // The two credential fields take 13 bytes, 2 + 4 for the user and 2 + 5 for the password,
    // where the anonymous message has 4: a difference of 9.
    EXPECT_EQ(withCredentials->count(), message->count() + 9);
    at = 117 + 2 + l1;
    // As with the options, the length of a credential counts its NUL, so "bob" is announced as 4.
    const std::uint8_t credentials[] = {0, 4, 'b', 'o', 'b', 0, 0, 5, 'p', 'a', 's', 's', 0};
    EXPECT_EQ(std::memcmp(withCredentials->bytes() + at, credentials, sizeof credentials), 0);
    EXPECT_EQ(text(*withCredentials, at + 13 + 2, l4), peerInfo + '\0');
}

// Covers the optional parts of the peer information: platform lines, extra pairs, the fallback for
// the version line, and the cipher line as authMessage adds it.
TEST_F(AuthenticatorTest, PeerInformation) {
    const std::string ssl = std::string("IV_SSL=") + OpenSSL_version(OPENSSL_VERSION) + "\n";
    const std::string head = "IV_VER=2.4\nIV_UI_VER=Orvinta 9.8\nIV_PROTO=2\nIV_NCP=2\nIV_LZO_STUB=1\n" + ssl;
    EXPECT_EQ(Authenticator::peerInfo(false, nullptr), head);
    // An empty value still produces a line, and a value containing an equals sign is written
    // unchanged.
    const Authenticator::PeerInfoExtra extra = {{"IV_CIPHERS", ""}, {"UV_A", "b=c"}};
    EXPECT_EQ(Authenticator::peerInfo(true, &extra),
              head + "IV_PLAT=mac\nIV_PLAT_VER=" + kernelVersion() + "\nIV_CIPHERS=\nUV_A=b=c\n");
    // Without a version identifier: the kit identifier and version.
    CoreConfiguration::setVersionIdentifier(std::nullopt);
    const std::string info = Authenticator::peerInfo(false, nullptr);
    // The newlines on both sides make the search match a whole line, not a part of one.
    EXPECT_NE(info.find("\nIV_UI_VER=com.orvinta.corvane " + CoreConfiguration::version() + "\n"), std::string::npos);

    // An empty data-cipher list gives an empty value; no list gives no line.
    Authenticator authenticator(std::nullopt, std::nullopt);
    const auto none = authenticator.authMessage(configuration(std::nullopt, std::nullopt, std::nullopt, std::nullopt));
    // The message is binary and starts with zero bytes. Passing its length keeps the search from
    // ending at the first NUL.
    const std::string noneText(reinterpret_cast<const char*>(none->bytes()), static_cast<std::size_t>(none->count()));
    EXPECT_EQ(noneText.find("IV_CIPHERS"), std::string::npos);
    const auto empty = authenticator.authMessage(
        configuration(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::vector<Cipher>{}));
    const std::string emptyText(reinterpret_cast<const char*>(empty->bytes()), static_cast<std::size_t>(empty->count()));
    EXPECT_NE(emptyText.find("\nIV_CIPHERS=\n"), std::string::npos);
}

// A server reply: prefix, randoms 0xA0.. and 0xC0.., options text.
Data serverReply(const std::string& options, std::uint16_t declaredLength) {
    // The fixed part is 5 + 32 + 32 + 2 = 71 bytes. The declared length is a separate argument, so
    // a test can announce more text than it supplies.
    Data reply = {0, 0, 0, 0, 2};
    for (int i = 0; i < 32; ++i) reply.push_back(static_cast<std::uint8_t>(0xA0 + i));
    for (int i = 0; i < 32; ++i) reply.push_back(static_cast<std::uint8_t>(0xC0 + i % 32));
    // The length goes high byte first: 500 becomes 0x01 0xF4.
    reply.push_back(static_cast<std::uint8_t>(declaredLength >> 8));
    reply.push_back(static_cast<std::uint8_t>(declaredLength & 0xff));
    reply.insert(reply.end(), options.begin(), options.end());
    return reply;
}

// The parser must take a complete reply and nothing else: too few bytes leave the buffer as it
// was, and bytes behind the reply stay for the next reader.
TEST_F(AuthenticatorTest, ServerReply) {
    // The NUL belongs to the options text and is counted, which makes 40 bytes here and a complete
    // reply of 111.
    const std::string options = std::string("V4,dev-type tun,key-method 2,tls-server") + '\0';
    const Data complete = serverReply(options, static_cast<std::uint16_t>(options.size()));
    const std::string push = std::string("PUSH_REPLY,ping 10") + '\0';

    {
        // 70 bytes: too short, whatever the prefix.
        Authenticator authenticator(std::nullopt, std::nullopt);
        // One byte short of the fixed part, so even these wrong prefix bytes are not judged yet.
        Data bad(70, 0xff);
        authenticator.controlBuffer()->appendData(ZeroingData(bad));
        EXPECT_FALSE(authenticator.parseAuthReply());
        EXPECT_EQ(authenticator.controlBuffer()->count(), 70);
        // 71 bytes with a wrong prefix.
        authenticator.controlBuffer()->appendData(ZeroingData(Data{0}));
        // The inner handler checks the kind of error and rethrows it, so that EXPECT_THROW can
        // still check the type and notice when nothing is thrown.
        EXPECT_THROW(
            {
                try {
                    authenticator.parseAuthReply();
                } catch (const OpenVPNError& error) {
                    EXPECT_EQ(error.kind(), OpenVPNError::Case::wrongControlDataPrefix);
                    throw;
                }
            },
            OpenVPNError);
    }
    {
        // Fed in pieces: false until complete, then exactly the push reply stays.
        Authenticator authenticator(std::nullopt, std::nullopt);
        Data all = complete;
        all.insert(all.end(), push.begin(), push.end());
        // The first 80 bytes hold the fixed part and 9 of the 40 option bytes. Both randoms are
        // already there, yet the first of them must not be stored until the whole reply has
        // arrived.
        authenticator.controlBuffer()->appendData(ZeroingData(ByteView(all).first(80)));
        EXPECT_FALSE(authenticator.parseAuthReply());
        EXPECT_FALSE(authenticator.serverRandom1());
        EXPECT_EQ(authenticator.controlBuffer()->count(), 80);
        authenticator.controlBuffer()->appendData(ZeroingData(ByteView(all).subspan(80)));
        // Created just before the successful parse, whose log lines are checked below.
        corvane::testing::LogLines log;
        ASSERT_TRUE(authenticator.parseAuthReply());
        EXPECT_TRUE(authenticator.controlBuffer()->isEqualToData(
            ByteView(reinterpret_cast<const std::uint8_t*>(push.data()), push.size())));
        ASSERT_TRUE(authenticator.serverRandom1() && authenticator.serverRandom2());
        EXPECT_TRUE(authenticator.serverRandom1()->isEqualToData(ByteView(complete).subspan(5, 32)));
        EXPECT_TRUE(authenticator.serverRandom2()->isEqualToData(ByteView(complete).subspan(37, 32)));
        EXPECT_TRUE(log.contains(LogLevel::debug, "TLS.auth: Parsed server random"));
        // The options are logged without their terminating NUL.
        EXPECT_TRUE(log.contains(LogLevel::debug,
                                 "TLS.auth: Parsed server options: \"V4,dev-type tun,key-method 2,tls-server\""));
    }
    {
        // A declared options length beyond the buffer: false, nothing taken.
        Authenticator authenticator(std::nullopt, std::nullopt);
        // 500 bytes are announced while 40 follow, so the reply counts as incomplete, not as an
        // error.
        const Data overlong = serverReply(options, 500);
        authenticator.controlBuffer()->appendData(ZeroingData(overlong));
        EXPECT_FALSE(authenticator.parseAuthReply());
        EXPECT_TRUE(authenticator.controlBuffer()->isEqualToData(overlong));
        EXPECT_FALSE(authenticator.serverRandom1());
        EXPECT_FALSE(authenticator.serverRandom2());
    }
    {
        // An empty options string.
        Authenticator authenticator(std::nullopt, std::nullopt);
        // Exactly 71 bytes, the smallest reply that parses; it leaves the buffer empty.
        authenticator.controlBuffer()->appendData(ZeroingData(serverReply("", 0)));
        EXPECT_TRUE(authenticator.parseAuthReply());
        EXPECT_EQ(authenticator.controlBuffer()->count(), 0);
    }
}

// An empty buffer also passes, so the caller checks sizes separately.
bool allZero(const ZeroingData& data) {
    for (std::int64_t i = 0; i < data.count(); ++i) {
        if (data.bytes()[i] != 0) return false;
    }
    return true;
}

// Fills all the buffers and the credentials first, so that the reset has something to clear.
TEST_F(AuthenticatorTest, ResetZeroesSecretsAndDropsCredentials) {
    Authenticator authenticator(std::string("bob"), std::string("pass"));
    const std::string push = "PUSH_REPLY";
    Data reply = serverReply("", 0);
    // These 10 bytes lie behind the reply and remain in the control buffer after parsing. They are
    // what the reset must overwrite there.
    reply.insert(reply.end(), push.begin(), push.end());
    authenticator.controlBuffer()->appendData(ZeroingData(reply));
    ASSERT_TRUE(authenticator.parseAuthReply());
    const Configuration options = configuration(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    const auto before = authenticator.authMessage(options);
    authenticator.reset();
    for (const auto* buffer : {authenticator.controlBuffer().get(), authenticator.preMaster().get(),
                               authenticator.random1().get(), authenticator.random2().get(),
                               authenticator.serverRandom1().get(), authenticator.serverRandom2().get()}) {
        // Reset overwrites the buffers in place and neither drops nor shrinks them, so the
        // pointers stay set and the sizes below still hold.
        ASSERT_NE(buffer, nullptr);
        EXPECT_TRUE(allZero(*buffer));
    }
    EXPECT_EQ(authenticator.controlBuffer()->count(), 10);
    EXPECT_EQ(authenticator.preMaster()->count(), 48);
    EXPECT_EQ(authenticator.random1()->count(), 32);
    EXPECT_EQ(authenticator.serverRandom2()->count(), 32);
    EXPECT_FALSE(authenticator.hasCredentials());
    const auto after = authenticator.authMessage(options);
    // With the credentials gone, their 13 bytes shrink to the 4 of two empty fields.
    EXPECT_EQ(after->count(), before->count() - 9);
    // Reset draws no new random bytes, so a message built afterwards carries zeros in all 112
    // positions.
    EXPECT_TRUE(allZero(*after->withOffset(5, 112)));
}

// Checks when credentials count as present, and that neither the log nor an error text repeats
// them.
TEST_F(AuthenticatorTest, CredentialsNeedBothAndStayOutOfLogsAndErrors) {
    EXPECT_FALSE(Authenticator(std::string("bob"), std::nullopt).hasCredentials());
    EXPECT_FALSE(Authenticator(std::nullopt, std::string("pass")).hasCredentials());
    // Presence decides, not content: two empty strings are credentials.
    EXPECT_TRUE(Authenticator(std::string(""), std::string("")).hasCredentials());

    const std::string secret = "s3cr3t-Passw0rd";
    corvane::testing::LogLines log;
    Authenticator authenticator(std::string("alice"), secret);
    TLSBox box(std::nullopt, std::nullopt, std::nullopt, false, false, std::nullopt);
    // The start must succeed, so that the failure below comes from the unfinished handshake.
    ASSERT_TRUE(box.startWithError(nullptr));
    // The handshake has not run: the box refuses the plain text and its error comes back native.
    try {
        authenticator.putAuth(box, configuration(std::nullopt, std::nullopt, std::nullopt, std::nullopt));
        ADD_FAILURE() << "putAuth took plain text before the handshake";
    } catch (const OpenVPNError& error) {
        EXPECT_EQ(error.kind(), OpenVPNError::Case::native);
        EXPECT_EQ(error.code(), OpenVPNErrorCodeTLSTransport);
        EXPECT_EQ(std::string(error.what()).find(secret), std::string::npos);
    }
    // Without at least one captured line, the two searches below would pass without proving
    // anything.
    EXPECT_FALSE(log.lines().empty());
    EXPECT_EQ(log.joined().find(secret), std::string::npos);
    EXPECT_EQ(log.joined().find("alice"), std::string::npos);

    // Texts that do not fit the message are refused, without showing them.
    for (const std::string& bad : {std::string(65535, 'x'), std::string("pa\0ss", 5)}) {
        try {
            // The first text needs 65536 bytes with its NUL, one more than a 16-bit length can
            // express. The second holds an embedded NUL, kept by its explicit size of 5, which
            // would end the field early for a reader of NUL-terminated text.
            Authenticator refused(std::string("alice"), bad);
            ADD_FAILURE() << "credentials taken";
        } catch (const OpenVPNError& error) {
            EXPECT_EQ(error.kind(), OpenVPNError::Case::badCredentials);
            EXPECT_EQ(std::string(error.what()).find("pa"), std::string::npos);
        }
    }
    // The largest password that fits: 65534 characters and the NUL make 65535.
    EXPECT_TRUE(Authenticator(std::string("alice"), std::string(65534, 'x')).hasCredentials());
}

// The secrets are drawn during construction, so a failing source must surface as an exception
// there and not leave an object with unfilled secrets.
TEST_F(AuthenticatorTest, RandomSourceFailureMakesNoAuthenticator) {
    testhooks::setSecureRandomSource(failingSource);
    EXPECT_THROW(Authenticator(std::nullopt, std::nullopt), CorvaneCoreError);
}

}  // namespace
