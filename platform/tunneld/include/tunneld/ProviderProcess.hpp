#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/netext/ControlFrames.hpp"

namespace orvinta::tunneld {

// A TUN device made for one tunnel run (IFF_TUN | IFF_NO_PI | IFF_VNET_HDR, with
// checksum and segmentation offloads where the kernel has them; named
// orvtun<N> by the kernel); it goes away when the last descriptor closes.
struct TunDevice {
    platform::frames::Descriptor descriptor;
    std::string name;
};
// Throws std::system_error.
TunDevice makeTunDevice();

// Whether a bundle identifier can name a program in the providers folder: a
// plain file name (no '/', not "." or "..", no NUL), at most 255 bytes.
bool isPlainBundleIdentifier(std::string_view identifier);

// The provider program for a bundle identifier, when the folder has an
// executable regular file of that name.
std::optional<std::filesystem::path> findProvider(const std::filesystem::path& providersFolder,
                                                  std::string_view bundleIdentifier);

// A running provider process.
struct ProviderProcess {
    pid_t pid = -1;
    platform::frames::Descriptor pidfd;  // readable once the process has exited
};

// The application group folder of a user and who owns it.
struct GroupFolder {
    std::filesystem::path path;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The application group folder of the user with this uid, as the
// user's own programs find it without settings: <home>/.local/share/orvinta,
// the home taken from the password database, with the user's uid and primary
// gid. Nothing when the uid has no entry, or its home is not an absolute path
// to a real folder (no symbolic link) owned by that uid.
std::optional<GroupFolder> groupFolderOf(uid_t uid);

// Who a provider runs as when not as root: a system user of its own, with
// CAP_NET_ADMIN alone (SO_MARK on its sockets) and no_new_privs.
struct ProviderIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
};

// The identity of that user name, when the password database has it.
std::optional<ProviderIdentity> providerIdentityOf(const std::string& user);

// A new private folder (0700) for one provider run under the service's
// state folder, the run's TMPDIR: providers never share /tmp files.
std::filesystem::path makeProviderTemporaryFolder(const std::filesystem::path& stateFolder);
// Removes what runs of a service that did not end cleanly left behind.
void removeProviderTemporaryFolders(const std::filesystem::path& stateFolder);

// Starts the program as a child with the control socket as descriptor 3,
// standard input and output on /dev/null, standard error shared with the
// service, no other descriptor, a clean environment (PATH; TMPDIR and
// XDG_DATA_HOME, where its keychain goes, when a temporary folder is given;
// with a group folder ORVINTA_GROUP_DIR and
// ORVINTA_GROUP_OWNER=<uid>:<gid>, under which the provider touches that
// folder) and no arguments but its name. The child is killed if the service
// dies. With an identity the child runs as that uid and gid (no supplementary
// groups), with CAP_NET_ADMIN as its only capability (effective, permitted,
// inheritable, ambient and bounding) and no_new_privs; the temporary folder
// becomes its own and its HOME, so that its keychain items and preferences
// go with the folder. Throws std::system_error.
ProviderProcess spawnProvider(const std::filesystem::path& program, int controlSocket,
                              const std::optional<GroupFolder>& groupFolder = std::nullopt,
                              const std::filesystem::path& temporaryFolder = {},
                              const std::optional<ProviderIdentity>& identity = std::nullopt);

// Reaps the exited child; its wait status, or nothing while it still runs.
std::optional<int> reapProvider(pid_t pid);

}  // namespace orvinta::tunneld
