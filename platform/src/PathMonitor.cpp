#include "platform/PathMonitor.hpp"

#include "platform/JoiningThread.hpp"

#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/if.h>
#include <netlink/cache.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>
#include <netlink/socket.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace orvinta::platform {

bool NetworkPath::usesInterfaceType(InterfaceType type) const {
    return std::any_of(availableInterfaces.begin(), availableInterfaces.end(),
                       [type](const NetworkInterface& i) { return i.type == type && i.carriesDefaultRoute; });
}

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
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return facts;
    const std::string base = "/sys/class/net/" + name;
    std::ifstream indexFile(base + "/ifindex");
    int sysIndex = 0;
    if (!(indexFile >> sysIndex) || sysIndex != index) return facts;
    facts.wireless = exists(base + "/wireless") || exists(base + "/phy80211");
    std::ifstream uevent(base + "/uevent");
    for (std::string line; std::getline(uevent, line);) {
        if (line.rfind("DEVTYPE=", 0) == 0) facts.devType = line.substr(8);
    }
    return facts;
}

bool isIPv6LinkLocal(nl_addr* address) {
    if (address == nullptr || nl_addr_get_len(address) != 16) return false;
    const auto* bytes = static_cast<const unsigned char*>(nl_addr_get_binary_addr(address));
    return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

template <typename Object, typename Body>
void forEach(nl_cache* cache, Body body) {
    for (nl_object* object = nl_cache_get_first(cache); object != nullptr; object = nl_cache_get_next(object)) {
        body(reinterpret_cast<Object*>(object));
    }
}

// The rtnetlink caches of one namespace, kept current by a cache manager.
class Watcher {
public:
    Watcher() = default;
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;
    ~Watcher() { close(); }

    bool isOpen() const { return manager_ != nullptr; }

    bool open() {
        close();
        socket_ = nl_socket_alloc();
        if (socket_ == nullptr) return false;
        if (nl_cache_mngr_alloc(socket_, NETLINK_ROUTE, 0, &manager_) < 0) {
            manager_ = nullptr;
            close();
            return false;
        }
        // Room for bursts such as a tunnel installing many routes at once.
        nl_socket_set_buffer_size(socket_, 4 << 20, 0);
        if (nl_cache_mngr_add(manager_, "route/link", &Watcher::changed, this, &links_) < 0 ||
            nl_cache_mngr_add(manager_, "route/addr", &Watcher::changed, this, &addresses_) < 0 ||
            nl_cache_mngr_add(manager_, "route/route", &Watcher::changed, this, &routes_) < 0) {
            close();
            return false;
        }
        dirty_ = true;
        return true;
    }

    void close() {
        if (manager_ != nullptr) nl_cache_mngr_free(manager_);  // frees the caches too
        if (socket_ != nullptr) nl_socket_free(socket_);
        manager_ = nullptr;
        socket_ = nullptr;
        links_ = addresses_ = routes_ = nullptr;
    }

    int fd() const { return nl_cache_mngr_get_fd(manager_); }

    // Applies pending notifications; false when the caches lost track and must
    // be built again: the socket overflowed or failed, or a link changed (the
    // kernel drops the IPv4 routes of a link that goes down or away without
    // a notification).
    bool receive() {
        linksChanged_ = false;
        return nl_cache_mngr_data_ready(manager_) >= 0 && !linksChanged_;
    }

    bool takeDirty() { return std::exchange(dirty_, false); }

    NetworkPath path() {
        struct Entry {
            NetworkInterface interface;
            unsigned flags = 0;
            bool hasAddress = false;
            std::uint32_t metric = std::numeric_limits<std::uint32_t>::max();
        };
        std::map<int, Entry> entries;
        forEach<rtnl_link>(links_, [&](rtnl_link* link) {
            if (rtnl_link_get_family(link) != AF_UNSPEC) return;  // bridge port records and the like
            const int index = rtnl_link_get_ifindex(link);
            if (index <= 0) return;
            Entry& entry = entries[index];
            const char* name = rtnl_link_get_name(link);
            entry.interface.name = name != nullptr ? name : "";
            entry.interface.index = index;
            entry.flags = rtnl_link_get_flags(link);
            const char* kind = rtnl_link_get_type(link);
            entry.interface.type = classify(index, entry.interface.name, kind != nullptr ? kind : "",
                                            rtnl_link_get_arptype(link), (entry.flags & IFF_LOOPBACK) != 0);
        });
        forEach<rtnl_addr>(addresses_, [&](rtnl_addr* address) {
            const auto found = entries.find(rtnl_addr_get_ifindex(address));
            if (found == entries.end()) return;
            const int family = rtnl_addr_get_family(address);
            if (family == AF_INET6) {
                if ((rtnl_addr_get_flags(address) & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) != 0) return;
                if (isIPv6LinkLocal(rtnl_addr_get_local(address))) return;
            } else if (family != AF_INET) {
                return;
            }
            found->second.hasAddress = true;
        });
        forEach<rtnl_route>(routes_, [&](rtnl_route* route) {
            const int family = rtnl_route_get_family(route);
            if (family != AF_INET && family != AF_INET6) return;
            if (rtnl_route_get_type(route) != RTN_UNICAST || rtnl_route_get_table(route) == RT_TABLE_LOCAL) return;
            nl_addr* destination = rtnl_route_get_dst(route);
            if (destination != nullptr && nl_addr_get_prefixlen(destination) != 0) return;
            const std::uint32_t metric = rtnl_route_get_priority(route);
            const int hops = rtnl_route_get_nnexthops(route);
            for (int n = 0; n < hops; ++n) {
                const auto found = entries.find(rtnl_route_nh_get_ifindex(rtnl_route_nexthop_n(route, n)));
                if (found == entries.end()) continue;
                found->second.interface.carriesDefaultRoute = true;
                found->second.metric = std::min(found->second.metric, metric);
            }
        });

        std::erase_if(sysfs_, [&](const auto& known) { return !entries.contains(known.first); });

        std::vector<const Entry*> available;
        for (const auto& [index, entry] : entries) {
            if ((entry.flags & IFF_UP) != 0 && (entry.flags & IFF_RUNNING) != 0 && entry.hasAddress)
                available.push_back(&entry);
        }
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

private:
    static void changed(nl_cache* cache, nl_object*, int, void* context) {
        auto* self = static_cast<Watcher*>(context);
        self->dirty_ = true;
        if (cache == self->links_) self->linksChanged_ = true;
    }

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

    nl_sock* socket_ = nullptr;
    nl_cache_mngr* manager_ = nullptr;
    nl_cache* links_ = nullptr;
    nl_cache* addresses_ = nullptr;
    nl_cache* routes_ = nullptr;
    bool dirty_ = false;
    bool linksChanged_ = false;
    std::map<int, std::optional<std::pair<std::string, SysfsFacts>>> sysfs_;
};

// The monitor whose thread this is, if any.
thread_local const void* monitorOfThisThread = nullptr;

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
        if (started_ || shared_->cancelled.load()) return;
        started_ = true;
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
        const std::string name = (dot == std::string::npos ? label : label.substr(dot + 1)).substr(0, 15);
        pthread_setname_np(pthread_self(), name.c_str());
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
            NetworkPath path = watcher.isOpen() ? (watcher.takeDirty() ? watcher.path() : last) : NetworkPath{};
            if (!delivered || path != last) {
                {
                    std::lock_guard guard(shared->lock);
                    shared->current = path;
                }
                if (shared->cancelled.load()) break;
                delivered = true;
                last = path;
                if (shared->handler) shared->handler(last);
            }

            pollfd fds[2] = {{shared->wake, POLLIN, 0}, {watcher.isOpen() ? watcher.fd() : -1, POLLIN, 0}};
            if (::poll(fds, 2, timeout) < 0) continue;
            if ((fds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0 && !watcher.receive()) watcher.close();
        }
        shared->handler = nullptr;
    }

    std::shared_ptr<Shared> shared_;
    std::mutex threadLock_;
    JoiningThread thread_;
    bool started_ = false;
};

}  // namespace

std::unique_ptr<PathMonitor> makePathMonitor() { return std::make_unique<NetlinkPathMonitor>(); }

}  // namespace orvinta::platform
