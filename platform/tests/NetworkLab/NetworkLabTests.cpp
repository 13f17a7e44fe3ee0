/*
 * Runs the network lab against the real kernel: namespaces joined by a veth pair, tun devices,
 * child programs and traffic shaping. Each test first skips with the lab's own reason where the
 * lab cannot run, then builds a Namespace and works inside it through functions, programs or
 * forked children. Many checks ask the same question inside and outside the namespace, since the
 * answers must differ. Cleanup is under test as well, so the scopes of the objects and the moments
 * at which descriptors close matter.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/icmp6.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "lab/NetworkLab.hpp"
#include "packet/Checksum.hpp"
#include "support/TempFolder.hpp"

namespace {

using orvinta::lab::Namespace;

// A macro because GTEST_SKIP returns from the function it is written in, and that has to be the
// test body; inside a helper function the test would carry on. An empty reason means the lab can
// run.
#define SKIP_WITHOUT_NETWORK_LAB()                                                          \
    do {                                                                                    \
        if (const auto reason = orvinta::lab::unavailableReason(); !reason.empty()) \
            GTEST_SKIP() << reason;                                                         \
    } while (false)

// Sends one ICMP echo request to the address from the calling thread's
// namespace and reports whether its reply came back.
bool labPingOnce(int family, const std::string& address) {
    const int protocol = family == AF_INET ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6);
    const int fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (fd < 0) return false;
    // Takes ownership right after the failure check, so the early returns below need no close of
    // their own.
    orvinta::lab::Fd owned(fd);
    sockaddr_storage to{};
    socklen_t toLength = 0;
    // An 8-byte ICMP header followed by 8 bytes of payload. Zeroing leaves the code and checksum
    // fields at 0, and the checksum has to be computed with its own field at 0.
    unsigned char request[16] = {};
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
        v4->sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &v4->sin_addr);
        toLength = sizeof *v4;
        request[0] = ICMP_ECHO;
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
        v6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr);
        toLength = sizeof *v6;
        request[0] = ICMP6_ECHO_REQUEST;  // the kernel fills in the checksum
    }
    request[5] = 0x2a;  // identifier
    request[7] = 1;     // sequence
    // Seven letters and the terminating zero fill the payload exactly. The reply is recognised by
    // these bytes.
    std::memcpy(request + 8, "orvlab!", 8);
    if (family == AF_INET) {
        // For IPv4 the sender supplies the ICMP checksum, so it is computed last, over the
        // finished request. Any later change to the request would make it wrong.
        const auto sum = htons(orvinta::packet::checksum(request));
        std::memcpy(request + 2, &sum, 2);
    }
    // With no route to the address the send itself fails, so such a ping returns at once and skips
    // the wait below.
    if (::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), toLength) < 0) return false;
    // Gives up after 50 waits of 100 ms, about five seconds of silence. A packet that is not the
    // wanted reply uses up one attempt too.
    for (int attempt = 0; attempt < 50; ++attempt) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 100) <= 0) continue;
        unsigned char reply[256];
        const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
        if (n <= 0) continue;
        // IPv4 raw sockets see the IP header, IPv6 ones do not.
        const size_t offset = family == AF_INET ? (reply[0] & 0x0f) * 4u : 0;
        // The low four bits of the first byte give the IPv4 header length in 32-bit words: 5 means
        // 20 bytes, so a full reply needs at least 36. Anything shorter is skipped, which keeps
        // the reads below within the received bytes.
        if (static_cast<size_t>(n) < offset + 16) continue;
        const unsigned char type = reply[offset];
        const bool echoReply = family == AF_INET ? type == ICMP_ECHOREPLY : type == ICMP6_ECHO_REPLY;
        // The type alone is not enough, because a raw ICMP socket also receives replies meant for
        // other senders in the same namespace.
        if (echoReply && std::memcmp(reply + offset + 8, "orvlab!", 8) == 0) return true;
    }
    return false;
}

// The ip tool keeps one file in this folder for each named namespace, so the check works from
// outside the namespace.
bool labNamespaceExists(const std::string& name) { return std::filesystem::exists("/run/netns/" + name); }

TEST(NetworkLabNamespaces, VethPairCarriesPingsBothFamiliesAndEverythingGoesWithTheObjects) {
    SKIP_WITHOUT_NETWORK_LAB();
    // The names are kept outside the inner block because they are needed after both Namespace
    // objects are destroyed.
    std::string names[2];
    {
        Namespace client, server;
        names[0] = client.name();
        names[1] = server.name();
        EXPECT_NE(client.name(), server.name());
        orvinta::lab::connect({&client, "orvc0", "10.77.0.1/24", "2001:db8:77::1/64"},
                              {&server, "orvs0", "10.77.0.2/24", "2001:db8:77::2/64"});
        // An index of 0 means there is no interface of that name; real indexes start at 1.
        EXPECT_NE(client.interfaceIndex("orvc0"), 0u);
        EXPECT_EQ(client.interfaceIndex("orvs0"), 0u) << "the far end lives in the other namespace";
        EXPECT_NE(server.interfaceIndex("orvs0"), 0u);
        EXPECT_TRUE(client.run([] { return labPingOnce(AF_INET, "10.77.0.2"); }));
        EXPECT_TRUE(client.run([] { return labPingOnce(AF_INET6, "2001:db8:77::2"); }));
        EXPECT_FALSE(client.run([] { return labPingOnce(AF_INET, "10.78.0.2"); })) << "no route there";
        EXPECT_TRUE(labNamespaceExists(names[0]));
    }
    EXPECT_FALSE(labNamespaceExists(names[0]));
    EXPECT_FALSE(labNamespaceExists(names[1]));
}

TEST(NetworkLabNamespaces, RunGivesTheResultOrTheExceptionAndLeavesTheCallerWhereItWas) {
    SKIP_WITHOUT_NETWORK_LAB();
    Namespace ns;
    ns.addLink("orvonly0");
    // This call answers for the namespace of the calling thread, so the same name gives 0 here and
    // a real index inside run.
    EXPECT_EQ(::if_nametoindex("orvonly0"), 0u);
    EXPECT_NE(ns.run([] { return ::if_nametoindex("orvonly0"); }), 0u);
    EXPECT_THROW(ns.run([]() -> int { throw std::runtime_error("inside"); }), std::runtime_error);
    bool ran = false;
    ns.run([&] { ran = true; });
    EXPECT_TRUE(ran);
    // Asked again after one run that threw and one that returned, to show that neither left this
    // thread in the other namespace.
    EXPECT_EQ(::if_nametoindex("orvonly0"), 0u);
    EXPECT_THROW(ns.ip({"link", "set", "orvmissing", "up"}), std::runtime_error);
}

TEST(NetworkLabNamespaces, NamespacesOfADeadTestProcessAreRemovedByTheNextOne) {
    SKIP_WITHOUT_NETWORK_LAB();
    // Yields the id of a process that is certain to have ended: the child exits at once and
    // waitpid collects it. The child uses _exit so that it does not run the exit handlers or flush
    // the buffers it copied from the test process.
    const pid_t dead = ::fork();
    ASSERT_GE(dead, 0);
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    // The number after "orvtest-" is the id of the owning process. The two names differ in whether
    // that process still runs, and that decides which one the sweep removes.
    const std::string staleName = "orvtest-" + std::to_string(dead) + "-0";
    const std::string liveName = "orvtest-" + std::to_string(::getpid()) + "-9999";
    // Another lab process may sweep the half-made stale namespace away while
    // ip still makes it (its file exists before its mount): then make it again.
    for (int attempt = 0;; ++attempt) {
        const auto added = orvinta::lab::runCommand({"ip", "netns", "add", staleName});
        if (added.status == 0) break;
        // Trying again makes sense only when the name is gone, the sign of a sweep; with the name
        // still present every further add would fail. The limit allows 21 adds in all.
        ASSERT_FALSE(labNamespaceExists(staleName)) << added.output;
        ASSERT_LT(attempt, 20) << added.output;
    }
    ASSERT_EQ(orvinta::lab::runCommand({"ip", "netns", "add", liveName}).status, 0);
    {
        // Creating a Namespace sets off the sweep, so both names have to exist before this line.
        Namespace ns;
        EXPECT_FALSE(labNamespaceExists(staleName));
        EXPECT_TRUE(labNamespaceExists(liveName)) << "this process still runs";
    }
    // Normally this name is already gone and the command fails. Its status is ignored, since it
    // only tidies up after a failed check.
    orvinta::lab::runCommand({"ip", "netns", "del", staleName});
    orvinta::lab::runCommand({"ip", "netns", "del", liveName});
}

TEST(NetworkLabTun, ATunLivesInItsNamespaceWhileItsDescriptorIsOpen) {
    SKIP_WITHOUT_NETWORK_LAB();
    Namespace ns;
    auto tun = ns.openTun("orvlabtun0");
    ASSERT_TRUE(tun);
    const auto links = nlohmann::json::parse(ns.ipJSON({"link", "show", "dev", "orvlabtun0"}));
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0]["ifname"], "orvlabtun0");
    EXPECT_EQ(::if_nametoindex("orvlabtun0"), 0u) << "not in the test's own namespace";
    // The kernel removes a tun that is not persistent when its last descriptor closes, so no
    // delete command is needed.
    tun.reset();
    EXPECT_EQ(ns.interfaceIndex("orvlabtun0"), 0u);
}

TEST(NetworkLabPrograms, ChildSeesBoundFilesAFreshRunFolderAndPassedDescriptors) {
    SKIP_WITHOUT_NETWORK_LAB();
    Namespace ns;
    ns.addLink("orvprog0");
    orvinta::testing::TempFolder temp;
    const auto resolv = temp.path() / "resolv.conf";
    std::ofstream(resolv) << "nameserver 192.0.2.53\n";
    // Read before the child starts, so the comparison at the end can show that the bind mount
    // stayed out of the host's view.
    std::string hostResolv;
    {
        std::ifstream in("/etc/resolv.conf");
        std::stringstream s;
        s << in.rdbuf();
        hostResolv = s.str();
    }

    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    orvinta::lab::Fd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    orvinta::lab::ProgramOptions options;
    // One script touches every option: it prints the bound file, writes into the run folder, lists
    // the interfaces and writes to descriptor 3. Status 7 shows that the script reached its end,
    // as plain success or a failed command would not.
    options.argv = {"sh", "-c",
                    "cat /etc/resolv.conf; echo kept > /run/orvinta/marker && ls /run/orvinta; "
                    "ls /sys/class/net; echo passed >&3; exit 7"};
    options.privateMounts = true;
    options.bindMounts = {{resolv, "/etc/resolv.conf"}};
    options.tmpfsFolders = {"/run/orvinta"};
    // The child finds the pipe's write end as descriptor 3, the number its script writes to. The
    // original descriptor is close-on-exec and would not reach the program by itself.
    options.passFds = {{writeEnd.get(), 3}};
    auto child = ns.spawn(options);
    // Drops this process's write end before the read below. Were it still open, a child that wrote
    // nothing would leave that read blocked instead of at end of file.
    writeEnd.reset();
    const auto result = child.wait();
    EXPECT_EQ(result.status, 7);
    EXPECT_NE(result.output.find("nameserver 192.0.2.53"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("marker"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("orvprog0"), std::string::npos) << "/sys shows the namespace's links: " << result.output;
    char passed[16] = {};
    // Six letters and a newline make 7. Reading one byte less than the zeroed buffer holds keeps
    // the text terminated for the next check.
    EXPECT_EQ(::read(readEnd.get(), passed, sizeof passed - 1), 7);
    EXPECT_STREQ(passed, "passed\n");

    std::ifstream in("/etc/resolv.conf");
    std::stringstream after;
    after << in.rdbuf();
    EXPECT_EQ(after.str(), hostResolv) << "the host's file is untouched";
    EXPECT_FALSE(std::filesystem::exists("/run/orvinta/marker")) << "the tmpfs was the child's own";
}

TEST(NetworkLabPrograms, AProgramThatCannotStartThrowsAndAKilledOneReportsItsSignal) {
    SKIP_WITHOUT_NETWORK_LAB();
    Namespace ns;
    orvinta::lab::ProgramOptions missing;
    missing.argv = {"/nonexistent/orvinta-program"};
    // A failed start has to surface from spawn itself and not later as an exit status, which could
    // be mistaken for the program's own.
    EXPECT_THROW(ns.spawn(missing), std::runtime_error);

    orvinta::lab::ProgramOptions sleeper;
    sleeper.argv = {"sleep", "600"};
    auto child = ns.spawn(sleeper);
    EXPECT_TRUE(child.running());
    child.signal(SIGKILL);
    // Follows the shell's convention for a death by signal: SIGKILL is 9, so the status is 137.
    EXPECT_EQ(child.wait().status, 128 + SIGKILL);
    EXPECT_FALSE(child.running());
}

TEST(NetworkLabPrograms, AForkedFunctionRunsInTheNamespaceAndEndsWithItsStatus) {
    SKIP_WITHOUT_NETWORK_LAB();
    Namespace ns;
    ns.addLink("orvfork0");
    orvinta::lab::ProgramOptions options;
    options.privateMounts = true;
    options.tmpfsFolders = {"/run/orvinta"};
    auto child = ns.fork(options, [] {
        const bool inside = ::if_nametoindex("orvfork0") != 0;
        const bool ownRun = ::access("/run/orvinta", W_OK) == 0 && std::filesystem::is_empty("/run/orvinta");
        // An assertion in the forked child would not reach the parent's test result, so both
        // findings are folded into the exit status: 42 if they hold, otherwise 1.
        return inside && ownRun ? 42 : 1;
    });
    EXPECT_EQ(child.wait().status, 42);
    auto throwing = ns.fork({}, []() -> int { throw std::runtime_error("in the child"); });
    // An exception cannot cross from one process to another, so the parent sees only the fixed
    // status 125.
    EXPECT_EQ(throwing.wait().status, 125);
}

// A killed test process takes its lab children with it, while a child that
// a thread of it started outlives that thread. A forked child stands in for
// the test process.
TEST(NetworkLabPrograms, ChildrenDieWithTheTestProcessNotWithTheThreadThatStartedThem) {
    SKIP_WITHOUT_NETWORK_LAB();
    Namespace ns;
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    orvinta::lab::ProgramOptions options;
    options.passFds = {{report[1], 3}};
    auto standIn = ns.fork(options, [&ns] {
        // Lives outside the thread, so the object that owns the sleeper is not destroyed when the
        // thread ends.
        std::optional<orvinta::lab::ChildProcess> sleeper;
        // The join guarantees that the starting thread is gone before the sleeper's id is
        // reported. On Linux a parent-death signal is tied to the thread that created the child,
        // not to its whole process, so this order matters.
        std::thread([&] {
            orvinta::lab::ProgramOptions program;
            program.argv = {"sleep", "600"};
            sleeper.emplace(ns.spawn(program));
        }).join();
        const pid_t pid = sleeper->pid();
        if (::write(3, &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) return 1;
        // Stays alive until it is killed. SIGKILL runs no destructors, so the sleeper's end cannot
        // come from its owner being destroyed.
        for (;;) ::pause();
    });
    ::close(report[1]);
    pollfd readable{report[0], POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 20'000), 1);
    pid_t sleeper = -1;
    ASSERT_EQ(::read(report[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
    ::close(report[0]);
    // The sleeper is a grandchild, so waitpid cannot watch it from here. A pidfd becomes readable
    // when its process ends and keeps meaning that process even if the id is used again.
    const int watch = static_cast<int>(::syscall(SYS_pidfd_open, sleeper, 0));
    ASSERT_GE(watch, 0) << std::strerror(errno);
    pollfd ended{watch, POLLIN, 0};
    // A timeout is the wanted result here: 300 ms pass with the sleeper still running, although
    // its starting thread has ended.
    EXPECT_EQ(::poll(&ended, 1, 300), 0) << "the sleeper died with the thread that started it";
    standIn.signal(SIGKILL);
    EXPECT_EQ(standIn.wait().status, 128 + SIGKILL);
    EXPECT_EQ(::poll(&ended, 1, 20'000), 1) << "the sleeper outlived its killed parent";
    ::close(watch);
}

TEST(NetworkLabImpairment, RateAndDelayShowAsQueueDisciplinesOrSayWhyNot) {
    SKIP_WITHOUT_NETWORK_LAB();
    Namespace ns;
    ns.addLink("orvimp0");
    // Gives the discipline at the root of the interface, leaving out those attached below it, or a
    // null value if no root is listed.
    const auto qdiscOf = [&](const std::string& dev) {
        const auto all = nlohmann::json::parse(ns.exec({"tc", "-j", "qdisc", "show", "dev", dev}));
        for (const auto& q : all)
            if (q.value("root", false)) return q;
        return nlohmann::json();
    };

    orvinta::lab::LinkImpairment rate;
    rate.rateBitsPerSecond = 8'000'000;
    const auto rateReason = ns.impair("orvimp0", rate);
    // An empty reason means the discipline is in place. Otherwise the reason has to name the
    // discipline, so the test still checks something on a kernel without it.
    if (rateReason.empty()) {
        const auto q = qdiscOf("orvimp0");
        EXPECT_EQ(q.value("kind", ""), "tbf");
        // The option is in bits but tc reports bytes per second in JSON: 8,000,000 / 8 =
        // 1,000,000.
        EXPECT_EQ(q["options"].value("rate", 0ull), 1'000'000ull) << q.dump();
    } else {
        EXPECT_NE(rateReason.find("tbf"), std::string::npos) << rateReason;
    }

    orvinta::lab::LinkImpairment delay;
    delay.delay = std::chrono::milliseconds(40);
    delay.lossPercent = 2.5;
    // Uses the second interface that came with addLink, so the rate already set on the first one
    // does not get in the way.
    const auto delayReason = ns.impair("orvimp0p", delay);
    if (delayReason.empty()) {
        const auto q = qdiscOf("orvimp0p");
        EXPECT_EQ(q.value("kind", ""), "netem") << q.dump();
        // The delay appears in seconds, so 40 ms is found as 0.04.
        EXPECT_NE(q.dump().find("0.04"), std::string::npos) << "40 ms delay: " << q.dump();
    } else {
        EXPECT_NE(delayReason.find("netem"), std::string::npos) << delayReason;
    }
    // A rate behind a FIFO of a given size: an htb class with a bfifo under it.
    orvinta::lab::LinkImpairment queued;
    queued.rateBitsPerSecond = 8'000'000;
    queued.queueBytes = 150'000;
    // The first interface may still carry the tbf from above, so this call also checks that a new
    // impairment takes the place of an older one.
    const auto queuedReason = ns.impair("orvimp0", queued);
    if (queuedReason.empty()) {
        const auto all = nlohmann::json::parse(ns.exec({"tc", "-j", "qdisc", "show", "dev", "orvimp0"}));
        std::string kinds;
        unsigned long long limit = 0;
        // Goes through all disciplines because the bfifo sits below an htb class and is not the
        // root. Its limit is in bytes, the unit of queueBytes.
        for (const auto& q : all) {
            kinds += q.value("kind", "") + " ";
            if (q.value("kind", "") == "bfifo") limit = q["options"].value("limit", 0ull);
        }
        EXPECT_NE(kinds.find("htb"), std::string::npos) << all.dump();
        EXPECT_EQ(limit, 150'000ull) << all.dump();
        // tc prints htb classes as text only.
        const auto classes = ns.exec({"tc", "class", "show", "dev", "orvimp0"});
        EXPECT_NE(classes.find("rate 8Mbit ceil 8Mbit"), std::string::npos) << classes;
    } else {
        EXPECT_NE(queuedReason.find("htb"), std::string::npos) << queuedReason;
    }
    orvinta::lab::LinkImpairment queueWithoutRate;
    queueWithoutRate.queueBytes = 150'000;
    // A queue size needs a rate to go with it. This and the next two calls are refused for their
    // content with invalid_argument, whatever the kernel supports.
    EXPECT_THROW(ns.impair("orvimp0", queueWithoutRate), std::invalid_argument);
    orvinta::lab::LinkImpairment queueWithDelay = delay;
    queueWithDelay.queueBytes = 150'000;
    EXPECT_THROW(ns.impair("orvimp0", queueWithDelay), std::invalid_argument);
    EXPECT_THROW(ns.impair("orvimp0", {}), std::invalid_argument);
    // The impairment is the valid one from the start of the test and only the interface is
    // missing, hence the other exception type.
    EXPECT_THROW(ns.impair("orvnolink", rate), std::runtime_error);
}

}  // namespace
