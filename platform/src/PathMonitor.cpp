/*
 * Watches the network interfaces of the current namespace over rtnetlink and tells a handler
 * whenever the resulting path changes. A thread started by the monitor waits on two descriptors,
 * one for cancellation and one for kernel notifications. Notifications serve just as a signal:
 * after each burst the link, address and route tables are dumped anew, joined by interface index
 * and boiled down to a sorted list of usable interfaces with a status. The thread compares that
 * path with the last one, stores it for currentPath() and calls the handler. If the kernel socket
 * fails, an empty path is reported until it can be reopened.
 */
#include "platform/PathMonitor.hpp"

#include "platform/JoiningThread.hpp"

#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace orvinta::platform {

// An interface that is available but carries no default route does not count: Wi-Fi that is up
// beside a wired default route is not in use.
bool NetworkPath::usesInterfaceType(InterfaceType type) const {
    return std::any_of(availableInterfaces.begin(), availableInterfaces.end(),
                       [type](const NetworkInterface& i) { return i.type == type && i.carriesDefaultRoute; });
}

// The order of the tests decides. Cellular comes before the Ethernet check because a modem's link
// may present itself as Ethernet, and it must not end up as wired. After that check, an
// Ethernet-type link without a kind is wireless or wired hardware, while one with a kind must be
// on the wired list: "bridge" gives wiredEthernet, "vxlan" gives other.
InterfaceType classifyLink(const LinkTraits& link) {
    static constexpr std::array<std::string_view, 2> cellularKinds{"wwan", "rmnet"};
    // Links that carry an Ethernet segment of the machine's own network.
    static constexpr std::array<std::string_view, 7> wiredKinds{"veth",    "bridge", "bond",  "team",
                                                                "macvlan", "ipvlan", "vlan"};
#ifndef ARPHRD_RAWIP
    constexpr unsigned ARPHRD_RAWIP = 519;
#endif
    const auto in = [](const auto& list, std::string_view kind) {
        return std::find(list.begin(), list.end(), kind) != list.end();
    };
    if (link.loopback || link.arpType == ARPHRD_LOOPBACK) return InterfaceType::loopback;
    // Raw IP alone means cellular just for links without a kind; a virtual link of that type falls
    // through to other.
    if (in(cellularKinds, link.kind) || link.devType == "wwan" ||
        (link.kind.empty() && link.arpType == ARPHRD_RAWIP))
        return InterfaceType::cellular;
    if (link.arpType != ARPHRD_ETHER) return InterfaceType::other;
    if (link.kind.empty() && (link.wireless || link.devType == "wlan")) return InterfaceType::wifi;
    if (link.kind.empty() || in(wiredKinds, link.kind)) return InterfaceType::wiredEthernet;
    return InterfaceType::other;
}

