// glibc's net/if.h before the linux/ headers, so that the two agree.
#include <net/if.h>

#include "tunneld/ProviderProcess.hpp"
#include "platform/netext/NEPacketTunnelFlow.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <linux/capability.h>
#include <linux/if_tun.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

namespace orvinta::tunneld {
namespace frames = platform::frames;

namespace {

// Reads errno when called, so it must directly follow the failed call, with nothing between that
// could change errno.
[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

// Throws on failure, and the descriptor then closes by itself. The interface is not made
// persistent here, so the returned descriptor is what keeps it in existence.
TunDevice makeTunDevice() {
    frames::Descriptor fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    if (!fd) fail("open /dev/net/tun");
    ifreq request{};
    // With a vnet header and offloads the kernel hands over whole bursts of
    // segments; the provider's packet flow splits them.
    request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    // The kernel replaces %d with the first free number, giving for instance orvtun0, and
    // TUNSETIFF writes that name back into the request. The zeroed request keeps the copy
    // terminated.
    std::strncpy(request.ifr_name, "orvtun%d", IFNAMSIZ - 1);
    if (::ioctl(fd.get(), TUNSETIFF, &request) != 0) fail("TUNSETIFF");
    platform::enableTunOffloads(fd.get());
    TunDevice device;
    device.descriptor = std::move(fd);
    device.name = std::string(request.ifr_name, ::strnlen(request.ifr_name, IFNAMSIZ));
    return device;
}

// The identifier becomes one path component, so it must not change the folder: ".." would climb
// out, and a leading slash would make operator/ drop the folder altogether. A NUL would cut the
// path short at c_str().
bool isPlainBundleIdentifier(std::string_view identifier) {
    if (identifier.empty() || identifier.size() > 255) return false;
    if (identifier == "." || identifier == "..") return false;
    return identifier.find('/') == std::string_view::npos && identifier.find('\0') == std::string_view::npos;
}

std::optional<std::filesystem::path> findProvider(const std::filesystem::path& providersFolder,
                                                  std::string_view bundleIdentifier) {
    if (!isPlainBundleIdentifier(bundleIdentifier)) return std::nullopt;
    std::filesystem::path program = providersFolder / std::string(bundleIdentifier);
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file is accepted.
    if (::stat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (::access(program.c_str(), X_OK) != 0) return std::nullopt;
    return program;
}

// Only names the folder: it is neither created nor checked here. Nothing is returned unless the
// account has an absolute home that is a directory owned by that same uid.
std::optional<GroupFolder> groupFolderOf(uid_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // Doubles the buffer up to 1 MiB while the entry does not fit. The strings in entry point into
    // buffer, so it must outlive their use. Any other error leaves found null.
    while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
    const std::filesystem::path home = std::filesystem::path(found->pw_dir).lexically_normal();
    struct stat info {};
    if (::lstat(home.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != uid) return std::nullopt;
    return GroupFolder{home / ".local" / "share" / "orvinta", uid, found->pw_gid};
}

// Looks the user up by name only; unlike groupFolderOf it asks nothing about the home directory.
std::optional<ProviderIdentity> providerIdentityOf(const std::string& user) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (found == nullptr) return std::nullopt;
    return ProviderIdentity{found->pw_uid, found->pw_gid};
}

namespace {
// Shared by the making and the removal of the folders, so that the removal finds exactly what the
// making named.
constexpr std::string_view temporaryPrefix = "provider-tmp.";

// In the child, before the exec: the identity and CAP_NET_ADMIN alone. Raw
// system calls only (the child has one thread). False when a step failed.
bool dropToProviderIdentity(const ProviderIdentity& identity) {
    // The bounding set first, while the capability to shrink it is there.
    for (int capability = 0; capability < 64; ++capability) {
        if (capability == CAP_NET_ADMIN) continue;
        // EINVAL marks a number this kernel does not know, which is no failure: the loop runs past
        // the last capability on purpose.
        if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 && errno != EINVAL) return false;
    }
    // Leaving uid 0 would otherwise empty the permitted set, and the capset below could not bring
    // CAP_NET_ADMIN back.
    if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return false;
    // Groups, then gid, then uid: once the uid has changed, the effective capabilities needed to
    // change groups are gone.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0) return false;
    if (::syscall(SYS_setresgid, identity.gid, identity.gid, identity.gid) != 0) return false;
    if (::syscall(SYS_setresuid, identity.uid, identity.uid, identity.uid) != 0) return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    // CAP_NET_ADMIN is 12, so the mask is 4096 in the first of the two 32-bit words; the second
    // stays zero. Inheritable is set as well because the kernel raises an ambient capability only
    // if it is both permitted and inheritable.
    data[0].effective = data[0].permitted = data[0].inheritable = 1u << CAP_NET_ADMIN;
    if (::syscall(SYS_capset, &header, data) != 0) return false;
    // Ambient: the capability survives the exec of a program without file
    // capabilities.
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0) != 0) return false;
    // From here on no exec can gain privileges through set-uid bits or file capabilities; the
    // ambient capability is kept.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return true;
}
}  // namespace

std::filesystem::path makeProviderTemporaryFolder(const std::filesystem::path& stateFolder) {
    std::string name = (stateFolder / (std::string(temporaryPrefix) + "XXXXXX")).string();
    // mkdtemp replaces the X's inside name itself, so name is then the real path. The folder has
    // mode 0700 and belongs to the calling user.
    if (::mkdtemp(name.data()) == nullptr) fail("mkdtemp");
    return name;
}

// Takes every entry with the prefix, whether or not a provider still uses it, so it belongs at a
// time when none runs. An unreadable state folder yields no entries, and one failed removal does
// not stop the others.
void removeProviderTemporaryFolders(const std::filesystem::path& stateFolder) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(stateFolder, error)) {
        if (entry.path().filename().string().starts_with(temporaryPrefix)) {
            std::error_code ignored;
            std::filesystem::remove_all(entry.path(), ignored);
        }
    }
}

