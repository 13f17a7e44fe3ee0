/*
 * Listens on a Unix socket and answers framed JSON requests from one background thread, which
 * polls a wake pipe, the listener and the connected clients together. A request is parsed,
 * recorded and then answered either by a test's override or from configurations and statuses held
 * in memory. The test's own thread reads and changes that state under one mutex, and waits on a
 * condition variable that the background thread signals as connections and requests come in. While
 * the thread runs it alone closes client sockets; a test asks for a drop or a stop by setting a
 * flag and writing to the pipe.
 */
#pragma once

// A stand-in for the tunnel service on a Unix socket for client tests: it
// speaks the frames, keeps configurations in memory the way the service
// answers them, records every request, and lets a test hold back or replace
// answers, push events and drop its clients.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/netext/ControlFrames.hpp"

namespace orvinta::testing {

// The socket is already listening when the constructor returns, so a client may connect straight
// away, even before the thread first polls. Overrides run on the background thread, so whatever
// they capture must outlive this object or the override's removal.
class TunnelServicePeer {
public:
    using json = nlohmann::json;
    // Answers a request in place of the in-memory service: an answer to send,
    // or nothing to leave it unanswered.
    using Override = std::function<std::optional<json>(const json& request)>;

    explicit TunnelServicePeer(std::filesystem::path path) : path_(std::move(path)) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zeroed and the copy stops one byte short, so the path stays terminated.
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0)
            throw std::runtime_error("the test service cannot listen at " + path_.string());
        if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        // Started last, because run() polls both the listener and the wake pipe from its first
        // round.
        thread_ = std::thread([this] { run(); });
    }
    ~TunnelServicePeer() {
        {
            // The lock must be released before join(), since run() takes the same mutex to see the
            // flag.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        // run() polls without a timeout, so without this byte an idle thread would never look at
        // stopping_ and join() would hang.
        wake();
        thread_.join();
        // Needs no lock: the thread that shared these descriptors has ended.
        for (int fd : clients_) ::close(fd);
        ::close(listener_);
        ::close(wake_[0]);
        ::close(wake_[1]);
        std::error_code ignored;
        // Closing a Unix socket leaves its file behind, so it is removed separately.
        std::filesystem::remove(path_, ignored);
    }
    TunnelServicePeer(const TunnelServicePeer&) = delete;
    TunnelServicePeer& operator=(const TunnelServicePeer&) = delete;

    // Answers of one operation come from `answer` from now on.
    void override(const std::string& op, Override answer) {
        std::lock_guard lock(mutex_);
        overrides_[op] = std::move(answer);
    }
    void clearOverride(const std::string& op) {
        std::lock_guard lock(mutex_);
        overrides_.erase(op);
    }

    // The status the in-memory service reports for a configuration.
    void setStatus(const std::string& identifier, json status) {
        std::lock_guard lock(mutex_);
        statuses_[identifier] = std::move(status);
    }

    // Sends a frame to every client that subscribed.
    void pushEvent(const json& event) { sendToAll(event, true); }
    // Sends a frame to every connected client (an answer held back, a stray one).
    void sendToAll(const json& frame, bool subscribedOnly = false) {
        // Held across the writes so that a frame sent from the test's thread cannot mix with an
        // answer from run(), and no descriptor is closed in between.
        std::lock_guard lock(mutex_);
        for (int fd : clients_)
            if (!subscribedOnly || subscribed_.count(fd) != 0) send(fd, frame);
    }
    // Closes every client connection, as a service that goes away.
    void dropClients() {
        std::unique_lock lock(mutex_);
        dropRequested_ = true;
        wake();
        // Waiting releases the mutex, which lets run() close the sockets and clear the flag. On
        // return the old connections are gone, unless the 30 seconds ran out.
        changed_.wait_for(lock, std::chrono::seconds(30), [this] { return !dropRequested_; });
    }

    // Every request so far, in arrival order.
    std::vector<json> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<json> requestsOf(const std::string& op) {
        std::vector<json> out;
        for (auto& request : requests())
            if (request.value("op", "") == op) out.push_back(request);
        return out;
    }
    // Waits until `count` requests of the operation arrived (false when they
    // do not come at all: the bound only keeps a broken client from hanging
    // the test).
    bool waitForRequests(const std::string& op, std::size_t count = 1) {
        std::unique_lock lock(mutex_);
        // Counts from the start of the peer's life, not from this call: with two "save" requests
        // already recorded, a count of 3 waits for one more. A request is recorded and answered
        // under one lock, so its answer has been handled by the time this returns true.
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
            std::size_t seen = 0;
            for (const auto& request : requests_) seen += request.value("op", "") == op ? 1 : 0;
            return seen >= count;
        });
    }
    bool waitForSubscribers(std::size_t count) {
        std::unique_lock lock(mutex_);
        // Counts present subscribers: a closed or dropped connection leaves the set.
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return subscribed_.size() >= count; });
    }
    std::size_t connectionsAccepted() {
        std::lock_guard lock(mutex_);
        return accepted_;
    }

    // The configurations the in-memory service holds, in save order.
    std::vector<json> configurations() {
        std::lock_guard lock(mutex_);
        return configurations_;
    }

