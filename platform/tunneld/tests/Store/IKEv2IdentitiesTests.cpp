#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tunneld/IKEv2Identities.hpp"
#include "TempFolder.hpp"

namespace {

using nlohmann::json;
using orvinta::tunneld::IKEv2Identities;

const char* const identityKeyPEM = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
const char* const identityCertificatePEM = "-----BEGIN CERTIFICATE-----\nBBBB\n-----END CERTIFICATE-----\n";

json identityEntry(const std::string& reference) {
    return {{"reference", reference}, {"identityLabel", "device"}, {"keyLabel", "device"},
            {"privateKey", identityKeyPEM}, {"certificate", identityCertificatePEM}};
}

// A file the service wrote earlier may be damaged in any field: the damaged
// entry is skipped, the others load, and the file takes new identities.
TEST(IKEv2IdentitiesTests, ADamagedEntryIsSkippedAndTheRestLoads) {
    const std::pair<const char*, json> damages[] = {
        {"reference", 7}, {"identityLabel", json::array()}, {"keyLabel", true},
        {"privateKey", json::object()}, {"certificate", 1.5},
    };
    for (const auto& [field, value] : damages) {
        SCOPED_TRACE(field);
        orvinta::testing::TempFolder folder;
        const auto file = folder.path() / "ikev2-identities.json";
        json damaged = identityEntry("ZGFtYWdlZA==");
        damaged[field] = value;
        std::ofstream(file) << json{{"1000", {damaged, identityEntry("Z29vZA==")}}}.dump();
        IKEv2Identities identities(file);
        EXPECT_FALSE(identities.find(1000, "ZGFtYWdlZA=="));
        const auto good = identities.find(1000, "Z29vZA==");
        ASSERT_TRUE(good);
        EXPECT_EQ(good->certificatePEM, identityCertificatePEM);
        const auto added = identities.add(1000, identityKeyPEM, identityCertificatePEM, "other", "");
        EXPECT_TRUE(IKEv2Identities(file).find(1000, added));
    }
}

}  // namespace
