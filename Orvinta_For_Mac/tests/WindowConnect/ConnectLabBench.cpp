// Click on connect to the first byte of a page through the tunnel, per
// protocol, through the real window (offscreen) over the app model, the real
// tunnel service, orvinta-tunnel and the protocol's node in the lab, beside
// the runtime-only connect time of orvinta-e2e-bench run in the same run
// (its session request to the first page byte, the node already up).
//
// Each connection through the window makes a new client key, so a WireGuard
// or Hushveil node can only start once the session request names it: the
// backend holds that request, the node starts, and the request goes on. The
// span the request was held is left out of the window's figure, so both
// sides measure with the node already up. Debian's openvpn takes any client
// certificate of the backend's device CA and runs for the whole series.
// Each click meets the app idle, the last run's tail over (see below).
//
// Each start is also taken apart, step by step from the click to the session
// request and from its answer to the first page byte, from marks of the
// model's own: the driver's calls and its pauses and time limits (each call
// into the tunnel service waits under one), the start of the target, the
// attempt's stages and the requests as the backend read them.
//
// The starts of both sides alternate in blocks (runtime, window, runtime,
// ...), so that a change of the machine's load over the run falls on both.
//
// Usage (root): orvinta-connect-lab-bench [--runs N] [--blocks B] [wireguard] [orvinta_hush] [openvpn] [ikev2]
// (N starts each side, in B blocks; default 10 in 5.) Prints figures; judges nothing but the goal line.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QQuickWindow>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "ConnectLab.hpp"
#include "Orvinta_For_Mac/AppModel.hpp"
#include "OrvintaCore/API/Sleeper.hpp"
#include "OrvintaCore/Connection/ConnectionController.hpp"
#include "OrvintaCore/Tunnel/ConnectionTimingStage.hpp"
#include "support/IKEv2Responder.hpp"
#include "ui/ConnectScreen.hpp"

extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

namespace orvinta::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* sessions = "/v1/vpn-sessions";
// What the window and the model may add to the runtime's connect time.
constexpr double goalMs = 50;

double ms(Clock::duration span) { return std::chrono::duration<double, std::milli>(span).count(); }

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double worst(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Asks for the page until the first byte of an answer arrives, as the
// runtime's benchmark does: each try gives the SYN 50 ms, so a SYN lost
// before the tunnel was up costs a retry rather than TCP's retransmit.
std::optional<Clock::time_point> firstPageByte(const std::string& host, const std::atomic<bool>& stop,
                                               Clock::time_point until) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(8080);
    ::inet_pton(AF_INET, host.c_str(), &to.sin_addr);
    const std::string request = "GET /index.html HTTP/1.0\r\nHost: node\r\n\r\n";
    while (!stop && Clock::now() < until) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::nullopt;
        const auto done = [&](std::optional<Clock::time_point> at) {
            ::close(fd);
            return at;
        };
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
            ::close(fd);
            std::this_thread::sleep_for(2ms);  // no route yet
            continue;
        }
        pollfd writable{fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        if (::poll(&writable, 1, 50) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            ::close(fd);
            if (error != 0) std::this_thread::sleep_for(2ms);
            continue;
        }
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
            ::close(fd);
            continue;
        }
        pollfd readable{fd, POLLIN, 0};
        char byte = 0;
        if (::poll(&readable, 1, 2000) == 1 && ::recv(fd, &byte, 1, 0) == 1) return done(Clock::now());
        ::close(fd);
    }
    return std::nullopt;
}


// What happened when between a click and its session request, in order.
struct Trace {
    std::vector<std::pair<std::string, Clock::time_point>> marks;

    void mark(std::string what) { marks.emplace_back(std::move(what), Clock::now()); }
    void mark(std::string what, Clock::time_point at) {
        const auto later = std::find_if(marks.begin(), marks.end(), [&](const auto& entry) { return entry.second > at; });
        marks.emplace(later, std::move(what), at);
    }
    // The first mark of that name not before `after`.
    std::optional<Clock::time_point> first(const std::string& what, Clock::time_point after) const {
        for (const auto& [name, at] : marks)
            if (name == what && at >= after) return at;
        return std::nullopt;
    }
};

