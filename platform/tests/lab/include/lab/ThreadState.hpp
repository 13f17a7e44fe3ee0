#pragma once

// What another thread of this process is doing, as the kernel tells it, for
// tests that must know a thread has gone to sleep before they act.

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace orvinta::lab {

// Waits (10 s at most) until the thread sleeps in the kernel: in a join, a
// lock, a wait or a poll.
inline bool threadAsleep(pid_t thread) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/stat");
        std::string stat;
        std::getline(file, stat);
        const auto name = stat.rfind(')');
        if (name != std::string::npos && name + 2 < stat.size() && (stat[name + 2] == 'S' || stat[name + 2] == 'D'))
            return true;
        std::this_thread::yield();
    }
    return false;
}

}  // namespace orvinta::lab
