/*
 * Checks that a keychain query survives the trip into reference bytes and back, and that damaged
 * bytes give no query. Both tests compare queries through one text rendering, so a mismatch prints
 * readable fields. The first also compares references of nearly equal queries; the second starts
 * from one good reference and changes a single thing in each copy.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Keychain.hpp"

using orvinta::platform::Keychain;
using orvinta::platform::KeychainQuery;

namespace {

// An absent group gives "no group" and an empty one gives "group:", so the two stay apart in a
// comparison. "none" cannot equal a real query, whose text has at least three bars.
std::string describeKeychainQuery(const std::optional<KeychainQuery>& query) {
    if (!query) return "none";
    return query->service + "|" + query->account + "|" + (query->accessGroup ? "group:" + *query->accessGroup : "no group") +
           "|" + (query->useDataProtectionKeychain ? "data protection" : "legacy");
}

TEST(KeychainPersistentReference, NamesTheSameItemAgain) {
    // The explicit length 3 keeps the zero byte inside the last service name; built from the bare
    // literal, the string would end after "a".
    const KeychainQuery cases[] = {
        {"com.orvinta.openvpn", "user@example.com", std::nullopt, true},
        {"service", "account", std::string("group.orvinta"), false},
        {"", "", std::string(""), true},
        {std::string("a\0b", 3), "x", std::nullopt, false},
    };
    for (const auto& query : cases) {
        SCOPED_TRACE(describeKeychainQuery(query));
        const auto reference = Keychain::persistentReference(query);
        EXPECT_EQ(describeKeychainQuery(Keychain::queryForPersistentReference(reference)), describeKeychainQuery(query));
    }
    // Queries that differ in any one field get different references.
    EXPECT_NE(Keychain::persistentReference(cases[0]),
              Keychain::persistentReference({"com.orvinta.openvpn", "user@example.com", std::nullopt, false}));
    EXPECT_NE(Keychain::persistentReference({"s", "a", std::string(""), true}),
              Keychain::persistentReference({"s", "a", std::nullopt, true}));
}

TEST(KeychainPersistentReference, BytesThatAreNotOneNameNothing) {
    const auto good = Keychain::persistentReference({"service", "account", std::string("group"), true});
    auto withTrailingByte = good;
    withTrailingByte.push_back(0);
    auto badMagic = good;
    // Flips one bit, so the byte is sure to differ whatever its value was.
    badMagic[0] ^= 1;
    auto badFlag = good;
    badFlag[8] = 2;
    auto groupWithoutFlag = good;
    // Clears the group flag at offset 9 but leaves the text "group" in the bytes, so flag and
    // content disagree.
    groupWithoutFlag[9] = 0;
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"empty", {}},
        {"cut short", std::vector<std::uint8_t>(good.begin(), good.end() - 1)},
        {"a trailing byte", withTrailingByte},
        {"another magic", badMagic},
        {"a flag that is not 0 or 1", badFlag},
        {"a group text without the group flag", groupWithoutFlag},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(describeKeychainQuery(Keychain::queryForPersistentReference(row.bytes)), "none");
    }
}

}  // namespace