// The lab's driver with each stop and start marked in the trace.
class TracedDriver final : public TunnelDriver {
public:
    TracedDriver(std::shared_ptr<TunnelDriver> inner, std::shared_ptr<Trace> trace)
        : inner_(std::move(inner)), trace_(std::move(trace)) {}

    boost::asio::awaitable<void> start(TunnelBootstrap bootstrap) override {
        trace_->mark("driver start");
        co_await inner_->start(std::move(bootstrap));
        trace_->mark("driver start ends");
    }
    boost::asio::awaitable<bool> stop() override {
        trace_->mark("stop begins");
        const bool stopped = co_await inner_->stop();
        trace_->mark("stop ends");
        co_return stopped;
    }
    boost::asio::awaitable<bool> stopForUser() override {
        trace_->mark("user stop begins");
        const bool stopped = co_await inner_->stopForUser();
        trace_->mark("user stop ends");
        co_return stopped;
    }
    boost::asio::awaitable<TunnelStats> statistics() override { return inner_->statistics(); }
    boost::asio::awaitable<bool> detectRunningTunnel() override { return inner_->detectRunningTunnel(); }

private:
    std::shared_ptr<TunnelDriver> inner_;
    std::shared_ptr<Trace> trace_;
};

// The driver's pauses and the time limits of its calls into the service,
// each marked when it begins and when it ends (a limit ends early, cancelled,
// once its call was answered): "wait 5000 ms begins".
class TracedSleeper final : public Sleeper {
public:
    TracedSleeper(std::shared_ptr<Sleeper> inner, std::shared_ptr<Trace> trace)
        : inner_(std::move(inner)), trace_(std::move(trace)) {}

    boost::asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override {
        const std::string name =
            "wait " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()) + " ms";
        const std::weak_ptr<Trace> weak = trace_;
        struct Ends {
            std::weak_ptr<Trace> trace;
            std::string name;
            ~Ends() {
                if (const auto held = trace.lock()) held->mark(name + " ends");
            }
        };
        trace_->mark(name + " begins");
        const Ends ends{weak, name};
        co_await inner_->sleep(duration);
    }

private:
    std::shared_ptr<Sleeper> inner_;
    std::shared_ptr<Trace> trace_;
};

// The driver's extension check, marked.
boost::asio::awaitable<void> tracedApproval(std::shared_ptr<Trace> trace) {
    trace->mark("approval begins");
    co_await SystemTunnelDriver::ensureExtensionApproved();
    trace->mark("approval ends");
}

// A backend path with the session's identifier as "{id}".
std::string pathPattern(const std::string& path) {
    static const std::regex session(R"(^(/v1/vpn-sessions/)[^/]+)");
    return std::regex_replace(path, session, "$1{id}");
}

// Marks the start of the target: the model counts up its official generation
// right before it hands the target to the controller.
class StartMarker final : public AppModel::Observer {
public:
    explicit StartMarker(std::shared_ptr<Trace> trace) : trace_(std::move(trace)) {}
    void propertyChanged(AppModel::Property property) override {
        if (property == AppModel::Property::officialGeneration) trace_->mark("start");
    }
    void controllerChanged(ConnectionController::Field) override {}

private:
    std::shared_ptr<Trace> trace_;
};

std::string stageName(ConnectionTimingStage stage) {
    return std::string(orvinta::rawValue(stage));
}

