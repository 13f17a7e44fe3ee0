/*
 * Polls for the current Wi-Fi name and turns a move between networks into a notification. Each
 * check runs on the observer's queue, asks the replacement source if one is set or NetworkManager
 * otherwise, compares the answer with the last name and arms the timer for the next check. Pending
 * handlers hold the observer's state weakly, while the source is shared by the whole process
 * behind its own lock.
 */
#include "CorvaneAppExtension/InterfaceObserver.hpp"

#include <dlfcn.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "CorvaneCore/CoreConfiguration.hpp"
#include "CorvaneCore/Log.hpp"
#include "platform/netext/NotificationCenter.hpp"

namespace corvane {

namespace {

constexpr const char* nmService = "org.freedesktop.NetworkManager";
constexpr std::uint32_t nmDeviceTypeWifi = 2;

// libsystemd's bus calls, loaded for each look-up and unloaded after it:
// they serve only this poll, and the process stays without the library and
// its compression and crypto libraries between polls.
class BusLibrary {
public:
    BusLibrary() : handle_(::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL)) {
        if (handle_ == nullptr) return;
        // All or nothing: the chain ends at the first missing symbol, so a true operator bool
        // means every pointer below can be called.
        const bool all = resolve(openSystem, "sd_bus_open_system") && resolve(flushCloseUnref, "sd_bus_flush_close_unref") &&
                         resolve(callMethod, "sd_bus_call_method") && resolve(getProperty, "sd_bus_get_property") &&
                         resolve(getPropertyTrivial, "sd_bus_get_property_trivial") &&
                         resolve(errorFree, "sd_bus_error_free") && resolve(messageUnref, "sd_bus_message_unref") &&
                         resolve(messageRead, "sd_bus_message_read") &&
                         resolve(messageReadArray, "sd_bus_message_read_array") &&
                         resolve(enterContainer, "sd_bus_message_enter_container");
        if (!all) {
            ::dlclose(handle_);
            // Null marks the library as unusable and keeps the destructor from closing the handle
            // twice.
            handle_ = nullptr;
        }
    }
    ~BusLibrary() {
        if (handle_ != nullptr) ::dlclose(handle_);
    }
    // A copy would close the same handle a second time.
    BusLibrary(const BusLibrary&) = delete;
    BusLibrary& operator=(const BusLibrary&) = delete;

    explicit operator bool() const { return handle_ != nullptr; }

    // decltype takes only the type from the header and does not use the function, so these members
    // need no link to libsystemd.
    decltype(&::sd_bus_open_system) openSystem = nullptr;
    decltype(&::sd_bus_flush_close_unref) flushCloseUnref = nullptr;
    decltype(&::sd_bus_call_method) callMethod = nullptr;
    decltype(&::sd_bus_get_property) getProperty = nullptr;
    decltype(&::sd_bus_get_property_trivial) getPropertyTrivial = nullptr;
    decltype(&::sd_bus_error_free) errorFree = nullptr;
    decltype(&::sd_bus_message_unref) messageUnref = nullptr;
    decltype(&::sd_bus_message_read) messageRead = nullptr;
    decltype(&::sd_bus_message_read_array) messageReadArray = nullptr;
    decltype(&::sd_bus_message_enter_container) enterContainer = nullptr;

private:
    template <class Function>
    bool resolve(Function& function, const char* name) {
        function = reinterpret_cast<Function>(::dlsym(handle_, name));
        return function != nullptr;
    }

