#include <gtest/gtest.h>

#include <mutex>

#include "UpkeepFixture.hpp"
#include "lab/NetworkLab.hpp"

namespace orvinta::tunnel {
namespace {

using platform::InterfaceType;
using platform::NetworkInterface;
using platform::NetworkPath;
using platform::PathStatus;
using testing::ScriptedEngine;

// A monitor the test drives: it hands each path to the runtime's handler as
// the monitor's own thread would.
class DrivenMonitor final : public platform::PathMonitor {
public:
    struct Control {
        std::mutex mutex;
        UpdateHandler handler;
        int starts = 0;
        bool cancelled = false;

        void deliver(const NetworkPath& path) {
            UpdateHandler current;
            {
                std::lock_guard guard(mutex);
                current = handler;
            }
            if (current) current(path);
        }
    };

    explicit DrivenMonitor(std::shared_ptr<Control> control) : control_(std::move(control)) {}
    void start(UpdateHandler handler, std::string) override {
        std::lock_guard guard(control_->mutex);
        control_->handler = std::move(handler);
        ++control_->starts;
    }
    void cancel() override {
        std::lock_guard guard(control_->mutex);
        control_->handler = nullptr;
        control_->cancelled = true;
    }
    NetworkPath currentPath() const override { return {}; }

private:
    std::shared_ptr<Control> control_;
};

NetworkPath wired(std::int64_t index) {
    return {PathStatus::satisfied, {NetworkInterface{"eth" + std::to_string(index), index, InterfaceType::wiredEthernet, true}}};
}

class PathWatch : public testing::UpkeepFixture {
protected:
    void SetUp() override {
        UpkeepFixture::SetUp();
        runtime->pathWatch().useMonitors([control = control] { return std::make_unique<DrivenMonitor>(control); });
        runtime->generation = 1;
        runtime->stopped = false;
        runtime->handle = 7;
        runtime->receivedData = true;
    }

    // Hands a path to the watch and waits until the runtime has taken it.
    void deliver(const NetworkPath& path) {
        control->deliver(path);
        onStrand([] {});
    }

    int rebinds() { return ScriptedEngine::read(ScriptedEngine::rebinds); }