// The steps between the click and the session request, each from the first
// mark of its start to the first mark of its end after it.
struct Step {
    const char* label;
    const char* from;
    const char* to;
};
const std::vector<Step> steps = {
    {"click -> the model's stop begins (extension check, switch, personal reload, identity refresh)", "click",
     "user stop begins"},
    {"  the model's stop: the driver's stop for the user", "user stop begins", "user stop ends"},
    {"  the model's stop: the clean-up's driver stop", "stop begins", "stop ends"},
    {"  the model's stop: the rest, to the start of the target", "stop ends", "start"},
    {"start of the target -> the attempt's first step", "start", "attempt"},
    {"the attempt: routing rules (smart routing only)", "attempt", "stopBegin"},
    {"the attempt: its stop of an earlier tunnel", "stopBegin", "stopReady"},
    {"the attempt: device and entitlement check", "entitlementBegin", "entitlementReady"},
    {"the attempt: node candidates and their probes", "selectionBegin", "selectionReady"},
    {"the attempt: pending record and keys", "selectionReady", "authorizationBegin"},
    {"the attempt: authorization -> session request at the backend (held ones)", "authorizationBegin",
     "session request"},
};

// The steps from the session's answer (a held request: when it went on) to
// the first page byte and the headline; marks of the start's own, the
// driver's calls into the service by the time limits they wait under (list
// and reload 5000 ms, save 60000 ms) and its first status pause (200 ms),
// right after the start request.
const std::vector<Step> afterSteps = {
    {"session answer -> authorizationReady (record written again, sessionID)", "session answered",
     "authorizationReady"},
    {"authorizationReady -> the acknowledgement poll at the backend", "authorizationReady",
     "backend GET /v1/vpn-sessions/{id}"},
    {"the acknowledgement poll -> nodeACKReady", "backend GET /v1/vpn-sessions/{id}", "nodeACKReady"},
    {"nodeACKReady -> systemBegin (server time, validation, states)", "nodeACKReady", "systemBegin"},
    {"systemBegin -> the driver's start", "systemBegin", "driver start"},
    {"  driver: extension check", "approval begins", "approval ends"},
    {"  driver: extension check -> service list asked", "approval ends", "wait 5000 ms begins"},
    {"  driver: service list", "wait 5000 ms begins", "wait 5000 ms ends"},
    {"  driver: service list -> save asked", "wait 5000 ms ends", "wait 60000 ms begins"},
    {"  driver: save", "wait 60000 ms begins", "wait 60000 ms ends"},
    {"  driver: reload", "wait 5000 ms begins", "wait 5000 ms ends"},
    {"  driver: reload -> second session read at the backend", "wait 5000 ms ends",
     "backend GET /v1/vpn-sessions/{id}"},
    {"  driver: second read -> start asked (sign-in, server time, start record)", "backend GET /v1/vpn-sessions/{id}",
     "wait 200 ms begins"},
    {"  driver: start asked -> its start returns (status polled every 200 ms)", "wait 200 ms begins",
     "driver start ends"},
    {"start asked -> first page byte", "wait 200 ms begins", "first page byte"},
    {"first page byte -> headline 已连接", "first page byte", "headline"},
    {"the driver's start returns -> dataReady", "driver start ends", "dataReady"},
};

// Each step's span in milliseconds (absent when a mark is missing).
std::vector<std::optional<double>> stepSpans(const Trace& trace, Clock::time_point clicked,
                                             const std::vector<Step>& steps) {
    std::vector<std::optional<double>> spans;
    Clock::time_point cursor = clicked;
    for (const Step& step : steps) {
        const auto from = trace.first(step.from, cursor);
        const auto to = from ? trace.first(step.to, *from) : std::nullopt;
        if (from && to) {
            spans.push_back(ms(*to - *from));
            cursor = *from;
        } else {
            spans.push_back(std::nullopt);
        }
    }
    return spans;
}

