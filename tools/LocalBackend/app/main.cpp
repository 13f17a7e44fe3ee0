// orvinta-local-backend: the local backend as a program, for multi-process
// tests and for running the application against the "local" environment.
//
//   orvinta-local-backend [--port N] [--bind ADDRESS] [--tls] [--ca-out FILE]
//                         [--user EMAIL:PASSWORD]... [--access-token-lifetime SECONDS]
//
// Prints "listening on ORIGIN" once it accepts connections and runs until
// SIGINT or SIGTERM. The control interface lives under /__control/.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <sys/stat.h>

#include "LocalBackend/LocalBackend.hpp"

namespace {

[[noreturn]] void usage(const char* why) {
    std::cerr << "orvinta-local-backend: " << why << "\n"
              << "usage: orvinta-local-backend [--port N] [--bind ADDRESS] [--tls] [--ca-out FILE]\n"
              << "                             [--user EMAIL:PASSWORD]... [--access-token-lifetime SECONDS]\n";
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    orvinta::tools::LocalBackend::Options options;
    options.controlInterface = true;
    std::string caOut;
    std::vector<std::pair<std::string, std::string>> users;
    double accessLifetime = 0;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value for " + arg).c_str());
            return argv[++i];
        };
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
        } else if (arg == "--user") {
            const auto spec = value();
            const auto colon = spec.find(':');
            if (colon == std::string::npos) usage("--user needs EMAIL:PASSWORD");
            users.emplace_back(spec.substr(0, colon), spec.substr(colon + 1));
        } else if (arg == "--access-token-lifetime") {
            accessLifetime = std::strtod(value().c_str(), nullptr);
        } else {
            usage(("unknown argument " + arg).c_str());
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
        for (const auto& [email, password] : users) backend.addUser(email, password);
        if (accessLifetime > 0) backend.setAccessTokenLifetime(accessLifetime);
        if (!caOut.empty()) {
            if (!options.tls) usage("--ca-out needs --tls");
            std::ofstream(caOut) << backend.caCertificatePEM();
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
