#pragma once

// The backend program in a child process of the test.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvinta::tools::testing {

class BackendProcess {
public:
    // Starts the program with these arguments (after its name) and waits (at
    // most 30 s) for "listening on ORIGIN" or its end. `standardInput` is
    // written to it, then closed; `descriptorLimit` is its RLIMIT_NOFILE.
    explicit BackendProcess(const std::vector<std::string>& arguments,
                            const std::optional<std::string>& standardInput = std::nullopt,
                            std::optional<rlim_t> descriptorLimit = std::nullopt) {
        std::vector<std::string> words{ORVINTA_LOCAL_BACKEND_PROGRAM};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);

        int out[2], in[2] = {-1, -1};
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        if (standardInput && ::pipe2(in, O_CLOEXEC) != 0) return;
        errors_ = std::tmpfile();
        const int errorFd = errors_ ? ::fileno(errors_) : -1;
        pid_ = ::fork();
        if (pid_ == 0) {
            if (descriptorLimit) {
                const rlimit limit{*descriptorLimit, *descriptorLimit};
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
            ::dup2(out[1], STDOUT_FILENO);
            if (errorFd >= 0) ::dup2(errorFd, STDERR_FILENO);
            if (in[0] >= 0) ::dup2(in[0], STDIN_FILENO);
            ::close_range(3, ~0U, 0);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        if (in[0] >= 0) {
            ::close(in[0]);
            const std::string& text = *standardInput;
            for (std::size_t sent = 0; sent < text.size();) {
                const ssize_t n = ::write(in[1], text.data() + sent, text.size() - sent);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::close(in[1]);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        char c = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd ready{out[0], POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) continue;
            if (::read(out[0], &c, 1) != 1 || c == '\n') break;
            line_ += c;
        }
        ::close(out[0]);
        const std::string prefix = "listening on http://";
        const auto colon = line_.rfind(':');
        if (c == '\n' && line_.rfind(prefix, 0) == 0 && colon != std::string::npos)
            port_ = static_cast<std::uint16_t>(std::stoi(line_.substr(colon + 1)));
    }

    BackendProcess(const BackendProcess&) = delete;
    BackendProcess& operator=(const BackendProcess&) = delete;
    ~BackendProcess() {
        if (pid_ > 0 && status_ == notYet) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (errors_) std::fclose(errors_);
    }

    pid_t pid() const { return pid_; }
    // The port it listens on; none when it ended (or said something else) first.
    std::optional<std::uint16_t> port() const { return port_; }
    const std::string& firstLine() const { return line_; }

    // Its exit status once it ends by itself (killed after `limit`: -1; ended
    // by a signal: -2).
    int exitStatus(std::chrono::seconds limit = std::chrono::seconds(30)) {
        if (status_ != notYet) return status_;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        pid_t done = 0;
        while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (done == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            status_ = -1;
        } else {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        }
        return status_;
    }

    // Asks it to stop (SIGTERM) and returns its exit status.
    int stop() {
        if (status_ == notYet) ::kill(pid_, SIGTERM);
        return exitStatus();
    }

    // What it wrote to standard error (complete once it has ended).
    std::string errors() const {
        std::string text;
        if (!errors_) return text;
        char chunk[4096];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(::fileno(errors_), chunk, sizeof chunk, at);
            if (n <= 0) break;
            text.append(chunk, static_cast<std::size_t>(n));
            at += n;
        }
        return text;
    }

private:
    static constexpr int notYet = -100;
    pid_t pid_ = -1;
    std::FILE* errors_ = nullptr;
    std::string line_;
    std::optional<std::uint16_t> port_;
    int status_ = notYet;
};

}  // namespace orvinta::tools::testing