struct WindowFigures {
    std::vector<double> firstByteMs;   // click to the first page byte, the held span left out
    std::vector<double> headlineMs;    // click to the headline "已连接", the held span left out
    std::vector<double> requestMs;     // click to the session request at the backend
    std::vector<double> heldMs;        // the span the request waited for the node
    // Per step (steps), the span of each start that had both marks.
    std::vector<std::vector<double>> stepMs = std::vector<std::vector<double>>(steps.size());
    std::vector<std::vector<double>> afterMs = std::vector<std::vector<double>>(afterSteps.size());
    std::vector<double> answerToByteMs;  // the session's answer to the first page byte
    // The window's frames (synchronising and rendering, on the GUI thread)
    // between the session's answer and the start request: how many, how long.
    std::vector<double> framesAfter;
    std::vector<double> frameMsAfter;
    // The requests the backend read after the session request, each by its
    // place among those of its name ("GET /v1/vpn-sessions/{id} #2"), with
    // its time after the session's answer, in the order of the first start.
    std::vector<std::pair<std::string, std::vector<double>>> requestsAfter;
    // The requests the backend read between the click and the session request, all starts.
    std::map<std::string, int> requestsBefore;
    std::string failure;

    // Takes in the figures of a later series.
    void add(const WindowFigures& later) {
        const auto append = [](std::vector<double>& to, const std::vector<double>& from) {
            to.insert(to.end(), from.begin(), from.end());
        };
        append(firstByteMs, later.firstByteMs);
        append(headlineMs, later.headlineMs);
        append(requestMs, later.requestMs);
        append(heldMs, later.heldMs);
        for (std::size_t index = 0; index < stepMs.size(); ++index) append(stepMs[index], later.stepMs[index]);
        for (std::size_t index = 0; index < afterMs.size(); ++index) append(afterMs[index], later.afterMs[index]);
        append(answerToByteMs, later.answerToByteMs);
        append(framesAfter, later.framesAfter);
        append(frameMsAfter, later.frameMsAfter);
        for (const auto& request : later.requestsAfter) {
            auto entry = std::find_if(requestsAfter.begin(), requestsAfter.end(),
                                      [&](const auto& known) { return known.first == request.first; });
            if (entry == requestsAfter.end()) entry = requestsAfter.insert(requestsAfter.end(), {request.first, {}});
            append(entry->second, request.second);
        }
        for (const auto& [request, count] : later.requestsBefore) requestsBefore[request] += count;
        if (failure.empty()) failure = later.failure;
    }
};

struct RuntimeFigures {
    std::vector<double> firstByteMs;  // each start: the session request to the first page byte
    std::vector<double> connectedMs;  // each series' median: to the status "connected"
    std::string failure;
};

// The runtime's own benchmark, run now: `runs` connect figures for the protocol, added to `figures`.
void runtimeConnect(const std::string& protocol, int runs, RuntimeFigures& figures) {
    // With the routing flags the window's tunnel driver saves, so that both
    // sides pay for the same routes and rules.
    const auto result = lab::runCommand({ORVINTA_E2E_BENCH, "--runs", std::to_string(runs), "--flows", "1",
                                         "--seconds", "1", "--no-engine", "--fail-closed", protocol});
    std::smatch each;
    std::smatch connected;
    static const std::regex starts(R"(connect each start \(ms\):((?: [0-9.]+)+))");
    static const std::regex status(R"(status connected\s+median\s+([0-9.]+) ms)");
    if (result.status != 0 || !std::regex_search(result.output, each, starts) ||
        !std::regex_search(result.output, connected, status)) {
        figures.failure = "orvinta-e2e-bench: " + result.output.substr(0, 2000);
        return;
    }
    std::istringstream values(each[1].str());
    for (double value = 0; values >> value;) figures.firstByteMs.push_back(value);
    figures.connectedMs.push_back(std::stod(connected[1].str()));
}

class Bench : public ConnectLab {
public:
    void TestBody() override {}
    using ConnectLab::reason;

