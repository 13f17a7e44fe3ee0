// orvinta-local-backend: the local backend as a program, for multi-process
// tests and for running the application against the "local" environment.
//
//   orvinta-local-backend [--port N] [--bind ADDRESS] [--tls] [--ca-out FILE]
//                         [--users FILE|-]... [--access-token-lifetime SECONDS]
//                         [--rushline-grants FIFO] [--entitled]
//
// --users reads accounts as "email:password" lines from a file that only its
// owner can read, or from standard input for "-"; passwords never go on the
// command line, where every user of the machine can read them.
// --entitled gives the accounts of --users an active entitlement, so that
// they can open VPN sessions at once.
// --rushline-grants writes each Rushline grant token, one a line, to a FIFO
// (the control input of a Rushline test node reads them); it must be a FIFO,
// so that no token lands in a file.
//
// Prints "listening on ORIGIN" once it accepts connections and runs until
// SIGINT or SIGTERM. The control interface lives under /__control/ and answers
// peers on loopback only.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "LocalBackend/LocalBackend.hpp"

namespace {

const char* const usageText =
    "usage: orvinta-local-backend [--port N] [--bind ADDRESS] [--tls] [--ca-out FILE]\n"
    "                             [--users FILE|-]... [--access-token-lifetime SECONDS]\n"
    "                             [--rushline-grants FIFO] [--entitled]\n"
    "The service's backend on this machine, for tests and the \"local\" environment.\n"
    "  --users FILE|-   accounts as email:password lines, from a file only its owner\n"
    "                   can read or from standard input\n"
    "  --entitled       the accounts of --users get an active entitlement\n"
    "  --rushline-grants FIFO\n"
    "                   each Rushline grant token, one a line, into a FIFO\n"
    "Prints \"listening on ORIGIN\" and runs until SIGINT or SIGTERM.\n";

[[noreturn]] void usage(const std::string& why) {
    std::cerr << "orvinta-local-backend: " << why << "\n" << usageText;
    std::exit(2);
}

[[noreturn]] void refuse(const std::string& why) {
    std::cerr << "orvinta-local-backend: " << why << "\n";
    std::exit(2);
}

using Users = std::vector<std::pair<std::string, std::string>>;

// The whole content of a descriptor.
std::string readAll(int fd, const std::string& source) {
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) return text;
        if (n < 0) {
            if (errno == EINTR) continue;
            refuse("cannot read " + source + ": " + std::strerror(errno));
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
}

// "email:password" lines; blank lines are skipped, the password is everything
// after the first colon.
void parseUsers(const std::string& text, const std::string& source, Users& users) {
    std::size_t at = 0;
    for (int line = 1; at < text.size(); ++line) {
        auto end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string entry = text.substr(at, end - at);
        at = end + 1;
        if (!entry.empty() && entry.back() == '\r') entry.pop_back();
        if (entry.empty()) continue;
        const auto colon = entry.find(':');
        if (colon == std::string::npos || colon == 0)
            refuse(source + ":" + std::to_string(line) + ": expected \"email:password\"");
        users.emplace_back(entry.substr(0, colon), entry.substr(colon + 1));
    }
}

// Users from a file only its owner can read, or from standard input for "-".
void readUsers(const std::string& path, Users& users) {
    if (path == "-") {
        parseUsers(readAll(STDIN_FILENO, "standard input"), "standard input", users);
        return;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) refuse("cannot open " + path + ": " + std::strerror(errno));
    struct stat status {};
    if (::fstat(fd, &status) != 0) refuse("cannot read " + path + ": " + std::strerror(errno));
    if (status.st_mode & (S_IRGRP | S_IROTH)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        refuse(path + " holds passwords but can be read by group or others (mode " + mode + "); chmod 600 " + path);
    }
    const std::string text = readAll(fd, path);
    ::close(fd);
    parseUsers(text, path, users);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    orvinta::tools::LocalBackend::Options options;
    options.controlInterface = true;
    std::string caOut;
    Users users;
    double accessLifetime = 0;
    std::string grantsFifo;
    bool entitled = false;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage("missing value for " + arg);
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << usageText;
            return 0;
        }
        if (arg == "--port") {
            const long port = std::strtol(value().c_str(), nullptr, 10);
            if (port < 0 || port > 65535) usage("bad port");
            options.port = static_cast<std::uint16_t>(port);
        } else if (arg == "--bind") {
            options.bindAddress = value();
        } else if (arg == "--tls") {
            options.tls = true;
        } else if (arg == "--ca-out") {
            caOut = value();
        } else if (arg == "--users") {
            readUsers(value(), users);
        } else if (arg == "--user" || arg.rfind("--user=", 0) == 0) {
            // Not echoed: the value holds a password.
            refuse("--user EMAIL:PASSWORD is refused: every user of the machine can read the command line "
                   "(/proc/PID/cmdline). Put \"email:password\" lines in a file that only you can read and pass "
                   "--users FILE, or pass --users - and write them to standard input");
        } else if (arg == "--access-token-lifetime") {
            accessLifetime = std::strtod(value().c_str(), nullptr);
        } else if (arg == "--entitled") {
            entitled = true;
        } else if (arg == "--rushline-grants") {
            grantsFifo = value();
        } else {
            usage("unknown argument " + arg);
        }
    }

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // before the server's threads start

    try {
        orvinta::tools::LocalBackend backend(options);
        try {
            backend.serveSignedCountryPolicies();
        } catch (const std::exception& e) {
            std::cerr << "orvinta-local-backend: serving no country policies: " << e.what() << "\n";
        }
        for (const auto& [email, password] : users) {
            const std::string id = backend.addUser(email, password);
            if (entitled) backend.grantEntitlement(id);
        }
        if (accessLifetime > 0) backend.setAccessTokenLifetime(accessLifetime);
        if (!caOut.empty()) {
            if (!options.tls) usage("--ca-out needs --tls");
            std::ofstream(caOut) << backend.caCertificatePEM();
        }
        int grants = -1;
        if (!grantsFifo.empty()) {
            // Waits for the FIFO's reader, before "listening on".
            grants = ::open(grantsFifo.c_str(), O_WRONLY | O_CLOEXEC);
            struct stat status {};
            if (grants < 0 || ::fstat(grants, &status) != 0 || !S_ISFIFO(status.st_mode)) {
                std::cerr << "orvinta-local-backend: --rushline-grants needs a FIFO: " << grantsFifo << "\n";
                return 2;
            }
            backend.onRushlineGrant([grants](const std::string& token) {
                const std::string line = token + "\n";
                if (::write(grants, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                    std::cerr << "orvinta-local-backend: a Rushline grant did not reach the grants FIFO\n";
            });
        }
        std::cout << "listening on " << backend.origin() << std::endl;
        int signal = 0;
        sigwait(&stopSignals, &signal);
    } catch (const std::exception& e) {
        std::cerr << "orvinta-local-backend: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
