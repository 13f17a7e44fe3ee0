/*
 * Checks how a network path and a list of interface addresses are reduced to an availability flag
 * and a sorted list of identity texts, and when a new snapshot counts as a change of path. Helpers
 * build paths and raw socket addresses by hand and pass the addresses in through a reader
 * function, so most tests do not depend on the machine's network. One test leaves the reader out
 * and looks at the real loopback interface. The last test feeds snapshots to a change detector in
 * a fixed order, since its answer depends on what it saw before.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include "OrvintaCore/Tunnel/TransportPathSnapshot.hpp"

using namespace orvinta;
using Snapshot = TransportPathSnapshot;
using Type = platform::InterfaceType;
using Path = platform::NetworkPath;
constexpr auto satisfied = platform::PathStatus::satisfied;

namespace {

// Packs the address as the raw bytes of a sockaddr_in. The family field travels inside those
// bytes, which lets the receiver tell IPv4 from IPv6.
Snapshot::InterfaceAddress ipv4(const char* name, const char* address) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    inet_pton(AF_INET, address, &in.sin_addr);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&in);
    return {name, std::vector<unsigned char>(bytes, bytes + sizeof(in))};
}

// The same packing with the larger sockaddr_in6, so the byte count differs from the IPv4 case.
Snapshot::InterfaceAddress ipv6(const char* name, const char* address, std::uint32_t scope = 0) {
    sockaddr_in6 in{};
    in.sin6_family = AF_INET6;
    inet_pton(AF_INET6, address, &in.sin6_addr);
    in.sin6_scope_id = scope;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&in);
    return {name, std::vector<unsigned char>(bytes, bytes + sizeof(in))};
}

// The lambda keeps its own copy of the list and can be called after the argument is gone. It
// returns a present list even when that list is empty, unlike a failed read, which returns no
// list.
Snapshot::AddressReader reader(std::vector<Snapshot::InterfaceAddress> addresses) {
    return [addresses] { return std::optional(addresses); };
}

// The path uses the types of the interfaces that carry a default route.
Path wifiPath() {
    // The last field marks an interface as carrying a default route. Here that is wlan0 alone, so
    // addresses of lo and tun0 must stay out of the identity.
    return {satisfied, {{"wlan0", 3, Type::wifi, true}, {"lo", 1, Type::loopback, false}, {"tun0", 9, Type::other, false}}};
}

}  // namespace

TEST(TransportPathSnapshot, IdentityOfThePhysicalInterfacesInUse) {
    // The last entry names an interface that counts but holds no address bytes. It has to be
    // skipped without reading a family field from it.
    const Snapshot snapshot(wifiPath(), reader({ipv4("wlan0", "192.168.1.20"), ipv6("wlan0", "2001:db8::20"),
                                                ipv4("lo", "127.0.0.1"), ipv4("tun0", "10.8.0.2"),
                                                {"wlan0", {}}}));
    EXPECT_TRUE(snapshot.available());
    EXPECT_EQ(snapshot.identity(),
              (std::vector<std::string>{"interface:3", "wlan0:192.168.1.20", "wlan0:2001:db8::20"}));
}

TEST(TransportPathSnapshot, InterfacesThatNeverCount) {
    // Both interfaces carry a default route, yet their types rule them out. With no interface
    // left, a satisfied path is still not available.
    const Path onlyVirtual{satisfied, {{"lo", 1, Type::loopback, true}, {"tun0", 9, Type::other, true}}};
    const Snapshot none(onlyVirtual, reader({ipv4("lo", "127.0.0.1")}));
    EXPECT_FALSE(none.available());
    EXPECT_TRUE(none.identity().empty());

    // The system numbers interfaces from 1, so index 0 marks no real interface.
    const Path indexZero{satisfied, {{"eth0", 0, Type::wiredEthernet, true}}};
    EXPECT_FALSE(Snapshot(indexZero, reader({ipv4("eth0", "10.0.0.2")})).available());

    // Here type and index are fine, but no default route uses the interface.
    const Path typeUnused{satisfied, {{"eth0", 2, Type::wiredEthernet, false}}};
    EXPECT_FALSE(Snapshot(typeUnused, reader({})).available());

    Path unsatisfied = wifiPath();
    unsatisfied.status = platform::PathStatus::unsatisfied;
    const Snapshot down(unsatisfied, reader({ipv4("wlan0", "192.168.1.20")}));
    EXPECT_FALSE(down.available());
    // An unsatisfied path clears the availability but keeps the identity.
    EXPECT_EQ(down.identity(), (std::vector<std::string>{"interface:3", "wlan0:192.168.1.20"}));
}

TEST(TransportPathSnapshot, UnreadableAddressListLeavesOnlyInterfaces) {
    // The reader reports failure with an empty optional. The path is satisfied, so the missing
    // addresses alone make the snapshot unavailable.
    const Snapshot snapshot(wifiPath(), [] { return std::optional<std::vector<Snapshot::InterfaceAddress>>(); });
    EXPECT_FALSE(snapshot.available());
    EXPECT_EQ(snapshot.identity(), (std::vector<std::string>{"interface:3"}));
}

TEST(TransportPathSnapshot, OrderOfArrivalDoesNotMatter) {
    // eth0 is listed twice and must be recorded once. The four identity entries are interface:2,
    // interface:3 and one address for each interface.
    Path twoInterfaces{satisfied,
                       {{"eth0", 2, Type::wiredEthernet, true}, {"wlan0", 3, Type::wifi, true}, {"eth0", 2, Type::wiredEthernet, true}}};
    const Snapshot a(twoInterfaces, reader({ipv4("wlan0", "192.168.1.20"), ipv4("eth0", "10.0.0.2")}));
    // Both the interfaces and the addresses now arrive in another order, so equality holds only if
    // the identity is sorted.
    std::swap(twoInterfaces.availableInterfaces[0], twoInterfaces.availableInterfaces[1]);
    const Snapshot b(twoInterfaces, reader({ipv4("eth0", "10.0.0.2"), ipv4("wlan0", "192.168.1.20")}));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.identity().size(), 4u);
    // The constructor that takes ready-made texts must sort them as well.
    EXPECT_EQ(Snapshot(true, {"b", "a"}), Snapshot(true, {"a", "b"}));
}

TEST(TransportPathSnapshot, ReadsTheSystemAddressList) {
    // A result of 0 means that there is no interface of this name.
    const unsigned index = if_nametoindex("lo");
    if (index == 0) GTEST_SKIP() << "no loopback interface";
    // Treat loopback as a wired interface to see its real addresses come through.
    const Path path{satisfied, {{"lo", static_cast<std::int64_t>(index), Type::wiredEthernet, true}}};
    // Without a reader argument the snapshot asks the system for the addresses.
    const Snapshot snapshot(path);
    EXPECT_TRUE(snapshot.available());
    const auto& identity = snapshot.identity();
    EXPECT_NE(std::find(identity.begin(), identity.end(), "interface:" + std::to_string(index)), identity.end());
    EXPECT_NE(std::find(identity.begin(), identity.end(), "lo:127.0.0.1"), identity.end());
}

TEST(TransportPathChange, OnlyAnAvailableDifferentPathCounts) {
    const Snapshot down(false, {});
    const Snapshot home(true, {"interface:3", "wlan0:192.168.1.20"});
    const Snapshot homeNewAddress(true, {"interface:3", "wlan0:192.168.1.21"});

    TransportPathChange change;
    EXPECT_FALSE(change.update(home));  // the first never counts
    EXPECT_FALSE(change.update(home));
    EXPECT_TRUE(change.update(homeNewAddress));
    // Losing the path is not reported as a change, but it is remembered, and that makes the return
    // two lines below count.
    EXPECT_FALSE(change.update(down));
    EXPECT_FALSE(change.update(down));
    EXPECT_TRUE(change.update(homeNewAddress));  // regained, same identity
    EXPECT_EQ(change.previous(), homeNewAddress);

    TransportPathChange fresh;
    // With a lost path as the starting point, the first usable path is a change, although the very
    // first update of the other detector was not.
    EXPECT_FALSE(fresh.update(down));
    EXPECT_FALSE(fresh.update(down));
    EXPECT_TRUE(fresh.update(home));
}