    WindowFigures measure(const Protocol& protocol, int runs) {
        WindowFigures figures;
        failed = failures();
        sleepWhileWaiting = true;
        SetUp();
        // Every driver the model makes marks its stops and starts, its
        // extension check and its pauses in the trace.
        makeDriver = [this, trace = trace_](boost::asio::any_io_executor main) -> std::shared_ptr<TunnelDriver> {
            SystemTunnelDriver::Dependencies dependencies = driverDependencies(main);
            dependencies.sleeper = std::make_shared<TracedSleeper>(makeContinuousSleeper(), trace);
            dependencies.extensionApproval = [trace] { return tracedApproval(trace); };
            return std::make_shared<TracedDriver>(SystemTunnelDriver::create(std::move(dependencies)), trace);
        };
        if (failures() == failed) series(protocol, runs, figures);
        if (failures() != failed && figures.failure.empty()) figures.failure = "see the failure above\n" + service->log();
        TearDown();
        return figures;
    }

private:
    // Failures of the fixture's assertions outside any test: gtest keeps
    // them in its ad hoc result, for the whole process.
    static int failures() {
        const ::testing::TestResult& result = ::testing::UnitTest::GetInstance()->ad_hoc_test_result();
        int count = 0;
        for (int i = 0; i < result.total_part_count(); ++i) count += result.GetTestPartResult(i).failed() ? 1 : 0;
        return count;
    }

