/*
 * Builds a private network namespace in which one TUN device takes every destination as local and
 * TCP listeners accept on the stack's behalf. build() checks the MTU and runs buildHere() on a
 * short-lived thread, which makes the device, sets the TCP buffers, adds routes and rules over
 * route netlink, then opens the listeners. The first required step that fails ends the work with a
 * Fault, which build() throws as a StackError. On success the netlink socket used for the setup
 * moves into the StackWatch, which later asks the kernel through it whether the device still
 * exists.
 */
#include "netstack/PrivateStack.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <linux/fib_rules.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "packet/Offload.hpp"

namespace orvinta::netstack {
namespace {

// A fixed name cannot clash between stacks, since each device lives in a namespace of its own.
constexpr const char* tunName = "rb0";
constexpr unsigned char localTable = 100;
// Below the main table's default priority of 32766, so the rule is consulted before the main
// table.
constexpr std::uint32_t rulePriority = 100;

// One rtnetlink request with its attributes, sent and acknowledged.
class nlRequest {
public:
    // The buffer starts as the bare netlink header; body() must come next and the attributes after
    // it, as the kernel expects that order.
    nlRequest(std::uint16_t type, std::uint16_t flags) {
        buf_.resize(NLMSG_HDRLEN);
        header()->nlmsg_type = type;
        header()->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
    }
    template <class T>
    void body(const T& value) {
        append(&value, sizeof value);
    }
    // rta_len holds the unpadded length while the buffer grows by the padded one: a one-byte value
    // gives rta_len 5 but takes 8 bytes.
    void attr(std::uint16_t type, const void* data, std::size_t length) {
        rtattr a{};
        a.rta_type = type;
        a.rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
        append(&a, sizeof a);
        append(data, length);
    }
    template <class T>
    void attr(std::uint16_t type, const T& value) {
        attr(type, &value, sizeof value);
    }
    // Opens a nested attribute and returns its offset, not a pointer, because later appends may
    // move the buffer.
    std::size_t begin(std::uint16_t type) {
        const std::size_t at = buf_.size();
        attr(type, nullptr, 0);
        return at;
    }
    // Sets the nest's length to all that was appended since begin(), so inner nests must end
    // before outer ones. In setAddrGenNone() the inner nest comes to 12 bytes and the outer to 16.
    void end(std::size_t at) {
        reinterpret_cast<rtattr*>(buf_.data() + at)->rta_len = static_cast<unsigned short>(buf_.size() - at);
    }
    // Waits for the acknowledgement, which arrives as NLMSG_ERROR with error 0 on success. The
    // fixed sequence number suffices because requests go one at a time; a timeout, a short reply
    // or another message type counts as failure.
    bool send(int fd) {
        header()->nlmsg_len = static_cast<std::uint32_t>(buf_.size());
        header()->nlmsg_seq = 1;
        if (::send(fd, buf_.data(), buf_.size(), 0) < 0) return false;
        std::array<char, 4096> reply{};
        const ssize_t n = recv(fd, reply.data(), reply.size(), 0);
        if (n < static_cast<ssize_t>(NLMSG_HDRLEN + sizeof(nlmsgerr))) return false;
        const auto* h = reinterpret_cast<const nlmsghdr*>(reply.data());
        if (h->nlmsg_type != NLMSG_ERROR) return false;
        return reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(h))->error == 0;
    }

private:
    nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
    // Growing the vector zero-fills the alignment padding. A length of 0 skips the copy, since
    // begin() passes a null pointer.
    void append(const void* data, std::size_t length) {
        const std::size_t at = buf_.size();
        buf_.resize(at + NLMSG_ALIGN(length));
        if (length != 0) std::memcpy(buf_.data() + at, data, length);
    }
    std::vector<char> buf_;
};

// Stops the kernel from giving the device an IPv6 link-local address by itself, which it would do
// when the link comes up.
bool setAddrGenNone(int nl, int index) {
    nlRequest r(RTM_NEWLINK, 0);
    ifinfomsg info{};
    info.ifi_family = AF_UNSPEC;
    info.ifi_index = index;
    r.body(info);
    const auto spec = r.begin(IFLA_AF_SPEC);
    const auto inet6 = r.begin(AF_INET6);
    r.attr(IFLA_INET6_ADDR_GEN_MODE, static_cast<std::uint8_t>(IN6_ADDR_GEN_MODE_NONE));
    r.end(inet6);
    r.end(spec);
    return r.send(nl);
}

bool linkUp(int nl, int index, unsigned mtu) {
    nlRequest r(RTM_NEWLINK, 0);
    ifinfomsg info{};
    info.ifi_family = AF_UNSPEC;
    info.ifi_index = index;
    info.ifi_flags = IFF_UP;
    // The change mask limits the request to IFF_UP; the other flags stay as they are.
    info.ifi_change = IFF_UP;
    r.body(info);
    r.attr(IFLA_MTU, static_cast<std::uint32_t>(mtu));
    return r.send(nl);
}

// With no destination attribute and a prefix length of 0 this is a default route, matching every
// address of the family. NLM_F_EXCL turns an already existing route into a failure.
bool addRoute(int nl, int index, unsigned char family, unsigned char table, unsigned char type) {
    nlRequest r(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL);
    rtmsg rt{};
    rt.rtm_family = family;
    rt.rtm_table = table;
    rt.rtm_protocol = RTPROT_BOOT;
    rt.rtm_scope = type == RTN_LOCAL ? RT_SCOPE_HOST : RT_SCOPE_LINK;
    rt.rtm_type = type;
    r.body(rt);
    r.attr(RTA_OIF, static_cast<std::uint32_t>(index));
    return r.send(nl);
}

// Only packets arriving from the TUN look up localTable. What the stack itself sends misses this
// rule and uses the main table, so replies leave through the TUN instead of being delivered
// locally.
bool addRule(int nl, unsigned char family) {
    nlRequest r(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL);
    fib_rule_hdr rule{};
    rule.family = family;
    rule.table = localTable;
    rule.action = FR_ACT_TO_TBL;
    r.body(rule);
    r.attr(FRA_IIFNAME, tunName, std::strlen(tunName) + 1);
    r.attr(FRA_PRIORITY, rulePriority);
    r.attr(FRA_TABLE, static_cast<std::uint32_t>(localTable));
    return r.send(nl);
}

bool writeSysctl(const std::string& path, const std::string& value) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    ::close(fd);
    return ok;
}