// Failures up to the fork, and of pidfd_open, throw. A failure in the child can't: it shows later
// as exit status 127 from reapProvider. The provider finds its control socket at descriptor 3, and
// the caller's own descriptor stays open.
ProviderProcess spawnProvider(const std::filesystem::path& program, int controlSocket,
                              const std::optional<GroupFolder>& groupFolder,
                              const std::filesystem::path& temporaryFolder,
                              const std::optional<ProviderIdentity>& identity) {
    if (identity && !temporaryFolder.empty() && ::chown(temporaryFolder.c_str(), identity->uid, identity->gid) != 0)
        fail("chown the provider's temporary folder");
    // Everything the child needs is made before the fork: after it, only
    // async-signal-safe calls.
    frames::Descriptor devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devNull) fail("open /dev/null");
    // Above 3, so the dup2 to 3 always clears close-on-exec.
    frames::Descriptor control(::fcntl(controlSocket, F_DUPFD_CLOEXEC, 10));
    if (!control) fail("duplicate the control socket");
    const std::string path = program.string();
    const std::string name = program.filename().string();
    char* const argv[] = {const_cast<char*>(name.c_str()), nullptr};
    char pathVariable[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    std::string groupVariable, ownerVariable;
    std::string temporaryVariable = "TMPDIR=" + temporaryFolder.string();
    std::string homeVariable = "HOME=" + temporaryFolder.string();
    // The run's keychain items (and other data of its own) live in its
    // private folder too, so they go with it however the provider ends.
    std::string dataVariable = "XDG_DATA_HOME=" + temporaryFolder.string();
    // Built from nothing, so none of the service's own variables reach the provider. The entries
    // point into the strings above, which must therefore stay unchanged until the exec.
    std::vector<char*> environment = {pathVariable};
    if (!temporaryFolder.empty()) {
        environment.push_back(temporaryVariable.data());
        environment.push_back(dataVariable.data());
        if (identity) environment.push_back(homeVariable.data());
    }
    if (groupFolder) {
        groupVariable = "ORVINTA_GROUP_DIR=" + groupFolder->path.string();
        ownerVariable = "ORVINTA_GROUP_OWNER=" + std::to_string(groupFolder->uid) + ":" + std::to_string(groupFolder->gid);
        environment.push_back(groupVariable.data());
        environment.push_back(ownerVariable.data());
    }
    environment.push_back(nullptr);
    char* const* envp = environment.data();
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        // A blocked mask and ignored signals survive an exec, so both are reset; otherwise the
        // provider could start deaf to SIGTERM.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (const int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) ::signal(signal, SIG_DFL);
        if (identity && !dropToProviderIdentity(*identity)) ::_exit(127);
        // After the identity change, which clears it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before the prctl, no death signal will come. The changed parent pid
        // reveals that case.
        if (::getppid() != parent) ::_exit(127);
        // Standard error is left as inherited. dup2 clears close-on-exec on its targets, so 0, 1
        // and 3 stay open across the exec.
        if (::dup2(devNull.get(), STDIN_FILENO) < 0 || ::dup2(devNull.get(), STDOUT_FILENO) < 0 ||
            ::dup2(control.get(), 3) < 0) {
            ::_exit(127);
        }
        ::close_range(4, ~0u, 0);
        ::execve(path.c_str(), argv, envp);
        ::_exit(127);
    }
    ProviderProcess process;
    process.pid = pid;
    // Until it is reaped, the child's pid can't be reused, so the pidfd refers to this child even
    // if it has already exited.
    process.pidfd = frames::Descriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!process.pidfd) {
        // Saved first, since kill and waitpid may overwrite errno. The child is killed and reaped
        // because the caller gets no handle to it.
        const int error = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        throw std::system_error(error, std::generic_category(), "pidfd_open");
    }
    ::fcntl(process.pidfd.get(), F_SETFD, FD_CLOEXEC);
    return process;
}

// Never blocks: nothing means the child still runs. Otherwise the raw wait status is returned, to
// be read with WIFEXITED and its kin; exit code 127 arrives as 32512. After a status was returned
// the child is gone, and a second call gives -1.
std::optional<int> reapProvider(pid_t pid) {
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done == 0) return std::nullopt;
        if (errno == EINTR) continue;
        // Already reaped or not ours: nothing left to wait for.
        return -1;
    }
}

}  // namespace orvinta::tunneld