    void series(const Protocol& protocol, int runs, WindowFigures& figures) {
        signIn();
        if (failures() != failed) return;
        StartMarker marker(trace_);
        model->addObserver(&marker);
        struct Removal {
            AppModel& model;
            StartMarker& marker;
            ~Removal() { model.removeObserver(&marker); }
        } removal{*model, marker};
        choose(protocol, protocol.region);
        if (failures() != failed) return;
        // The window's frames, on the GUI thread with the software renderer.
        const std::weak_ptr<Trace> framed = trace_;
        const auto frameBegins = QObject::connect(runtime->window(), &QQuickWindow::beforeSynchronizing, runtime->window(), [framed] {
            if (const auto held = framed.lock()) held->mark("frame begins");
        }, Qt::DirectConnection);
        const auto frameEnds = QObject::connect(runtime->window(), &QQuickWindow::afterRendering, runtime->window(), [framed] {
            if (const auto held = framed.lock()) held->mark("frame ends");
        }, Qt::DirectConnection);
        struct Disconnection {
            QMetaObject::Connection first, second;
            ~Disconnection() {
                QObject::disconnect(first);
                QObject::disconnect(second);
            }
        } disconnection{frameBegins, frameEnds};
        // The node's tunnel side is reached only through the tunnel: the
        // probe finds no route until the tunnel's own routes exist.
        service->network().ip({"route", "add", "unreachable", std::string(protocol.tunnelSide) + "/32"});
        const bool perSession = protocol.node == Node::wireguard || protocol.node == Node::hushveil;
        const std::string page = std::string("through the tunnel: ") + protocol.raw;
        if (!perSession) {
            if (protocol.node == Node::openvpn) startOpenVPNNode(protocol);
            else startIKEv2Node(protocol);
            if (failures() != failed) return;
            serveAndRelease(protocol, page);
            if (failures() != failed) return;
        }
        for (int run = 0; run < runs; ++run) {
            if (perSession) {
                programs.clear();  // the node and page of the last run
                backend.hold("POST", sessions);
            }
            std::optional<Clock::time_point> arrived;
            std::optional<Clock::time_point> resumed;
            std::thread watcher;
            if (perSession) {
                watcher = std::thread([&] {
                    if (!backend.waitForHeld("POST", sessions, 1, 30s)) return;
                    arrived = Clock::now();
                });
            }
            std::atomic<bool> stop{false};
            std::atomic<bool> probed{false};
            std::optional<Clock::time_point> firstByte;
            trace_->marks.clear();
            backend.clearRequests();
            // A click meets the app idle: the measurement the screen began
            // when the last stop unlocked its choices has ended, and the last
            // run's node is gone with its TUN. Else their ends fall into the
            // steps before the session request.
            if (!waitFor([&] { return !screen()->measuring() && (!perSession || !nodeLink(protocol)); }, 30000)) {
                figures.failure = "the last run's measurement or node did not end\n" + shown();
                return;
            }
            const std::weak_ptr<Trace> weakTrace = trace_;
            model->connection()->setOnTimingStage([weakTrace](ConnectionTimingStage stage) {
                if (const auto trace = weakTrace.lock()) trace->mark(stageName(stage));
            });
            const Clock::time_point clicked = Clock::now();
            trace_->mark("click", clicked);
            // A thread of this thread's (the service's) namespace.
            std::thread probe([&] {
                firstByte = firstPageByte(protocol.tunnelSide, stop, clicked + 60s);
                probed = true;
            });
            click("vpn-connect");
            std::thread resumer;
            if (perSession) {
                const bool held = waitFor([&] { return backend.heldCount("POST", sessions) == 1; }, 30000);
                watcher.join();
                if (!held || !arrived) {
                    stop = true;
                    probe.join();
                    figures.failure = "no session request\n" + shown();
                    return;
                }
                startWireGuardNode(protocol);
                if (failures() == failed) {
                    // When the held request goes on: the backend looks every few ms.
                    resumer = std::thread([&] {
                        while (backend.heldCount("POST", sessions) > 0) std::this_thread::sleep_for(100us);
                        resumed = Clock::now();
                    });
                    serveAndRelease(protocol, page);
                    backend.release("POST", sessions);  // also when serving failed
                    resumer.join();
                }
                if (failures() != failed) {
                    backend.release("POST", sessions);
                    stop = true;
                    probe.join();
                    return;
                }
            }
            std::optional<Clock::time_point> headline;
            const bool connected = waitFor(
                [&] {
                    if (!headline && text("vpn-status") == "已连接") headline = Clock::now();
                    return headline && probed;
                },
                60000);
            stop = true;
            probe.join();
            if (!connected || !firstByte || !headline) {
                figures.failure = std::string(firstByte ? "no headline 已连接" : "no page through the tunnel") + ": " +
                                  text("vpn-status").toStdString() + " / " + text("vpn-status-detail").toStdString() +
                                  "\n" + service->log();
                return;
            }
            model->connection()->setOnTimingStage({});
            // What the backend read of this start before its session request.
            const auto all = backend.requests();
            const auto creation = std::find_if(all.begin(), all.end(), [](const tools::RecordedRequest& request) {
                return request.method == "POST" && request.path == sessions;
            });
            for (auto request = all.begin(); request < creation; ++request)
                ++figures.requestsBefore[request->method + " " + request->path];
            if (perSession) {
                trace_->mark("session request", *arrived);
                figures.requestMs.push_back(ms(*arrived - clicked));
            }
            // A request that was not held is answered at once.
            const std::optional<Clock::time_point> answered =
                perSession ? resumed
                : creation != all.end() ? std::optional<Clock::time_point>(creation->receivedAt)
                                        : std::nullopt;
            if (answered) {
                trace_->mark("session answered", *answered);
                std::map<std::string, int> seen;
                for (auto request = creation == all.end() ? all.end() : creation + 1; request < all.end();
                     ++request) {
                    const std::string name = request->method + " " + pathPattern(request->path);
                    trace_->mark("backend " + name, request->receivedAt);
                    const std::string counted = name + " #" + std::to_string(++seen[name]);
                    auto entry = std::find_if(figures.requestsAfter.begin(), figures.requestsAfter.end(),
                                              [&](const auto& known) { return known.first == counted; });
                    if (entry == figures.requestsAfter.end())
                        entry = figures.requestsAfter.insert(figures.requestsAfter.end(), {counted, {}});
                    entry->second.push_back(ms(request->receivedAt - *answered));
                }
                figures.answerToByteMs.push_back(ms(*firstByte - *answered));
            }
            trace_->mark("first page byte", *firstByte);
            trace_->mark("headline", *headline);
            const auto spans = stepSpans(*trace_, clicked, steps);
            for (std::size_t index = 0; index < spans.size(); ++index)
                if (spans[index]) figures.stepMs[index].push_back(*spans[index]);
            if (answered) {
                if (const auto asked = trace_->first("wait 200 ms begins", *answered)) {
                    int frames = 0;
                    double spent = 0;
                    std::optional<Clock::time_point> began;
                    for (const auto& [name, at] : trace_->marks) {
                        if (at < *answered || at > *asked) continue;
                        if (name == "frame begins") began = at;
                        if (name == "frame ends" && began) {
                            ++frames;
                            spent += ms(at - *began);
                            began.reset();
                        }
                    }
                    figures.framesAfter.push_back(frames);
                    figures.frameMsAfter.push_back(spent);
                }
                const auto after = stepSpans(*trace_, *answered, afterSteps);
                for (std::size_t index = 0; index < after.size(); ++index)
                    if (after[index]) figures.afterMs[index].push_back(*after[index]);
            }
            const Clock::duration held = perSession ? *resumed - *arrived : Clock::duration::zero();
            figures.firstByteMs.push_back(ms(*firstByte - clicked - held));
            figures.headlineMs.push_back(ms(*headline - clicked - held));
            if (perSession) figures.heldMs.push_back(ms(held));
            click("vpn-disconnect");
            if (!waitFor([&] { return text("vpn-status") == "未连接"; }, 30000) ||
                // The service's charon stays after an IKEv2 tunnel, by design.
                !waitFor([&] { return protocol.node == Node::ikev2 || !service->providerPid(); }, 20000) ||
                !waitFor([&] { return shows("vpn-connect") && item("vpn-connect")->isEnabled() && !model->busy(); },
                         20000)) {
                figures.failure = "did not disconnect: " + text("vpn-status").toStdString() + "\n" + service->log();
                return;
            }
        }
    }

