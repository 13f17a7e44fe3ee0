#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "netstack/PrivateStack.hpp"

namespace orvinta::rushline::packetbridge {

// The kernel's TCP kept private to one bridge: a network namespace of its own
// holding one TUN device that takes every destination as local, and one TCP
// listener per family to which admitted host packets are steered.
class kernelStack {
public:
    // A stack from the process's stack source (useStackSource); throws
    // RushlineError with a "rushline_stack_*" code. IPv6 exists only with an
    // MTU of 1280 or more; loopback destinations are accepted only with
    // allowLoopback.
    static std::unique_ptr<kernelStack> create(unsigned mtu, bool allowLoopback);
    // Throws RushlineError "rushline_stack_nic" for a TUN whose virtio-net
    // header is not the plain one.
    explicit kernelStack(netstack::PrivateStack stack);
    ~kernelStack();
    kernelStack(const kernelStack&) = delete;
    kernelStack& operator=(const kernelStack&) = delete;

    // Non-blocking descriptors; -1 for the IPv6 listener without IPv6.
    int tun() const { return stack_.tun.get(); }
    int listener4() const { return stack_.listener4.get(); }
    int listener6() const { return stack_.listener6.get(); }
    std::uint16_t port4() const { return stack_.port4; }
    std::uint16_t port6() const { return stack_.port6; }
    // Fixed at creation, still answered after close.
    bool ipv6() const { return stack_.ipv6; }
    // Whether the TUN's packets come and go behind a virtio-net header
    // (IFF_VNET_HDR, as the TUN itself tells); fixed at creation.
    bool vnetHeader() const { return vnet_; }

    // Closes the listeners and the TUN; the namespace goes with the last
    // socket that still refers to it.
    void close();

private:
    netstack::PrivateStack stack_;
    bool vnet_ = false;
};

// Where the bridges of this process get their stacks: a function that makes
// one for an MTU and the loopback choice, or throws netstack::StackError.
using StackSource = std::function<netstack::PrivateStack(unsigned mtu, bool allowLoopback)>;

// The source of every stack made from now on; an empty one puts back the
// default, which makes the namespace in this process (and so needs
// CAP_SYS_ADMIN: root-run code and tests). A provider that runs without it
// installs one that asks the tunnel service.
void useStackSource(StackSource source);

// The code a bridge reports for a fault: "rushline_stack_nic",
// "rushline_stack_receive_budget", ...
std::string stackErrorCode(netstack::Fault fault);

}  // namespace orvinta::rushline::packetbridge