    std::shared_ptr<DrivenMonitor::Control> control = std::make_shared<DrivenMonitor::Control>();
};

TEST_F(PathWatch, ThePacketLoopStartsTheWatchWhoseFirstPathIsABaselineOnly) {
    io.run(runtime->startPacketLoop(provider, 7, 1));
    EXPECT_EQ(control->starts, 1);
    deliver(wired(3));
    EXPECT_EQ(rebinds(), 0);
    EXPECT_TRUE(runtime->receivedData);
    ASSERT_TRUE(runtime->pathWatch().change() && runtime->pathWatch().change()->previous());
    EXPECT_EQ(runtime->pathWatch().change()->previous()->identity(), std::vector<std::string>{"interface:3"});

    // The same network again: nothing; another one: the engine rebinds and
    // the tunnel counts as unverified until data comes back.
    deliver(wired(3));
    EXPECT_EQ(rebinds(), 0);
    deliver(wired(4));
    EXPECT_EQ(rebinds(), 1);
    EXPECT_FALSE(runtime->receivedData);

    // A path that goes away only clears the flag; its return rebinds even
    // on the same network.
    runtime->receivedData = true;
    deliver(NetworkPath{});
    EXPECT_FALSE(runtime->pathWatch().available());
    EXPECT_EQ(rebinds(), 1);
    EXPECT_TRUE(runtime->receivedData);
    deliver(wired(4));
    EXPECT_TRUE(runtime->pathWatch().available());
    EXPECT_EQ(rebinds(), 2);
}

TEST_F(PathWatch, TunnelsAndLoopbackDoNotMakeAPath) {
    onStrand([&] { runtime->startPathWatch(1); });
    deliver(wired(3));
    // Only our own tunnel carries the default route: no usable path.
    deliver(NetworkPath{PathStatus::satisfied,
                        {NetworkInterface{"orvtun0", 9, InterfaceType::other, true}, NetworkInterface{"lo", 1, InterfaceType::loopback, true},
                         NetworkInterface{"eth3", 3, InterfaceType::wiredEthernet, false}}});
    EXPECT_FALSE(runtime->pathWatch().available());
    // The tunnel coming and going beside the network changes nothing.
    deliver(wired(3));
    const int afterReturn = rebinds();
    NetworkPath withTunnel = wired(3);
    withTunnel.availableInterfaces.push_back(NetworkInterface{"orvtun0", 9, InterfaceType::other, true});
    deliver(withTunnel);
    deliver(wired(3));
    EXPECT_EQ(rebinds(), afterReturn);
    EXPECT_TRUE(runtime->pathWatch().available());
}

TEST_F(PathWatch, ARushlineRebindMarksTheGrantForRenewalAndTakesTheProofBaseline) {
    runtime->mode = RunMode::rushlineRun();
    ScriptedEngine::counterValue = 812;
    onStrand([&] { runtime->startPathWatch(1); });
    deliver(wired(3));
    deliver(wired(5));
    EXPECT_TRUE(runtime->rushline().refreshRequested());
    EXPECT_EQ(runtime->rushline().proofBaseline(), 812u);
    EXPECT_FALSE(runtime->receivedData);
    EXPECT_EQ(ScriptedEngine::read(ScriptedEngine::counterReads), std::vector<std::int32_t>{4});
    EXPECT_EQ(rebinds(), 0) << "no engine call for Rushline";
}

TEST_F(PathWatch, UpdatesOfAnEndedRunAreIgnoredAndTheStopEndsTheMonitor) {
    onStrand([&] { runtime->startPathWatch(1); });
    deliver(wired(3));
    onStrand([&] { runtime->rebind(true, 0); });
    EXPECT_EQ(rebinds(), 0) << "another generation's rebind does nothing";

    onStrand([&] { runtime->generation = 2; });
    deliver(wired(6));
    EXPECT_EQ(rebinds(), 0);
    EXPECT_EQ(runtime->pathWatch().change()->previous()->identity(), std::vector<std::string>{"interface:3"});

    io.run(runtime->stop());
    EXPECT_TRUE(control->cancelled);
    EXPECT_FALSE(runtime->pathWatch().monitoring());
    // A failing rebind is ignored: the tunnel goes on.
    onStrand([&] {
        runtime->generation = 5;
        runtime->stopped = false;
        runtime->handle = 7;
        runtime->receivedData = true;
    });
    ScriptedEngine::rebindReply = R"({"ok":false,"error":{"code":"rebind_failed","message":"x"}})";
    onStrand([&] { runtime->rebind(true, 5); });
    EXPECT_EQ(rebinds(), 1);
    EXPECT_FALSE(runtime->receivedData);
}

// A real change of the network beneath the watch, in a namespace of its own.
TEST_F(PathWatch, MovingToAnotherUplinkOfALabNamespaceRebindsTheEngine) {
    if (const std::string reason = lab::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    lab::Namespace network;
    network.ip({"link", "set", "lo", "up"});
    network.addUplink("orvup0", "10.70.0.2/24", "fd70::2/64", 100);
    network.enter();
    // The runtime's thread, and so the monitor it starts, live in the namespace.
    auto labIO = std::make_unique<testing::IOThread>();
    network.leave();
    auto labRuntime = TunnelRuntime::create(labIO->executor(), ScriptedEngine::functions());
    const auto onLab = [&](std::function<void()> step) { onStrandOf(*labRuntime, std::move(step)); };
    const auto baseline = [&] {
        bool seen = false;
        onLab([&] { seen = labRuntime->pathWatch().change() && labRuntime->pathWatch().change()->previous(); });
        return seen;
    };
    const auto available = [&] {
        bool value = false;
        onLab([&] { value = labRuntime->pathWatch().available() && labRuntime->pathWatch().change()->previous()->available(); });
        return value;
    };
    onLab([&] {
        labRuntime->generation = 1;
        labRuntime->stopped = false;
        labRuntime->handle = 7;
        labRuntime->startPathWatch(1);
    });
    ASSERT_TRUE(eventually(baseline));
    ASSERT_TRUE(eventually(available));
    // The kernel's news of a path has no last message to wait for: the
    // pauses here give late ones the time to come.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(rebinds(), 0) << "the path in use at the start is the baseline";

    // Another network comes up and the old one goes, as from Wi-Fi to wired.
    network.addUplink("orvup1", "10.71.0.2/24", "fd71::2/64", 50);
    EXPECT_TRUE(eventually([&] { return rebinds() >= 1; })) << "a new uplink is another path";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int beforeLoss = rebinds();
    network.ip({"link", "del", "orvup0"});
    EXPECT_TRUE(eventually([&] { return rebinds() > beforeLoss; })) << "so is the loss of one";

    network.ip({"link", "set", "orvup1", "down"});
    EXPECT_TRUE(eventually([&] { return !available(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int whileDown = rebinds();
    network.ip({"link", "set", "orvup1", "up"});
    network.ip({"route", "replace", "default", "dev", "orvup1", "metric", "50"});
    EXPECT_TRUE(eventually(available));
    EXPECT_TRUE(eventually([&] { return rebinds() > whileDown; })) << "the path's return rebinds";

    labIO->run(labRuntime->stop());
    labRuntime.reset();
    labIO.reset();
}

}  // namespace
}  // namespace orvinta::tunnel
