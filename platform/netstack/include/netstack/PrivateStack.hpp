#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "platform/OwnedDescriptor.hpp"

namespace orvinta::netstack {

// Why a stack could not be made: the TUN or the namespace (nic), the TCP
// buffer settings (receive or send budget), the routes and rules that take
// every destination as local (promiscuous), the transparent listeners
// (spoofing).
enum class Fault { nic, receiveBudget, sendBudget, promiscuous, spoofing };

// "nic", "receive_budget", "send_budget", "promiscuous", "spoofing".
std::string_view faultName(Fault fault);
std::optional<Fault> faultNamed(std::string_view name);

class StackError : public std::runtime_error {
public:
    explicit StackError(Fault fault);
    Fault fault() const { return fault_; }

private:
    Fault fault_;
};

using Fd = platform::OwnedDescriptor;

// The MTUs a stack is made for; IPv6 only from 1280 on.
inline constexpr unsigned kMinMTU = 576;
inline constexpr unsigned kMaxMTU = 9000;
inline constexpr unsigned kIPv6MinMTU = 1280;

// A namespace of its own holding one TUN device that takes every destination
// as local, and one TCP listener per family (IP_TRANSPARENT, any address, a
// port of the kernel's choice) to which admitted packets are steered. The
// namespace lives as long as a descriptor in it stays open.
struct PrivateStack {
    Fd tun;        // non-blocking, IFF_TUN | IFF_NO_PI | IFF_VNET_HDR, checksum and TSO offloads on
    Fd listener4;  // non-blocking
    Fd listener6;  // non-blocking; none without IPv6
    std::uint16_t port4 = 0;
    std::uint16_t port6 = 0;
    bool ipv6 = false;
};

// What the maker of a stack keeps once it handed the stack over: a route
// netlink socket of the stack's namespace (which keeps the namespace) that
// tells whether the stack's TUN is still open somewhere.
class StackWatch {
public:
    StackWatch() = default;
    StackWatch(Fd netlink, int tunIndex) : netlink_(std::move(netlink)), index_(tunIndex) {}
    // False once the TUN device is gone: the last descriptor of it closed.
    // True when the kernel's answer does not say so.
    bool inUse() const;

private:
    Fd netlink_;
    int index_ = 0;
    mutable std::uint32_t sequence_ = 1;
};

struct BuiltStack {
    PrivateStack stack;
    StackWatch watch;
};

// Makes a stack on a throwaway thread that leaves the caller's network
// namespace (CAP_SYS_ADMIN and CAP_NET_ADMIN needed); loopback destinations
// reach the stack only with allowLoopback. Throws StackError, and
// std::invalid_argument for an MTU outside kMinMTU..kMaxMTU.
BuiltStack build(unsigned mtu, bool allowLoopback);

}  // namespace orvinta::netstack