    ui::ConnectScreen* screen() const {
        QQuickItem* view = item("connect-view");
        return view ? view->property("screen").value<ui::ConnectScreen*>() : nullptr;
    }
    // The node's TUN of the protocol is there.
    bool nodeLink(const Protocol& protocol) const {
        return lab::runCommand({"ip", "-n", node->name(), "link", "show", protocol.tun}).status == 0;
    }

    int failed = 0;
    std::shared_ptr<Trace> trace_ = std::make_shared<Trace>();
};

}  // namespace
}  // namespace orvinta::testing

int main(int argc, char** argv) {
    using namespace orvinta::testing;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("QT_QUICK_BACKEND", "software", 0);
    // Each figure as soon as it is known, also into a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int runs = 10;
    int blocks = 5;
    std::vector<std::string> wanted;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (word == "--blocks" && i + 1 < argc) blocks = std::max(1, std::atoi(argv[++i]));
        else wanted.push_back(word);
    }
    blocks = std::min(blocks, runs);
    if (const auto reason = orvinta::tunneld::testing::ServiceUnderTest::unavailableReason(); !reason.empty()) {
        std::printf("connect lab bench skipped: %s\n", reason.c_str());
        return 0;
    }
    QGuiApplication application(argc, argv);
    std::printf("Click on connect -> first page byte through the tunnel, through the window (offscreen) and the model,\n"
                "beside orvinta-e2e-bench (session request -> first page byte) in the same run; %d starts each,\n"
                "in %d alternating blocks, the span a held session request waited for its node left out.\n"
                "Goal: the window and the model add under %.0f ms.\n",
                runs, blocks, goalMs);
    int failures = 0;
    for (const LabProtocol& entry : labProtocols()) {
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), entry.protocol.raw) == wanted.end()) continue;
        if (const auto why = nodeUnavailableReason(entry.protocol); !why.empty()) {
            std::printf("%s: not measured, %s\n", entry.label, why.c_str());
            continue;
        }
        // orvinta-e2e-bench runs the packet tunnel's protocols only.
        const bool withRuntime = entry.protocol.node != Node::ikev2;
        RuntimeFigures runtime;
        WindowFigures window;
        for (int block = 0; block < blocks && runtime.failure.empty() && window.failure.empty(); ++block) {
            // The block's share of the starts, the remainder in the first blocks.
            const int share = runs / blocks + (block < runs % blocks ? 1 : 0);
            if (withRuntime) runtimeConnect(entry.protocol.raw, share, runtime);
            if (!runtime.failure.empty()) break;
            Bench bench;
            window.add(bench.measure(entry.protocol, share));
        }
        std::printf("%s (load average %s)\n", entry.label, loadAverage().c_str());
        if (!runtime.failure.empty() || !window.failure.empty()) {
            ++failures;
            std::printf("  FAILED: %s%s\n", runtime.failure.c_str(), window.failure.c_str());
            continue;
        }
        const double through = median(window.firstByteMs);
        const double runtimeMs = median(runtime.firstByteMs);
        if (withRuntime) {
            const double added = through - runtimeMs;
            std::printf("  first page byte: window median %7.1f ms, worst %7.1f ms | runtime median %7.1f ms, worst %7.1f ms\n",
                        through, worst(window.firstByteMs), runtimeMs, worst(runtime.firstByteMs));
            std::printf("  window - runtime %+7.1f ms (ratio %.2f)   goal < %.0f ms: %s\n", added,
                        runtimeMs > 0 ? through / runtimeMs : 0.0, goalMs, added < goalMs ? "met" : "NOT met");
            std::printf("  headline 已连接: window median %7.1f ms | runtime status connected median %7.1f ms"
                        " (median of the blocks' medians; the window's polled every 10 ms at most)\n",
                        median(window.headlineMs), median(runtime.connectedMs));
        } else {
            std::printf("  first page byte: window median %7.1f ms, worst %7.1f ms | runtime: not measured"
                        " (orvinta-e2e-bench has no IKEv2)\n",
                        through, worst(window.firstByteMs));
            std::printf("  headline 已连接: window median %7.1f ms\n", median(window.headlineMs));
        }
        if (!window.requestMs.empty())
            std::printf("  click -> session request at the backend median %6.1f ms; held for the node median %7.1f ms"
                        " (left out)\n",
                        median(window.requestMs), median(window.heldMs));
        std::printf("  click -> session request, step by step (median ms of the starts that had the step):\n");
        for (std::size_t index = 0; index < steps.size(); ++index) {
            const auto& spans = window.stepMs[index];
            if (spans.empty()) std::printf("    %-92s      -\n", steps[index].label);
            else std::printf("    %-92s %7.1f (worst %.1f)\n", steps[index].label, median(spans), worst(spans));
        }
        std::printf("  requests the backend read between the click and the session request (all %d starts):\n", runs);
        for (const auto& [request, count] : window.requestsBefore)
            std::printf("    %-60s %d\n", request.c_str(), count);
        std::printf("  session answer -> first page byte median %7.1f ms (the runtime's session request -> first"
                    " page byte: %.1f ms)\n",
                    median(window.answerToByteMs), runtimeMs);
        std::printf("  session answer -> first page byte and headline, step by step (median ms of the starts that"
                    " had the step):\n");
        for (std::size_t index = 0; index < afterSteps.size(); ++index) {
            const auto& spans = window.afterMs[index];
            if (spans.empty()) std::printf("    %-92s      -\n", afterSteps[index].label);
            else std::printf("    %-92s %7.1f (worst %.1f)\n", afterSteps[index].label, median(spans), worst(spans));
        }
        std::printf("  the window's frames between the session answer and the start request: median %.0f frames,"
                    " %.1f ms (worst %.1f ms)\n",
                    median(window.framesAfter), median(window.frameMsAfter), worst(window.frameMsAfter));
        std::printf("  requests the backend read after the session request, ms after its answer (median, starts):\n");
        for (const auto& [request, offsets] : window.requestsAfter)
            std::printf("    %-60s %7.1f  %zu\n", request.c_str(), median(offsets), offsets.size());
        std::fflush(stdout);
    }
    return failures == 0 ? 0 : 1;
}
