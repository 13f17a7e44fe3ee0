/*
 * Builds the kernel stack a bridge runs on, from a process-wide source that can be replaced, and
 * refuses a stack that lacks the parts it needs. create() takes the current source, turns its
 * failures into RushlineError codes and checks the descriptors and ports it gave. The constructor
 * then asks the TUN whether its packets carry a virtio-net header. The object holds the
 * descriptors until close(), which the destructor also calls.
 */
#include "rushline/engine/packetbridge/KernelStack.hpp"

#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <exception>
#include <mutex>
#include <utility>

#include "packet/Offload.hpp"
#include "rushline/engine/Errors.hpp"

namespace orvinta::rushline::packetbridge {
namespace {

struct installedSource {
    std::mutex mu;
    StackSource source;
};

installedSource& installed() {
    static installedSource s;
    return s;
}

netstack::PrivateStack makeHere(unsigned mtu, bool allowLoopback) { return netstack::build(mtu, allowLoopback).stack; }

}  // namespace

void useStackSource(StackSource source) {
    std::lock_guard lock(installed().mu);
    installed().source = std::move(source);
}

std::string stackErrorCode(netstack::Fault fault) { return "rushline_stack_" + std::string(netstack::faultName(fault)); }

std::unique_ptr<kernelStack> kernelStack::create(unsigned mtu, bool allowLoopback) {
    StackSource source;
    {
        std::lock_guard lock(installed().mu);
        // Copied so that the source runs without the mutex: building a stack may take long, and a
        // source that calls useStackSource() itself would otherwise deadlock.
        source = installed().source;
    }
    if (!source) source = makeHere;
    netstack::PrivateStack stack;
    try {
        stack = source(mtu, allowLoopback);
    } catch (const netstack::StackError& e) {
        throw RushlineError(stackErrorCode(e.fault()));
    } catch (const std::exception&) {
        throw RushlineError(stackErrorCode(netstack::Fault::nic));
    }
    // Whatever the source: a stack without its TUN or the listeners its
    // families need is none.
    if (!stack.tun || !stack.listener4 || stack.port4 == 0 || (stack.ipv6 && (!stack.listener6 || stack.port6 == 0)) ||
        (!stack.ipv6 && stack.listener6))
        throw RushlineError(stackErrorCode(netstack::Fault::nic));
    return std::make_unique<kernelStack>(std::move(stack));
}

kernelStack::kernelStack(netstack::PrivateStack stack) : stack_(std::move(stack)) {
    // Another descriptor than a TUN (a stand-in) answers no flags: plain packets.
    ifreq ifr{};
    if (ioctl(stack_.tun.get(), TUNGETIFF, &ifr) != 0 || (ifr.ifr_flags & IFF_VNET_HDR) == 0) return;
    int size = 0;
    // The header length is a setting of the TUN. With another length than VirtioHeader, each
    // packet would be read and written at the wrong offset.
    if (ioctl(stack_.tun.get(), TUNGETVNETHDRSZ, &size) != 0 || size != static_cast<int>(sizeof(packet::VirtioHeader)))
        throw RushlineError(stackErrorCode(netstack::Fault::nic));
    vnet_ = true;
}

kernelStack::~kernelStack() { close(); }

void kernelStack::close() {
    stack_.listener4 = netstack::Fd();
    stack_.listener6 = netstack::Fd();
    stack_.tun = netstack::Fd();
}

}  // namespace orvinta::rushline::packetbridge
