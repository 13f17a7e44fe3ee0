#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tunneld/DNSConfigurator.hpp"
#include "platform/netext/NEPacketTunnelNetworkSettings.hpp"

struct nl_sock;

namespace orvinta::tunneld {

// Applies a tunnel's network settings to the kernel over rtnetlink: the TUN's
// addresses, MTU and link state; routes in the tunnel's own routing table;
// the policy rules that send everything but the provider's marked sockets to
// that table; DNS through DNSConfigurator. What it touches is recorded in the
// state folder first, so that removeLeftovers can undo a killed run (and
// keepLeftoverBlock keep the block of one that fails closed).
//
// Rules (IPv4 and IPv6), at fixed priorities:
//   kMarkedRulePriority:  fwmark MARK lookup main      (the provider's own sockets)
//   kTunnelRulePriority:  not fwmark MARK lookup TABLE (everything else)
// A lookup that finds no route in the table (or a throw route) goes on to the
// main table. Routes in the table, by metric:
//   kBlockingMetric:  blackhole default, while starting or reasserting with
//                     includeAllNetworks or enforceRoutes
//   kExcludedMetric:  throw routes: excluded routes, and with
//                     excludeLocalNetworks the subnets of the other links
//   kIncludedMetric:  included routes, through the TUN
//   kFloorMetric:     blackhole default under the TUN's routes, with failClosed:
//                     what the TUN's routes do not take is dropped, and when
//                     the TUN goes (its routes with it) everything is;
//                     it stays after the run until the user's stop
// The netlink socket belongs to the network namespace of the thread that
// makes the object; every call works there. One caller at a time. The
// destructor removes what is still applied; the state files (network.json,
// and DNSConfigurator's dns.json and resolv.conf.saved) go into the state
// folder given, which should be the service's own.
//
// Not applied: route gateways (a route into a TUN has no next hop), proxy
// settings, and tunnelOverheadBytes without an MTU; apply's report names
// each one it met.
class NetworkSettingsApplier {
public:
    static constexpr std::uint32_t kMarkedRulePriority = 10520;
    static constexpr std::uint32_t kTunnelRulePriority = 10521;
    static constexpr std::uint32_t kBlockingMetric = 1;
    static constexpr std::uint32_t kExcludedMetric = 50;
    static constexpr std::uint32_t kIncludedMetric = 100;
    static constexpr std::uint32_t kFloorMetric = 4096;
    // Where DNS points while a block holds: an address of the discard-only
    // prefix (RFC 6666), which the blackhole drops like everything else.
    static constexpr const char* kNowhereDNSServer = "100::1";

    struct Flags {
        bool includeAllNetworks = false;
        bool excludeLocalNetworks = false;
        bool enforceRoutes = false;
        // The tunnel fails closed (includeAllNetworks): nothing leaves
        // untunnelled while it runs, and hold keeps the block after it.
        bool failClosed = false;
    };

    struct Options {
        std::string interfaceName;       // the TUN
        std::uint32_t fwmark = 0x4f52;   // SO_MARK of the provider's sockets
        std::uint32_t table = 20522;     // the tunnel's routing table
        Flags flags;
        std::filesystem::path stateDir;  // the service's state folder
        DNSConfigurator::Backend dnsBackend = DNSConfigurator::Backend::automatic;
        std::filesystem::path resolvConfPath = "/etc/resolv.conf";
        DNSConfigurator::Log log;        // one line per message; stderr when empty
        // Whose run this is, recorded with a block so that a later service
        // knows whose it holds.
        std::string configuration;
        std::uint32_t owner = 0;
    };

    // A block that a run left, as its record names it.
    struct LeftoverBlock {
        std::string configuration;
        std::uint32_t owner = 0;
    };

    // What apply did with the settings it could not (fully) take.
    struct Report {
        std::string dnsMethod;                // "systemd-resolved", "resolv.conf", or empty
        std::vector<std::string> notApplied;  // in words: ignored gateways, DNS the resolver cannot take
    };

    explicit NetworkSettingsApplier(Options options);
    ~NetworkSettingsApplier();
    NetworkSettingsApplier(const NetworkSettingsApplier&) = delete;
    NetworkSettingsApplier& operator=(const NetworkSettingsApplier&) = delete;

    // Before any settings: the rules, and with includeAllNetworks or
    // enforceRoutes the blackhole defaults, so nothing leaks while the tunnel
    // starts. A block left in the table by an earlier run is taken over (with
    // failClosed, without a moment unblocked) or else removed.
    void applyBlocking();
    // While reasserting (with includeAllNetworks or enforceRoutes) the
    // blackhole defaults are back in the table.
    void setReasserting(bool reasserting);
    // Applies the settings, replacing those of an earlier call (what is no
    // longer asked is removed). Throws std::runtime_error (with what is wrong)
    // for settings it cannot take; what was applied before stays then.
    Report apply(const platform::NEPacketTunnelNetworkSettings& settings);
    // Cleared settings: what the settings set goes, what holds before any
    // settings holds again (the blackholes come first).
    void clearSettings();
    // Takes everything away: routes, rules, addresses, DNS; the link goes down.
    void remove();
    // The run ended without the user's stop. With failClosed the block stays
    // (the rules, the blackhole defaults, with excludeLocalNetworks the local
    // subnets, DNS pointed at kNowhereDNSServer) and true is returned; the
    // object lets go of it, which removeLeftovers or the next run's
    // applyBlocking takes away. Else it removes everything and returns false.
    bool hold();

    // Removes what a killed run recorded in the state folder: its rules (by
    // priority and table), the routes of its table, its DNS. Works in the
    // caller's network namespace.
    static void removeLeftovers(const std::filesystem::path& stateDir, const DNSConfigurator::Log& log = {});
    // At a service's start: what a run that failed closed left stays blocked
    // (rebuilt as hold leaves it, whether the run had ended or the service
    // was killed under it) and is returned; anything else is removed as
    // removeLeftovers does.
    static std::optional<LeftoverBlock> keepLeftoverBlock(const std::filesystem::path& stateDir,
                                                          const DNSConfigurator::Log& log = {});

    // A route in the table, as it is kept to tell what to add and remove.
    struct RouteKey {
        int family;
        std::string destination;  // address text
        int prefixLength;
        int type;  // RTN_UNICAST, RTN_THROW, RTN_BLACKHOLE
        std::uint32_t metric;
        auto operator<=>(const RouteKey&) const = default;
    };
    struct AddressKey {
        int family;
        std::string address;
        int prefixLength;
        auto operator<=>(const AddressKey&) const = default;
    };

private:
    void log(std::string_view line) const;
    int interfaceIndex() const;
    void writeRecord() const;
    void installRules();
    void syncRoutes(const std::set<RouteKey>& wanted);
    void syncBlocking();
    std::set<RouteKey> blockingRoutes() const;
    std::vector<RouteKey> localSubnets(int tunIndex) const;
    void takeOverLeftovers();
    void pointDNSNowhere();

    Options options_;
    DNSConfigurator dns_;
    // The DNS of a held block, in resolv.conf whatever the resolver.
    DNSConfigurator blockDNS_;
    nl_sock* socket_ = nullptr;
    bool rulesInstalled_ = false;
    bool starting_ = false;     // from applyBlocking until settings are applied
    bool reasserting_ = false;
    // A block of an earlier run was found in the table: what this run does
    // not want of it goes once this run's blocking is in place.
    bool sweepTable_ = false;
    std::set<RouteKey> settingsRoutes_;
    std::set<RouteKey> installedRoutes_;
    std::set<AddressKey> installedAddresses_;
};

}  // namespace orvinta::tunneld
