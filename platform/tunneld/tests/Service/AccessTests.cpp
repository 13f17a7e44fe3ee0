// Who may use the service and how much of it: authorisation at the socket,
// limits on requests and connections, against the service run in a
// namespace of its own.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/ServiceHarness.hpp"

namespace {

using nlohmann::json;
using orvinta::tunneld::testing::ServiceClient;
using orvinta::tunneld::testing::ServiceUnderTest;
using orvinta::tunneld::testing::providerConfiguration;
namespace frames = orvinta::platform::frames;

// Encodes a frame length as four bytes, highest byte first, so 258 becomes 00 00 01 02. The casts
// keep the low eight bits of each shift. Building it apart from the body lets a test announce more
// bytes than it sends.
std::string accessHeader(std::size_t length) {
    return std::string{static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                       static_cast<char>(length)};
}

// The resident memory of a process in KiB.
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // The value sits on a line of its own, so the file is read line by line until the prefix
    // matches; stol skips the blanks before the number and stops at the unit after it.
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    // Reached when the file cannot be opened or has no such line, as for a process that is gone.
    return -1;
}

// Creates the service but leaves starting it to each test, because extra arguments have to be set
// before start().
class AccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so no body meets the null service left
        // behind here.
        if (const auto reason = ServiceUnderTest::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
        service = std::make_unique<ServiceUnderTest>();
    }

    std::unique_ptr<ServiceUnderTest> service;
};

TEST_F(AccessTest, ADeeplyNestedRequestIsRefusedAndTheServiceLives) {
    service->start();
    auto client = service->connect();
    // Writes the request as text, since the nesting is the point. Three objects enclose the arrays
    // (request, configuration, protocolConfiguration), so the depth is levels + 3.
    const auto save = [](std::size_t levels) {
        return R"({"id":1,"op":"save","configuration":{"isEnabled":true,"protocolConfiguration":{"providerBundleIdentifier":)"
               R"("com.orvinta.test.scripted","deep":)" +
               std::string(levels, '[') + std::string(levels, ']') + "}}}";
    };
    // The first depth is far beyond the limit, the second only just: 30 arrays inside three
    // objects make 33 levels against the 32 allowed. Both go over one connection, so the first
    // refusal must leave it usable.
    for (const std::size_t levels : {std::size_t{100'000}, std::size_t{30}}) {
        SCOPED_TRACE(levels);
        client->sendRaw(frames::encodeFrame(save(levels)));
        const auto reply = client->nextFrame();
        ASSERT_TRUE(reply) << "the connection was closed:\n" << service->log();
        // The default is the wrong answer on purpose: a reply without the field fails the check
        // instead of passing it.
        EXPECT_EQ(reply->value("ok", true), false) << *reply;
        EXPECT_EQ((*reply)["error"].value("code", 0), 1) << *reply;
        EXPECT_EQ((*reply)["error"].value("message", ""), "request refused: JSON nested deeper than 32 levels");
    }
    // Signal 0 delivers nothing and only asks whether the process exists.
    EXPECT_EQ(::kill(service->pid(), 0), 0) << "the service died:\n" << service->log();
    // What nests within the limit is kept and served back.
    client->sendRaw(frames::encodeFrame(save(20)));
    // 20 arrays and three objects make 23 levels.
    EXPECT_EQ(client->nextFrame()->value("ok", false), true);
    // Exactly one, so neither refused request left a configuration behind.
    EXPECT_EQ(client->request({{"op", "loadAll"}})["configurations"].size(), 1u);
}

TEST_F(AccessTest, OnlyRootAndMembersOfTheControlGroupAreServed) {
    service->start();
    const auto refused = service->asOtherUserUnconnected(
        [&] {
            // Nothing is sent on this connection: the refusal has to come unasked, and a second
            // read that yields no frame shows that the service closed it afterwards.
            ServiceClient client(service->socketPath());
            auto refusal = client.nextFrame();
            if (!refusal) return std::string("closed without a word");
            return refusal->dump() + (client.nextFrame() ? " and open" : " and closed");
        },
        /*member=*/false);
    EXPECT_EQ(refused.status, 0) << refused.output;
    // The whole text can be compared because the JSON library writes object keys in sorted order,
    // error before ok and code before domain before message.
    EXPECT_EQ(refused.output,
              R"({"error":{"code":5,"domain":"NEVPNErrorDomain","message":"permission denied: controlling tunnels needs root )"
              R"(or membership of the group \"61234\""},"ok":false} and closed)");

    const auto served = service->asOtherUser([](ServiceClient& client) {
        const json saved = client.request({{"op", "save"}, {"configuration", providerConfiguration("member")}});
        return saved.dump();
    });
    EXPECT_EQ(served.status, 0) << served.output;
    EXPECT_NE(served.output.find("\"ok\":true"), std::string::npos) << served.output;
    // Root is served without belonging to the group, and still is after the refusal above.
    auto root = service->connect();
    EXPECT_EQ(root->request({{"op", "loadAll"}})["ok"], true);
}

