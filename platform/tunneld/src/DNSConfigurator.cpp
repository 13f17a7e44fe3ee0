/*
 * Points the machine's DNS at a tunnel's servers and later puts the earlier state back. apply()
 * validates the settings, then either hands them to systemd-resolved over D-Bus for the tunnel's
 * link or rewrites resolv.conf. A record goes to the state folder before either is changed;
 * active_ tells revert() what to undo, and removeLeftovers() works from the record alone after a
 * run that ended without revert(). Settings that the chosen way cannot carry come back in
 * notApplied, while servers that resolved refuses make apply() throw.
 */
#include "tunneld/DNSConfigurator.hpp"

#include "tunneld/BusReplies.hpp"
#include "FileText.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include "OrvintaCoding/JSONLimits.hpp"
#include "platform/Files.hpp"

namespace orvinta::tunneld {

namespace {

constexpr const char* kRecordName = "dns.json";
constexpr const char* kSavedResolvConfName = "resolv.conf.saved";
constexpr const char* kResolvedService = "org.freedesktop.resolve1";
constexpr const char* kResolvedPath = "/org/freedesktop/resolve1";
constexpr const char* kResolvedManager = "org.freedesktop.resolve1.Manager";

[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// write() may take only part of the content or be interrupted, so the loop drops what was written
// and goes on. Empty content counts as success without a write.
bool writeAll(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        content.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void writeInPlace(const std::filesystem::path& file, std::string_view content) {
    // No O_CREAT: the file must exist already. O_TRUNC keeps the inode, which is the point for a
    // file that is a mount point, but a reader may meet the file empty or half written.
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) throwErrno("cannot open " + file.string());
    const bool written = writeAll(fd, content) && ::fsync(fd) == 0;
    // Saved before close(), which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (!written) throw std::system_error(error, std::generic_category(), "cannot write " + file.string());
}

// A private file of the state folder, written atomically.
void writeStateFile(const std::filesystem::path& file, std::string_view content) {
    std::filesystem::create_directories(file.parent_path());
    platform::files::writeAtomically(file, content);
}

// The server as resolved takes it: family and address bytes.
struct ServerAddress {
    int family = AF_UNSPEC;
    unsigned char bytes[16] = {};
    size_t size = 0;
};

ServerAddress parseServer(const std::string& text) {
    ServerAddress server;
    if (::inet_pton(AF_INET, text.c_str(), server.bytes) == 1) {
        server.family = AF_INET;
        server.size = 4;
    } else if (::inet_pton(AF_INET6, text.c_str(), server.bytes) == 1) {
        server.family = AF_INET6;
        server.size = 16;
    } else {
        throw std::runtime_error("DNS server \"" + text + "\" is not an IP address");
    }
    return server;
}

// Whether the match domains ask for every name ("" or none at all).
bool matchesEveryDomain(const platform::NEDNSSettings& settings) {
    // No list and an empty list mean the same as a list with an empty entry. False therefore
    // guarantees a non-empty list, which applyResolvConf() relies on when it dereferences
    // matchDomains.
    if (!settings.matchDomains || settings.matchDomains->empty()) return true;
    for (const auto& domain : *settings.matchDomains)
        if (domain.empty()) return true;
    return false;
}

// {"a.example", "b.example"} becomes "a.example, b.example"; an empty list gives an empty text.
std::string joinedList(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

// The system bus, closed with the object.
class SystemBus {
public:
    // Does not throw when there is no bus: get() is then null and error() tells why, so each
    // caller decides whether that matters. applyResolved() throws, while revertResolvedLink() just
    // returns.
    SystemBus() {
        if (const int r = sd_bus_open_system(&bus_); r < 0) {
            bus_ = nullptr;
            error_ = std::strerror(-r);
        }
    }
    ~SystemBus() { sd_bus_flush_close_unref(bus_); }
    SystemBus(const SystemBus&) = delete;
    SystemBus& operator=(const SystemBus&) = delete;

    sd_bus* get() const { return bus_; }
    const std::string& error() const { return error_; }

private:
    sd_bus* bus_ = nullptr;
    std::string error_;
};

// Drops the message's reference on every way out, including the throws of check() while a message
// is half built.
struct MessageDeleter {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

// Only creates the call. The caller appends the arguments in the order of the method's signature
// and then sends it with call().
Message newResolvedCall(sd_bus* bus, const char* method) {
    sd_bus_message* m = nullptr;
    if (const int r = sd_bus_message_new_method_call(bus, &m, kResolvedService, kResolvedPath, kResolvedManager, method);
        r < 0)
        throw std::runtime_error(std::string("cannot build ") + method + ": " + std::strerror(-r));
    return Message(m);
}

// Sends the call; the error text, empty when it succeeded.
std::string call(sd_bus* bus, const Message& message) {
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, which is a C compound literal
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call(bus, message.get(), 0, &error, &reply);
    std::string text;
    // resolved's own message is preferred over the errno text. It is copied before
    // sd_bus_error_free() releases it.
    if (r < 0) text = error.message != nullptr ? error.message : std::strerror(-r);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return text;
}

// For the steps that build a message, where a negative result is thrown. A refusal by resolved
// itself comes back as text from call() instead.
void check(int r, const char* what) {
    if (r < 0) throw std::runtime_error(std::string("cannot build a D-Bus message (") + what + "): " + std::strerror(-r));
}

// Whether resolved owns its name on this bus and runs in the caller's
// network namespace (links of another namespace are not its to configure).
bool resolvedRunsHere(sd_bus* bus) {
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, which is a C compound literal
    sd_bus_message* reply = nullptr;
    // Asks the bus for the process behind resolved's name, so that its network namespace can be
    // looked up under /proc.
    const int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "GetConnectionUnixProcessID", &error, &reply, "s", kResolvedService);
    sd_bus_error_free(&error);
    // Each failure from here on answers false, which makes the automatic choice in apply() fall
    // back to resolv.conf.
    if (r < 0) return false;
    const auto pid = connectionProcessID(reply);
    sd_bus_message_unref(reply);
    if (!pid) return false;
    struct stat theirs {}, ours {};
    if (::stat(("/proc/" + std::to_string(*pid) + "/ns/net").c_str(), &theirs) != 0) return false;
    if (::stat("/proc/thread-self/ns/net", &ours) != 0) return false;
    // Two processes share a namespace when their /proc entries have the same inode on the same
    // device; an inode number alone is unique only within one device.
    return theirs.st_ino == ours.st_ino && theirs.st_dev == ours.st_dev;
}

// Undoes all of the link's DNS settings in one call. Without a bus it returns silently, and a
// refusal, for instance because the link is already gone, is only logged; in both cases the caller
// goes on to drop the record.
void revertResolvedLink(int interfaceIndex, const DNSConfigurator::Log& log) {
    SystemBus bus;
    if (bus.get() == nullptr) return;
    auto message = newResolvedCall(bus.get(), "RevertLink");
    check(sd_bus_message_append(message.get(), "i", interfaceIndex), "RevertLink");
    if (const auto failed = call(bus.get(), message); !failed.empty() && log)
        log("resolved kept the DNS of link " + std::to_string(interfaceIndex) + ": " + failed);
}

void restoreResolvConf(const std::filesystem::path& stateDir, const nlohmann::json& record) {
    const std::filesystem::path path = record.at("path").get<std::string>();
    // Checked before "existed", because a record may hold both: a link whose target was missing
    // has "existed" false and must come back as a link, not be removed.
    if (record.contains("symlink")) {
        // A link is put back as a link, unless a file is bound over the path.
        std::error_code ignored;
        std::filesystem::path temp = path;
        temp += ".orvinta-link";
        std::filesystem::remove(temp, ignored);
        // The link is made under a temporary name and renamed over the path, so the path is not
        // missing in between. Symlinks cannot be created over an existing file, hence also the
        // removal of an old temporary first.
        std::filesystem::create_symlink(record["symlink"].get<std::string>(), temp);
        if (::rename(temp.c_str(), path.c_str()) != 0) {
            std::filesystem::remove(temp, ignored);
            // When the rename fails, the link cannot be put back, so the saved text goes into the
            // file that is there.
            if (const auto saved = readWhole(stateDir / kSavedResolvConfName)) writeInPlace(path, *saved);
        }
    } else if (!record.value("existed", true)) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    } else {
        const auto saved = readWhole(stateDir / kSavedResolvConfName);
        // Throws instead of writing an empty file, so the tunnel's resolv.conf stays and the
        // record is not dropped.
        if (!saved) throw std::runtime_error("the saved copy of " + path.string() + " is missing");
        replaceFileContent(path, *saved);
    }
}

// Puts resolv.conf back as the record says; without a record that can be read,
// the saved copy goes back to `fallback` when one is given. True when the
// saved copy is done with (put back, or there is none), false when it must
// stay. Throws when the restore fails.
bool restoreFromState(const std::filesystem::path& stateDir, const std::filesystem::path& fallback,
                      const DNSConfigurator::Log& log) {
    const auto text = readWhole(stateDir / kRecordName);
    // A missing record becomes a discarded value, the same kind nlohmann uses for text that does
    // not parse, so one is_object() test below covers both.
    const auto record = text ? jsonlimits::parse<nlohmann::json>(*text) : nlohmann::json(nlohmann::json::value_t::discarded);
    if (record.is_object() && record.contains("path") && record["path"].is_string() &&
        (!record.contains("symlink") || record["symlink"].is_string()) &&
        (!record.contains("existed") || record["existed"].is_boolean())) {
        // A record of another method has no resolv.conf to put back, so there is nothing to keep.
        if (record.value("method", "") != "resolv.conf") return true;
        restoreResolvConf(stateDir, record);
        return true;
    }
    const auto saved = readWhole(stateDir / kSavedResolvConfName);
    if (!saved) return true;
    // Only removeLeftovers() passes no fallback. It does not know which path the copy belongs to,
    // so the copy stays for a later revert() that has the configured path.
    if (fallback.empty()) {
        if (log) log("the DNS record in " + stateDir.string() + " is unreadable; the saved resolv.conf is kept");
        return false;
    }
    replaceFileContent(fallback, *saved);
    if (log) log("the DNS record in " + stateDir.string() + " is unreadable; restored " + fallback.string() + " from its saved copy");
    return true;
}

// The record goes first. If the run ends between the two lines, a copy without a record is left,
// which removeLeftovers() ignores; the other order could leave a record whose copy is missing, and
// restoring from that throws.
void dropRecord(const std::filesystem::path& stateDir) {
    std::error_code ignored;
    std::filesystem::remove(stateDir / kRecordName, ignored);
    std::filesystem::remove(stateDir / kSavedResolvConfName, ignored);
}

}  // namespace

// Tries the atomic way first and falls back to writing in place only for the "busy" error that
// renaming over a mount point gives. Any other error, such as a full disk, goes on to the caller.
void replaceFileContent(const std::filesystem::path& file, std::string_view content) {
    try {
        platform::files::writeAtomically(file, content, 0644);
        return;
    } catch (const std::system_error& failure) {
        // A file bound over the path cannot be renamed over; it is written in place.
        if (failure.code() != std::errc::device_or_resource_busy) throw;
    }
    writeInPlace(file, content);
}

DNSConfigurator::DNSConfigurator(Options options, Log log) : options_(std::move(options)), log_(std::move(log)) {}

// Does not call revert(). Settings still applied at this point stay in force, and their record
// stays in the state folder for removeLeftovers().
DNSConfigurator::~DNSConfigurator() = default;

// Accepts dot-separated labels of 1 to 63 ASCII letters, digits and inner hyphens, 253 characters
// in all, with one optional final dot. "vpn.example." passes; "-a.example", "a..b" and
// "_srv.example" do not. Blanks and line breaks fail too, which matters because resolvConfText()
// puts the names into lines of text unquoted.
bool DNSConfigurator::isDomainName(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    while (!name.empty()) {
        const auto dot = name.find('.');
        const std::string_view label = name.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (const char c : label) {
            const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            if (!letterOrDigit && c != '-') return false;
        }
        if (dot == std::string_view::npos) break;
        name.remove_prefix(dot + 1);
        // Nothing after a dot means that a second final dot was there: "a.." loses one above, and
        // the "a." that remains ends here.
        if (name.empty()) return false;
    }
    return true;
}

// apply() calls this before it touches anything, so a refused value leaves the present DNS as it
// is. Empty domain names, search domains and match domains are let through, since the later steps
// skip them or, for match domains, read them as "every name"; an empty TLS server name is refused.
void DNSConfigurator::validate(const platform::NEDNSSettings& settings) {
    for (const auto& server : settings.servers) parseServer(server);
    const auto refuse = [](const char* what, const std::string& value) {
        std::string shown;
        // The value goes into an error text, so it is cut to 80 characters and each byte outside
        // printable ASCII becomes '?'.
        for (const char c : value.substr(0, 80)) shown += (c >= 0x20 && c < 0x7f) ? c : '?';
        throw std::runtime_error(std::string(what) + " \"" + shown + "\" is not a domain name");
    };
    if (settings.domainName && !settings.domainName->empty() && !isDomainName(*settings.domainName))
        refuse("DNS domain name", *settings.domainName);
    if (settings.searchDomains)
        for (const auto& domain : *settings.searchDomains)
            if (!domain.empty() && !isDomainName(domain)) refuse("DNS search domain", domain);
    if (settings.matchDomains)
        for (const auto& domain : *settings.matchDomains)
            if (!domain.empty() && !isDomainName(domain)) refuse("DNS match domain", domain);
    if (settings.serverName && !isDomainName(*settings.serverName)) refuse("DNS over TLS server name", *settings.serverName);
    if (settings.serverURL) {
        // Only the characters and the length (1 to 2048) are checked; the URL is not parsed, and
        // it appears only in notApplied messages.
        const bool printable = std::all_of(settings.serverURL->begin(), settings.serverURL->end(),
                                           [](char c) { return c > 0x20 && c < 0x7f; });
        if (!printable || settings.serverURL->empty() || settings.serverURL->size() > 2048)
            throw std::runtime_error("the DNS over HTTPS server URL is not a URL");
    }
}

std::string DNSConfigurator::resolvConfText(const platform::NEDNSSettings& settings) {
    std::string text = "# Written by orvinta-tunneld for the running tunnel; the earlier file comes back when it stops.\n";
    for (const auto& server : settings.servers) text += "nameserver " + server + "\n";
    // The order counts, as the resolver tries search domains from left to right: the domain name,
    // the search domains, then the match domains not listed yet. With "corp.example" as domain
    // name and match domains "corp.example" and "lab.example", the line reads "search corp.example
    // lab.example".
    std::vector<std::string> search;
    if (settings.domainName && !settings.domainName->empty()) search.push_back(*settings.domainName);
    if (settings.searchDomains)
        for (const auto& domain : *settings.searchDomains)
            if (!domain.empty()) search.push_back(domain);
    // Match domains are searched too unless asked not to be.
    if (settings.matchDomains && !settings.matchDomainsNoSearch)
        for (const auto& domain : *settings.matchDomains)
            if (!domain.empty() && std::find(search.begin(), search.end(), domain) == search.end())
                search.push_back(domain);
    if (!search.empty()) {
        text += "search";
        for (const auto& domain : search) text += " " + domain;
        text += "\n";
    }
    return text;
}

// May be called again while settings are applied. Changing from one backend to the other reverts
// the first, so that only one record and one changed place exist at a time.
DNSConfigurator::Result DNSConfigurator::apply(int interfaceIndex, const platform::NEDNSSettings& settings) {
    validate(settings);
    Result result;
    // Without servers there is nothing to direct queries to, so the earlier DNS comes back instead
    // of leaving the last settings in force.
    if (settings.servers.empty()) {
        revert();
        if (settings.dnsProtocol != platform::NEDNSProtocol::cleartext)
            result.notApplied.push_back("encrypted DNS without server addresses: there is no server to use");
    } else {
        bool useResolved = options_.backend == Backend::resolved;
        // Decided anew on each call, as resolved may have started or stopped since the last one.
        // The bus connection is closed again at the end of the block; applyResolved() opens its
        // own.
        if (options_.backend == Backend::automatic) {
            SystemBus bus;
            useResolved = bus.get() != nullptr && resolvedRunsHere(bus.get());
        }
        if (useResolved) {
            if (active_ == Active::resolvConf) revert();
            result = applyResolved(interfaceIndex, settings);
        } else {
            if (active_ == Active::resolved) revert();
            result = applyResolvConf(settings);
        }
    }
    if (log_)
        for (const auto& line : result.notApplied) log_("DNS setting not applied: " + line);
    return result;
}

// Sends a series of separate calls, each of which resolved takes or refuses on its own. Refused
// servers or domains throw; the default route and DNS over TLS may fail without stopping the rest.
DNSConfigurator::Result DNSConfigurator::applyResolved(int interfaceIndex, const platform::NEDNSSettings& settings) {
    SystemBus bus;
    if (bus.get() == nullptr) throw std::runtime_error("cannot reach the system bus: " + bus.error());
    Result result;
    result.method = "systemd-resolved";

    // Recorded first: a killed run's link is reverted by the next one.
    writeStateFile(options_.stateDir / kRecordName,
                   nlohmann::json{{"method", "resolved"}, {"interfaceIndex", interfaceIndex}}.dump());
    // Set before the first call, so that after a throw halfway through revert() still resets the
    // link.
    active_ = Active::resolved;
    resolvedLink_ = interfaceIndex;

    const bool tls = settings.dnsProtocol == platform::NEDNSProtocol::tls;
    // Builds the argument of both server calls: the link, then an array of family and address
    // bytes. The extended form adds a port and a TLS server name to each entry, with port 0
    // standing for the default.
    const auto appendServers = [&](const Message& message, bool extended) {
        check(sd_bus_message_append(message.get(), "i", interfaceIndex), "link");
        check(sd_bus_message_open_container(message.get(), 'a', extended ? "(iayqs)" : "(iay)"), "servers");
        for (const auto& text : settings.servers) {
            const auto server = parseServer(text);
            check(sd_bus_message_open_container(message.get(), 'r', extended ? "iayqs" : "iay"), "server");
            check(sd_bus_message_append(message.get(), "i", server.family), "family");
            check(sd_bus_message_append_array(message.get(), 'y', server.bytes, server.size), "address");
            if (extended) {
                const std::string name = tls && settings.serverName ? *settings.serverName : std::string();
                check(sd_bus_message_append(message.get(), "qs", std::uint16_t{0}, name.c_str()), "name");
            }
            check(sd_bus_message_close_container(message.get()), "server");
        }
        check(sd_bus_message_close_container(message.get()), "servers");
    };
    std::string failed;
    if (tls && settings.serverName) {
        // The server name for TLS needs the extended call (resolved 246 on).
        auto extended = newResolvedCall(bus.get(), "SetLinkDNSEx");
        appendServers(extended, true);
        failed = call(bus.get(), extended);
        if (!failed.empty())
            result.notApplied.push_back("DNS over TLS server name " + *settings.serverName +
                                        ": resolved cannot take it (" + failed + ")");
    }
    // The plain call runs unless the extended one succeeded: without TLS, with TLS but no server
    // name, or after a refusal. In the last case the servers still work, but without the name, as
    // notApplied already says.
    if (!tls || !settings.serverName || !failed.empty()) {
        auto plain = newResolvedCall(bus.get(), "SetLinkDNS");
        appendServers(plain, false);
        if (const auto error = call(bus.get(), plain); !error.empty())
            throw std::runtime_error("resolved refused the DNS servers: " + error);
    }

    auto domains = newResolvedCall(bus.get(), "SetLinkDomains");
    check(sd_bus_message_append(domains.get(), "i", interfaceIndex), "link");
    check(sd_bus_message_open_container(domains.get(), 'a', "(sb)"), "domains");
    const bool everyName = matchesEveryDomain(settings);
    if (everyName) check(sd_bus_message_append(domains.get(), "(sb)", "~.", 1), "domain");
    // The flag is 1 for a domain that only routes queries to this link and 0 for one that is also
    // searched. With 0, "corp.example" also lets the short name "host" be tried as
    // "host.corp.example".
    if (settings.matchDomains)
        for (const auto& domain : *settings.matchDomains)
            if (!domain.empty())
                check(sd_bus_message_append(domains.get(), "(sb)", domain.c_str(), settings.matchDomainsNoSearch ? 1 : 0),
                      "domain");
    if (settings.domainName && !settings.domainName->empty())
        check(sd_bus_message_append(domains.get(), "(sb)", settings.domainName->c_str(), 0), "domain");
    if (settings.searchDomains)
        for (const auto& domain : *settings.searchDomains)
            if (!domain.empty()) check(sd_bus_message_append(domains.get(), "(sb)", domain.c_str(), 0), "domain");
    check(sd_bus_message_close_container(domains.get()), "domains");
    if (const auto error = call(bus.get(), domains); !error.empty())
        throw std::runtime_error("resolved refused the DNS domains: " + error);

    auto defaultRoute = newResolvedCall(bus.get(), "SetLinkDefaultRoute");
    // Set to 0 explicitly when only some names are asked for, so that queries matching no link's
    // domains are not sent to the tunnel's servers.
    check(sd_bus_message_append(defaultRoute.get(), "ib", interfaceIndex, everyName ? 1 : 0), "default route");
    // Only logged, not added to notApplied, so the caller's result does not show it.
    if (const auto error = call(bus.get(), defaultRoute); !error.empty() && log_)
        log_("resolved did not take the DNS default route: " + error);

    if (tls) {
        auto overTLS = newResolvedCall(bus.get(), "SetLinkDNSOverTLS");
        // "yes" is resolved's strict mode, which does not fall back to plain DNS, unlike
        // "opportunistic".
        check(sd_bus_message_append(overTLS.get(), "is", interfaceIndex, "yes"), "DNS over TLS");
        if (const auto error = call(bus.get(), overTLS); !error.empty())
            result.notApplied.push_back("DNS over TLS: resolved cannot take it (" + error + ")");
    }

    if (settings.dnsProtocol == platform::NEDNSProtocol::https)
        result.notApplied.push_back("DNS over HTTPS (" + settings.serverURL.value_or("") +
                                    "): resolved cannot take a server URL; the servers are used as plain DNS");
    return result;
}

DNSConfigurator::Result DNSConfigurator::applyResolvConf(const platform::NEDNSSettings& settings) {
    const auto& path = options_.resolvConfPath;
    // Runs once for each tunnel. On a repeated apply() the file already holds the tunnel's
    // servers, and saving it then would lose the original. A record still on disk from an earlier
    // run is kept for the same reason.
    if (active_ != Active::resolvConf && !std::filesystem::exists(options_.stateDir / kRecordName)) {
        // The file as it was, kept before it is touched.
        nlohmann::json record{{"method", "resolv.conf"}, {"path", path.string()}};
        std::error_code error;
        // symlink_status looks at the path itself, while readWhole() below reads through a link.
        // The record thus keeps the link's target, and the copy keeps the text, which is needed if
        // the link cannot be put back.
        const auto status = std::filesystem::symlink_status(path, error);
        if (std::filesystem::is_symlink(status)) record["symlink"] = std::filesystem::read_symlink(path).string();
        const auto old = readWhole(path);
        record["existed"] = old.has_value();
        // The copy is written before the record that refers to it, so a run that ends in between
        // leaves no record pointing to a missing copy. A file that did not exist gets an empty
        // copy, and "existed" tells it from an empty file.
        writeStateFile(options_.stateDir / kSavedResolvConfName, old.value_or(""));
        writeStateFile(options_.stateDir / kRecordName, record.dump());
    }
    // Set before the file is replaced, so that revert() also cleans up when the replacement
    // throws.
    active_ = Active::resolvConf;
    replaceFileContent(path, resolvConfText(settings));

    Result result;
    result.method = "resolv.conf";
    if (!matchesEveryDomain(settings))
        result.notApplied.push_back("match domains (" + joinedList(*settings.matchDomains) +
                                    "): resolv.conf cannot send only some names to the tunnel's servers; every "
                                    "name goes to them");
    if (settings.dnsProtocol == platform::NEDNSProtocol::tls)
        result.notApplied.push_back("DNS over TLS (" + settings.serverName.value_or("") +
                                    "): resolv.conf cannot take it; the servers are used as plain DNS");
    if (settings.dnsProtocol == platform::NEDNSProtocol::https)
        result.notApplied.push_back("DNS over HTTPS (" + settings.serverURL.value_or("") +
                                    "): resolv.conf cannot take a server URL; the servers are used as plain DNS");
    return result;
}

void DNSConfigurator::revert() {
    // Cleared first, which makes a second call do nothing. If the restore throws, dropRecord() is
    // not reached, and the record stays on disk for removeLeftovers().
    const auto active = std::exchange(active_, Active::none);
    if (active == Active::none) return;
    if (active == Active::resolved) {
        revertResolvedLink(resolvedLink_, log_);
    } else if (!restoreFromState(options_.stateDir, options_.resolvConfPath, log_)) {
        // The copy has not been put back, so it must not be deleted with the record.
        return;
    }
    dropRecord(options_.stateDir);
}

// For the start of a run, when no active_ tells what was applied: the record's method decides
// instead. It must run before apply(), because applyResolvConf() saves nothing while an old record
// exists.
void DNSConfigurator::removeLeftovers(const std::filesystem::path& stateDir, const Log& log) {
    const auto text = readWhole(stateDir / kRecordName);
    if (!text) return;
    const auto record = jsonlimits::parse<nlohmann::json>(*text);
    if (record.is_object() && record.value("method", "") == "resolved") {
        // A record without a usable link index cannot be reverted and is simply dropped below.
        if (record.contains("interfaceIndex") && record["interfaceIndex"].is_number_integer())
            revertResolvedLink(record["interfaceIndex"].get<int>(), log);
    } else {
        // Where a run left a resolv.conf, it is restored; a record that cannot
        // be read keeps the saved copy for a later revert.
        if (!restoreFromState(stateDir, {}, log)) return;
        if (record.is_object() && log) log("restored " + record.value("path", "") + " left by an earlier run");
    }
    dropRecord(stateDir);
}

}  // namespace orvinta::tunneld