namespace {

// What sysfs adds about a link: wireless and uevent's DEVTYPE.
struct SysfsFacts {
    bool wireless = false;
    std::string devType;
};

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Read only when /sys/class/net shows the link of this namespace under that
// name (sysfs belongs to the namespace that mounted it).
SysfsFacts readSysfs(const std::string& name, int index) {
    SysfsFacts facts;
    // The name becomes one component of a path, so names that would lead to another directory are
    // turned away and leave the facts at their defaults.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return facts;
    const std::string base = "/sys/class/net/" + name;
    std::ifstream indexFile(base + "/ifindex");
    int sysIndex = 0;
    if (!(indexFile >> sysIndex) || sysIndex != index) return facts;
    facts.wireless = exists(base + "/wireless") || exists(base + "/phy80211");
    std::ifstream uevent(base + "/uevent");
    for (std::string line; std::getline(uevent, line);) {
        // The prefix is 8 characters long, so "DEVTYPE=wlan" yields "wlan".
        if (line.rfind("DEVTYPE=", 0) == 0) facts.devType = line.substr(8);
    }
    return facts;
}

// An rtnetlink socket of this namespace, or -1.
class NetlinkSocket {
public:
    // A socket or bind failure leaves fd() at -1, which callers must test. With groups at 0 the
    // socket gets no notifications and serves for a dump.
    explicit NetlinkSocket(std::uint32_t groups = 0) {
        fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (fd_ < 0) return;
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = groups;
        if (groups != 0) {
            // Room for bursts such as a tunnel installing many routes at once.
            const int size = 4 << 20;
            // The forced variant may exceed the system's limit but needs a privilege; the plain
            // one is capped by that limit. Should both fall short, receive() still recovers from
            // an overflow.
            if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
                ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) reset();
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    ~NetlinkSocket() { reset(); }

    int fd() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// The attributes of one rtnetlink message (or of a nested attribute).
template <typename Body>
void forEachAttribute(const rtattr* first, std::size_t length, Body body) {
    // The RTA macros count down a signed length. Stepping over the padding of the last attribute
    // can take it below zero, which ends the loop, so the size is clamped to what an int can hold.
    int left = static_cast<int>(std::min<std::size_t>(length, std::numeric_limits<int>::max()));
    for (const rtattr* a = first; RTA_OK(a, left); a = RTA_NEXT(a, left)) body(*a);
}

// Gives nothing when the payload is too short for the value. The bytes are copied because
// attributes are aligned to 4 bytes, which may not suit every Value.
template <typename Value>
std::optional<Value> attributeValue(const rtattr& a) {
    if (RTA_PAYLOAD(&a) < sizeof(Value)) return std::nullopt;
    Value value;
    std::memcpy(&value, RTA_DATA(&a), sizeof value);
    return value;
}

// The text ends at the first NUL or at the end of the payload, so a missing terminator does not
// lead past the attribute.
std::string attributeText(const rtattr& a) {
    const auto* data = static_cast<const char*>(RTA_DATA(&a));
    return std::string(data, ::strnlen(data, RTA_PAYLOAD(&a)));
}

// Dumps one kind of rtnetlink object (RTM_GETLINK, RTM_GETADDR, RTM_GETROUTE)
// of every family, handing each message to `body`; false when the dump
// failed or was interrupted by a change.
template <typename Body>
bool dump(std::uint16_t type, std::span<char> buffer, Body body) {
    // Each dump has a socket of its own, so its replies do not mix with change notifications, and
    // the rest of an abandoned dump goes away with it.
    NetlinkSocket socket;
    if (socket.fd() < 0) return false;
    struct {
        nlmsghdr header;
        rtgenmsg message;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof request.message);
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.message.rtgen_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket.fd(), &request, request.header.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(request.header.nlmsg_len))
        return false;
    // A namespace's tables are finite; so is the wait for their end.
    for (int reads = 0; reads < 65536; ++reads) {
        pollfd readable{socket.fd(), POLLIN, 0};
        // Five seconds without any data count as a failed dump.
        if (::poll(&readable, 1, 5000) != 1) return false;
        sockaddr_nl sender{};
        socklen_t senderLength = sizeof sender;
        const ssize_t n = ::recvfrom(socket.fd(), buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        // Only the kernel answers a dump; another process may send here too.
        if (senderLength != sizeof sender || sender.nl_pid != 0) continue;
        // Unsigned, as the header's length it is compared with.
        auto left = static_cast<unsigned>(n);
        for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != request.header.nlmsg_seq) continue;
            // Tested before the end marker, so that an interrupted dump is not taken as complete.
            // By then `body` may have seen part of the table, so on false the caller must discard
            // what it gathered.
            if ((h->nlmsg_flags & NLM_F_DUMP_INTR) != 0) return false;
            if (h->nlmsg_type == NLMSG_DONE) return true;
            if (h->nlmsg_type == NLMSG_ERROR) return false;
            body(*h);
        }
    }
    return false;
}

// Matches fe80::/10: the mask keeps the top two bits of the second byte, so fe80 to febf match
// (0xbf & 0xc0 is 0x80) and fec0 does not.
bool isIPv6LinkLocal(const rtattr& address) {
    if (RTA_PAYLOAD(&address) != 16) return false;
    const auto* bytes = static_cast<const unsigned char*>(RTA_DATA(&address));
    return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

// The namespace's path as rtnetlink tells it: subscribed to its link,
// address and route changes, it reads the three tables again after each
// burst of changes.
class Watcher {
public:
    Watcher() = default;
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    bool isOpen() const { return events_ && events_->fd() >= 0; }

    bool open() {
        close();
        events_.emplace(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE);
        // Subscribed first, so that no change between the reads goes unseen.
        if (!isOpen() || !refresh()) {
            close();
            return false;
        }
        // Set even if refresh() found the same path as before the socket was lost: the thread may
        // have reported an empty path meanwhile and would otherwise go on repeating it.
        dirty_ = true;
        return true;
    }

    void close() { events_.reset(); }

    // Needs an open watcher, as does receive(): both use events_ without a check.
    int fd() const { return events_->fd(); }

    // Takes the waiting notifications and, when there were any, reads the
    // tables again; false when the socket failed or a read did.
    bool receive() {
        bool changed = false;
        // Drains the socket until it would block, without parsing anything. A hundred queued
        // notifications thus cost one reading of the tables.
        for (;;) {
            sockaddr_nl sender{};
            socklen_t senderLength = sizeof sender;
            const ssize_t n = ::recvfrom(events_->fd(), storage_.get(), bufferSize, MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&sender), &senderLength);
            if (n > 0) {
                // A change is what the kernel tells; anyone else's message is dropped.
                changed = changed || (senderLength == sizeof sender && sender.nl_pid == 0);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // Notifications lost to an overflow: the reads below catch up.
            if (n < 0 && errno == ENOBUFS) {
                changed = true;
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            // Reached on end of data or any other error; the thread then closes the watcher and
            // opens a new one.
            return false;
        }
        return !changed || refresh();
    }

    bool takeDirty() { return std::exchange(dirty_, false); }

    NetworkPath path() const { return path_; }

private:
    struct Entry {
        NetworkInterface interface;
        unsigned flags = 0;
        bool hasAddress = false;
        // Starts at the maximum so that the first default route found replaces it through
        // std::min.
        std::uint32_t metric = std::numeric_limits<std::uint32_t>::max();
    };

    // A few tries: a dump that a change interrupted is read again.
    bool refresh() {
        for (int attempt = 0; attempt < 4; ++attempt) {
            if (auto entries = readTables()) {
                NetworkPath path = pathOf(*entries);
                // The first reading counts as news even if it equals the default-constructed
                // path_.
                if (path != path_ || !delivered_) dirty_ = true;
                delivered_ = true;
                path_ = std::move(path);
                return true;
            }
        }
        return false;
    }

    // Links are read first because addresses and routes are attached to them by index; those that
    // name an unknown index are ignored. A failure in any of the three dumps discards the whole
    // result, so a half-read state never becomes a path.
    std::optional<std::map<int, Entry>> readTables() {
        std::map<int, Entry> entries;
        const bool links = dump(RTM_GETLINK, buffer(), [&](const nlmsghdr& h) {
            // The length is checked before the fixed part of the message is read; the address and
            // route handlers do the same.
            if (h.nlmsg_type != RTM_NEWLINK || h.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
            const auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(&h));
            if (link->ifi_family != AF_UNSPEC || link->ifi_index <= 0) return;  // bridge port records and the like
            std::string name, kind;
            forEachAttribute(IFLA_RTA(link), IFLA_PAYLOAD(&h), [&](const rtattr& a) {
                if (a.rta_type == IFLA_IFNAME) name = attributeText(a);
                if (a.rta_type == IFLA_LINKINFO) {
                    forEachAttribute(static_cast<const rtattr*>(RTA_DATA(&a)), RTA_PAYLOAD(&a), [&](const rtattr& info) {
                        if (info.rta_type == IFLA_INFO_KIND) kind = attributeText(info);
                    });
                }
            });
            Entry& entry = entries[link->ifi_index];
            entry.interface.name = name;
            entry.interface.index = link->ifi_index;
            entry.flags = link->ifi_flags;
            entry.interface.type =
                classify(link->ifi_index, name, std::move(kind), link->ifi_type, (link->ifi_flags & IFF_LOOPBACK) != 0);
        });
        if (!links) return std::nullopt;
        const bool addresses = dump(RTM_GETADDR, buffer(), [&](const nlmsghdr& h) {
            if (h.nlmsg_type != RTM_NEWADDR || h.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
            const auto* address = static_cast<const ifaddrmsg*>(NLMSG_DATA(&h));
            const auto found = entries.find(static_cast<int>(address->ifa_index));
            if (found == entries.end()) return;
            if (address->ifa_family == AF_INET6) {
                // The header field has room for 8 bits of flags; the IFA_FLAGS attribute, when
                // present, carries all 32 and takes precedence.
                std::uint32_t flags = address->ifa_flags;
                const rtattr* local = nullptr;
                const rtattr* peer = nullptr;
                forEachAttribute(IFA_RTA(address), IFA_PAYLOAD(&h), [&](const rtattr& a) {
                    if (a.rta_type == IFA_FLAGS) flags = attributeValue<std::uint32_t>(a).value_or(flags);
                    if (a.rta_type == IFA_LOCAL) local = &a;
                    if (a.rta_type == IFA_ADDRESS) peer = &a;
                });
                // A tentative address is still being checked for duplicates and a failed one was
                // found to be taken, so neither can carry traffic.
                if ((flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) != 0) return;
                // On a point-to-point link IFA_ADDRESS is the far end and IFA_LOCAL the own
                // address; without a peer, IPv6 sends IFA_ADDRESS alone. A link-local address does
                // not make an interface usable here, whereas any IPv4 address does.
                if (const rtattr* own = local ? local : peer; own && isIPv6LinkLocal(*own)) return;
            } else if (address->ifa_family != AF_INET) {
                return;
            }
            found->second.hasAddress = true;
        });
        if (!addresses) return std::nullopt;
        const bool routes = dump(RTM_GETROUTE, buffer(), [&](const nlmsghdr& h) {
            if (h.nlmsg_type != RTM_NEWROUTE || h.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
            const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(&h));
            if (route->rtm_family != AF_INET && route->rtm_family != AF_INET6) return;
            // A destination prefix of length 0 is a default route. Requiring unicast leaves out
            // blackhole and unreachable defaults, which lead nowhere.
            if (route->rtm_type != RTN_UNICAST || route->rtm_dst_len != 0) return;
            // The header field is 8 bits wide, so table numbers above 255 arrive in RTA_TABLE. A
            // route without a priority attribute keeps metric 0, the most preferred.
            std::uint32_t table = route->rtm_table;
            std::uint32_t metric = 0;
            std::vector<int> hops;
            forEachAttribute(RTM_RTA(route), RTM_PAYLOAD(&h), [&](const rtattr& a) {
                if (a.rta_type == RTA_TABLE) table = attributeValue<std::uint32_t>(a).value_or(table);
                if (a.rta_type == RTA_PRIORITY) metric = attributeValue<std::uint32_t>(a).value_or(metric);
                if (a.rta_type == RTA_OIF) {
                    if (const auto index = attributeValue<std::int32_t>(a)) hops.push_back(*index);
                }
                // A multipath route lists several next hops, each with its own interface; all of
                // them are credited with the route and its metric.
                if (a.rta_type == RTA_MULTIPATH) {
                    const auto* hop = static_cast<const rtnexthop*>(RTA_DATA(&a));
                    std::size_t left = RTA_PAYLOAD(&a);
                    while (left >= sizeof(rtnexthop) && hop->rtnh_len >= sizeof(rtnexthop) && hop->rtnh_len <= left) {
                        hops.push_back(hop->rtnh_ifindex);
                        // Records are padded to 4 bytes, but the last may lack its padding. With
                        // 10 bytes left and a record of 10, the aligned step would be 12; capping
                        // it at 10 brings the unsigned `left` to 0 instead of wrapping round.
                        const std::size_t step = std::min<std::size_t>(RTNH_ALIGN(hop->rtnh_len), left);
                        left -= step;
                        hop = reinterpret_cast<const rtnexthop*>(reinterpret_cast<const char*>(hop) + step);
                    }
                }
            });
            // The local table holds the kernel's routes to the machine's own addresses. Defaults
            // in any other table count, not just those in the main one.
            if (table == RT_TABLE_LOCAL) return;
            for (const int index : hops) {
                const auto found = entries.find(index);
                if (found == entries.end()) continue;
                found->second.interface.carriesDefaultRoute = true;
                // With default routes of metric 600 and 100 on one interface, 100 is kept.
                found->second.metric = std::min(found->second.metric, metric);
            }
        });
        if (!routes) return std::nullopt;
        return entries;
    }

    NetworkPath pathOf(const std::map<int, Entry>& entries) {
        // Forgets links that are gone, so that a new link given the same index has its sysfs facts
        // read afresh.
        std::erase_if(sysfs_, [&](const auto& known) { return !entries.contains(known.first); });

        std::vector<const Entry*> available;
        for (const auto& [index, entry] : entries) {
            // Available means enabled by the administrator, operational, and holding at least one
            // address that readTables() accepted.
            if ((entry.flags & IFF_UP) != 0 && (entry.flags & IFF_RUNNING) != 0 && entry.hasAddress)
                available.push_back(&entry);
        }
        // Default-route interfaces come first, lower metrics before higher. Wired at 100, Wi-Fi at
        // 600 and a bridge without a default route come out in that order. Ties stay in index
        // order, since the map is walked by index and the sort is stable; a steady order matters
        // because paths are compared to detect a change.
        std::stable_sort(available.begin(), available.end(), [](const Entry* a, const Entry* b) {
            if (a->interface.carriesDefaultRoute != b->interface.carriesDefaultRoute)
                return a->interface.carriesDefaultRoute;
            return a->metric < b->metric;
        });
        NetworkPath path;
        for (const Entry* entry : available) {
            path.availableInterfaces.push_back(entry->interface);
            if (entry->interface.carriesDefaultRoute && entry->interface.type != InterfaceType::loopback)
                path.status = PathStatus::satisfied;
        }
        return path;
    }

    // Sysfs facts are cached by index, because the tables are read after every burst and each
    // lookup opens several files. A renamed link is looked up again, as the name is part of the
    // sysfs path.
    InterfaceType classify(int index, const std::string& name, std::string kind, unsigned arpType, bool loopback) {
        auto& known = sysfs_[index];
        if (!known || known->first != name) known.emplace(name, readSysfs(name, index));
        LinkTraits traits;
        traits.kind = std::move(kind);
        traits.arpType = arpType;
        traits.loopback = loopback;
        traits.wireless = known->second.wireless;
        traits.devType = known->second.devType;
        return classifyLink(traits);
    }

    std::optional<NetlinkSocket> events_;
    // Messages are read into it (new's alignment suits a netlink header);
    // left uninitialised, so only the pages messages reach become resident.
    static constexpr std::size_t bufferSize = 32768;
    std::unique_ptr<char[]> storage_{new char[bufferSize]};
    // Shared by receive() and the dumps. That works because receive() has finished draining before
    // refresh() starts, and the dumps run one after another, each copying what it keeps.
    std::span<char> buffer() { return {storage_.get(), bufferSize}; }
    NetworkPath path_;
    bool delivered_ = false;
    bool dirty_ = false;
    std::map<int, std::optional<std::pair<std::string, SysfsFacts>>> sysfs_;
};

// The monitor whose thread this is, if any.
thread_local const void* monitorOfThisThread = nullptr;

// The monitor and its thread both own Shared, so the state the loop uses survives whichever of
// them goes first. Everything the two exchange passes through it.
class NetlinkPathMonitor final : public PathMonitor {
public:
    NetlinkPathMonitor() : shared_(std::make_shared<Shared>()) {}

    ~NetlinkPathMonitor() override {
        cancel();
        // Dropped from inside its own handler, the thread finishes on its
        // own, holding what it uses.
        std::lock_guard guard(threadLock_);
        thread_.release();
    }

    void start(UpdateHandler handler, std::string label) override {
        std::lock_guard guard(threadLock_);
        // A monitor runs once: a second start, or a start after cancel(), does nothing and drops
        // the handler.
        if (started_ || shared_->cancelled.load()) return;
        started_ = true;
        // Must be set before the thread exists, since the thread reads it without a lock.
        shared_->handler = std::move(handler);
        thread_ = JoiningThread([shared = shared_, label = std::move(label)]() mutable { run(shared, std::move(label)); });
    }

    void cancel() override {
        shared_->cancel();
        // From inside the handler: the thread ends once the handler returns.
        // Taking the lock here could wait on a join of this very thread.
        if (monitorOfThisThread == shared_.get()) return;
        std::lock_guard guard(threadLock_);
        thread_.release();
    }

    // Until the thread has stored its first path, this returns a default-constructed one.
    NetworkPath currentPath() const override {
        std::lock_guard guard(shared_->lock);
        return shared_->current;
    }

private:
    struct Shared {
        Shared() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
        ~Shared() {
            if (wake >= 0) ::close(wake);
        }
        void cancel() {
            // The flag is set before the wake-up, so the thread finds it when it wakes. The
            // eventfd is not read anywhere, so it stays readable and a poll() that begins after
            // the write returns at once too.
            cancelled.store(true);
            const std::uint64_t one = 1;
            if (wake >= 0) {
                [[maybe_unused]] const auto written = ::write(wake, &one, sizeof one);
            }
        }

        std::atomic<bool> cancelled{false};
        int wake;
        UpdateHandler handler;  // used by the monitor thread only
        mutable std::mutex lock;
        NetworkPath current;
    };

    static void run(std::shared_ptr<Shared> shared, std::string label) {
        // Thread names hold 15 bytes: keep the label's last part.
        const auto dot = label.rfind('.');
        // "app.net.connectivity-watch" becomes "connectivity-wa". A longer name would be refused
        // by pthread_setname_np, not shortened.
        const std::string name = (dot == std::string::npos ? label : label.substr(dot + 1)).substr(0, 15);
        pthread_setname_np(pthread_self(), name.c_str());
        // Set before the handler can run, so that a cancel() made inside it is recognised and does
        // not wait for its own thread.
        monitorOfThisThread = shared.get();

        Watcher watcher;
        bool delivered = false;
        NetworkPath last;
        while (!shared->cancelled.load()) {
            int timeout = -1;
            if (!watcher.isOpen() && !watcher.open()) {
                watcher.close();
                timeout = 1000;  // try again in a second; meanwhile there is no path
            }
            // An open watcher with news gives its new path, one without news repeats the last, and
            // a closed one gives an empty path.
            NetworkPath path = watcher.isOpen() ? (watcher.takeDirty() ? watcher.path() : last) : NetworkPath{};
            // The first pass delivers whatever it has, even an empty path; later passes deliver
            // changes alone.
            if (!delivered || path != last) {
                {
                    // The lock is released before the handler is called, so the handler may call
                    // currentPath() without a deadlock.
                    std::lock_guard guard(shared->lock);
                    shared->current = path;
                }
                // Looked at once more because reading the tables can take a while, and a cancel()
                // during that time should keep the handler from being called.
                if (shared->cancelled.load()) break;
                delivered = true;
                last = path;
                if (shared->handler) shared->handler(last);
            }

            // poll() ignores a negative descriptor, so while the watcher is closed just the
            // wake-up or the timeout ends the wait.
            pollfd fds[2] = {{shared->wake, POLLIN, 0}, {watcher.isOpen() ? watcher.fd() : -1, POLLIN, 0}};
            if (::poll(fds, 2, timeout) < 0) continue;
            // After a failed receive() the next pass reopens the watcher at once; the one-second
            // pause applies when opening itself fails.
            if ((fds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0 && !watcher.receive()) watcher.close();
        }
        // Releases the handler and what it captured here, on the monitor thread, as the monitor
        // may keep Shared alive much longer.
        shared->handler = nullptr;
    }

    std::shared_ptr<Shared> shared_;
    // Guards thread_ and started_ among start(), cancel() and the destructor; the path has its own
    // lock in Shared.
    std::mutex threadLock_;
    JoiningThread thread_;
    bool started_ = false;
};

}  // namespace

// The monitor is idle until start() is called; no thread or netlink socket exists before that.
std::unique_ptr<PathMonitor> makePathMonitor() { return std::make_unique<NetlinkPathMonitor>(); }

}  // namespace orvinta::platform
