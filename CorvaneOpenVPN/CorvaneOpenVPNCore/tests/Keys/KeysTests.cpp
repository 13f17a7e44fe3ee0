#include <gtest/gtest.h>

#include <stdexcept>

#include "CorvaneOpenVPNCore/CryptoContainer.hpp"
#include "CorvaneOpenVPNCore/OpenVPNError.hpp"
#include "CorvaneOpenVPNCore/StaticKey.hpp"
#include "CorvaneOpenVPNCore/TLSWrap.hpp"
#include "CorvaneOpenVPNCore/XORMethod.hpp"
#include "platform/PlatformError.hpp"
#include "support/TestSupport.hpp"

using namespace corvane;
using namespace corvane::OpenVPN;
using corvane::testing::staticKeyLines;
using orvinta::DecodingError;

namespace {

using Lines = std::vector<std::string>;

Lines withComments(Lines lines) {
    lines.insert(lines.begin(), {"# 2048 bit OpenVPN static key", "#", "# comment"});
    return lines;
}

TEST(CryptoContainerTest, KeepsTextFromTheFirstBeginMarker) {
    const std::string pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    EXPECT_EQ(CryptoContainer("Bag Attributes\n    localKeyID: 01\n" + pem).pem, pem);
    EXPECT_EQ(CryptoContainer("no marker").pem, "");
    EXPECT_EQ(CryptoContainer("").pem, "");
    EXPECT_EQ(orvinta::JSON::decoder().decode<CryptoContainer>(R"("plain text")").pem, "");
    EXPECT_EQ(orvinta::JSON::encoder().encode(CryptoContainer(pem)), orvinta::JSON::encoder().encode(pem));
}

TEST(StaticKeyTest, ParsesTheKeyText) {
    const Lines key = staticKeyLines();
    Lines noEnd = key;
    noEnd.pop_back();
    Lines upper = key;
    for (std::size_t i = 1; i + 1 < upper.size(); ++i) {
        for (auto& c : upper[i]) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    Lines trailing = key;
    trailing.push_back("garbage after the end");
    Lines oneLine{key.front(), ""};
    for (std::size_t i = 1; i + 1 < key.size(); ++i) oneLine[1] += key[i];
    oneLine.push_back(key.back());

    for (const Lines& lines : {key, withComments(key), noEnd, upper, trailing, oneLine}) {
        const auto parsed = StaticKey::fromLines(lines, std::nullopt);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->secureData()->count(), 256);
        EXPECT_EQ(parsed->secureData()->bytes()[255], 255);
        EXPECT_EQ(parsed->hexString().substr(0, 8), "00010203");
    }
}

TEST(StaticKeyTest, RefusesDefectiveText) {
    const Lines key = staticKeyLines();
    Lines emptyInside = key;
    emptyInside.insert(emptyInside.begin() + 3, "");
    Lines commentInside = key;
    commentInside.insert(commentInside.begin() + 3, "# inside");
    Lines short511 = key;
    short511[1].pop_back();
    Lines long513 = key;
    long513[1] += "0";
    Lines nonHex = key;
    nonHex[1][0] = 'g';
    Lines trailingSpace = key;
    trailingSpace[0] += " ";
    Lines emptyFirst = key;
    emptyFirst.insert(emptyFirst.begin(), "");
    Lines wrongEnd = key;
    wrongEnd.back() = "-----END OpenVPN Static key V2-----";

    const struct {
        const char* name;
        Lines lines;
    } cases[] = {{"empty line inside", emptyInside}, {"comment inside", commentInside}, {"511 digits", short511},
                 {"513 digits", long513},           {"not hexadecimal", nonHex},     {"begin with space", trailingSpace},
                 {"empty line first", emptyFirst},  {"wrong end", wrongEnd},         {"no lines", {}},
                 {"comments only", {"# a", "# b"}}};
    for (const auto& c : cases) EXPECT_FALSE(StaticKey::fromLines(c.lines, std::nullopt)) << c.name;
}

TEST(StaticKeyTest, FileTextSplitsAtLineFeeds) {
    std::string text;
    for (const auto& line : staticKeyLines()) text += line + "\n\n";
    EXPECT_TRUE(StaticKey::fromFile(text, std::nullopt));
    // A line feed after a carriage return does not split, so CR LF text is no key.
    std::string crlf;
    for (const auto& line : staticKeyLines()) crlf += line + "\r\n";
    EXPECT_FALSE(StaticKey::fromFile(crlf, std::nullopt));
}

TEST(StaticKeyTest, SlicesByDirection) {
    const auto lines = staticKeyLines();
    const auto first = [](const std::shared_ptr<ZeroingData>& slice) {
        EXPECT_EQ(slice->count(), 64);
        return slice->bytes()[0];
    };
    const auto client = *StaticKey::fromLines(lines, StaticKey::Direction::client);
    EXPECT_EQ(first(client.cipherEncryptKey()), 128);
    EXPECT_EQ(first(client.cipherDecryptKey()), 0);
    EXPECT_EQ(first(client.hmacSendKey()), 192);
    EXPECT_EQ(first(client.hmacReceiveKey()), 64);
    const auto server = *StaticKey::fromLines(lines, StaticKey::Direction::server);
    EXPECT_EQ(first(server.cipherEncryptKey()), 0);
    EXPECT_EQ(first(server.cipherDecryptKey()), 128);
    EXPECT_EQ(first(server.hmacSendKey()), 64);
    EXPECT_EQ(first(server.hmacReceiveKey()), 192);
    const auto both = *StaticKey::fromLines(lines, std::nullopt);
    EXPECT_EQ(first(both.hmacSendKey()), 64);
    EXPECT_EQ(first(both.hmacReceiveKey()), 64);
    EXPECT_EQ(client, server);  // the direction is not compared
}

TEST(StaticKeyDeathTest, ProgrammingErrors) {
    EXPECT_DEATH(StaticKey(Data(255), std::nullopt), "Invalid parameter not satisfying");
    const auto both = *StaticKey::fromLines(staticKeyLines(), std::nullopt);
    EXPECT_DEATH(both.cipherEncryptKey(), "Invalid parameter not satisfying: direction");
}

TEST(StaticKeyTest, JSONForm) {
    const auto key = *StaticKey::fromLines(staticKeyLines(), std::nullopt);
    const std::string json = orvinta::JSON::encoder().encode(key);
    EXPECT_EQ(json.find("\"dir\""), std::string::npos);
    const auto serialized = *key.serialized();
    EXPECT_EQ(StaticKey::deserialized(serialized), key);

    const std::string data = orvinta::base64::encode(key.secureData()->view());
    const auto withDir = [&](std::string_view dir) { return R"({"data":")" + data + R"(","dir":)" + std::string(dir) + "}"; };
    EXPECT_EQ(orvinta::JSON::decoder().decode<StaticKey>(withDir("1")).direction(), StaticKey::Direction::client);
    EXPECT_EQ(orvinta::JSON::decoder().decode<StaticKey>(withDir("0")).direction(), StaticKey::Direction::server);
    for (std::string_view dir : {"2", "-1", "1.5", "\"1\""}) {
        EXPECT_THROW(orvinta::JSON::decoder().decode<StaticKey>(withDir(dir)), DecodingError) << dir;
    }
    EXPECT_THROW(orvinta::JSON::decoder().decode<StaticKey>(R"({"dir":1})"), DecodingError);
    // The length is not checked when reading.
    EXPECT_EQ(orvinta::JSON::decoder().decode<StaticKey>(R"({"data":"AAEC"})").secureData()->count(), 3);
}

// A tls-crypt-v2 client key text: 256 key bytes, then a wrapped key whose last
// two bytes (big-endian) are `declared`.
std::string cryptV2Text(std::size_t wrappedLength, std::size_t declared, std::string_view lineEnd = "\n") {
    Data blob;
    for (std::size_t i = 0; i < 256 + wrappedLength; ++i) blob.push_back(static_cast<std::uint8_t>(i * 7));
    blob[blob.size() - 2] = static_cast<std::uint8_t>(declared >> 8);
    blob[blob.size() - 1] = static_cast<std::uint8_t>(declared & 0xff);
    const std::string encoded = orvinta::base64::encode(blob);
    std::string text = "-----BEGIN OpenVPN tls-crypt-v2 client key-----" + std::string(lineEnd);
    for (std::size_t i = 0; i < encoded.size(); i += 64) text += encoded.substr(i, 64) + std::string(lineEnd);
    return text + "-----END OpenVPN tls-crypt-v2 client key-----" + std::string(lineEnd);
}

TEST(TLSWrapTest, CryptV2ClientKeys) {
    const auto wrap = TLSWrap::fromCryptV2PEM(cryptV2Text(291, 291));
    ASSERT_TRUE(wrap);
    EXPECT_EQ(wrap->strategy(), TLSWrap::Strategy::cryptV2);
    EXPECT_EQ(wrap->key().secureData()->count(), 256);
    EXPECT_EQ(wrap->key().direction(), StaticKey::Direction::client);
    ASSERT_TRUE(wrap->wrappedClientKey());
    EXPECT_EQ(wrap->wrappedClientKey()->size(), 291u);
    EXPECT_EQ(wrap->wrappedClientKey()->back(), 0x23);

    EXPECT_EQ(TLSWrap::fromCryptV2PEM(cryptV2Text(291, 291, "\r\n")), wrap);
    EXPECT_TRUE(TLSWrap::fromCryptV2PEM(cryptV2Text(1024, 1024)));

    std::string spaced = cryptV2Text(291, 291);
    spaced.insert(spaced.find('\n', 60), " ");
    const struct {
        const char* name;
        std::string text;
    } refused[] = {{"546 bytes", cryptV2Text(290, 290)},
                   {"1281 bytes", cryptV2Text(1025, 1025)},
                   {"length field off by one", cryptV2Text(291, 292)},
                   {"space in a Base64 line", spaced},
                   {"static key markers", "-----BEGIN OpenVPN Static key V1-----\n-----END OpenVPN Static key V1-----\n"},
                   {"only the begin line", "-----BEGIN OpenVPN tls-crypt-v2 client key-----\n"},
                   {"empty", ""}};
    for (const auto& c : refused) EXPECT_FALSE(TLSWrap::fromCryptV2PEM(c.text)) << c.name;
}

TEST(TLSWrapTest, JSONForm) {
    const auto key = *StaticKey::fromLines(staticKeyLines(), StaticKey::Direction::client);
    const TLSWrap auth(TLSWrap::Strategy::auth, key);
    EXPECT_EQ(TLSWrap::deserialized(*auth.serialized()), auth);
    const auto v2 = *TLSWrap::fromCryptV2PEM(cryptV2Text(300, 300));
    EXPECT_EQ(orvinta::JSON::decoder().decode<TLSWrap>(orvinta::JSON::encoder().encode(v2)), v2);
    EXPECT_FALSE(TLSWrap(TLSWrap::Strategy::crypt, key) == auth);

    const std::string keyJSON = orvinta::JSON::encoder().encode(key);
    const auto decoded = orvinta::JSON::decoder().decode<TLSWrap>(R"({"strategy":"crypt-v2","key":)" + keyJSON + "}");
    EXPECT_EQ(decoded.strategy(), TLSWrap::Strategy::cryptV2);
    EXPECT_FALSE(decoded.wrappedClientKey());
    EXPECT_THROW(orvinta::JSON::decoder().decode<TLSWrap>(R"({"strategy":"cryptV2","key":)" + keyJSON + "}"),
                 DecodingError);
    EXPECT_THROW(orvinta::JSON::decoder().decode<TLSWrap>(R"({"strategy":"auth"})"), DecodingError);
    EXPECT_EQ(caseName(TLSWrap::Strategy::cryptV2), "cryptV2");
}

TEST(XORMethodTest, PropertiesAndJSON) {
    EXPECT_EQ(XORMethod::obfuscate(Data{1}).native(), 4);
    EXPECT_EQ(XORMethod::xormask(Data{1}).native(), 1);
    EXPECT_EQ(XORMethod::xorptrpos().native(), 2);
    EXPECT_EQ(XORMethod::reverse().native(), 3);
    EXPECT_FALSE(XORMethod::reverse().mask());
    EXPECT_EQ(XORMethod::xormask(Data{'k'}).mask(), Data{'k'});
    EXPECT_NE(XORMethod::xormask(Data{'k'}), XORMethod::obfuscate(Data{'k'}));

    const auto decoder = orvinta::JSON::decoder();
    EXPECT_EQ(decoder.decode<XORMethod>(R"({"reverse":{}})"), XORMethod::reverse());
    EXPECT_EQ(decoder.decode<XORMethod>(R"({"xormask":{"mask":"a2V5"},"other":1})"), XORMethod::xormask(Data{'k', 'e', 'y'}));
    EXPECT_EQ(decoder.decode<XORMethod>(R"({"obfuscate":{"mask":""}})"), XORMethod::obfuscate(Data{}));
    for (const std::string json : {R"({"reverse":{},"xorptrpos":{}})", R"({})"}) {
        try {
            decoder.decode<XORMethod>(json);
            ADD_FAILURE() << json;
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), DecodingError::Kind::typeMismatch);
            EXPECT_EQ(error.description(), "Invalid number of keys found, expected one.");
        }
    }
    for (const std::string json : {R"({"xormask":{}})", R"({"reverse":1})", R"({"reverse":null})", R"([])"}) {
        EXPECT_THROW(decoder.decode<XORMethod>(json), DecodingError) << json;
    }
    for (const auto& method : {XORMethod::xormask(Data{1, 2}), XORMethod::xorptrpos(), XORMethod::reverse(),
                               XORMethod::obfuscate(Data{3})}) {
        EXPECT_EQ(decoder.decode<XORMethod>(orvinta::JSON::encoder().encode(method)), method);
    }
}

