#pragma once

// A system bus of the test's own, and stand-ins on it for the system
// services the tunnel service calls where the test machine has none.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TempFolder.hpp"
#include "lab/NetworkLab.hpp"

namespace orvinta::tunneld::testing {

// A dbus-daemon configured as a system bus that lets everyone own any name.
class PrivateSystemBus {
public:
    PrivateSystemBus() {
        const auto config = folder_.path() / "bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>system</type><listen>unix:path="
                              << (folder_.path() / "bus.sock").string()
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                 "<allow receive_sender=\"*\"/><allow send_type=\"signal\"/></policy></busconfig>\n";
        int output[2];
        if (::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(output[1], 1);
            const std::string flag = "--config-file=" + config.string();
            ::execlp("dbus-daemon", "dbus-daemon", flag.c_str(), "--nofork", "--nopidfile", "--print-address", nullptr);
            ::_exit(127);
        }
        ::close(output[1]);
        char c;
        while (::read(output[0], &c, 1) == 1 && c != '\n') address_ += c;
        ::close(output[0]);
        if (address_.empty()) throw std::runtime_error("dbus-daemon did not start");
    }
    ~PrivateSystemBus() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    PrivateSystemBus(const PrivateSystemBus&) = delete;
    PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

    const std::string& address() const { return address_; }

    // Why the tests cannot make such a bus, or empty.
    static std::string unavailableReason() {
        if (lab::runCommand({"dbus-daemon", "--version"}).status != 0) return "dbus-daemon is not installed";
        return {};
    }

private:
    orvinta::testing::TempFolder folder_;
    pid_t pid_ = -1;
    std::string address_;
};

// The stand-in resolved (testing/StandInResolved.cpp) on that bus, run in a
// namespace; the link calls it got, one line each.
class StandInResolved {
public:
    StandInResolved(const PrivateSystemBus& bus, const lab::Namespace& ns, bool extended = true)
        : file_(folder_.path() / "calls") {
        lab::ProgramOptions options;
        options.argv = {ORVINTA_TUNNELD_TEST_RESOLVED, file_.string()};
        if (!extended) options.argv.push_back("--no-extended");
        options.environment = std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()};
        options.outputFile = folder_.path() / "output";
        process_.emplace(ns.spawn(options));
        // The file appears once it owns its name (a guard, never a measure).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!std::filesystem::exists(file_)) {
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the stand-in resolved did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::vector<std::string> calls() const {
        std::ifstream in(file_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Forgets the calls so far.
    void clear() const { std::ofstream(file_, std::ios::trunc).flush(); }

private:
    orvinta::testing::TempFolder folder_;
    std::filesystem::path file_;
    std::optional<lab::ChildProcess> process_;
};

}  // namespace orvinta::tunneld::testing