// Returns a descriptor the caller must own, or -1 with `port` untouched.
int listener(int family, std::uint16_t& port) {
    const int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    bool ok = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
        ok = ok && setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one) == 0;
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        len = sizeof *a;
    } else {
        // Keeps IPv4 connections off the IPv6 listener; they belong to the other one.
        ok = ok && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) == 0;
        ok = ok && setsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &one, sizeof one) == 0;
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        len = sizeof *a;
    }
    // The zeroed address means any address and port 0, so the kernel picks a port and
    // getsockname() reads it back.
    ok = ok && bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 && listen(fd, 1024) == 0 &&
         getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
    if (!ok) {
        ::close(fd);
        return -1;
    }
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return fd;
}

// Runs on a thread that has left the caller's namespace: everything made
// here lives in the private one. Returns the fault, or nothing.
std::optional<Fault> buildHere(unsigned mtu, bool allowLoopback, BuiltStack& out, int& index) {
    // Affects the calling thread only, and must come first: the device, the sysctl paths and the
    // sockets below all follow the thread's current namespace.
    if (unshare(CLONE_NEWNET) != 0) return Fault::nic;
    PrivateStack& stack = out.stack;
    stack.tun = Fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!stack.tun) return Fault::nic;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    std::strncpy(ifr.ifr_name, tunName, IFNAMSIZ - 1);
    if (ioctl(stack.tun.get(), TUNSETIFF, &ifr) != 0) return Fault::nic;
    // The kernel's TCP hands over whole bursts (TSO) with checksums left to
    // the reader; UDP never goes through this TUN.
    packet::enableOffloads(stack.tun.get(), false);
    index = static_cast<int>(if_nametoindex(tunName));
    if (index == 0) return Fault::nic;
    // An MTU of 1279 gives an IPv4-only stack, 1280 one with both families.
    const bool withIPv6 = mtu >= kIPv6MinMTU;

    // Minimum, default and maximum bytes of a socket's buffer.
    const std::string value = "4096 65536 262144";
    if (!writeSysctl("/proc/sys/net/ipv4/tcp_rmem", value)) return Fault::receiveBudget;
    if (!writeSysctl("/proc/sys/net/ipv4/tcp_wmem", value)) return Fault::sendBudget;
    // The result is ignored here and for the two retry settings: if the write fails, the stack
    // runs with the kernel's value.
    writeSysctl("/proc/sys/net/ipv4/tcp_congestion_control", "cubic");
    // A host that never finishes its handshake costs little time.
    writeSysctl("/proc/sys/net/ipv4/tcp_synack_retries", "3");
    writeSysctl("/proc/sys/net/ipv4/tcp_orphan_retries", "1");

    Fd nl(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!nl) return Fault::nic;
    // A kernel that never answers must not hold the maker.
    const timeval patience{2, 0};
    // The limit stays with the socket when it moves into the watch, so it also bounds each wait in
    // inUse().
    setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    // Address generation is turned off before the link goes up; afterwards the address would
    // already be there.
    if ((withIPv6 && !setAddrGenNone(nl.get(), index)) || !linkUp(nl.get(), index, mtu)) return Fault::nic;
    if (allowLoopback) writeSysctl(std::string("/proc/sys/net/ipv4/conf/") + tunName + "/route_localnet", "1");
    // Each family needs three parts: a local route for what arrives, the rule that leads to it,
    // and a main-table route back out through the TUN.
    bool ok = addRoute(nl.get(), index, AF_INET, localTable, RTN_LOCAL) && addRule(nl.get(), AF_INET) &&
              addRoute(nl.get(), index, AF_INET, RT_TABLE_MAIN, RTN_UNICAST);
    if (ok && withIPv6)
        ok = addRoute(nl.get(), index, AF_INET6, localTable, RTN_LOCAL) && addRule(nl.get(), AF_INET6) &&
             addRoute(nl.get(), index, AF_INET6, RT_TABLE_MAIN, RTN_UNICAST);
    if (!ok) return Fault::promiscuous;
    stack.listener4 = Fd(listener(AF_INET, stack.port4));
    if (!stack.listener4) return Fault::spoofing;
    if (withIPv6) {
        stack.listener6 = Fd(listener(AF_INET6, stack.port6));
        if (!stack.listener6) return Fault::spoofing;
    }
    stack.ipv6 = withIPv6;
    out.watch = StackWatch(std::move(nl), index);
    return std::nullopt;
}

}  // namespace