// A user and a group made for the test, gone after it.
class LabAccount {
public:
    // The process id in the names keeps runs side by side apart. With -N no group is made for the
    // user, and -G adds the new one as a supplementary group only, so access hangs on the
    // supplementary groups of a process. If groupadd fails, useradd is not tried.
    LabAccount() {
        const std::string suffix = std::to_string(::getpid());
        group_ = "orvtg" + suffix;
        user_ = "orvtu" + suffix;
        ok_ = run("groupadd " + group_) && run("useradd -M -N -s /usr/sbin/nologin -G " + group_ + " " + user_);
    }
    // The user goes before the group it belongs to. Both commands run even after a failed setup,
    // and their results are ignored.
    ~LabAccount() {
        run("userdel " + user_);
        run("groupdel " + group_);
    }
    bool ok() const { return ok_; }
    const std::string& group() const { return group_; }
    const std::string& user() const { return user_; }

private:
    // True only if the shell reports exit status 0; the output is discarded.
    static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
    std::string group_, user_;
    bool ok_ = false;
};

TEST_F(AccessTest, AUserAddedToTheNamedGroupIsServedWithTheGroupsOfItsLogin) {
    LabAccount account;
    if (!account.ok()) GTEST_SKIP() << "cannot add a user and a group here";
    service->setExtraArguments({"--group", account.group()});
    service->start();
    // The entry lives in storage that later lookups may overwrite, so both ids are copied out at
    // once.
    const passwd* entry = ::getpwnam(account.user().c_str());
    ASSERT_NE(entry, nullptr);
    const uid_t uid = entry->pw_uid;
    const gid_t gid = entry->pw_gid;

    // As the user logs in: the groups of the database (initgroups), then a
    // process that dropped them.
    for (const bool withGroups : {true, false}) {
        SCOPED_TRACE(withGroups);
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        // A process that has given up root cannot take it back, so each case gets a child of its
        // own and reports through the pipe.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipeFds[0]);
            std::string output;
            // No exception may leave this block, or the child would carry on as a second test
            // runner. It ends with _exit, which runs no destructors; otherwise the child would
            // also delete the account the parent still uses.
            try {
                // Groups first, then gid, then uid: once the uid is no longer root, the other two
                // calls are not permitted.
                const bool dropped = withGroups ? ::initgroups(account.user().c_str(), gid) == 0 : ::setgroups(0, nullptr) == 0;
                if (!dropped || ::setgid(gid) != 0 || ::setuid(uid) != 0) throw std::runtime_error("cannot become the user");
                ServiceClient client(service->socketPath());
                try {
                    client.send({{"op", "loadAll"}});
                } catch (const std::exception&) {
                    // Refused and closed before the request went out: the refusal is there to read.
                }
                // Read whether or not the send succeeded, since a refusal may already be waiting.
                const auto reply = client.nextFrame();
                output = reply ? reply->dump() : "closed";
            } catch (const std::exception& e) {
                output = std::string("failed: ") + e.what();
            }
            (void)!::write(pipeFds[1], output.data(), output.size());
            ::_exit(0);
        }
        ::close(pipeFds[1]);
        std::string output;
        char buffer[4096];
        // Ends when the child exits, because the parent has closed its own writing end. Reading
        // before waitpid keeps a child with much output from blocking on a full pipe.
        for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
        ::close(pipeFds[0]);
        ::waitpid(child, nullptr, 0);
        // The list is empty as nothing was saved. The same uid is refused once its process has
        // dropped the groups, so an entry in the group database is not enough.
        if (withGroups) {
            EXPECT_NE(output.find("\"configurations\":[]"), std::string::npos) << output;
        } else {
            EXPECT_NE(output.find("permission denied"), std::string::npos) << output << "\n" << service->log();
        }
    }
}

