#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace orvinta::tunneld {

// Who is at the other end of a Unix socket, as the kernel recorded it when
// the peer connected: SO_PEERCRED and the peer's supplementary groups
// (SO_PEERGROUPS). Those are the groups the connecting process really held,
// not what the group database says today, and a peer cannot change them
// afterwards.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// Nothing when the socket has no peer credentials.
std::optional<PeerCredentials> peerCredentials(int socket);

// The gid of a group given by name, or by number (all digits).
std::optional<gid_t> resolveGroup(const std::string& group);

// Root, or a peer whose primary or supplementary groups hold the group.
// A group that does not exist admits no one but root.
bool mayControlTunnels(const PeerCredentials& peer, const std::string& group);

}  // namespace orvinta::tunneld
