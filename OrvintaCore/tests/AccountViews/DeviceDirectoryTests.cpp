/*
 * These tests fix how device records are filtered, merged, ranked and grouped for display. The
 * active function drops revoked and unusable records, keeps one record per identifier and sorts
 * the rest, with the current device in front. The groups function clusters devices under the same
 * rules by name and platform. Most cases build records by hand and need no network, while the last
 * one feeds a list fetched from the local backend through the same grouping.
 */
#include <gtest/gtest.h>

#include "LiveAccount.hpp"
#include "OrvintaCore/API/DeviceDirectory.hpp"
#include "OrvintaCore/Core/EmptyBody.hpp"

namespace orvinta {
namespace {

using testing::ids;

Date at(std::int64_t seconds) { return Date::fromEpochSeconds(static_cast<double>(seconds)); }

// With only an id the record is active and has no dates. The last two arguments are last seen,
// then created, so a lone trailing number sets last_seen_at.
Device device(std::string id, std::string name = "Mac", std::string platform = "macos", std::string status = "active",
              std::optional<std::int64_t> seen = std::nullopt, std::optional<std::int64_t> created = std::nullopt) {
    Device d;
    d.id = std::move(id);
    d.name = std::move(name);
    d.platform = std::move(platform);
    d.status = std::move(status);
    if (seen) d.last_seen_at = at(*seen);
    if (created) d.created_at = at(*created);
    return d;
}

TEST(DeviceDirectory, RevokedIdentifiersAndInactiveRecordsAreLeftOut) {
    // The status still says active here, so only the revoked_at date can exclude this record.
    Device revokedAt = device("c", "C", "macos", "active", 50);
    revokedAt.revoked_at = at(60);
    // Only "g" survives although it has the oldest date, so recency plays no part in the filter.
    // The revoked " A\n" also takes out the active "a", because identifiers are compared trimmed
    // and without regard to case. Blank identifiers are dropped, and "Active" does not count as
    // "active".
    const std::vector<Device> input = {
        device("a", "A", "macos", "active", 10), device(" A\n", "A", "macos", "revoked"),  // same id, revoked
        revokedAt,
        device("d", "D", "macos", "Active", 70),  // status case differs
        device("  ", "E", "macos", "active", 80), device("", "F", "macos", "active", 90),
        device("g", "G", "macos", "active", 5),
    };
    EXPECT_EQ(ids(DeviceDirectory::active(input, std::nullopt)), std::vector<std::string>{"g"});
    EXPECT_TRUE(DeviceDirectory::active({}, std::nullopt).empty());
    EXPECT_TRUE(DeviceDirectory::groups({}, std::nullopt).empty());
}

TEST(DeviceDirectory, DuplicateIdentifiersKeepTheBestRankedRecord) {
    struct Case {
        const char* name;
        std::vector<Device> input;
        std::string expected;
    };
    // Last seen is compared first, then created, then input order. In the first row the loser has
    // the later created date (100 against 1) but was seen at 10 rather than 20, so last seen
    // decides.
    const std::vector<Case> cases = {
        {"seen last wins", {device("Dev1", "first", "macos", "active", 10, 100), device(" dev1", "second", "macos", "active", 20, 1)}, "second"},
        {"created last on equal seen", {device("Dev1", "first", "macos", "active", 10, 1), device(" dev1", "second", "macos", "active", 10, 5)}, "second"},
        {"first listed on equal dates", {device("Dev1", "first", "macos", "active", 10, 5), device(" dev1", "second", "macos", "active", 10, 5)}, "first"},
        {"first listed without dates", {device("Dev1", "first"), device(" dev1", "second")}, "first"},
        {"a date beats none", {device("Dev1", "first"), device(" dev1", "second", "macos", "active", 1)}, "second"},
    };
    for (const auto& c : cases) {
        const auto result = DeviceDirectory::active(c.input, std::nullopt);
        // This has to stop the test on failure, because the next line reads result[0].
        ASSERT_EQ(result.size(), 1u) << c.name;
        EXPECT_EQ(result[0].name, c.expected) << c.name;
    }
}

TEST(DeviceDirectory, CurrentDeviceFirstThenByRank) {
    // "b" and "d" were both seen at 10. Only "d" has a created date, which puts it ahead, and "a"
    // has no dates and comes last.
    const std::vector<Device> input = {device("a", "A", "m", "active"), device("b", "B", "m", "active", 10),
                                       device("c", "C", "m", "active", 30), device("d", "D", "m", "active", 10, 5)};
    EXPECT_EQ(ids(DeviceDirectory::active(input, std::nullopt)), (std::vector<std::string>{"c", "d", "b", "a"}));
    // The current identifier is normalised like the records' own, so " A \n" finds "a" and lifts
    // it from last to first. An identifier that matches nothing leaves the ranking as it was.
    EXPECT_EQ(ids(DeviceDirectory::active(input, std::string(" A \n"))), (std::vector<std::string>{"a", "c", "d", "b"}));
    EXPECT_EQ(ids(DeviceDirectory::active(input, std::string("zz"))), (std::vector<std::string>{"c", "d", "b", "a"}));
}

TEST(DeviceDirectory, GroupsByNormalisedNameAndPlatform) {
    // X1, x2 and x5 share a group once case is ignored and runs of spaces or tabs count as one
    // space. An empty name or an empty platform is not a wildcard, so x3 and x4 stay alone.
    const std::vector<Device> input = {
        device("X1", "  Work   Mac ", "macOS", "active", 30), device("x2", "work mac", "MACOS", "active", 20),
        device("x3", "", "macos", "active", 25), device("x4", "Work Mac", "", "active", 24),
        device("x5", "Work\tMac", "macos", "active", 10),
    };
    // As the current device, x2 leads its group although X1 was seen later (30 against 20). Groups
    // follow their best device, so x3 (25) comes before x4 (24), and x5 (10) still joins the first
    // group.
    const auto groups = DeviceDirectory::groups(input, std::string("x2"));
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].id(), "x2");
    EXPECT_EQ(ids(groups[0].devices), (std::vector<std::string>{"x2", "X1", "x5"}));
    EXPECT_EQ(ids(groups[1].devices), std::vector<std::string>{"x3"});
    EXPECT_EQ(ids(groups[2].devices), std::vector<std::string>{"x4"});
    // The group's id is the raw identifier of its first device.
    EXPECT_EQ(DeviceDirectory::groups({device(" ID-9 ")}, std::nullopt)[0].id(), " ID-9 ");
}

struct NewDevice {
    std::string name;
    std::string platform;
    static constexpr auto codingFields() {
        return std::tuple{field("name", &NewDevice::name), field("platform", &NewDevice::platform)};
    }
};

class DeviceDirectoryLive : public testing::LiveAccount {};

// The first two names normalise to the same text. The revoked device is still in the fetched list
// of three, so it is the grouping that has to leave it out, which gives one group of two.
TEST_F(DeviceDirectoryLive, GroupsTheBackendsDeviceList) {
    for (const char* name : {"Home Mac", "home  mac", "Laptop"}) {
        io.run(client->mutate<Device>("/v1/devices", NewDevice{name, "macos"}, "POST"));
    }
    const auto revoked = backend.deviceIDs(userID).back();
    backend.revokeDevice(revoked);
    const auto devices = io.run(client->allPages<Device>("/v1/devices"));
    ASSERT_EQ(devices.size(), 3u);
    const auto first = backend.deviceIDs(userID).front();
    const auto groups = DeviceDirectory::groups(devices, first);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].id(), first);
    EXPECT_EQ(groups[0].devices.size(), 2u);
}

}  // namespace
}  // namespace orvinta
