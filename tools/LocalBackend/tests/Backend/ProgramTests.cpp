// The backend program as people run it: where its users come from, and how it
// lives through running out of descriptors.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/BackendProcess.hpp"
#include "support/Client.hpp"
#include "support/RawHTTP.hpp"

using orvinta::tools::testing::BackendProcess;
using orvinta::tools::testing::Client;
using orvinta::tools::testing::rawConnect;
using orvinta::tools::testing::rawExchange;

namespace {

// What `PROGRAM ARGUMENT` prints on standard output, and its exit status.
std::pair<std::string, int> backendOutput(const std::string& program, const std::string& argument) {
    // The single quotes keep a program path with spaces in one piece, while the argument goes to
    // the shell as it is. Input comes from /dev/null so that the program cannot wait for a
    // terminal. Errors are dropped, so a usage text printed there would not count as output.
    const std::string command = "'" + program + "' " + argument + " 2>/dev/null </dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {"", -1};
    std::string out;
    char buffer[512];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int status = ::pclose(pipe);
    // pclose returns a wait status, not an exit code, so it has to be unpacked. Anything but a
    // normal exit becomes -1, which matches none of the statuses expected here.
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Help that was asked for is a success: status 0 and the text on standard output. An unknown
// switch is a usage error and ends with status 2.
TEST(LocalBackendProgram, AsksForHelpWithItsUsage) {
    for (const char* argument : {"--help", "-h"}) {
        const auto [out, status] = backendOutput(ORVINTA_LOCAL_BACKEND_PROGRAM, argument);
        EXPECT_EQ(status, 0) << argument;
        // rfind with position 0 can match at the very start and nowhere else, so this is a prefix
        // check.
        EXPECT_EQ(out.rfind("usage: orvinta-local-backend ", 0), 0u) << out;
    }
    EXPECT_EQ(backendOutput(ORVINTA_LOCAL_BACKEND_PROGRAM, "--no-such-switch").second, 2);
}

// A file of the test with this content and mode, removed with the object.
class UsersFileOfTest {
public:
    // mkstemp replaces the X's in the pattern with a unique name, which is why it needs a writable
    // string. The mode is set with fchmod after creation, so the umask does not alter it. If no
    // file can be created, path_ stays empty; the destructor then removes nothing.
    UsersFileOfTest(const std::string& content, mode_t mode) {
        std::string pattern = ::testing::TempDir() + "orvinta-users-XXXXXX";
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) return;
        path_ = pattern;
        (void)!::write(fd, content.data(), content.size());
        ::fchmod(fd, mode);
        ::close(fd);
    }
    // Two copies would share one path, and the first to be destroyed would remove the file under
    // the other.
    UsersFileOfTest(const UsersFileOfTest&) = delete;
    UsersFileOfTest& operator=(const UsersFileOfTest&) = delete;
    ~UsersFileOfTest() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Signs in with a client of its own and returns the client kind from the answer. An answer without
// that field gives an empty string, which fails the comparison with "native".
std::string clientKindAfterSignIn(std::uint16_t port, const std::string& email, const std::string& password) {
    Client client("http://127.0.0.1:" + std::to_string(port));
    return client.login(email, password).value("client_kind", "");
}

TEST(BackendProgramUsers, ReadsUsersFromAPrivateFileOrFromStandardInput) {
    // Blank lines are skipped, CRLF line ends are taken, the password is all after the first colon.
    const UsersFileOfTest file("ed@example.com:pw:with:colons\r\n\nfay@example.com:second\n", 0600);
    ASSERT_FALSE(file.path().empty());
    {
        // Port 0 lets the system pick a free port, and port() gives the one the program reported.
        // It is empty when the program did not start, hence the assertion before it is
        // dereferenced.
        BackendProcess program({"--port", "0", "--users", file.path()});
        ASSERT_TRUE(program.port()) << program.firstLine() << program.errors();
        EXPECT_EQ(clientKindAfterSignIn(*program.port(), "ed@example.com", "pw:with:colons"), "native");
        EXPECT_EQ(clientKindAfterSignIn(*program.port(), "fay@example.com", "second"), "native");
        EXPECT_EQ(program.stop(), 0);
    }
    {
        // A dash in place of the file name means standard input, which the second constructor
        // argument supplies. The password has a space in it to show that it is kept whole.
        BackendProcess program({"--port", "0", "--users", "-"}, "gus@example.com:from stdin\n");
        ASSERT_TRUE(program.port()) << program.firstLine() << program.errors();
        EXPECT_EQ(clientKindAfterSignIn(*program.port(), "gus@example.com", "from stdin"), "native");
        EXPECT_EQ(program.stop(), 0);
    }
}

// Every case must stop the program before it listens, with status 2 and a message that tells the
// user what to do. No message may repeat the password.
TEST(BackendProgramUsers, RefusesPasswordsOnTheCommandLineAndUserFilesOthersCanRead) {
    // The three modes differ in who may read: group and others, group alone, others alone. A check
    // that looked at just one of the two permission bits would let one of these files through.
    const UsersFileOfTest worldReadable("hal@example.com:pw\n", 0644);
    const UsersFileOfTest groupReadable("hal@example.com:pw\n", 0640);
    const UsersFileOfTest othersReadable("hal@example.com:pw\n", 0604);
    const UsersFileOfTest garbled("hal@example.com:pw\nno colon here\n", 0600);
    struct Case {
        std::vector<std::string> arguments;
        std::string said;  // in the message
    };
    // The switch is tried both with a separate value and with an equals sign, since the two forms
    // may be parsed on different paths. The password is a word that would not turn up in a message
    // by chance.
    const std::vector<Case> cases = {
        {{"--user", "hal@example.com:s3cr3t-word"}, "--users FILE"},
        {{"--user=hal@example.com:s3cr3t-word"}, "--users FILE"},
        {{"--users", worldReadable.path()}, "chmod 600"},
        {{"--users", groupReadable.path()}, "chmod 600"},
        {{"--users", othersReadable.path()}, "chmod 600"},
        {{"--users", garbled.path()}, garbled.path() + ":2:"},
        {{"--users", ::testing::TempDir() + "orvinta-no-such-users-file"}, "cannot open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        std::vector<std::string> arguments = {"--port", "0"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        BackendProcess program(arguments);
        EXPECT_FALSE(program.port()) << "it started: " << program.firstLine();
        EXPECT_EQ(program.exitStatus(), 2);
        const std::string errors = program.errors();
        EXPECT_NE(errors.find(c.said), std::string::npos) << errors;
        // Searched for in every case, though just the first two pass this password.
        EXPECT_EQ(errors.find("s3cr3t-word"), std::string::npos) << "the password was echoed: " << errors;
    }
}

// Counts the entries of the process's fd directory in /proc, which has one for each open
// descriptor. Names that start with a dot are the directory's own entries and are left out. The
// result is 0 when the directory cannot be opened, for example because the process is gone.
std::size_t openDescriptorsOf(pid_t pid) {
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) return 0;
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
    return count;
}

TEST(BackendProgramDescriptors, AcceptingPausesWhileDescriptorsRunOutAndServesOnceTheyAreFree) {
    // Small enough for the 100 connections below to use up, whatever the program has open at rest.
    constexpr rlim_t descriptorLimit = 64;
    BackendProcess program({"--port", "0"}, std::nullopt, descriptorLimit);
    ASSERT_TRUE(program.port()) << program.firstLine() << program.errors();
    // A request and a connection closed unused, first with descriptors to
    // spare: a sanitizer's first check of a code path opens a pipe of its own
    // and would fail in a process that has none left.
    ASSERT_EQ(rawExchange("GET /v1/auth/verification HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n", *program.port()).status, 200);
    // Checks every 10 ms for at most 30 seconds and waits for an exact count, so it serves for a
    // rise as well as a fall. The count is read once more at the end to tell success from a
    // timeout.
    const auto waitForDescriptors = [&](std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (openDescriptorsOf(program.pid()) != count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return openDescriptorsOf(program.pid()) == count;
    };
    // The number of descriptors in use before the unused connection. That connection must raise it
    // by one, and closing it must bring it back.
    const std::size_t spare = openDescriptorsOf(program.pid());
    const int unused = rawConnect(*program.port());
    ASSERT_TRUE(waitForDescriptors(spare + 1));
    ::close(unused);
    ASSERT_TRUE(waitForDescriptors(spare));
    // Started before descriptors run out, so the measured time covers every failed accept and the
    // bound below cannot come out too small.
    const auto started = std::chrono::steady_clock::now();

    // More idle connections than it has descriptors: the rest wait in the listen queue.
    std::vector<int> idle;
    for (int i = 0; i < 100; ++i) idle.push_back(rawConnect(*program.port()));
    // At 64 open descriptors the process has none left, so its next accept must fail.
    ASSERT_TRUE(waitForDescriptors(descriptorLimit));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // out of descriptors for a while
    // With the test's ends closed, the program can drop its own ends and get descriptors back.
    for (int fd : idle) ::close(fd);

    // It serves again once the descriptors are free.
    const auto stats = rawExchange("GET /__control/stats HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n", *program.port());
    // Read after the statistics have arrived, so no failure they count falls outside the measured
    // time.
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(stats.status, 200) << stats.text << program.errors();
    EXPECT_EQ(rawExchange("GET /v1/auth/verification HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n", *program.port()).status, 200);

    // Every failed accept is followed by a pause (of 50 ms; 10 ms is assumed
    // here), so over the whole time there were at most elapsed / 10 ms + 1.
    // A loop that retries at once fails many thousands of times.
    const auto failures = nlohmann::json::parse(stats.body())["accept_failures"].get<std::uint64_t>();
    // The division drops the remainder, and the added 1 allows for a failure at the very start.
    // Over 705 ms the bound is 70 + 1 = 71, while pauses of 50 ms would give about 15 failures.
    const auto bound = static_cast<std::uint64_t>(elapsed / std::chrono::milliseconds(10)) + 1;
    // Without at least one failure the descriptors never ran out, and the upper bound would prove
    // nothing.
    EXPECT_GE(failures, 1u);
    EXPECT_LE(failures, bound) << failures << " failed accepts over " << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
    EXPECT_EQ(program.stop(), 0);
}

// What the lab script runs it with: entitled accounts, the grants on a FIFO
// and the device CA for an OpenVPN server.
TEST(BackendProgramLab, EntitledAccountsGrantsOnAFifoAndTheDeviceCA) {
    using nlohmann::json;
    // The process id keeps test processes that run at the same time out of each other's folders.
    const std::string folder = ::testing::TempDir() + "orvinta-grants-" + std::to_string(::getpid());
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string fifo = folder + "/grants";
    const std::string plain = folder + "/plain";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(plain) << "";
    const UsersFileOfTest users("ada@example.com:pw\n", 0600);
    {
        // Refused because the path is a regular file, where grants would stay on disk; a FIFO
        // hands them to its reader.
        BackendProcess refused({"--port", "0", "--users", users.path(), "--rushline-grants", plain});
        EXPECT_FALSE(refused.port()) << "a regular file would keep the tokens";
        EXPECT_NE(refused.errors().find("needs a FIFO"), std::string::npos) << refused.errors();
    }
    // A reader first: the program waits for one before it listens.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // O_NONBLOCK lets the open succeed at once although no writer exists yet. A blocking open
    // would wait here for a program that is started further down.
    ASSERT_GE(reader, 0);
    // The --entitled switch gives the accounts from the file the right to open sessions, so no
    // control request for it is needed.
    BackendProcess program({"--port", "0", "--users", users.path(), "--entitled", "--rushline-grants", fifo});
    ASSERT_TRUE(program.port()) << program.firstLine() << program.errors();
    Client client("http://127.0.0.1:" + std::to_string(*program.port()));
    const std::string token = client.login("ada@example.com", "pw")["access_token"];
    const std::string device =
        client.post("/v1/devices", {{"name", "L"}, {"platform", "macos"}, {"app_version", "1"}}, token).json()["id"];

    // The certificate holds nothing but its markers, as the test makes no connection to this node.
    const json node = {{"endpoint_host", "10.89.0.2"}, {"ca_pem", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n"},
                       {"dns_server", "10.89.0.2"}};
    ASSERT_EQ(client.post("/__control/rushline-node", node).status, 200);
    const auto rushline = client.post(
        "/v1/vpn-sessions",
        {{"device_id", device}, {"region_code", "us-sjc"}, {"client_auth", {{"protocol", "orvinta_rushline"}}}}, token, "K1");
    ASSERT_EQ(rushline.status, 201) << rushline.body << " (the account is entitled)";
    // The grant in this answer is the one that must also arrive on the FIFO.
    const auto credentials = client.post(
        "/v1/vpn-sessions/" + rushline.json()["id"].get<std::string>() + "/rushline-credentials", json::object(), token, "K2");
    ASSERT_EQ(credentials.status, 200) << credentials.body;
    std::string line;
    // A line may arrive in pieces, so reading goes on until a newline has come or 10 seconds have
    // passed.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until;) {
        pollfd readable{reader, POLLIN, 0};
        char buffer[4096];
        // The wait is limited to 200 ms so that the deadline is looked at again even when nothing
        // arrives. A read that returns 0 or fails adds nothing, and the loop tries again.
        if (::poll(&readable, 1, 200) == 1) {
            const ssize_t n = ::read(reader, buffer, sizeof buffer);
            if (n > 0) line.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Comparing the whole text also shows that nothing else was written before or after the grant
    // in what was read.
    EXPECT_EQ(line, credentials.json()["grant"].get<std::string>() + "\n");

    // The CA of the device certificates is the one OpenVPN sessions carry.
    const std::string deviceCA = client.get("/__control/device-ca").json()["pem"];
    EXPECT_NE(deviceCA.find("BEGIN CERTIFICATE"), std::string::npos);
    // Makes a new P-256 key and a signing request without any prompt: -nodes leaves out the
    // passphrase and -subj gives the name. The key is thrown away because the backend needs the
    // request alone. The openssl program has to be on the PATH.
    FILE* csr = ::popen("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /dev/null "
                        "-subj /CN=device 2>/dev/null", "r");
    ASSERT_NE(csr, nullptr);
    std::string request;
    char chunk[1024];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, csr)) > 0;) request.append(chunk, n);
    ::pclose(csr);
    const auto openvpn = client.post("/v1/vpn-sessions",
                                     {{"device_id", device},
                                      {"region_code", "jp-tyo"},
                                      {"client_auth", {{"protocol", "openvpn"}, {"csr_pem", request}}}},
                                     token, "K3");
    ASSERT_EQ(openvpn.status, 201) << openvpn.body;
    EXPECT_EQ(openvpn.json()["connection"]["ca_certificate_pem"], deviceCA);
    // Asked again after a certificate was requested, the CA must be the same one, or devices that
    // hold the earlier PEM would no longer match it.
    EXPECT_EQ(client.get("/__control/device-ca").json()["pem"], deviceCA) << "made once";
    EXPECT_EQ(program.stop(), 0);
    ::close(reader);
    std::filesystem::remove_all(folder);
}

}  // namespace
