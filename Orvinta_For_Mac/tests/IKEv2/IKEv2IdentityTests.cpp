/*
 * Checks how a device key and its certificate become an IKEv2 identity: the hex digest, the key
 * label, the import through the tunnel service, and the list of labels kept for later deletion.
 * The openssl program supplies both the key material and an independently computed label, so it
 * must be installed. The service tests run against the fixture's peer: an override picks its reply
 * to an operation, and its record of requests shows what the client really sent. Retained labels
 * live in a preference file in the test's temporary folder.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "OrvintaCore/Connection/CertificateIdentity.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "Orvinta_For_Mac/IKEv2Identity.hpp"
#include "TempFolder.hpp"
#include "ServicePeerFixture.hpp"
#include "lab/NetworkLab.hpp"
#include "platform/netext/TunnelServiceClient.hpp"

namespace orvinta {
namespace {

using nlohmann::json;

std::string readAll(const std::filesystem::path& file) {
    // A file that cannot be opened reads as an empty string, not as an error.
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A fresh P-256 key and a self-signed certificate for it, made by the
// openssl program.
struct KeyFiles {
    explicit KeyFiles(const testing::TempFolder& folder, const std::string& name) {
        key = folder / (name + ".key");
        certificate = folder / (name + ".pem");
        // The key has to be written first, because the second command signs the certificate with
        // it.
        lab::runCommand({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key.string()});
        lab::runCommand({"openssl", "req", "-x509", "-new", "-key", key.string(), "-subj", "/CN=" + name, "-days", "1",
                         "-out", certificate.string()});
    }
    std::string keyPEM() const { return readAll(key); }
    std::string certificatePEM() const { return readAll(certificate); }
    std::filesystem::path key;
    std::filesystem::path certificate;
};

TEST(IKEv2Identity, HexDigestWritesTwoLowerCaseDigitsPerByte) {
    std::vector<std::uint8_t> digest(32, 0xab);
    // The first byte, 0x0a, shows that a leading zero is kept, and the last, 0x00, that a zero
    // byte still gives two digits. The text from position 60 covers bytes 30 and 31, hence "ab00".
    digest[0] = 0x0a;
    digest[31] = 0x00;
    const auto text = IKEv2Identity::hexDigest(digest);
    EXPECT_EQ(text.size(), 64u);
    EXPECT_EQ(text.substr(0, 4), "0aab");
    EXPECT_EQ(text.substr(60), "ab00");
    EXPECT_EQ(IKEv2Identity::hexDigest({}), "");
}

TEST(IKEv2Identity, TheDeviceKeyLabelIsTheDigestOfTheUncompressedPoint) {
    testing::TempFolder folder;
    const KeyFiles device(folder, "device");
    // The point as openssl writes it: the last 65 bytes of the public key's DER.
    const auto der = folder / "public.der";
    // The uncompressed form is needed for the fixed length: one format byte and two 32-byte
    // coordinates make 65. A compressed point has 33 bytes, so the tail would take in bytes that
    // are not part of it.
    lab::runCommand({"openssl", "ec", "-in", device.key.string(), "-pubout", "-conv_form", "uncompressed", "-outform",
                     "DER", "-out", der.string()});
    // With -r the digest comes first on the line and the file name after it, so the first 64
    // characters are the SHA-256 in hex.
    const auto digest = lab::runCommand({"sh", "-c", "tail -c 65 " + der.string() + " | openssl dgst -sha256 -r"});
    const std::string expected = std::string(IKEv2Identity::deviceKeyLabelPrefix) + digest.output.substr(0, 64);
    EXPECT_EQ(IKEv2Identity::deviceKeyLabel(device.keyPEM()), expected);
    EXPECT_THROW(IKEv2Identity::deviceKeyLabel("not a key"), CertificateKeyError);
    // This key is well-formed PEM of the wrong kind, and it must fail with the same error as text
    // that is no key at all.
    const auto rsa = folder / "rsa.key";
    lab::runCommand({"openssl", "genrsa", "-out", rsa.string(), "1024"});
    EXPECT_THROW(IKEv2Identity::deviceKeyLabel(readAll(rsa)), CertificateKeyError);
}

using IKEv2IdentityService = testing::ServicePeerFixture;

TEST_F(IKEv2IdentityService, AnIdentityWhoseCertificateHoldsAnotherKeyNeverReachesTheService) {
    const KeyFiles device(folder, "device");
    const KeyFiles other(folder, "other");
    std::vector<json> imports;
    // The peer would accept the import, so a rejection in the first call can come only from the
    // client's own check. "AQID" is base64 for the bytes 1, 2 and 3, which the accepted import
    // must return decoded.
    peer->override("importIKEv2Identity", [&](const json& request) -> std::optional<json> {
        imports.push_back(request);
        return json{{"id", request["id"]}, {"ok", true}, {"reference", "AQID"}};
    });
    try {
        IKEv2Identity::makeIKEv2Identity(device.keyPEM(), other.certificatePEM(), "id-label", "key-label");
        ADD_FAILURE() << "accepted a foreign certificate";
    } catch (const APIProblem& problem) {
        EXPECT_EQ(problem.code, "config_unsupported");
    }
    // The mismatch has to be found before anything is sent; an error raised after a request would
    // fail here.
    EXPECT_TRUE(peer->requestsOf("importIKEv2Identity").empty());

    const auto reference = IKEv2Identity::makeIKEv2Identity(device.keyPEM(), device.certificatePEM(), "id-label", "key-label");
    EXPECT_EQ(reference, (std::vector<std::uint8_t>{1, 2, 3}));
    const auto sent = peer->requestsOf("importIKEv2Identity");
    // Exactly one request, since the rejected attempt above added none to the peer's record.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["identityLabel"], "id-label");
    EXPECT_EQ(sent[0]["keyLabel"], "key-label");

    // A refusal by the service must surface as a problem whose code carries the service's error
    // number: 5 becomes "keychain_5".
    peer->override("importIKEv2Identity", [](const json& request) -> std::optional<json> {
        return json{{"id", request["id"]}, {"ok", false}, {"error", {{"domain", "NEVPNErrorDomain"}, {"code", 5}, {"message", "full"}}}};
    });
    try {
        IKEv2Identity::makeIKEv2Identity(device.keyPEM(), device.certificatePEM(), "id-label", "key-label");
        ADD_FAILURE() << "a refused import succeeded";
    } catch (const APIProblem& problem) {
        EXPECT_EQ(problem.code, "keychain_5");
    }
}

TEST_F(IKEv2IdentityService, RetainedLabelsAreKeptSortedAndPurgedByTheRules) {
    const auto store = platform::PreferenceStore::atPath(folder / "prefs.json");
    const std::string digits(64, 'a');
    const std::string good = std::string(IKEv2Identity::deviceKeyLabelPrefix) + digits;
    // '0' sorts before 'a', so this label is retained second but must be listed first. Retaining
    // the other one twice shows that a duplicate is not stored again.
    const std::string stubborn = std::string(IKEv2Identity::deviceKeyLabelPrefix) + std::string(64, '0');
    IKEv2Identity::retainKeyLabel(store, good);
    IKEv2Identity::retainKeyLabel(store, stubborn);
    IKEv2Identity::retainKeyLabel(store, good);
    EXPECT_EQ(store.stringArray(IKEv2Identity::retainedKeyLabelsKey), (std::vector<std::string>{stubborn, good}));

    // Malformed labels go without a deletion; a failed deletion keeps its label.
    const std::vector<std::string> malformed = {
        std::string(IKEv2Identity::deviceKeyLabelPrefix) + std::string(63, 'a'),
        std::string(IKEv2Identity::deviceKeyLabelPrefix) + std::string(65, 'a'),
        std::string(IKEv2Identity::deviceKeyLabelPrefix) + std::string(64, 'A'),
        "other.prefix." + digits,
    };
    // The list is stored directly, so it can hold malformed labels: one digit short, one too many,
    // upper case digits, and a foreign prefix. The two valid labels follow, deliberately not in
    // sorted order.
    platform::PropertyValue::Array list;
    for (const auto& label : malformed) list.emplace_back(label);
    list.emplace_back(good);
    list.emplace_back(stubborn);
    store.set(IKEv2Identity::retainedKeyLabelsKey, platform::PropertyValue(list));
    peer->override("deleteIKEv2Key", [&](const json& request) -> std::optional<json> {
        if (request["label"] == stubborn)
            return json{{"id", request["id"]}, {"ok", false}, {"error", {{"domain", "NEVPNErrorDomain"}, {"code", 5}, {"message", "busy"}}}};
        return json{{"id", request["id"]}, {"ok", true}, {"removed", 1}};
    });
    IKEv2Identity::purgeRetainedKeys(store);
    std::vector<std::string> deleted;
    for (const auto& request : peer->requestsOf("deleteIKEv2Key")) deleted.push_back(request["label"]);
    // Six labels were stored but only two are sent for deletion, in stored order rather than
    // sorted order.
    EXPECT_EQ(deleted, (std::vector<std::string>{good, stubborn}));
    EXPECT_EQ(store.stringArray(IKEv2Identity::retainedKeyLabelsKey), (std::vector<std::string>{stubborn}));

    peer->clearOverride("deleteIKEv2Key");
    peer->override("deleteIKEv2Key", [](const json& request) -> std::optional<json> {
        // A reply that nothing was removed still counts as success, so the last label is dropped,
        // and the preference entry goes with it.
        return json{{"id", request["id"]}, {"ok", true}, {"removed", 0}};
    });
    IKEv2Identity::purgeRetainedKeys(store);
    EXPECT_FALSE(store.object(IKEv2Identity::retainedKeyLabelsKey).has_value()) << "an empty list is removed";
}

}  // namespace
}  // namespace orvinta
