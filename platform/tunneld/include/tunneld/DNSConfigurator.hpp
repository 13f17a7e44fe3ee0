#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/netext/NEPacketTunnelNetworkSettings.hpp"

namespace orvinta::tunneld {

// Where a tunnel's DNS settings go: systemd-resolved (over D-Bus) when it runs
// in this network namespace, else the namespace's resolv.conf. What it wrote
// is recorded in the state folder first, so that a later run can undo it.
class DNSConfigurator {
public:
    enum class Backend {
        automatic,   // resolved when it runs in this network namespace, else resolv.conf
        resolved,    // systemd-resolved only
        resolvConf,  // the resolv.conf file only
    };

    struct Options {
        Backend backend = Backend::automatic;
        std::filesystem::path resolvConfPath = "/etc/resolv.conf";
        std::filesystem::path stateDir;  // holds the saved resolv.conf and the record
    };

    struct Result {
        std::string method;                  // "systemd-resolved", "resolv.conf", or empty when nothing was set
        std::vector<std::string> notApplied;  // each setting the resolver could not take, in words
    };

    using Log = std::function<void(std::string_view)>;

    DNSConfigurator(Options options, Log log);
    ~DNSConfigurator();
    DNSConfigurator(const DNSConfigurator&) = delete;
    DNSConfigurator& operator=(const DNSConfigurator&) = delete;

    // Sets the DNS of the tunnel's link (its index, for resolved), replacing
    // what an earlier call set. Throws std::runtime_error when it cannot.
    Result apply(int interfaceIndex, const platform::NEDNSSettings& settings);
    // Takes back what apply set: resolved forgets the link, resolv.conf gets
    // its earlier content back. The saved copy of resolv.conf is kept until
    // it was put back: with a record that cannot be read it goes back to the
    // configured path; a restore that fails throws and keeps it.
    void revert();

    // Undoes what a run that was killed left, as its record in the state
    // folder says; nothing when there is no record.
    static void removeLeftovers(const std::filesystem::path& stateDir, const Log& log);

    // Throws std::runtime_error naming the first value that is not what it
    // must be: servers IPv4 or IPv6 addresses; the domain name, search and
    // match domains names of RFC 1035 letters, digits and hyphens (a match
    // domain may be empty: every name); the TLS server name such a name; the
    // HTTPS server URL printable ASCII without spaces.
    static void validate(const platform::NEDNSSettings& settings);
    // Whether the text is such a name, with or without the final dot.
    static bool isDomainName(std::string_view name);

    // The resolv.conf text for these settings.
    static std::string resolvConfText(const platform::NEDNSSettings& settings);

private:
    Result applyResolved(int interfaceIndex, const platform::NEDNSSettings& settings);
    Result applyResolvConf(const platform::NEDNSSettings& settings);

    Options options_;
    Log log_;
    enum class Active { none, resolved, resolvConf } active_ = Active::none;
    int resolvedLink_ = 0;
};

// Replaces the file's content: a temp file beside it renamed over it, or,
// when the path is a mount point (a file bound over it), written in place.
// Throws std::system_error.
void replaceFileContent(const std::filesystem::path& file, std::string_view content);

}  // namespace orvinta::tunneld
