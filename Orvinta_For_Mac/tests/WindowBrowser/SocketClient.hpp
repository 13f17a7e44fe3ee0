#pragma once

// One browser request over the real socket from a thread of its own, as the
// native-messaging host sends it, so that the test's thread can run the
// window's loop (or the lab) until the reply is in.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "browser/BrowserWire.hpp"

namespace orvinta::testing {

class PendingRequest {
public:
    PendingRequest(std::filesystem::path socket, BrowserWire::Request request)
        : thread_([this, socket = std::move(socket), request = std::move(request)] {
              std::string reply;
              try {
                  reply = BrowserWire::relay(request.encode(), socket);
              } catch (const std::exception& error) {
                  reply = std::string("relay failed: ") + error.what();
              }
              {
                  std::lock_guard lock(mutex_);
                  reply_ = std::move(reply);
              }
              done_ = true;
          }) {}
    ~PendingRequest() { thread_.join(); }
    PendingRequest(const PendingRequest&) = delete;
    PendingRequest& operator=(const PendingRequest&) = delete;

    bool done() const { return done_; }
    // The reply as received, or why the relay failed; empty until done.
    std::string reply() const {
        std::lock_guard lock(mutex_);
        return reply_;
    }

private:
    mutable std::mutex mutex_;
    std::string reply_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace orvinta::testing