TEST(OpenVPNErrorTest, NativeErrorsOfTheDomain) {
    const auto native = asNativeOpenVPNError(OpenVPNErrorWithCode(OpenVPNErrorCodeTLSTransport));
    ASSERT_TRUE(native);
    EXPECT_EQ(native->kind(), OpenVPNError::Case::native);
    EXPECT_EQ(native->code(), OpenVPNErrorCodeTLSTransport);
    const auto unknown = asNativeOpenVPNError(orvinta::platform::PlatformError("CorvaneOpenVPN", 999));
    ASSERT_TRUE(unknown);
    EXPECT_EQ(static_cast<std::int64_t>(*unknown->code()), 999);

    EXPECT_FALSE(asNativeOpenVPNError(orvinta::platform::PlatformError("NSPOSIXErrorDomain", 210)));
    EXPECT_FALSE(asNativeOpenVPNError(OpenVPNError::pingTimeout()));
    EXPECT_FALSE(asNativeOpenVPNError(std::runtime_error("other")));
    EXPECT_TRUE(asNativeOpenVPNError(std::make_exception_ptr(OpenVPNErrorWithCode(OpenVPNErrorCodeCAFile))));
    EXPECT_FALSE(asNativeOpenVPNError(std::exception_ptr()));
    EXPECT_EQ(OpenVPNError::controlChannel("Missing HMAC").message(), "Missing HMAC");
}

}  // namespace
