// The extension requests on systemd's D-Bus interface.

#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "Orvinta_For_Mac/MacNetworkExtensionSetup.hpp"
#include "platform/MainBundle.hpp"
#include "platform/netext/TunnelServiceClient.hpp"

namespace orvinta {
namespace {

constexpr const char* systemdService = "org.freedesktop.systemd1";
constexpr const char* systemdPath = "/org/freedesktop/systemd1";
constexpr const char* managerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* unitInterface = "org.freedesktop.systemd1.Unit";
// Long enough for the user to answer polkit's question.
constexpr std::uint64_t activationCallMicroseconds = 24ull * 3600 * 1000 * 1000;

// The OSSystemExtensionErrorDomain code of a D-Bus failure.
std::int64_t extensionErrorCode(const sd_bus_error& error, int result) {
    // The name is null when no D-Bus error was filled in, as when the bus could not be opened, so
    // the negative errno in result is tested alongside it. A failure that matches neither group
    // ends as 1.
    const std::string name = error.name ? error.name : "";
    if (name == "org.freedesktop.DBus.Error.AccessDenied" ||
        name == "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired" || result == -EACCES ||
        result == -EPERM) {
        return 13;
    }
    if (name == "org.freedesktop.systemd1.NoSuchUnit" || name == "org.freedesktop.DBus.Error.FileNotFound" ||
        result == -ENOENT) {
        return 4;
    }
    return 1;
}

platform::PlatformError busError(const sd_bus_error& error, int result) {
    // result is a negative errno and strerror takes a positive one, hence the sign change. The
    // errno text only fills in when the bus gave no message.
    std::string message = error.message ? error.message : std::strerror(-result);
    return platform::PlatformError(OSSystemExtensionErrorDomain, extensionErrorCode(error, result), message,
                                   {{std::string(platform::PlatformError::localizedDescriptionKey), message}});
}

// One connection to the system bus for one request.
class Bus {
public:
    // A failed open does not throw here. The code is kept so that the caller can raise it through
    // fail, and bus_ is then null, which also tells the destructor to do nothing.
    Bus() {
        if (const int r = sd_bus_open_system(&bus_); r < 0) {
            bus_ = nullptr;
            result_ = r;
        }
    }
    ~Bus() {
        if (bus_) sd_bus_flush_close_unref(bus_);
    }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    sd_bus* get() const { return bus_; }
    int result() const { return result_; }

private:
    sd_bus* bus_ = nullptr;
    int result_ = 0;
};

// Thrown by value from the helpers below and caught in the worker bodies, where it becomes a
// failed call on the delegate. It holds the translated error, so it outlives the sd_bus_error it
// came from.
struct BusFailure {
    platform::PlatformError error;
};

// Translation comes before the free, because name and message belong to the error and are gone
// afterwards. Callers rely on this never returning and do no cleanup of the error themselves.
[[noreturn]] void fail(sd_bus_error& error, int result) {
    BusFailure failure{busError(error, result)};
    sd_bus_error_free(&error);
    throw failure;
}

// sd-bus hands over an allocated string that the caller must free, so it is copied into a
// std::string first. A D-Bus failure leaves through fail, not as an empty text.
std::string unitProperty(sd_bus* bus, const std::string& path, const char* name) {
    sd_bus_error error{};
    char* value = nullptr;
    const int r = sd_bus_get_property_string(bus, systemdService, path.c_str(), unitInterface, name, &error, &value);
    if (r < 0) fail(error, r);
    std::string text = value ? value : "";
    std::free(value);
    return text;
}

// Whether the tunnel service's socket takes this process's connection.
bool serviceSocketAccepts() {
    const std::string path = platform::tunnelServiceSocketPath().string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero must fit too: with Linux's 108 byte sun_path, a path of 107 characters
    // passes and one of 108 is refused instead of being cut short.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Nothing is sent. A completed connect is the whole answer, and the descriptor is closed
    // either way.
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// LoadUnit is used because it also gives an object for a unit that is not running, whose
// properties can then be read. An empty result means the unit is not installed; bus trouble is
// thrown as BusFailure.
std::vector<ExtensionProperties> readProperties(const std::string& unit, const std::string& identifier) {
    Bus bus;
    sd_bus_error error{};
    if (!bus.get()) fail(error, bus.result());
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus.get(), systemdService, systemdPath, managerInterface, "LoadUnit", &error, &reply,
                               "s", unit.c_str());
    if (r < 0) fail(error, r);
    const char* object = nullptr;
    r = sd_bus_message_read(reply, "o", &object);
    // object points into the reply, so the path is copied before the reply is released.
    const std::string path = r >= 0 && object ? object : "";
    sd_bus_message_unref(reply);
    if (r < 0) fail(error, r);
    // systemd returns an object even for a unit that has no file; LoadState is what tells the two
    // apart.
    if (unitProperty(bus.get(), path, "LoadState") != "loaded") return {};
    const std::string fileState = unitProperty(bus.get(), path, "UnitFileState");
    const std::string activeState = unitProperty(bus.get(), path, "ActiveState");
    const bool unitEnabled = fileState == "enabled" || fileState == "enabled-runtime" || fileState == "static";
    ExtensionProperties entry;
    entry.bundleIdentifier = identifier;
    // The service ships with the application: the installed one is of its version.
    entry.bundleVersion = platform::mainbundle::infoString("CFBundleVersion");
    // The order matters for cost: the socket is tried only once systemd reports the unit enabled
    // and active. An active unit whose socket refuses this process counts as not enabled.
    entry.isEnabled = unitEnabled && activeState == "active" && serviceSocketAccepts();
    entry.isAwaitingUserApproval = false;
    // A unit that is stopping but still enabled is merely being stopped, so both conditions are
    // needed.
    entry.isUninstalling = activeState == "deactivating" && !unitEnabled;
    return {entry};
}

// Returns null on failure, which callManager accepts and reports as -ENOMEM. The caller owns the
// message until it passes it on.
sd_bus_message* newCall(sd_bus* bus, const char* method) {
    sd_bus_message* message = nullptr;
    if (sd_bus_message_new_method_call(bus, &message, systemdService, systemdPath, managerInterface, method) < 0)
        return nullptr;
    // Without this flag polkit may not ask the user, and a call that needs authorization is
    // refused at once.
    sd_bus_message_set_allow_interactive_authorization(message, 1);
    return message;
}

// Sends the call (taking it) and waits for its answer.
void callManager(sd_bus* bus, sd_bus_message* request, int built) {
    sd_bus_error error{};
    // built carries the result of appending the arguments, so a half-filled message is never sent.
    // Unref accepts null, which covers the case where the message could not be created.
    if (!request || built < 0) {
        sd_bus_message_unref(request);
        fail(error, built < 0 ? built : -ENOMEM);
    }
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call(bus, request, activationCallMicroseconds, &error, &reply);
    sd_bus_message_unref(request);
    sd_bus_message_unref(reply);
    if (r < 0) fail(error, r);
}

// The order is enable, reload, start: the reload makes the manager read the links that enabling
// just made. A failure in one step throws, so the later ones are not sent, and earlier steps are
// not undone.
void activateUnit(const std::string& unit) {
    Bus bus;
    sd_bus_error error{};
    if (!bus.get()) fail(error, bus.result());
    sd_bus_set_allow_interactive_authorization(bus.get(), 1);

    sd_bus_message* enable = newCall(bus.get(), "EnableUnitFiles");
    // The string array needs mutable characters and a null at its end, hence the local copy of the
    // name.
    std::string name = unit;
    char* units[] = {name.data(), nullptr};
    int built = enable ? sd_bus_message_append_strv(enable, units) : -ENOMEM;
    // The two booleans are runtime and force: the links are made to last beyond a reboot, and
    // conflicting existing links are not replaced.
    if (built >= 0) built = sd_bus_message_append(enable, "bb", 0, 0);
    callManager(bus.get(), enable, built);

    callManager(bus.get(), newCall(bus.get(), "Reload"), 0);

    sd_bus_message* start = newCall(bus.get(), "StartUnit");
    built = start ? sd_bus_message_append(start, "ss", unit.c_str(), "replace") : -ENOMEM;
    callManager(bus.get(), start, built);
}

// Each request runs on its own thread because the bus calls block, perhaps until the user answers.
// Results go back by posting to the caller's executor, so the delegate is not called on the worker
// thread.
class SystemdExtensionManager final : public ExtensionManager {
public:
    explicit SystemdExtensionManager(std::string unit) : unit_(std::move(unit)) {}
    ~SystemdExtensionManager() override {
        std::lock_guard guard(mutex_);
        // Joining waits for calls still in progress. Holding the mutex meanwhile cannot deadlock,
        // since the worker bodies do not take it.
        threads_.clear();  // joins
    }

