#pragma once

#include <cstdint>
#include <memory>

namespace orvinta::rushline::packetbridge {

// The kernel's TCP kept private to one bridge: a network namespace of its own
// holding one TUN device that takes every destination as local, and one TCP
// listener per family to which admitted host packets are steered.
class kernelStack {
public:
    // Builds the namespace on a throwaway thread; throws RushlineError with a
    // "rushline_stack_*" code. IPv6 exists only with an MTU of 1280 or more;
    // loopback destinations are accepted only with allowLoopback.
    static std::unique_ptr<kernelStack> create(unsigned mtu, bool allowLoopback);
    ~kernelStack();
    kernelStack(const kernelStack&) = delete;
    kernelStack& operator=(const kernelStack&) = delete;

    // Non-blocking descriptors; -1 for the IPv6 listener without IPv6.
    int tun() const { return tun_; }
    int listener4() const { return listen4_; }
    int listener6() const { return listen6_; }
    std::uint16_t port4() const { return port4_; }
    std::uint16_t port6() const { return port6_; }
    // Fixed at creation, still answered after close.
    bool ipv6() const { return ipv6_; }

    // Closes the listeners and the TUN; the namespace goes with the last
    // socket that still refers to it.
    void close();

private:
    kernelStack() = default;
    int tun_ = -1;
    int listen4_ = -1;
    int listen6_ = -1;
    std::uint16_t port4_ = 0;
    std::uint16_t port6_ = 0;
    bool ipv6_ = false;
};

}  // namespace orvinta::rushline::packetbridge
