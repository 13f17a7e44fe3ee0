#pragma once

#include <any>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace orvinta::platform {

class NEVPNConnection;
class NEVPNManager;

// Posted with the connection as sender whenever a connection's status changes.
inline constexpr const char* NEVPNStatusDidChangeNotification = "NEVPNStatusDidChangeNotification";
// Posted with each manager the process holds as sender whenever a saved
// configuration of the user is saved or removed, by this process or another.
inline constexpr const char* NEVPNConfigurationChangeNotification = "NEVPNConfigurationChangeNotification";

// One notification: its name, its sender (a connection or a manager; none
// for a notification posted without one) and its user information.
struct Notification {
    using Sender = std::variant<std::monostate, std::shared_ptr<NEVPNConnection>, std::shared_ptr<NEVPNManager>>;
    using UserInfo = std::map<std::string, std::any>;

    std::string name;
    Sender object;
    UserInfo userInfo = {};

    // The sender as T (NETunnelProviderSession, NEVPNManager, ...) or null
    // when there is none or it is of another kind.
    template <class T>
    std::shared_ptr<T> sender() const {
        if (const auto* connection = std::get_if<std::shared_ptr<NEVPNConnection>>(&object))
            return std::dynamic_pointer_cast<T>(*connection);
        if (const auto* manager = std::get_if<std::shared_ptr<NEVPNManager>>(&object))
            return std::dynamic_pointer_cast<T>(*manager);
        return nullptr;
    }
};

// The process's notification centre for the VPN notifications. Observers that
// name an executor get each notification posted to it; the others are called
// on the thread that posts (the client library's own thread for the two VPN
// notifications, as the system delivers on a thread of its choosing).
class NotificationCenter {
public:
    using Token = std::uint64_t;
    using Block = std::function<void(const Notification&)>;
    // Only notifications from this sender; monostate: from any sender.
    using SenderFilter = std::variant<std::monostate, const NEVPNConnection*, const NEVPNManager*>;

    static NotificationCenter& defaultCenter();

    Token addObserver(std::string name, SenderFilter object, std::optional<boost::asio::any_io_executor> queue,
                      Block block);
    // After this returns no delivery of the observer starts; one running on
    // another thread at that moment may still finish.
    void removeObserver(Token token);
    void post(const Notification& notification);

private:
    struct Observer {
        std::string name;
        SenderFilter object;
        std::optional<boost::asio::any_io_executor> queue;
        std::shared_ptr<Block> block;
        std::shared_ptr<bool> registered;  // read and written under mutex_
    };

    std::mutex mutex_;
    Token nextToken_ = 1;
    std::map<Token, Observer> observers_;
};

}  // namespace orvinta::platform