    void* handle_;
};

// Closes the connection through the loaded library, so it must be destroyed before the BusLibrary
// it refers to.
struct Bus {
    const BusLibrary& lib;
    sd_bus* bus = nullptr;
    ~Bus() {
        if (bus) lib.flushCloseUnref(bus);
    }
};

// Releases a reply on every return path; a message still null after a failed call is skipped. Like
// Bus, it must go before the library does.
struct Reply {
    const BusLibrary& lib;
    sd_bus_message* message = nullptr;
    ~Reply() {
        if (message) lib.messageUnref(message);
    }
};

// Reads a property whose value is an object path; a failed call or an unexpected type gives none.
std::optional<std::string> objectProperty(const BusLibrary& lib, sd_bus* bus, const std::string& path, const char* interface,
                                          const char* name) {
    sd_bus_error error{nullptr, nullptr, 0};
    Reply reply{lib};
    const int status = lib.getProperty(bus, nmService, path.c_str(), interface, name, &error, &reply.message, "o");
    // Freed on success and failure alike, since only the status is used.
    lib.errorFree(&error);
    if (status < 0) return std::nullopt;
    const char* value = nullptr;
    if (lib.messageRead(reply.message, "o", &value) < 0 || !value) return std::nullopt;
    // The value points into the reply, which is released on return, so it is copied here.
    return std::string(value);
}

// The SSID of the first Wi-Fi device that has an active access point.
std::optional<std::string> networkManagerSSID() {
    // Declared first so that it is destroyed last: replies, then the bus, then the library whose
    // functions release them.
    const BusLibrary lib;
    if (!lib) return std::nullopt;
    Bus bus{lib};
    if (lib.openSystem(&bus.bus) < 0) return std::nullopt;
    sd_bus_error error{nullptr, nullptr, 0};
    Reply devices{lib};
    const int status = lib.callMethod(bus.bus, nmService, "/org/freedesktop/NetworkManager", nmService, "GetDevices",
                                      &error, &devices.message, "");
    lib.errorFree(&error);
    if (status < 0) return std::nullopt;
    std::vector<std::string> paths;
    if (lib.enterContainer(devices.message, 'a', "o") < 0) return std::nullopt;
    // Each path read points into the reply and is copied into the list. The read returns 0 at the
    // end of the array, which ends the loop.
    const char* path = nullptr;
    while (lib.messageRead(devices.message, "o", &path) > 0) paths.emplace_back(path);
    for (const auto& device : paths) {
        std::uint32_t type = 0;
        sd_bus_error typeError{nullptr, nullptr, 0};
        const int read = lib.getPropertyTrivial(bus.bus, nmService, device.c_str(), "org.freedesktop.NetworkManager.Device",
                                                "DeviceType", &typeError, 'u', &type);
        lib.errorFree(&typeError);
        // A device that cannot be read is skipped, so one failure does not hide a later Wi-Fi
        // device.
        if (read < 0 || type != nmDeviceTypeWifi) continue;
        const auto accessPoint =
            objectProperty(lib, bus.bus, device, "org.freedesktop.NetworkManager.Device.Wireless", "ActiveAccessPoint");
        // NetworkManager gives the path "/" when the device has no active access point.
        if (!accessPoint || *accessPoint == "/") continue;
        sd_bus_error ssidError{nullptr, nullptr, 0};
        Reply ssid{lib};
        const int got = lib.getProperty(bus.bus, nmService, accessPoint->c_str(), "org.freedesktop.NetworkManager.AccessPoint",
                                        "Ssid", &ssidError, &ssid.message, "ay");
        lib.errorFree(&ssidError);
        if (got < 0) continue;
        const void* bytes = nullptr;
        std::size_t size = 0;
        // An SSID is raw bytes, not a terminated string, so its length is passed on explicitly. An
        // empty one counts as no name and the search goes on.
        if (lib.messageReadArray(ssid.message, 'y', &bytes, &size) < 0 || size == 0) continue;
        return std::string(static_cast<const char*>(bytes), size);
    }
    return std::nullopt;
}

std::mutex sourceLock;
InterfaceObserver::SSIDSource ssidSource;

// Copies the source under the lock but calls it outside, so a slow look-up does not block
// setSSIDSource and a source may itself replace the source.
std::optional<std::string> currentSSID() {
    InterfaceObserver::SSIDSource source;
    {
        std::lock_guard guard(sourceLock);
        source = ssidSource;
    }
    return source ? source() : networkManagerSSID();
}

}  // namespace

// Shared so that handlers can outlive the observer without keeping this alive. The timer also
// identifies the current run: start installs a new one and stop clears it. No lock guards the
// fields.
struct InterfaceObserver::State : std::enable_shared_from_this<State> {
    std::optional<boost::asio::any_io_executor> queue;
    std::shared_ptr<boost::asio::steady_timer> timer;
    std::optional<std::string> lastWifiName;

    void check(const std::shared_ptr<boost::asio::steady_timer>& running) {
        // Ends a check left over from an earlier start, or one already queued when stop cancelled
        // the timer.
        if (timer != running) return;
        handle(currentSSID());
        // Set after the look-up, so the 2 seconds count from its end and checks never overlap
        // within a run.
        running->expires_after(std::chrono::seconds(2));
        std::weak_ptr<State> weak = shared_from_this();
        // The handler keeps the timer alive but not the state; cancelling the timer delivers an
        // error and ends the chain.
        running->async_wait([weak, running](const boost::system::error_code& error) {
            if (error) return;
            if (const auto self = weak.lock()) self->check(running);
        });
    }

    void handle(const std::optional<std::string>& ssid) {
        if (ssid) {
            if (!lastWifiName || *lastWifiName != *ssid) {
                CORVANE_LOG(LogLevel::debug, "SSID is now '" + masked(*ssid) + "'");
            }
            // Both names must be present: "home" to "cafe" notifies, but "home" to none to "cafe"
            // does not, because the gap resets the last name. Posting lets this check finish
            // before the notification goes out.
            if (lastWifiName && *lastWifiName != *ssid && queue) {
                boost::asio::post(*queue, [] {
                    orvinta::platform::NotificationCenter::defaultCenter().post({didDetectWifiChange, {}, {}});
                });
            }
        } else if (lastWifiName) {
            CORVANE_LOG(LogLevel::debug, "SSID is null");
        }
        lastWifiName = ssid;
    }
};

void InterfaceObserver::fetchCurrentSSID(const std::function<void(std::optional<std::string>)>& completionHandler) {
    completionHandler(currentSSID());
}

void InterfaceObserver::setSSIDSource(SSIDSource source) {
    std::lock_guard guard(sourceLock);
    ssidSource = std::move(source);
}

InterfaceObserver::InterfaceObserver() : state_(std::make_shared<State>()) {}

InterfaceObserver::~InterfaceObserver() { stop(); }

// The last name survives stop, so after stopping on "home" and restarting on "cafe" the first
// check already notifies.
void InterfaceObserver::start(const boost::asio::any_io_executor& queue) {
    state_->queue = queue;
    auto timer = std::make_shared<boost::asio::steady_timer>(queue);
    state_->timer = timer;
    std::weak_ptr<State> weak = state_;
    boost::asio::post(queue, [weak, timer] {
        if (const auto self = weak.lock()) self->check(timer);
    });
}

// Also runs from the destructor, so it must cope with an observer that was never started or is
// already stopped.
void InterfaceObserver::stop() {
    if (state_->timer) state_->timer->cancel();
    state_->timer.reset();
    state_->queue.reset();
}

const std::optional<std::string>& InterfaceObserver::lastWifiName() const { return state_->lastWifiName; }

}  // namespace corvane
