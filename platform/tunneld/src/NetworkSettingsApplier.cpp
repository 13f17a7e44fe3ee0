/*
 * Turns a tunnel's network settings into kernel state over rtnetlink: policy rules that send
 * unmarked traffic to a table of the tunnel's own, that table's routes, the TUN's addresses and
 * link, and DNS. Callers change settingsRoutes_ and the starting_ and reasserting_ flags, then
 * syncBlocking works out the wanted routes and syncRoutes brings the table in line with them. The
 * installed sets remember what the kernel took, so a repeated call sends the differences. A record
 * in the state folder, written before the first rule, lets a later run remove, take over or keep
 * what an earlier one left.
 */
#include "tunneld/NetworkSettingsApplier.hpp"

#include "FileText.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>
#include <netlink/route/rule.h>
#include <netlink/socket.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include "OrvintaCoding/JSONLimits.hpp"
#include "platform/Files.hpp"

namespace orvinta::tunneld {

namespace {

// Written by writeRecord into the state folder and read back by takeOverLeftovers, removeLeftovers
// and keepLeftoverBlock. While it exists, a later run knows which table and mark to look for.
constexpr const char* kRecordName = "network.json";

using RouteKey = NetworkSettingsApplier::RouteKey;
using AddressKey = NetworkSettingsApplier::AddressKey;

std::runtime_error netlinkError(const std::string& what, int error) {
    return std::runtime_error(what + ": " + nl_geterror(error));
}

// Owns one libnl object and hands it to Put, the library's release function for that type, on
// destruction. It can be moved but not copied, so a reference is given back once; get() lends the
// pointer without giving up ownership.
template <class T, void (*Put)(T*)>
struct NetlinkObject {
    T* object = nullptr;
    NetlinkObject() = default;
    explicit NetlinkObject(T* o) : object(o) {}
    ~NetlinkObject() {
        if (object != nullptr) Put(object);
    }
    // The source is left null, so its destructor releases nothing.
    NetlinkObject(NetlinkObject&& other) noexcept : object(std::exchange(other.object, nullptr)) {}
    NetlinkObject(const NetlinkObject&) = delete;
    NetlinkObject& operator=(const NetlinkObject&) = delete;
    T* get() const { return object; }
};
using Address = NetlinkObject<nl_addr, nl_addr_put>;
using Link = NetlinkObject<rtnl_link, rtnl_link_put>;
using Route = NetlinkObject<rtnl_route, rtnl_route_put>;
using Rule = NetlinkObject<rtnl_rule, rtnl_rule_put>;
using InterfaceAddress = NetlinkObject<rtnl_addr, rtnl_addr_put>;
using Cache = NetlinkObject<nl_cache, nl_cache_free>;

struct SocketDeleter {
    void operator()(nl_sock* s) const { nl_socket_free(s); }
};
using Socket = std::unique_ptr<nl_sock, SocketDeleter>;

// A route socket in the calling thread's network namespace.
nl_sock* openRouteSocket() {
    // Either returns a connected socket that the caller must free, or frees it itself and throws.
    nl_sock* s = nl_socket_alloc();
    if (s == nullptr) throw std::runtime_error("cannot allocate a netlink socket");
    if (const int r = nl_connect(s, NETLINK_ROUTE); r < 0) {
        nl_socket_free(s);
        throw netlinkError("cannot open rtnetlink", r);
    }
    return s;
}

// Anything but AF_INET counts as IPv6 here, so callers filter out other families first.
int familyBits(int family) { return family == AF_INET ? 32 : 128; }

// The address text in canonical form with the bits past the prefix cleared.
std::string networkOf(int family, const std::string& text, int prefixLength) {
    unsigned char bytes[16] = {};
    if (::inet_pton(family, text.c_str(), bytes) != 1)
        throw std::runtime_error("\"" + text + "\" is not an IPv" + (family == AF_INET ? "4" : "6") + " address");
    const int size = familyBits(family) / 8;
    for (int i = 0; i < size; ++i) {
        const int keep = std::clamp(prefixLength - i * 8, 0, 8);
        bytes[i] &= static_cast<unsigned char>(0xff00 >> keep);
    }
    char out[INET6_ADDRSTRLEN];
    ::inet_ntop(family, bytes, out, sizeof out);
    return out;
}

std::string canonicalAddress(int family, const std::string& text) {
    // With the full length no bit is cleared, so this just normalizes the spelling. Two spellings
    // of one IPv6 address then give the same key in the installed sets.
    return networkOf(family, text, familyBits(family));
}

// "255.255.255.0" as 24; throws for a mask that is not one.
int prefixOfMask(const std::string& mask) {
    in_addr address{};
    if (::inet_pton(AF_INET, mask.c_str(), &address) != 1)
        throw std::runtime_error("\"" + mask + "\" is not an IPv4 subnet mask");
    const std::uint32_t bits = ntohl(address.s_addr);
    const int prefix = __builtin_popcount(bits);
    if (prefix != 32 && bits != (prefix == 0 ? 0u : ~0u << (32 - prefix)))
        throw std::runtime_error("\"" + mask + "\" is not a contiguous subnet mask");
    return prefix;
}

// Passes the length through unchanged or throws; 0 and the full length of the family are both
// allowed.
int checkedPrefix(int prefixLength, int family) {
    if (prefixLength < 0 || prefixLength > familyBits(family))
        throw std::runtime_error("prefix length " + std::to_string(prefixLength) + " is out of range");
    return prefixLength;
}

Address parseAddress(int family, const std::string& text, int prefixLength) {
    nl_addr* parsed = nullptr;
    if (const int r = nl_addr_parse(text.c_str(), family, &parsed); r < 0) throw netlinkError("address " + text, r);
    // The text carries no "/prefix", so the length parsed from it is the full one and has to be
    // replaced. The returned Address owns the parsed object.
    nl_addr_set_prefixlen(parsed, prefixLength);
    return Address(parsed);
}

std::string describe(const RouteKey& route) {
    const char* kind = route.type == RTN_THROW ? "throw " : route.type == RTN_BLACKHOLE ? "blackhole " : "";
    return kind + route.destination + "/" + std::to_string(route.prefixLength) + " metric " +
           std::to_string(route.metric);
}

// Builds the libnl object for one key; the caller adds or deletes it. tunIndex matters for unicast
// routes alone, so blackhole and throw routes can be built with 0 while there is no TUN.
Route buildRoute(const RouteKey& key, std::uint32_t table, int tunIndex) {
    Route route(rtnl_route_alloc());
    if (route.get() == nullptr) throw std::runtime_error("cannot allocate a route");
    rtnl_route_set_family(route.get(), static_cast<std::uint8_t>(key.family));
    rtnl_route_set_table(route.get(), table);
    const auto destination = parseAddress(key.family, key.destination, key.prefixLength);
    // The route takes its own reference to the address, so the local Address may go out of scope.
    rtnl_route_set_dst(route.get(), destination.get());
    rtnl_route_set_type(route.get(), static_cast<std::uint8_t>(key.type));
    rtnl_route_set_priority(route.get(), key.metric);
    rtnl_route_set_protocol(route.get(), RTPROT_STATIC);
    if (key.type == RTN_UNICAST) {
        rtnl_route_set_scope(route.get(), RT_SCOPE_LINK);
        rtnl_nexthop* hop = rtnl_route_nh_alloc();
        if (hop == nullptr) throw std::runtime_error("cannot allocate a next hop");
        rtnl_route_nh_set_ifindex(hop, tunIndex);
        // From here on the route owns the hop and frees it along with itself.
        rtnl_route_add_nexthop(route.get(), hop);
    } else {
        rtnl_route_set_scope(route.get(), RT_SCOPE_UNIVERSE);
    }
    return route;
}

// Adds or deletes one of the two policy rules, "not" included (libnl has no
// setter for it, so the built message gets the flag).
int sendRule(nl_sock* socket, bool add, int family, std::uint32_t priority, std::uint32_t mark, std::uint32_t table,
             bool invert) {
    Rule rule(rtnl_rule_alloc());
    rtnl_rule_set_family(rule.get(), family);
    rtnl_rule_set_prio(rule.get(), priority);
    rtnl_rule_set_mark(rule.get(), mark);
    // A mask of all ones compares the whole mark, not some of its bits.
    rtnl_rule_set_mask(rule.get(), 0xffffffffu);
    rtnl_rule_set_table(rule.get(), table);
    rtnl_rule_set_action(rule.get(), FR_ACT_TO_TBL);
    nl_msg* message = nullptr;
    // NLM_F_EXCL makes the kernel refuse a rule that is already there instead of adding a twin.
    // Callers take the resulting -NLE_EXIST as success, which makes adding repeatable.
    const int built = add ? rtnl_rule_build_add_request(rule.get(), NLM_F_EXCL, &message)
                          : rtnl_rule_build_delete_request(rule.get(), 0, &message);
    if (built < 0) return built;
    // With the flag the rule matches packets that do not carry the mark. It has to be set between
    // building and sending, since the message is what the kernel reads.
    if (invert) static_cast<fib_rule_hdr*>(nlmsg_data(nlmsg_hdr(message)))->flags |= FIB_RULE_INVERT;
    // Sends the message, frees it and waits for the kernel's answer, so a negative result is the
    // kernel's or the socket's error.
    return nl_send_sync(socket, message);
}

// Deletes every rule at the two priorities that points at the table or (the
// marked one) at main with this mark.
void deleteRules(nl_sock* socket, std::uint32_t mark, std::uint32_t table) {
    nl_cache* raw = nullptr;
    if (const int r = rtnl_rule_alloc_cache(socket, AF_UNSPEC, &raw); r < 0) throw netlinkError("cannot list rules", r);
    Cache rules(raw);
    // Plain pointers into the cache: `rules` must stay alive until the deletions below are done.
    std::vector<rtnl_rule*> doomed;
    for (nl_object* o = nl_cache_get_first(rules.get()); o != nullptr; o = nl_cache_get_next(o)) {
        auto* rule = reinterpret_cast<rtnl_rule*>(o);
        const auto priority = rtnl_rule_get_prio(rule);
        const auto ruleTable = rtnl_rule_get_table(rule);
        // The tunnel rule is known by its priority and table. The marked one points at the main
        // table, which others use too, so its mark is compared as well.
        const bool ours = (priority == NetworkSettingsApplier::kTunnelRulePriority && ruleTable == table) ||
                          (priority == NetworkSettingsApplier::kMarkedRulePriority && ruleTable == RT_TABLE_MAIN &&
                           rtnl_rule_get_mark(rule) == mark);
        if (ours) doomed.push_back(rule);
    }
    for (auto* rule : doomed)
        if (const int r = rtnl_rule_delete(socket, rule, 0); r < 0 && r != -NLE_OBJ_NOTFOUND)
            throw netlinkError("cannot delete a rule", r);
}

// Deletes every route of the table, both families.
void flushTable(nl_sock* socket, std::uint32_t table) {
    nl_cache* raw = nullptr;
    if (const int r = rtnl_route_alloc_cache(socket, AF_UNSPEC, 0, &raw); r < 0)
        throw netlinkError("cannot list routes", r);
    Cache routes(raw);
    // The cache lists routes of all tables, so the table is compared for each. The pointers belong
    // to the cache, which outlives the loop that deletes.
    std::vector<rtnl_route*> doomed;
    for (nl_object* o = nl_cache_get_first(routes.get()); o != nullptr; o = nl_cache_get_next(o)) {
        auto* route = reinterpret_cast<rtnl_route*>(o);
        if (rtnl_route_get_table(route) == table) doomed.push_back(route);
    }
    for (auto* route : doomed)
        if (const int r = rtnl_route_delete(socket, route, 0); r < 0 && r != -NLE_OBJ_NOTFOUND)
            throw netlinkError("cannot delete a route of table " + std::to_string(table), r);
}

// The key of a route as read from the kernel; nothing for one of no
// family of ours.
std::optional<RouteKey> routeKeyOf(rtnl_route* route) {
    const int family = rtnl_route_get_family(route);
    if (family != AF_INET && family != AF_INET6) return std::nullopt;
    nl_addr* destination = rtnl_route_get_dst(route);
    unsigned char bytes[16] = {};
    int prefix = 0;
    if (destination != nullptr && nl_addr_get_len(destination) > 0) {
        // Bounds the copy to the 16 bytes of the buffer.
        const auto length = std::min<unsigned>(nl_addr_get_len(destination), sizeof bytes);
        std::memcpy(bytes, nl_addr_get_binary_addr(destination), length);
        prefix = static_cast<int>(nl_addr_get_prefixlen(destination));
    }
    char text[INET6_ADDRSTRLEN];
    if (::inet_ntop(family, bytes, text, sizeof text) == nullptr) return std::nullopt;
    return RouteKey{family, text, prefix, rtnl_route_get_type(route), rtnl_route_get_priority(route)};
}

// Deletes every route of the table that is not one of `keep`.
void sweepTable(nl_sock* socket, std::uint32_t table, const std::set<RouteKey>& keep) {
    nl_cache* raw = nullptr;
    if (const int r = rtnl_route_alloc_cache(socket, AF_UNSPEC, 0, &raw); r < 0)
        throw netlinkError("cannot list routes", r);
    Cache routes(raw);
    std::vector<rtnl_route*> doomed;
    for (nl_object* o = nl_cache_get_first(routes.get()); o != nullptr; o = nl_cache_get_next(o)) {
        auto* route = reinterpret_cast<rtnl_route*>(o);
        if (rtnl_route_get_table(route) != table) continue;
        const auto key = routeKeyOf(route);
        // A route whose key cannot be read cannot be in `keep`, so it is deleted too.
        if (!key || !keep.count(*key)) doomed.push_back(route);
    }
    for (auto* route : doomed)
        if (const int r = rtnl_route_delete(socket, route, 0); r < 0 && r != -NLE_OBJ_NOTFOUND)
            throw netlinkError("cannot delete a route of table " + std::to_string(table), r);
}

// One blackhole default route per address family. Traffic that finds no more specific or preferred
// route in the tunnel's table is dropped here instead of going on to the main table.
std::set<RouteKey> floorRoutes() {
    return {{AF_INET, "0.0.0.0", 0, RTN_BLACKHOLE, NetworkSettingsApplier::kFloorMetric},
            {AF_INET6, "::", 0, RTN_BLACKHOLE, NetworkSettingsApplier::kFloorMetric}};
}

void writeStateFile(const std::filesystem::path& file, std::string_view content) {
    std::filesystem::create_directories(file.parent_path());
    platform::files::writeAtomically(file, content);
}

}  // namespace

// Builds two DNS configurators over the same resolv.conf path and state folder: dns_ uses the
// chosen backend for a tunnel's settings, blockDNS_ works on resolv.conf itself, with no interface
// needed. Their log callbacks capture `this`, so the object must stay where it was built. The
// route socket belongs to the network namespace of the constructing thread.
NetworkSettingsApplier::NetworkSettingsApplier(Options options)
    : options_(std::move(options)),
      dns_({options_.dnsBackend, options_.resolvConfPath, options_.stateDir},
           [this](std::string_view line) { log(line); }),
      blockDNS_({DNSConfigurator::Backend::resolvConf, options_.resolvConfPath, options_.stateDir},
                [this](std::string_view line) { log(line); }),
      socket_(openRouteSocket()) {}

NetworkSettingsApplier::~NetworkSettingsApplier() {
    try {
        // Nothing is removed unless this object still counts something as installed. hold()
        // empties these members for that reason: the block it leaves in the kernel survives the
        // destruction.
        if (rulesInstalled_ || !installedRoutes_.empty() || !installedAddresses_.empty()) remove();
    } catch (const std::exception& e) {
        log(std::string("cannot remove the network settings: ") + e.what());
    }
    // Freed last, since remove() talks to the kernel through it.
    nl_socket_free(socket_);
}

void NetworkSettingsApplier::log(std::string_view line) const {
    if (options_.log) options_.log(line);
    else std::cerr << "orvinta-tunneld: " << line << std::endl;
}

int NetworkSettingsApplier::interfaceIndex() const {
    rtnl_link* raw = nullptr;
    // Looked up by name on each call and not remembered, since a TUN that is created again gets
    // another index. Throws when there is no such interface, which callers that can do without a
    // TUN catch.
    if (const int r = rtnl_link_get_kernel(socket_, 0, options_.interfaceName.c_str(), &raw); r < 0)
        throw netlinkError("no interface " + options_.interfaceName, r);
    Link link(raw);
    return rtnl_link_get_ifindex(link.get());
}

// Saves what a later run needs to find and judge this run's state without this object: the table
// and mark, whether the block is to outlive the tunnel, and whose tunnel it was.
void NetworkSettingsApplier::writeRecord() const {
    const nlohmann::json record{{"interface", options_.interfaceName},
                                {"fwmark", options_.fwmark},
                                {"table", options_.table},
                                {"rulePriorities", {kMarkedRulePriority, kTunnelRulePriority}},
                                {"failClosed", options_.flags.failClosed},
                                {"excludeLocalNetworks", options_.flags.excludeLocalNetworks},
                                {"configuration", options_.configuration},
                                {"owner", options_.owner},
                                {"resolvConf", options_.resolvConfPath.string()}};
    writeStateFile(options_.stateDir / kRecordName, record.dump());
}

void NetworkSettingsApplier::installRules() {
    if (rulesInstalled_) return;
    // Comes before the first rule: if the process dies halfway through, the record already names
    // the table and mark to clean up.
    writeRecord();
    // For each family, marked packets look in the main table and all others in the tunnel's. The
    // second rule is the inverse of the first, so no packet matches both. Traffic that carries the
    // mark thus stays out of the tunnel.
    for (const int family : {AF_INET, AF_INET6}) {
        const char* name = family == AF_INET ? "IPv4" : "IPv6";
        if (const int r = sendRule(socket_, true, family, kMarkedRulePriority, options_.fwmark, RT_TABLE_MAIN, false);
            r < 0 && r != -NLE_EXIST)
            throw netlinkError(std::string("cannot add the ") + name + " rule for marked sockets", r);
        if (const int r = sendRule(socket_, true, family, kTunnelRulePriority, options_.fwmark, options_.table, true);
            r < 0 && r != -NLE_EXIST)
            throw netlinkError(std::string("cannot add the ") + name + " rule for the tunnel's table", r);
    }
    // Set after both families succeeded. When a rule fails, the next call starts over and passes
    // the ones already there through -NLE_EXIST.
    rulesInstalled_ = true;
}

// Computes the blackholes that the flags and the present phase ask for. failClosed alone gives the
// two floor routes at all times; while starting or reasserting, any of the three blocking flags
// adds two more at kBlockingMetric. With none of the flags the set is empty.
std::set<RouteKey> NetworkSettingsApplier::blockingRoutes() const {
    std::set<RouteKey> routes;
    if (options_.flags.failClosed) routes = floorRoutes();
    const bool blocks = options_.flags.includeAllNetworks || options_.flags.enforceRoutes || options_.flags.failClosed;
    if (blocks && (starting_ || reasserting_)) {
        routes.insert({AF_INET, "0.0.0.0", 0, RTN_BLACKHOLE, kBlockingMetric});
        routes.insert({AF_INET6, "::", 0, RTN_BLACKHOLE, kBlockingMetric});
    }
    return routes;
}

// Brings the tunnel's table from installedRoutes_ to `wanted`. Additions come before deletions, so
// a replacement is in place when the old route goes; the other order would open a gap between a
// block and the routes that take over from it.
void NetworkSettingsApplier::syncRoutes(const std::set<RouteKey>& wanted) {
    // Blackholes and throw routes need no TUN: they can come before it does.
    int tunIndex = 0;
    for (const auto& key : wanted) {
        if (installedRoutes_.count(key)) continue;
        // The TUN is looked up when the first unicast route needs it, at most once per call.
        if (key.type == RTN_UNICAST && tunIndex == 0) tunIndex = interfaceIndex();
        auto route = buildRoute(key, options_.table, tunIndex);
        // NLM_F_REPLACE lets the add succeed where an equal route is left from an earlier run.
        if (const int r = rtnl_route_add(socket_, route.get(), NLM_F_REPLACE); r < 0)
            throw netlinkError("cannot add the route " + describe(key) + " to table " + std::to_string(options_.table),
                               r);
        // Recorded one at a time after the kernel accepted it. If a later route fails and throws,
        // the set still tells what is installed and the next call goes on from there.
        installedRoutes_.insert(key);
    }
    for (auto it = installedRoutes_.begin(); it != installedRoutes_.end();) {
        if (wanted.count(*it)) {
            ++it;
            continue;
        }
        // Index 0 will do for a deletion, so a route can be taken out after the TUN is gone. The
        // kernel drops an interface's routes with it, hence -NLE_OBJ_NOTFOUND is accepted below.
        auto route = buildRoute(*it, options_.table, 0);
        if (const int r = rtnl_route_delete(socket_, route.get(), 0); r < 0 && r != -NLE_OBJ_NOTFOUND)
            throw netlinkError("cannot delete the route " + describe(*it), r);
        it = installedRoutes_.erase(it);
    }
}

// The single path by which a change of settingsRoutes_, starting_ or reasserting_ reaches the
// kernel: set those first, then call this. It is also what carries out the sweep that
// takeOverLeftovers asked for.
void NetworkSettingsApplier::syncBlocking() {
    auto wanted = settingsRoutes_;
    const auto blocking = blockingRoutes();
    wanted.insert(blocking.begin(), blocking.end());
    // Without the rules nothing looks in the tunnel's table and the blackholes would have no
    // effect. When there is nothing to block, the rules wait for apply().
    if (!blocking.empty()) installRules();
    syncRoutes(wanted);
    if (sweepTable_) {
        // Runs after syncRoutes, so the new blackholes stand before the earlier run's leftover
        // routes go. The flag is cleared on success, and a failed sweep is tried again with the
        // next sync.
        sweepTable(socket_, options_.table, installedRoutes_);
        sweepTable_ = false;
    }
}

// Decides what becomes of an earlier run's state before this run installs its own. Without a
// record there is nothing to do; with one, the rules and routes are either removed or, for a
// fail-closed run with the same table and mark, left in force and adopted.
void NetworkSettingsApplier::takeOverLeftovers() {
    const auto text = readWhole(options_.stateDir / kRecordName);
    if (!text) return;
    if (!options_.flags.failClosed) {
        // This run does not block: the earlier block goes first.
        removeLeftovers(options_.stateDir, options_.log);
        return;
    }
    // The table's blackholes hold on while this run's go in; the held DNS
    // goes back to the user's, as at any start.
    DNSConfigurator::removeLeftovers(options_.stateDir, options_.log);
    // Parsing without exceptions gives a discarded value for broken text, which leads to the
    // removal below. A record that lacks the table or the mark counts as matching, as value() then
    // returns this run's own.
    const auto record = nlohmann::json::parse(*text, nullptr, false);
    if (!record.is_discarded() && record.is_object() && record.value("table", options_.table) == options_.table &&
        record.value("fwmark", options_.fwmark) == options_.fwmark) {
        // The rules are the same: they stay, and are this run's now.
        sweepTable_ = true;
    } else {
        removeLeftovers(options_.stateDir, options_.log);
    }
}

// Puts the block up before the tunnel has settings, possibly before the TUN exists. It lasts until
// apply() clears starting_.
void NetworkSettingsApplier::applyBlocking() {
    // True while this object has installed nothing. Later calls skip the takeover, which would
    // otherwise treat this run's own record as a leftover.
    if (!rulesInstalled_ && installedRoutes_.empty() && installedAddresses_.empty()) takeOverLeftovers();
    starting_ = true;
    // The local networks stay reachable while everything else is blocked.
    const bool blocks = options_.flags.includeAllNetworks || options_.flags.enforceRoutes || options_.flags.failClosed;
    // Routes already taken from settings are left alone; they include the local subnets when the
    // flag asks for them.
    if (blocks && options_.flags.excludeLocalNetworks && settingsRoutes_.empty()) {
        int tunIndex = 0;
        try {
            tunIndex = interfaceIndex();
        } catch (const std::runtime_error&) {
            // No TUN yet: none of the addresses is its own.
        }
        for (const auto& subnet : localSubnets(tunIndex)) settingsRoutes_.insert(subnet);
    }
    syncBlocking();
}

// While reasserting, the blocking routes join the settings' routes, which stay in settingsRoutes_.
// Passing false takes them out again without another apply().
void NetworkSettingsApplier::setReasserting(bool reasserting) {
    reasserting_ = reasserting;
    syncBlocking();
}

std::vector<RouteKey> NetworkSettingsApplier::localSubnets(int tunIndex) const {
    nl_cache* raw = nullptr;
    if (const int r = rtnl_addr_alloc_cache(socket_, &raw); r < 0) throw netlinkError("cannot list addresses", r);
    Cache addresses(raw);
    std::vector<RouteKey> subnets;
    for (nl_object* o = nl_cache_get_first(addresses.get()); o != nullptr; o = nl_cache_get_next(o)) {
        auto* address = reinterpret_cast<rtnl_addr*>(o);
        const int family = rtnl_addr_get_family(address);
        // The TUN's own subnet must not be excluded from the tunnel. Index 0 belongs to no
        // interface, so with it no address is skipped on this ground.
        if (rtnl_addr_get_ifindex(address) == tunIndex || (family != AF_INET && family != AF_INET6)) continue;
        // Loopback (host scope) and link-local (link scope) addresses are no subnet of a network.
        if (rtnl_addr_get_scope(address) != RT_SCOPE_UNIVERSE) continue;
        const int prefix = rtnl_addr_get_prefixlen(address);
        nl_addr* local = rtnl_addr_get_local(address);
        // A full-length prefix such as /32 names a single host and has no neighbours to keep
        // reachable.
        if (local == nullptr || prefix <= 0 || prefix >= familyBits(family)) continue;
        char text[INET6_ADDRSTRLEN];
        if (::inet_ntop(family, nl_addr_get_binary_addr(local), text, sizeof text) == nullptr) continue;
        subnets.push_back({family, networkOf(family, text, prefix), prefix, RTN_THROW, kExcludedMetric});
    }
    return subnets;
}

// Replaces whatever settings were in force. The order is: check everything, rules, link,
// addresses, routes, DNS. Invalid input throws before the kernel is changed, whereas an error from
// the kernel leaves the steps before it in place, with the installed sets telling how far it got.
// The report names the settings that were accepted but have no effect.
NetworkSettingsApplier::Report NetworkSettingsApplier::apply(const platform::NEPacketTunnelNetworkSettings& settings) {
    Report report;
    // Everything is read and checked before the kernel is touched.
    std::set<AddressKey> addresses;
    std::set<RouteKey> routes;
    const auto ignoredGateway = [&](const std::optional<std::string>& gateway, const std::string& route) {
        if (gateway && !gateway->empty())
            report.notApplied.push_back("gateway " + *gateway + " of route " + route +
                                        ": ignored, a route into a TUN has no next hop");
    };
    if (const auto& v4 = settings.ipv4Settings) {
        if (v4->addresses.size() != v4->subnetMasks.size())
            throw std::runtime_error("IPv4 settings need one subnet mask per address");
        for (size_t i = 0; i < v4->addresses.size(); ++i)
            addresses.insert({AF_INET, canonicalAddress(AF_INET, v4->addresses[i]), prefixOfMask(v4->subnetMasks[i])});
        for (const auto* list : {&v4->includedRoutes, &v4->excludedRoutes}) {
            if (!*list) continue;
            // Included routes become unicast routes into the TUN; excluded ones become throw
            // routes, which pass the lookup on to the following rules.
            const bool included = list == &v4->includedRoutes;
            for (const auto& route : **list) {
                const int prefix = prefixOfMask(route.destinationSubnetMask);
                routes.insert({AF_INET, networkOf(AF_INET, route.destinationAddress, prefix), prefix,
                               included ? RTN_UNICAST : RTN_THROW, included ? kIncludedMetric : kExcludedMetric});
                ignoredGateway(route.gatewayAddress, route.destinationAddress + "/" + std::to_string(prefix));
            }
        }
    }
    if (const auto& v6 = settings.ipv6Settings) {
        if (v6->addresses.size() != v6->networkPrefixLengths.size())
            throw std::runtime_error("IPv6 settings need one prefix length per address");
        for (size_t i = 0; i < v6->addresses.size(); ++i)
            addresses.insert({AF_INET6, canonicalAddress(AF_INET6, v6->addresses[i]),
                              checkedPrefix(v6->networkPrefixLengths[i], AF_INET6)});
        for (const auto* list : {&v6->includedRoutes, &v6->excludedRoutes}) {
            if (!*list) continue;
            const bool included = list == &v6->includedRoutes;
            for (const auto& route : **list) {
                const int prefix = checkedPrefix(route.destinationNetworkPrefixLength, AF_INET6);
                routes.insert({AF_INET6, networkOf(AF_INET6, route.destinationAddress, prefix), prefix,
                               included ? RTN_UNICAST : RTN_THROW, included ? kIncludedMetric : kExcludedMetric});
                ignoredGateway(route.gatewayAddress, route.destinationAddress + "/" + std::to_string(prefix));
            }
        }
    }
    if (settings.mtu && (*settings.mtu < 576 || *settings.mtu > 65535))
        throw std::runtime_error("MTU " + std::to_string(*settings.mtu) + " is out of range");
    // dns_.apply comes last, so bad DNS settings have to be caught here, before rules and routes
    // are changed.
    if (settings.dnsSettings) DNSConfigurator::validate(*settings.dnsSettings);

    // Throws when the TUN does not exist, before any rule is added.
    const int tunIndex = interfaceIndex();
    // Needed here even though syncBlocking installs rules too: that one does so just for a block,
    // and a tunnel that does not block needs them as well.
    installRules();

    // The link: MTU and up.
    {
        rtnl_link* raw = nullptr;
        if (const int r = rtnl_link_get_kernel(socket_, tunIndex, nullptr, &raw); r < 0)
            throw netlinkError("no interface " + options_.interfaceName, r);
        Link link(raw);
        Link change(rtnl_link_alloc());
        // Without an MTU in the settings the interface keeps the one it has.
        if (settings.mtu) rtnl_link_set_mtu(change.get(), static_cast<unsigned>(*settings.mtu));
        // The link must be up before the unicast routes go in, as the kernel refuses routes over
        // an interface that is down.
        rtnl_link_set_flags(change.get(), IFF_UP);
        if (const int r = rtnl_link_change(socket_, link.get(), change.get(), 0); r < 0)
            throw netlinkError("cannot set up " + options_.interfaceName, r);
    }

    // Addresses: the new ones, then the old ones go.
    for (const auto& key : addresses) {
        if (installedAddresses_.count(key)) continue;
        InterfaceAddress address(rtnl_addr_alloc());
        rtnl_addr_set_ifindex(address.get(), tunIndex);
        rtnl_addr_set_family(address.get(), key.family);
        const auto local = parseAddress(key.family, key.address, key.prefixLength);
        rtnl_addr_set_local(address.get(), local.get());
        rtnl_addr_set_prefixlen(address.get(), key.prefixLength);
        // Skips duplicate address detection. Otherwise the address would be tentative at first and
        // not yet usable as a source.
        if (key.family == AF_INET6) rtnl_addr_set_flags(address.get(), IFA_F_NODAD);
        if (const int r = rtnl_addr_add(socket_, address.get(), NLM_F_REPLACE); r < 0)
            throw netlinkError("cannot add the address " + key.address + "/" + std::to_string(key.prefixLength), r);
        installedAddresses_.insert(key);
    }
    for (auto it = installedAddresses_.begin(); it != installedAddresses_.end();) {
        if (addresses.count(*it)) {
            ++it;
            continue;
        }
        InterfaceAddress address(rtnl_addr_alloc());
        rtnl_addr_set_ifindex(address.get(), tunIndex);
        rtnl_addr_set_family(address.get(), it->family);
        const auto local = parseAddress(it->family, it->address, it->prefixLength);
        rtnl_addr_set_local(address.get(), local.get());
        rtnl_addr_set_prefixlen(address.get(), it->prefixLength);
        // Both codes mean that the address is no longer there, which is the wanted result.
        if (const int r = rtnl_addr_delete(socket_, address.get(), 0); r < 0 && r != -NLE_OBJ_NOTFOUND &&
                                                                        r != -NLE_NOADDR)
            throw netlinkError("cannot delete the address " + it->address, r);
        it = installedAddresses_.erase(it);
    }

    // Routes, the local subnets read afresh.
    if (options_.flags.excludeLocalNetworks)
        for (const auto& subnet : localSubnets(tunIndex)) routes.insert(subnet);
    settingsRoutes_ = std::move(routes);
    // Has to be cleared before the sync. The single call then adds the tunnel's routes and
    // afterwards takes the start-up blackholes out; the floor of a fail-closed tunnel stays.
    starting_ = false;
    syncBlocking();

    if (settings.dnsSettings) {
        auto dns = dns_.apply(tunIndex, *settings.dnsSettings);
        report.dnsMethod = dns.method;
        report.notApplied.insert(report.notApplied.end(), dns.notApplied.begin(), dns.notApplied.end());
    } else {
        // Settings without DNS must also undo what an earlier apply() set.
        dns_.revert();
    }
    if (settings.proxySettings)
        report.notApplied.push_back("proxy settings: the system has no proxy configuration to take them");
    if (settings.tunnelOverheadBytes && !settings.mtu)
        report.notApplied.push_back("tunnel overhead bytes: the TUN keeps its MTU");
    // Logs the lines added in this method, told apart by how they begin. Those from dns_.apply go
    // back in the report without being logged here.
    for (const auto& line : report.notApplied)
        if (line.rfind("gateway ", 0) == 0 || line.rfind("proxy", 0) == 0 || line.rfind("tunnel overhead", 0) == 0)
            log("network setting not applied: " + line);
    return report;
}

// Takes the settings back but keeps the rules, and returns to the blocking phase of applyBlocking.
// The next apply() ends it.
void NetworkSettingsApplier::clearSettings() {
    const bool blocks = options_.flags.includeAllNetworks || options_.flags.enforceRoutes || options_.flags.failClosed;
    settingsRoutes_.clear();
    starting_ = true;
    if (blocks && options_.flags.excludeLocalNetworks) {
        int tunIndex = 0;
        try {
            tunIndex = interfaceIndex();
        } catch (const std::runtime_error&) {
        }
        for (const auto& subnet : localSubnets(tunIndex)) settingsRoutes_.insert(subnet);
    }
    // One sync replaces the tunnel's routes with the block, blackholes in first. It comes before
    // DNS and addresses are undone, so that traffic does not escape meanwhile.
    syncBlocking();
    dns_.revert();
    if (!installedAddresses_.empty()) {
        rtnl_link* raw = nullptr;
        // If the TUN is gone its addresses went with it, and just the set is left to clear.
        if (rtnl_link_get_kernel(socket_, 0, options_.interfaceName.c_str(), &raw) >= 0) {
            Link link(raw);
            for (const auto& key : installedAddresses_) {
                InterfaceAddress address(rtnl_addr_alloc());
                rtnl_addr_set_ifindex(address.get(), rtnl_link_get_ifindex(link.get()));
                rtnl_addr_set_family(address.get(), key.family);
                const auto local = parseAddress(key.family, key.address, key.prefixLength);
                rtnl_addr_set_local(address.get(), local.get());
                rtnl_addr_set_prefixlen(address.get(), key.prefixLength);
                rtnl_addr_delete(socket_, address.get(), 0);
            }
        }
        installedAddresses_.clear();
    }
}

void NetworkSettingsApplier::pointDNSNowhere() {
    // Both configurators work on the same resolv.conf path and state folder, so the tunnel's DNS
    // is taken back before the block's goes in.
    dns_.revert();
    platform::NEDNSSettings nowhere({kNowhereDNSServer});
    // Index 0 because this DNS belongs to no interface; the TUN may be gone by now.
    blockDNS_.apply(0, nowhere);
}

// Ends the tunnel but leaves the block standing if it is fail-closed. Returns true when a block
// was left and false when everything was removed instead. In the second case remove() may throw;
// in the first, failures are logged.
bool NetworkSettingsApplier::hold() {
    if (!options_.flags.failClosed || !rulesInstalled_) {
        remove();
        return false;
    }
    std::string failures;
    // Runs a step and collects its error text, so that a failure with the routes does not keep DNS
    // from being pointed away.
    const auto attempt = [&](const char* what, auto&& step) {
        try {
            step();
        } catch (const std::exception& e) {
            failures += std::string(failures.empty() ? "" : "; ") + what + ": " + e.what();
        }
    };
    // Only the blackholes (and the local subnets) stay; the TUN's routes go
    // with it, the addresses too.
    attempt("routes", [&] {
        // With both flags down, blockingRoutes yields the floor routes alone, and the sync deletes
        // the included routes and the start-up blackholes.
        starting_ = reasserting_ = false;
        settingsRoutes_.clear();
        if (options_.flags.excludeLocalNetworks) {
            int tunIndex = 0;
            try {
                tunIndex = interfaceIndex();
            } catch (const std::runtime_error&) {
            }
            for (const auto& subnet : localSubnets(tunIndex)) settingsRoutes_.insert(subnet);
        }
        syncBlocking();
    });
    attempt("DNS", [&] { pointDNSNowhere(); });
    // The kernel keeps the block; this object lets go of it.
    installedAddresses_.clear();
    installedRoutes_.clear();
    settingsRoutes_.clear();
    rulesInstalled_ = false;
    if (!failures.empty()) log("the block after the tunnel is not complete: " + failures);
    return true;
}

// Undoes everything, block included. Each step is tried even if an earlier one failed. Rules and
// routes are found by listing the kernel's by table and mark, not from the installed sets, so
// leftovers of an earlier run in the same table go too.
void NetworkSettingsApplier::remove() {
    std::string failures;
    const auto attempt = [&](const char* what, auto&& step) {
        try {
            step();
        } catch (const std::exception& e) {
            failures += std::string(failures.empty() ? "" : "; ") + what + ": " + e.what();
        }
    };
    attempt("DNS", [&] { dns_.revert(); });
    attempt("DNS", [&] { blockDNS_.revert(); });
    attempt("rules", [&] { deleteRules(socket_, options_.fwmark, options_.table); });
    attempt("routes", [&] { flushTable(socket_, options_.table); });
    attempt("addresses", [&] {
        rtnl_link* raw = nullptr;
        if (rtnl_link_get_kernel(socket_, 0, options_.interfaceName.c_str(), &raw) < 0) return;  // the TUN is gone
        Link link(raw);
        for (const auto& key : installedAddresses_) {
            InterfaceAddress address(rtnl_addr_alloc());
            rtnl_addr_set_ifindex(address.get(), rtnl_link_get_ifindex(link.get()));
            rtnl_addr_set_family(address.get(), key.family);
            const auto local = parseAddress(key.family, key.address, key.prefixLength);
            rtnl_addr_set_local(address.get(), local.get());
            rtnl_addr_set_prefixlen(address.get(), key.prefixLength);
            rtnl_addr_delete(socket_, address.get(), 0);
        }
        Link change(rtnl_link_alloc());
        rtnl_link_unset_flags(change.get(), IFF_UP);
        rtnl_link_change(socket_, link.get(), change.get(), 0);
    });
    // The members are cleared even after a failure, so the destructor does not try a second time.
    installedAddresses_.clear();
    installedRoutes_.clear();
    settingsRoutes_.clear();
    rulesInstalled_ = false;
    starting_ = reasserting_ = false;
    // Thrown before the record is deleted: after an incomplete removal the record still names the
    // table and mark, and removeLeftovers can finish the work in a later run.
    if (!failures.empty()) throw std::runtime_error("cannot remove all network settings: " + failures);
    std::error_code ignored;
    std::filesystem::remove(options_.stateDir / kRecordName, ignored);
}

// Cleans up after an earlier run using the state folder alone, so it works without an applier
// object. DNS is restored first, whether or not a network record exists.
void NetworkSettingsApplier::removeLeftovers(const std::filesystem::path& stateDir, const DNSConfigurator::Log& log) {
    DNSConfigurator::removeLeftovers(stateDir, log);
    const auto text = readWhole(stateDir / kRecordName);
    if (!text) return;
    const auto record = jsonlimits::parse<nlohmann::json>(*text);
    if (!record.is_discarded() && record.is_object() && record.contains("table") && record.contains("fwmark")) {
        // A socket of its own, since a static method has no socket_ to use.
        Socket socket(openRouteSocket());
        const auto table = record["table"].get<std::uint32_t>();
        deleteRules(socket.get(), record["fwmark"].get<std::uint32_t>(), table);
        flushTable(socket.get(), table);
        if (log) log("removed the rules and routes of table " + std::to_string(table) + " left by an earlier run");
    } else if (log) {
        log("the network record in " + stateDir.string() + " is unreadable; dropped");
    }
    std::error_code ignored;
    // Reached after a removal that did not throw or for an unreadable record, which would be of no
    // more use next time. The error_code overload keeps a failed deletion from throwing.
    std::filesystem::remove(stateDir / kRecordName, ignored);
}

// Rebuilds the block of a fail-closed tunnel whose process is gone and returns whose it is. Where
// the record is missing, incomplete or not fail-closed, the leftovers are removed and nothing is
// returned.
std::optional<NetworkSettingsApplier::LeftoverBlock> NetworkSettingsApplier::keepLeftoverBlock(
    const std::filesystem::path& stateDir, const DNSConfigurator::Log& log) {
    const auto text = readWhole(stateDir / kRecordName);
    const auto record = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
    // Gives the field if it is there as an unsigned number, otherwise nothing. That covers the
    // null value used when there is no record, where contains() is false.
    const auto number = [&](const char* name) {
        return record.contains(name) && record[name].is_number_unsigned() ? std::optional(record[name].get<std::uint32_t>())
                                                                          : std::nullopt;
    };
    // is_object() comes first because value() throws on anything else. The table, mark and
    // configuration name are all required; the owner is not, and falls back to 0.
    const bool failClosed = record.is_object() && record.value("failClosed", false) == true && number("table") &&
                            number("fwmark") && record.contains("configuration") && record["configuration"].is_string();
    if (!failClosed) {
        removeLeftovers(stateDir, log);
        return std::nullopt;
    }
    LeftoverBlock block{record["configuration"].get<std::string>(), number("owner").value_or(0)};
    const std::uint32_t table = *number("table");
    const std::uint32_t fwmark = *number("fwmark");
    try {
        Socket socket(openRouteSocket());
        // The blackholes first, then the rest of the table goes: never a moment
        // with nothing in the way.
        std::set<RouteKey> keep = floorRoutes();
        for (const auto& key : keep) {
            auto route = buildRoute(key, table, 0);
            if (const int r = rtnl_route_add(socket.get(), route.get(), NLM_F_REPLACE); r < 0)
                throw netlinkError("cannot add the route " + describe(key) + " to table " + std::to_string(table), r);
        }
        // The rules may have outlived the earlier process, in which case the kernel answers
        // -NLE_EXIST and they are kept as they are.
        for (const int family : {AF_INET, AF_INET6}) {
            if (const int r = sendRule(socket.get(), true, family, kMarkedRulePriority, fwmark, RT_TABLE_MAIN, false);
                r < 0 && r != -NLE_EXIST)
                throw netlinkError("cannot add the rule for marked sockets", r);
            if (const int r = sendRule(socket.get(), true, family, kTunnelRulePriority, fwmark, table, true);
                r < 0 && r != -NLE_EXIST)
                throw netlinkError("cannot add the rule for the tunnel's table", r);
        }
        if (record.value("excludeLocalNetworks", false) == true) {
            // Every link's subnets: the TUN is gone.
            Options options;
            options.table = table;
            options.fwmark = fwmark;
            options.stateDir = stateDir;
            options.log = log;
            // Built just to call localSubnets, which needs an object with a socket. It installs
            // nothing, so its destructor removes nothing and the block is untouched.
            NetworkSettingsApplier reader(std::move(options));
            for (const auto& subnet : reader.localSubnets(0)) {
                // Added to `keep` as well, or the sweep below would delete the route again.
                keep.insert(subnet);
                auto route = buildRoute(subnet, table, 0);
                rtnl_route_add(socket.get(), route.get(), NLM_F_REPLACE);
            }
        }
        // Clears out the earlier tunnel's other routes, now that the blackholes and rules are in
        // place.
        sweepTable(socket.get(), table, keep);
        // DNS points nowhere again, the user's own file kept for the release.
        DNSConfigurator::removeLeftovers(stateDir, log);
        DNSConfigurator nowhere({DNSConfigurator::Backend::resolvConf, record.value("resolvConf", std::string("/etc/resolv.conf")), stateDir}, log);
        nowhere.apply(0, platform::NEDNSSettings({kNowhereDNSServer}));
    } catch (const std::exception& e) {
        // What of it is there stays, and the record names it for the release.
        if (log) log(std::string("cannot rebuild all of the block an earlier run left: ") + e.what());
    }
    if (log) log("kept the block of tunnel " + block.configuration + " left by an earlier run");
    // Returned even if the rebuilding failed partway, so the caller learns which configuration and
    // owner the block belongs to and can still release it.
    return block;
}

}  // namespace orvinta::tunneld
