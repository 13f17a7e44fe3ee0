/*
 * Reads the ids of the process at the other end of a Unix socket from the kernel, then checks them
 * against one group. The group is resolved anew at each check of a peer that is not root, so no
 * lookup result is kept between calls. Failures come back as an empty optional, which the check
 * turns into a refusal.
 */
#include "PeerAccess.hpp"

#include <grp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace orvinta::tunneld {

std::optional<PeerCredentials> peerCredentials(int socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
    PeerCredentials peer{credentials.pid, credentials.uid, credentials.gid, {}};
    std::vector<gid_t> groups(32);
    for (;;) {
        // Reset each round, because the kernel overwrites it. With room for 32 groups (128 bytes),
        // a peer in 40 gets ERANGE and 160, and the next round has room for 40.
        socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
            groups.resize(size / sizeof(gid_t));
            break;
        }
        // The kernel tells the size it needs; NGROUPS_MAX bounds it.
        if (errno != ERANGE || size <= groups.size() * sizeof(gid_t) || size > 65536 * sizeof(gid_t)) return std::nullopt;
        groups.resize(size / sizeof(gid_t));
    }
    peer.groups = std::move(groups);
    return peer;
}

std::optional<gid_t> resolveGroup(const std::string& group) {
    if (group.empty()) return std::nullopt;
    // Digits never reach the group database, so a group whose name is all digits can't be found by
    // name. "4294967296" overflows the 32-bit gid and gives nothing.
    if (std::all_of(group.begin(), group.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        gid_t number = 0;
        const auto [end, error] = std::from_chars(group.data(), group.data() + group.size(), number);
        if (error != std::errc() || end != group.data() + group.size()) return std::nullopt;
        return number;
    }
    long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct group entry {};
    struct group* found = nullptr;
    int error = 0;
    while ((error = ::getgrnam_r(group.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 22)) {
        buffer.resize(buffer.size() * 2);
    }
    // A missing group is no error to getgrnam_r: it returns 0 and leaves found null, so both are
    // tested.
    if (error != 0 || found == nullptr) return std::nullopt;
    return found->gr_gid;
}

bool mayControlTunnels(const PeerCredentials& peer, const std::string& group) {
    if (peer.uid == 0) return true;
    const auto gid = resolveGroup(group);
    if (!gid) return false;
    return peer.gid == *gid || std::find(peer.groups.begin(), peer.groups.end(), *gid) != peer.groups.end();
}

}  // namespace orvinta::tunneld
