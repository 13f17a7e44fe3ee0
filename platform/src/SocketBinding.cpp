/*
 * Binds a socket to one network interface, by name or by index, and reports the current binding.
 * The index functions try the index option first and fall back to the name option when the kernel
 * does not know it. Errors come back as codes built from errno, and nothing is thrown.
 */
#include "platform/SocketBinding.hpp"

#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace orvinta::platform {
namespace {

std::error_code lastError() { return {errno, std::system_category()}; }

}  // namespace

std::error_code bindSocketToDevice(int socket, const char* interfaceName) noexcept {
    const socklen_t length = static_cast<socklen_t>(::strnlen(interfaceName, IFNAMSIZ));
    // IFNAMSIZ counts the terminator, so a name of that length or more cannot belong to an
    // interface.
    if (length >= IFNAMSIZ) return {ENODEV, std::system_category()};
    if (::setsockopt(socket, SOL_SOCKET, SO_BINDTODEVICE, interfaceName, length) != 0) return lastError();
    return {};
}

std::error_code bindSocketToInterface(int socket, std::uint32_t interfaceIndex) noexcept {
    // The option takes an int, and a larger index would turn negative in the cast.
    if (interfaceIndex > static_cast<std::uint32_t>(INT_MAX)) return {ENODEV, std::system_category()};
    const int index = static_cast<int>(interfaceIndex);
#ifdef SO_BINDTOIFINDEX
    if (::setsockopt(socket, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) == 0) return {};
    // ENOPROTOOPT means the option itself is unknown; any other error is a real answer and ends
    // the attempt.
    if (errno != ENOPROTOOPT) return lastError();
#endif
    // Kernels before 5.0 know the interface only by name.
    char name[IF_NAMESIZE] = {};
    // Index 0 leaves the name empty, which removes the binding, just as 0 does with the index
    // option.
    if (index != 0 && ::if_indextoname(interfaceIndex, name) == nullptr) return lastError();
    return bindSocketToDevice(socket, name);
}

std::error_code boundInterface(int socket, std::uint32_t& interfaceIndex) noexcept {
#ifdef SO_BINDTOIFINDEX
    int index = 0;
    socklen_t length = sizeof index;
    if (::getsockopt(socket, SOL_SOCKET, SO_BINDTOIFINDEX, &index, &length) == 0) {
        if (length != sizeof index || index < 0) return {EPROTO, std::system_category()};
        interfaceIndex = static_cast<std::uint32_t>(index);
        return {};
    }
    if (errno != ENOPROTOOPT) return lastError();
#endif
    char name[IFNAMSIZ] = {};
    socklen_t nameLength = sizeof name;
    if (::getsockopt(socket, SOL_SOCKET, SO_BINDTODEVICE, name, &nameLength) != 0) return lastError();
    // An unbound socket reports an empty name, given to the caller as index 0.
    if (nameLength == 0 || name[0] == '\0') {
        interfaceIndex = 0;
        return {};
    }
    name[IFNAMSIZ - 1] = '\0';
    const unsigned named = ::if_nametoindex(name);
    // Here 0 means the lookup failed, for instance because the interface is gone, and must not
    // pass for "unbound". The caller's interfaceIndex stays untouched on errors.
    if (named == 0) return lastError();
    interfaceIndex = named;
    return {};
}

}  // namespace orvinta::platform