private:
    void wake() {
        const char byte = 1;
        [[maybe_unused]] const auto ignored = ::write(wake_[1], &byte, 1);
    }

    static void send(int fd, const json& frame) {
        // A client that has gone must not end the thread or keep sendToAll() from reaching the
        // others; run() notices the closed connection itself.
        try {
            platform::frames::writeFrame(fd, frame.dump());
        } catch (const std::exception&) {
        }
    }

    static json refusal(const json& request, long code, const std::string& message) {
        return json{{"id", request.value("id", 0)},
                    {"ok", false},
                    {"error", {{"domain", "NEVPNErrorDomain"}, {"code", code}, {"message", message}}}};
    }

    // The in-memory service. Called under mutex_.
    std::optional<json> answer(int fd, const json& request) {
        const std::string op = request.value("op", "");
        // An override replaces the built-in handling entirely: an overridden "save" stores
        // nothing, and an overridden "subscribe" adds no subscriber. It is called with mutex_
        // held, so it must not call this object's public methods that lock, or it would deadlock.
        if (const auto found = overrides_.find(op); found != overrides_.end()) return found->second(request);
        json reply{{"id", request.value("id", 0)}, {"ok", true}};
        const auto find = [this](const json& identifier) {
            for (auto it = configurations_.begin(); it != configurations_.end(); ++it)
                if ((*it)["identifier"] == identifier) return it;
            return configurations_.end();
        };
        if (op == "subscribe") {
            subscribed_.insert(fd);
        } else if (op == "loadAll") {
            reply["configurations"] = configurations_;
        } else if (op == "save") {
            json configuration = request.at("configuration");
            // The large base keeps the last group at twelve digits: the first save without an
            // identifier gets 100000000001 there, the second 100000000002.
            if (!configuration.contains("identifier"))
                configuration["identifier"] = "00000000-0000-4000-8000-" + std::to_string(100000000000 + ++saved_);
            // An existing configuration is overwritten in place, so saving it again does not
            // change its position in the order.
            if (const auto existing = find(configuration["identifier"]); existing != configurations_.end()) {
                *existing = configuration;
            } else {
                configurations_.push_back(configuration);
            }
            const std::string identifier = configuration["identifier"];
            // Only an identifier without a status gets the initial one, so a status from
            // setStatus() survives later saves, even when it was set before the first.
            if (statuses_.count(identifier) == 0) statuses_[identifier] = json{{"status", 1}};
            reply["configuration"] = configuration;
        } else if (op == "remove") {
            const auto existing = find(request.value("identifier", json()));
            if (existing == configurations_.end()) return refusal(request, 1, "no such configuration");
            configurations_.erase(existing);
        } else if (op == "status") {
            const std::string identifier = request.value("identifier", "");
            const auto status = statuses_.find(identifier);
            if (identifier != "vpn" && find(identifier) == configurations_.end())
                return refusal(request, 1, "no such configuration");
            // The identifier "vpn" is reserved for the single configuration in vpn_, and its
            // status depends only on whether one is stored; setStatus() has no effect on it.
            if (identifier == "vpn") {
                reply["status"] = vpn_.is_null() ? 0 : 1;
            } else {
                // Merges the stored object into the reply, so setStatus() can supply more fields
                // than "status": {"status": 3} yields id, ok and status 3 side by side.
                reply.update(status != statuses_.end() ? status->second : json{{"status", 0}});
            }
        } else if (op == "start" || op == "stop") {
            // Starting and stopping change no status and push no event; a test does that with
            // setStatus() and pushEvent().
            if (find(request.value("identifier", json())) == configurations_.end())
                return refusal(request, 1, "no such configuration");
        } else if (op == "message") {
            return refusal(request, 3, "the provider is not running");
        } else if (op == "loadVPN") {
            // With nothing stored the answer is still ok, just without a "configuration" field.
            if (!vpn_.is_null()) reply["configuration"] = vpn_;
        } else if (op == "saveVPN") {
            vpn_ = request.at("configuration");
        } else if (op == "removeVPN") {
            vpn_ = json();
        } else {
            return refusal(request, 6, "unknown operation");
        }
        return reply;
    }

    void run() {
        // One reader per connection, kept between rounds because a stream read may end in the
        // middle of a frame.
        std::map<int, platform::frames::FrameReader> readers;
        for (;;) {
            // The wake pipe and listener hold positions 0 and 1, so clients start at 2 below.
            std::vector<pollfd> watched{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            {
                std::lock_guard lock(mutex_);
                // A flag set after this check is not missed: the byte in the pipe makes the next
                // poll return at once.
                if (stopping_) return;
                if (dropRequested_) {
                    for (int fd : clients_) ::close(fd);
                    clients_.clear();
                    subscribed_.clear();
                    // Descriptor numbers are reused, so a leftover reader could mix an old
                    // client's bytes into a new connection.
                    readers.clear();
                    dropRequested_ = false;
                    changed_.notify_all();
                }
                for (int fd : clients_) watched.push_back({fd, POLLIN, 0});
            }
            ::poll(watched.data(), watched.size(), -1);
            if (watched[0].revents != 0) {
                char drained[64];
                [[maybe_unused]] const auto ignored = ::read(wake_[0], drained, sizeof drained);
            }
            if (watched[1].revents != 0) {
                // Takes one connection per round; further ones keep the listener readable, so the
                // next poll returns immediately.
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    std::lock_guard lock(mutex_);
                    clients_.insert(fd);
                    ++accepted_;
                    changed_.notify_all();
                }
            }
            for (std::size_t i = 2; i < watched.size(); ++i) {
                if (watched[i].revents == 0) continue;
                const int fd = watched[i].fd;
                auto& reader = readers[fd];
                bool closed = false;
                try {
                    closed = platform::frames::receiveInto(fd, reader) == platform::frames::ReceiveStatus::closed;
                    // Also runs when the client has just closed, so complete frames received
                    // before that are still recorded and answered.
                    while (auto frame = reader.next()) {
                        const auto request = json::parse(frame->body);
                        std::lock_guard lock(mutex_);
                        // Recorded before answering, so requests that an override leaves
                        // unanswered are counted too.
                        requests_.push_back(request);
                        if (auto reply = answer(fd, request)) send(fd, *reply);
                        changed_.notify_all();
                    }
                } catch (const std::exception&) {
                    // Unparsable JSON, a missing "configuration" or a throwing override ends this
                    // connection alone. Unwinding has released the lock by now, so it can be taken
                    // again below.
                    closed = true;
                }
                if (closed) {
                    std::lock_guard lock(mutex_);
                    ::close(fd);
                    clients_.erase(fd);
                    subscribed_.erase(fd);
                    readers.erase(fd);
                    changed_.notify_all();
                }
            }
        }
    }

    std::filesystem::path path_;
    int listener_ = -1;
    // run() reads from the first end, wake() writes to the second.
    int wake_[2] = {-1, -1};
    std::thread thread_;
    // Guards the fields declared below that both threads use.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    bool dropRequested_ = false;
    std::set<int> clients_;
    std::set<int> subscribed_;
    // Never decreases, so a client that reconnects after a drop raises it from 1 to 2.
    std::size_t accepted_ = 0;
    std::vector<json> requests_;
    std::map<std::string, Override> overrides_;
    std::vector<json> configurations_;
    std::map<std::string, json> statuses_;
    // Null means that no such configuration is stored.
    json vpn_;
    long long saved_ = 0;
};

}  // namespace orvinta::testing
