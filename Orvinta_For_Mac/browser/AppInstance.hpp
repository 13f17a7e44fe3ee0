#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

namespace orvinta {

// One application per user and environment: the first start holds a lock in
// the user's runtime folder and listens for later starts, which ask it to
// raise its window and end.
class AppInstance {
public:
    enum class Outcome {
        // This process is the application.
        first,
        // The running application was asked to come forward.
        handedOver,
        // Neither: the running one did not answer.
        failed,
    };

    struct Claim {
        Outcome outcome;
        // Set for `first`: keep it for the life of the process.
        std::unique_ptr<AppInstance> instance;
    };

    // `folder` holds the lock and the hand-over socket. A started instance
    // that does not listen yet is waited for up to `wait`.
    static Claim claim(const std::filesystem::path& folder, std::string_view environment,
                       std::chrono::milliseconds wait = std::chrono::seconds(5));

    ~AppInstance();
    AppInstance(const AppInstance&) = delete;
    AppInstance& operator=(const AppInstance&) = delete;

    // Listens for later starts; `raise` runs on the listening thread for each.
    // False when the socket could not be made.
    bool listen(std::function<void()> raise);

private:
    AppInstance(int lock, std::filesystem::path socket) : lock_(lock), socket_(std::move(socket)) {}
    void acceptLoop();

    int lock_;
    int fd_ = -1;
    std::filesystem::path socket_;
    std::function<void()> raise_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace orvinta
