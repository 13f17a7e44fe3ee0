/*
 * Gives the C interface tests what they need to start an engine: a temporary folder, a node
 * process that accepts one token, and the JSON config text. A test makes a TokenNode, puts its
 * `ca` and the signed token into an EngineConfig, and passes text() to start(), which returns the
 * handle from OVStart.
 */
#pragma once

// Engine configs, grants and test nodes for the C interface tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NodeProcess.hpp"
#include "rushline/ov_rushline.h"
#include "support/RushlineFixtures.hpp"

namespace orvinta::rushline::cinterfacetest {

using rushline_node::testing::NodeFiles;
using rushline_node::testing::NodeProcess;

// Binds to port 0 on loopback, so the kernel picks a port, and reads it back. The socket is closed
// again, so the port is free but not reserved.
inline std::uint16_t freeUDPPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), length);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(fd);
    return ntohs(a.sin_port);
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A folder per test, removed with the object.
struct TestFolder {
    std::filesystem::path path;
    TestFolder() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        static int serial = 0;
        // The process id separates parallel runs, and the serial separates several folders within
        // one test.
        path = std::filesystem::temp_directory_path() / ("rushline-c-" + std::string(info->name()) + "-" +
                                                         std::to_string(::getpid()) + "-" + std::to_string(++serial));
        std::filesystem::create_directories(path);
    }
    ~TestFolder() { std::filesystem::remove_all(path); }
};

// A test node that accepts exactly this token, on `listen`; launched through
// `launcher` (a namespace) when given.
struct TokenNode {
    // Declared first and so destroyed last: the node process goes before its files are removed.
    TestFolder folder;
    NodeFiles files;
    std::string ca;
    std::unique_ptr<NodeProcess> node;

    TokenNode(const std::string& token, const std::string& listen, std::vector<std::string> extra = {},
              std::vector<std::string> launcher = {})
        : files(folder.path, token), ca(readFile(files.ca)) {
        extra.insert(extra.begin(), {"--listen", listen});
        node = std::make_unique<NodeProcess>(files, extra, launcher);
    }
};

// The engine config as the application writes it.
struct EngineConfig {
    std::map<std::string, std::string> fields;
    // Absent and empty differ: without a value the key is left out, while an empty map is written
    // as {}.
    std::optional<std::map<std::string, std::string>> fixtures;

    std::string text() const {
        nlohmann::json doc = nlohmann::json::object();
        for (const auto& [key, value] : fields) doc[key] = value;
        if (fixtures) doc["local_fixture_targets"] = *fixtures;
        return doc.dump();
    }
};

inline std::string issuerKeyText(const testing::TestIssuer& issuer) {
    // 32 key bytes give 43 characters without padding.
    return testing::base64Std(
        std::string_view(reinterpret_cast<const char*>(issuer.publicKey.data()), issuer.publicKey.size()));
}

inline uintptr_t start(const std::string& config) {
    return OVStart(config.data(), static_cast<int32_t>(config.size()));
}

}  // namespace orvinta::rushline::cinterfacetest
