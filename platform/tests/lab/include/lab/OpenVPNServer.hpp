#pragma once

// Debian's openvpn server as a test peer: a PKI made with openssl and the
// server run in a namespace until it says its initialization is complete.

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lab/NetworkLab.hpp"

namespace orvinta::lab {

inline std::string openVPNFileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// An EC P-256 CA (ca.crt, ca.key) with a server certificate (serverAuth, CN
// "server", with `serverDNSName` as its DNS name when given) and a client
// certificate (clientAuth, CN "client") in the folder. Throws when openssl
// fails.
inline void makeOpenVPNPKI(const std::filesystem::path& folder, const std::string& serverDNSName = "") {
    const auto run = [](const std::vector<std::string>& argv) {
        const auto result = runCommand(argv);
        if (result.status != 0) throw std::runtime_error(argv[0] + ": " + result.output);
    };
    const auto dir = folder.string();
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         dir + "/ca.key", "-out", dir + "/ca.crt", "-subj", "/CN=test-ca", "-days", "2"});
    for (const std::string name : {"server", "client"}) {
        run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             dir + "/" + name + ".key", "-out", dir + "/" + name + ".csr", "-subj", "/CN=" + name});
        {
            std::ofstream ext(folder / (name + ".ext"));
            ext << "extendedKeyUsage=" << (name == "server" ? "serverAuth" : "clientAuth") << "\n";
            if (name == "server" && !serverDNSName.empty()) ext << "subjectAltName=DNS:" << serverDNSName << "\n";
        }
        run({"openssl", "x509", "-req", "-in", dir + "/" + name + ".csr", "-CA", dir + "/ca.crt", "-CAkey", dir + "/ca.key",
             "-CAcreateserial", "-out", dir + "/" + name + ".crt", "-days", "2", "-extfile", dir + "/" + name + ".ext"});
    }
}

// A server on address:port (`proto` udp4 or tcp-server) with the folder's
// PKI and its TUN at the first address of `subnet`/24; pushes and the
// client checks are the caller's to add.
inline std::vector<std::string> openVPNServerArguments(const std::filesystem::path& folder, const std::string& proto,
                                                       const std::string& address, int port,
                                                       const std::string& subnet = "10.96.0.0") {
    const auto file = [&](const char* name) { return (folder / name).string(); };
    return {"openvpn", "--proto", proto, "--local", address, "--lport", std::to_string(port), "--dev", "tun",
            "--topology", "subnet", "--server", subnet, "255.255.255.0", "--ca", file("ca.crt"), "--cert",
            file("server.crt"), "--key", file("server.key"), "--dh", "none", "--keepalive", "1", "10", "--verb", "4"};
}

// A script for the server's `--auth-user-pass-verify SCRIPT via-file` that
// lets only this user with this password in.
inline void writeOpenVPNPasswordCheck(const std::filesystem::path& script, const std::string& user,
                                      const std::string& password) {
    {
        std::ofstream out(script);
        out << "#!/bin/sh\n{ read user; read pass; } < \"$1\"\n[ \"$user\" = '" << user << "' ] && [ \"$pass\" = '"
            << password << "' ]\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}

// Starts `openvpn` with the arguments in the namespace into `server`, its
// output appended to `log`, and waits until it is ready; false when it ended
// first or did not come up within `limit` (its log then tells why). The
// limit only guards against a hang: a loaded machine may take seconds.
inline bool startOpenVPNServer(const Namespace& ns, std::vector<std::string> argv, const std::filesystem::path& log,
                               std::optional<ChildProcess>& server,
                               std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    ProgramOptions options;
    options.argv = std::move(argv);
    options.outputFile = log;
    const auto before = openVPNFileText(log).size();
    server.reset();
    server.emplace(ns.spawn(options));
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (openVPNFileText(log).find("Initialization Sequence Completed", before) != std::string::npos) return true;
        siginfo_t ended{};
        const bool exited = ::waitid(P_PID, static_cast<id_t>(server->pid()), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                            ended.si_pid != 0;
        if (exited || std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace orvinta::lab
