// Connection targets, activity snapshots and the switch error values.
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "OrvintaCore/Connection/VPNActivitySnapshot.hpp"
#include "OrvintaCore/Connection/VPNConnectionTarget.hpp"
#include "OrvintaCore/Connection/VPNModeSwitchError.hpp"

using namespace orvinta;

namespace {

// The two ids differ in their first digit alone, so comparing them exercises the whole value and
// not just its presence.
const UUID profileID = *UUID::parse("6A1F0C2E-3B4D-4E5F-8A9B-0C1D2E3F4A5B");
const UUID otherProfile = *UUID::parse("7A1F0C2E-3B4D-4E5F-8A9B-0C1D2E3F4A5B");

}  // namespace

// The rows follow three rules. The service is active when an identity is present and its flag is
// not false; the snapshot is idle when neither an identity nor a personal profile is present; a
// question is needed when the service is active or a profile is present. So ("s1", false) is
// neither idle nor in need of a question.
TEST(VPNActivitySnapshotRules, Table) {
    struct Case {
        std::string name;
        VPNActivitySnapshot snapshot;
        bool officialIsActive;
        bool idle;
        bool confirmation;
    };
    // The arguments are the service identity, its in-use flag, the personal profile and the
    // generation. A generation without a profile still counts as idle.
    const std::vector<Case> cases{
        {"nothing", VPNActivitySnapshot(), false, true, false},
        {"service connection, no flag", VPNActivitySnapshot("s1"), true, false, true},
        {"service connection not in use", VPNActivitySnapshot("s1", false), false, false, false},
        {"flag without a service connection", VPNActivitySnapshot(std::nullopt, true), false, true, false},
        {"personal tunnel", VPNActivitySnapshot(std::nullopt, std::nullopt, profileID, 3), false, false, true},
        {"both", VPNActivitySnapshot("s1", true, profileID, 1), true, false, true},
        {"inactive service and personal", VPNActivitySnapshot("s1", false, profileID, 1), false, false, true},
        {"only a generation", VPNActivitySnapshot(std::nullopt, std::nullopt, std::nullopt, 5), false, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.snapshot.officialIsActive(), c.officialIsActive) << c.name;
        EXPECT_EQ(c.snapshot.isIdle(), c.idle) << c.name;
        EXPECT_EQ(c.snapshot.requiresSwitchConfirmation(), c.confirmation) << c.name;
    }
}

TEST(VPNActivitySnapshotRules, Equality) {
    // A missing flag beside an identity counts as true, so these two are the same state.
    EXPECT_EQ(VPNActivitySnapshot("s1", true, profileID, 1), VPNActivitySnapshot("s1", std::nullopt, profileID, 1));
    // The generation takes part in equality: the same profile at 1 and at 2 gives two different
    // snapshots.
    EXPECT_NE(VPNActivitySnapshot(std::nullopt, std::nullopt, profileID, 1),
              VPNActivitySnapshot(std::nullopt, std::nullopt, profileID, 2));
    EXPECT_NE(VPNActivitySnapshot("s1"), VPNActivitySnapshot("s2"));
    EXPECT_NE(VPNActivitySnapshot("s1"), VPNActivitySnapshot("s1", false));
    EXPECT_NE(VPNActivitySnapshot(std::nullopt, std::nullopt, profileID), VPNActivitySnapshot(std::nullopt, std::nullopt, otherProfile));
    // A flag given without an identity is stored as false.
    EXPECT_EQ(VPNActivitySnapshot(std::nullopt, true), VPNActivitySnapshot());
}

TEST(VPNConnectionTargetValues, Equality) {
    using T = VPNConnectionTarget;
    // The first five pairs differ in a single field, the last two in kind. The last pair shares
    // "a" and the protocol, so a comparison that looked at those alone would wrongly find it
    // equal.
    const std::vector<std::pair<T, T>> unequal{
        {T::orVinta("jp-tyo", VPNProtocol::auto_), T::orVinta("jp-tyo", VPNProtocol::wireguard)},
        {T::orVinta("jp-tyo", VPNProtocol::auto_), T::orVinta("us-sjc", VPNProtocol::auto_)},
        {T::returnService("a", "us-sjc", "cn-sha", VPNProtocol::auto_),
         T::returnService("a", "us-sjc", "cn-bjs", VPNProtocol::auto_)},
        {T::returnService("a", "us-sjc", "cn-sha", VPNProtocol::auto_),
         T::returnService("b", "us-sjc", "cn-sha", VPNProtocol::auto_)},
        {T::personal(profileID), T::personal(otherProfile)},
        {T::orVintaHome(), T::personal(profileID)},
        {T::orVinta("a", VPNProtocol::auto_), T::returnService("a", "", "", VPNProtocol::auto_)},
    };
    for (const auto& [a, b] : unequal) EXPECT_NE(a, b);
    EXPECT_EQ(T::orVintaHome(), T::orVintaHome());
    // The lower-case text parses to the same id, so the letter case of the source string plays no
    // part in equality.
    EXPECT_EQ(T::personal(profileID), T::personal(*UUID::parse("6a1f0c2e-3b4d-4e5f-8a9b-0c1d2e3f4a5b")));
    EXPECT_EQ(T::returnService("a", "us-sjc", "cn-sha", VPNProtocol::openvpn),
              T::returnService("a", "us-sjc", "cn-sha", VPNProtocol::openvpn));
    // A fatal check, because the next line dereferences the pointer. Asking for a kind the target
    // does not hold gives null, as the last line shows.
    ASSERT_NE(T::orVinta("jp-tyo", VPNProtocol::ikev2).as<T::OrVinta>(), nullptr);
    EXPECT_EQ(T::orVinta("jp-tyo", VPNProtocol::ikev2).as<T::OrVinta>()->region, "jp-tyo");
    EXPECT_EQ(T::orVinta("jp-tyo", VPNProtocol::ikev2).as<T::Personal>(), nullptr);
}

TEST(VPNModeSwitchErrorValues, EqualityAndHashing) {
    const VPNModeSwitchError changed = VPNModeSwitchError::changedConnection;
    const VPNModeSwitchError pending = VPNModeSwitchError::stopPending;
    EXPECT_EQ(changed, VPNModeSwitchError(VPNModeSwitchError::changedConnection));
    EXPECT_NE(changed, pending);
    // One value goes in twice; the set keeps two entries only if equal errors also hash alike.
    const std::unordered_set<VPNModeSwitchError> set{changed, pending, changed};
    EXPECT_EQ(set.size(), 2u);
}
