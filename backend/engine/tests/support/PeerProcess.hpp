/*
 * Starts a child in the constructor and exchanges text with it until the destructor reaps it.
 * Output bytes collect in a buffer from which readLine cuts whole lines, and waitFor calls
 * readLine until a prefix matches. Both keep to a deadline, so a silent child cannot block a test
 * for good.
 */
#pragma once

// A child process with its standard input and output on pipes, read line by
// line; it is told to end by closing its input and killed when it lingers.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvinta::backend::testing {

class PeerProcess {
public:
    explicit PeerProcess(const std::vector<std::string>& argv) {
        int in[2], out[2];
        // O_CLOEXEC closes the original pipe ends at exec, while the dup2 copies on 0 and 1 stay
        // open. Otherwise the child would hold a write end of its own input and never see it end.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    ~PeerProcess() {
        // Must come before the wait, as the end of input is the child's signal to finish. It then
        // has 50 checks of 20 ms, about one second, before SIGKILL.
        closeInput();
        if (pid_ > 0) {
            for (int i = 0; i < 50 && pid_ > 0; ++i) {
                if (::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
                else std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (pid_ > 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
        if (output_ >= 0) ::close(output_);
    }

    void closeInput() {
        if (input_ >= 0) ::close(input_);
        // Makes a second call harmless, such as the destructor's after a test has closed the input
        // itself.
        input_ = -1;
    }

    // Returns nothing on timeout and also at end of output; an unfinished last line is then not
    // returned. A line already buffered is returned even with a timeout of zero.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                lines.push_back(line);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{output_, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the deadline check, which decides
            // whether to go on.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const auto n = ::read(output_, buffer, sizeof buffer);
            if (n <= 0) return std::nullopt;
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // Reads until a line starts with the prefix.
    std::optional<std::string> waitFor(const std::string& prefix, std::chrono::milliseconds timeout) {
        // One deadline covers all lines read here, so a chatty child cannot extend the wait. Lines
        // that do not match are passed over but remain in lines.
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            const auto line =
                readLine(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
            if (!line) return std::nullopt;
            if (line->rfind(prefix, 0) == 0) return line;
        }
        return std::nullopt;
    }

    // Every line read so far.
    std::vector<std::string> lines;

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string pending_;
};

}  // namespace orvinta::backend::testing