    void submitPropertiesRequest(std::uint64_t request, std::string identifier, boost::asio::any_io_executor executor,
                                 std::weak_ptr<ExtensionRequestDelegate> delegate) override {
        // Everything is captured by value, including the unit name, so the worker does not touch
        // this object.
        run([unit = unit_, request, identifier, executor, delegate] {
            try {
                auto properties = readProperties(unit, identifier);
                boost::asio::post(executor, [delegate, request, properties = std::move(properties)]() mutable {
                    // The weak pointer is locked only when the handler runs on the executor. If
                    // the delegate has gone by then, the answer is dropped.
                    if (const auto target = delegate.lock()) target->foundProperties(request, std::move(properties));
                });
            } catch (const BusFailure& failure) {
                deliverFailure(executor, delegate, request, failure.error);
            }
        });
    }

    // The identifier is ignored here: the unit given at construction decides what is enabled and
    // started.
    void submitActivationRequest(std::uint64_t request, std::string, boost::asio::any_io_executor executor,
                                 std::weak_ptr<ExtensionRequestDelegate> delegate) override {
        run([unit = unit_, request, executor, delegate] {
            try {
                activateUnit(unit);
                boost::asio::post(executor, [delegate, request] {
                    if (const auto target = delegate.lock()) target->finished(request, ExtensionActivationResult::completed);
                });
            } catch (const BusFailure& failure) {
                deliverFailure(executor, delegate, request, failure.error);
            }
        });
    }

private:
    static void deliverFailure(const boost::asio::any_io_executor& executor,
                               const std::weak_ptr<ExtensionRequestDelegate>& delegate, std::uint64_t request,
                               const platform::PlatformError& error) {
        boost::asio::post(executor, [delegate, request, error] {
            if (const auto target = delegate.lock()) target->failed(request, error);
        });
    }

    template <class Body>
    void run(Body body) {
        // The lock lets requests come from different threads. The thread objects stay in the list
        // until the destructor joins them.
        std::lock_guard guard(mutex_);
        threads_.emplace_back(std::move(body));
    }

    std::string unit_;
    std::mutex mutex_;
    std::vector<std::jthread> threads_;
};

}  // namespace

std::shared_ptr<ExtensionManager> makeSystemdExtensionManager(std::string socketUnit) {
    return std::make_shared<SystemdExtensionManager>(std::move(socketUnit));
}

}  // namespace orvinta
