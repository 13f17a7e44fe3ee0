#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace orvinta::NativeHost {

// How the host reaches the application.
struct Settings {
    std::string environment;
    std::filesystem::path socket;
    // Starts the application; the started process, or nothing when it could
    // not be started.
    std::function<std::optional<pid_t>()> launch;
    // How long a freshly started application may take to listen.
    std::chrono::milliseconds startWait{5000};
};

// The browser's one request from `in`, relayed to the application, the reply
// to `out`. The exit status: 0 when a reply was written, else 1.
int serve(int in, int out, const Settings& settings);

// Nothing for an ordinary start (no argument begins with
// "chrome-extension://"); otherwise the host's exit status: 1 without
// reading anything unless the only argument is the allowed origin.
std::optional<int> runIfRequested(int argc, const char* const* argv, std::string_view allowedOrigin,
                                  const std::function<Settings()>& settings);

// Starts the program detached from the caller: its own session, standard
// streams on /dev/null, no other descriptor inherited. Nothing when fork or
// exec failed.
std::optional<pid_t> launchDetached(const std::filesystem::path& program);

// This process's own executable.
std::filesystem::path ownExecutable();

}  // namespace orvinta::NativeHost
