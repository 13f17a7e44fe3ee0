/*
 * Passes named notifications to the observers whose name and sender filter match. post copies the
 * matching observers under the mutex and runs their blocks without it, either directly or through
 * the observer's executor. Copies share the block and a registered flag with the stored observer,
 * so removeObserver also reaches deliveries that are still queued.
 */
#include <boost/asio/post.hpp>
#include <vector>

#include "platform/netext/NEVPNConnection.hpp"
#include "platform/netext/NEVPNManager.hpp"
#include "platform/netext/NotificationCenter.hpp"

namespace orvinta::platform {
namespace {

// The sender's address as a filter compares it.
NotificationCenter::SenderFilter filterOf(const Notification::Sender& sender) {
    // Senders are compared by address. The cast picks the matching pointer type of the filter, so
    // connections and managers stay distinct.
    if (const auto* connection = std::get_if<std::shared_ptr<NEVPNConnection>>(&sender))
        return static_cast<const NEVPNConnection*>(connection->get());
    if (const auto* manager = std::get_if<std::shared_ptr<NEVPNManager>>(&sender))
        return static_cast<const NEVPNManager*>(manager->get());
    return std::monostate{};
}

}  // namespace

NotificationCenter& NotificationCenter::defaultCenter() {
    // Never destroyed: the client's thread may post while the process exits.
    static auto* center = new NotificationCenter();
    return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name, SenderFilter object,
                                                          std::optional<boost::asio::any_io_executor> queue,
                                                          Block block) {
    std::lock_guard lock(mutex_);
    const Token token = nextToken_++;
    observers_.emplace(token, Observer{std::move(name), object, std::move(queue),
                                       std::make_shared<Block>(std::move(block)), std::make_shared<bool>(true)});
    return token;
}

void NotificationCenter::removeObserver(Token token) {
    // An unknown token is ignored. Clearing the shared flag stops queued deliveries, but a block
    // already past its check may still be running when this returns.
    std::lock_guard lock(mutex_);
    const auto found = observers_.find(token);
    if (found == observers_.end()) return;
    *found->second.registered = false;
    observers_.erase(found);
}

void NotificationCenter::post(const Notification& notification) {
    const auto sender = filterOf(notification.object);
    // Working on copies lets a block add or remove observers without locking the mutex a second
    // time.
    std::vector<Observer> matching;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [token, observer] : observers_) {
            if (observer.name != notification.name) continue;
            // An observer without a sender filter accepts any sender.
            if (!std::holds_alternative<std::monostate>(observer.object) && observer.object != sender) continue;
            matching.push_back(observer);
        }
    }
    for (auto& observer : matching) {
        auto deliver = [this, block = observer.block, registered = observer.registered, notification] {
            {
                // Held only for the check, not while the block runs.
                std::lock_guard lock(mutex_);
                if (!*registered) return;
            }
            try {
                (*block)(notification);
            } catch (...) {
            }
        };
        if (observer.queue) {
            boost::asio::post(*observer.queue, std::move(deliver));
        } else {
            // Without an executor the block runs on the posting thread, before post returns.
            deliver();
        }
    }
}

}  // namespace orvinta::platform