std::string_view faultName(Fault fault) {
    switch (fault) {
        case Fault::nic: return "nic";
        case Fault::receiveBudget: return "receive_budget";
        case Fault::sendBudget: return "send_budget";
        case Fault::promiscuous: return "promiscuous";
        case Fault::spoofing: return "spoofing";
    }
    return "nic";
}

// Compares against faultName(), so a new fault needs an entry both in that switch and in this
// list.
std::optional<Fault> faultNamed(std::string_view name) {
    for (const Fault fault : {Fault::nic, Fault::receiveBudget, Fault::sendBudget, Fault::promiscuous, Fault::spoofing})
        if (faultName(fault) == name) return fault;
    return std::nullopt;
}

StackError::StackError(Fault fault)
    : std::runtime_error("private stack: " + std::string(faultName(fault))), fault_(fault) {}

// Only an ENODEV answer, or a watch without a socket, yields false. The call advances sequence_
// without a lock, so calls on one watch must not overlap.
bool StackWatch::inUse() const {
    if (!netlink_) return false;
    struct {
        nlmsghdr header;
        ifinfomsg info;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    // The first question carries 2, distinct from the 1 that all setup requests used.
    request.header.nlmsg_seq = ++sequence_;
    request.info.ifi_family = AF_UNSPEC;
    request.info.ifi_index = index_;
    if (::send(netlink_.get(), &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) return true;
    alignas(nlmsghdr) std::array<char, 8192> reply{};
    for (;;) {
        const ssize_t n = ::recv(netlink_.get(), reply.data(), reply.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        // A receive timeout ends here too, as recv() then returns -1.
        if (n < static_cast<ssize_t>(NLMSG_HDRLEN)) return true;
        const auto* h = reinterpret_cast<const nlmsghdr*>(reply.data());
        // An answer to an earlier question that timed out: read on.
        if (h->nlmsg_seq != request.header.nlmsg_seq) continue;
        // A link description instead of an error means the device exists.
        if (h->nlmsg_type != NLMSG_ERROR || n < static_cast<ssize_t>(NLMSG_HDRLEN + sizeof(nlmsgerr))) return true;
        return reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(h))->error != -ENODEV;
    }
}

BuiltStack build(unsigned mtu, bool allowLoopback) {
    if (mtu < kMinMTU || mtu > kMaxMTU) throw std::invalid_argument("private stack: MTU out of range");
    BuiltStack built;
    int index = 0;
    std::optional<Fault> failure;
    // The thread gives up its own namespace and ends, leaving the caller's unchanged, while the
    // descriptors it opened stay valid in the whole process. Joining at once makes the captured
    // locals safe to read below.
    std::thread([&] { failure = buildHere(mtu, allowLoopback, built, index); }).join();
    if (failure) throw StackError(*failure);
    return built;
}

}  // namespace orvinta::netstack