TEST_F(AccessTest, HalfFramesAndSilenceCostBoundedMemoryAndTimeOut) {
    service->setExtraArguments({"--client-timeout", "2"});
    service->start();
    const pid_t servicePid = service->pid();
    const std::size_t sentPerConnection = 3 * 1024 * 1024;
    constexpr int attempts = 24;
    // Only text comes back from the other user, so the measurements travel as dumped JSON and are
    // checked below.
    const auto result = service->asOtherUserUnconnected([&] {
        json out;
        const long before = residentKiB(servicePid);
        // Holds every client open at once; closing them one by one would never reach the
        // connection limit.
        std::vector<std::unique_ptr<ServiceClient>> connections;
        // The header announces the largest request allowed, but only 3 MiB of blanks follow, so
        // the service keeps waiting for the rest.
        const std::string half = accessHeader(frames::kMaxRequestBytes) + std::string(sentPerConnection, ' ');
        for (int i = 0; i < attempts; ++i) {
            connections.push_back(std::make_unique<ServiceClient>(service->socketPath()));
            try {
                connections.back()->sendRaw(half);
            } catch (const std::exception&) {
                // Refused while it sent.
            }
        }
        // Taken while the clients are still held. 3 MiB are 3072 KiB, so the bound below is 4 * 2
        // * 3072 + 16384 = 40960 KiB, whereas keeping all 24 half frames would take at least
        // 73728.
        out["growthKiB"] = residentKiB(servicePid) - before;
        int refused = 0, closed = 0;
        for (auto& connection : connections) {
            // A refused client finds a frame with the reason, a timed-out one finds the connection
            // closed. Any other frame counts as neither and makes the totals below fail.
            const auto frame = connection->nextFrame();
            if (!frame) {
                ++closed;
            } else if (frame->dump().find("too many connections") != std::string::npos) {
                ++refused;
            }
        }
        out["refused"] = refused;
        out["timedOut"] = closed;
        // Gives the places back before the next two clients connect.
        connections.clear();
        // One that sends nothing goes the same way; one that listens stays.
        ServiceClient silent(service->socketPath());
        ServiceClient listener(service->socketPath());
        out["listener"] = listener.request({{"op", "subscribe"}})["ok"];
        // Waits until the service closes the silent client. The listener was subscribed in the
        // meantime, so the request after this shows that the timeout spared it.
        out["silentClosed"] = !silent.nextFrame().has_value();
        out["listenerServed"] = listener.request({{"op", "loadAll"}})["ok"];
        return out.dump();
    });
    ASSERT_EQ(result.status, 0) << result.output << "\n" << service->log();
    const json out = json::parse(result.output);
    // Four of the 24 are held until they time out, the other 20 are refused.
    EXPECT_EQ(out["refused"], attempts - 4) << out;
    EXPECT_EQ(out["timedOut"], 4) << out;
    EXPECT_EQ(out["listener"], true);
    EXPECT_EQ(out["silentClosed"], true);
    EXPECT_EQ(out["listenerServed"], true);
    // The four held connections' bytes, twice over for the buffers' growth,
    // and not the other twenty's.
    EXPECT_LT(out["growthKiB"].get<long>(), 4 * 2 * static_cast<long>(sentPerConnection / 1024) + 16 * 1024) << out;
    // Confirms from the service's side that the timeout was what closed them.
    EXPECT_NE(service->log().find("no whole frame in time"), std::string::npos);
    EXPECT_EQ(::kill(servicePid, 0), 0);
}

}  // namespace
