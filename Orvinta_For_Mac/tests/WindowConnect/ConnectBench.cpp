// Figures of the connect screens in the real window (offscreen): frame times
// while the region list of 200 regions scrolls with live latency updates,
// and the CPU the connect screen takes while it sits idle with a pass
// counting down. Prints figures; judges nothing.

#include <sys/resource.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QGuiApplication>
#include <QQuickWindow>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "WindowFixture.hpp"
#include "ui/ConnectScreen.hpp"

// Drives the window fixture by hand from main, with no test runner, and runs two measurements one
// after the other, each on a fixture of its own. Both begin with open(), which signs in and waits
// for the connect screen; one then times the gaps between swapped frames, the other reads the
// process's CPU clock around a quiet stretch. Leak detection is switched off for the whole
// process.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

namespace orvinta::testing {
namespace {

// Runs the event loop without spinning, as the application's own loop does.
void idle(int milliseconds) {
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// User plus system time of the whole process, all threads together, so only the difference between
// two readings means anything.
double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

class Bench : public WindowTest {
public:
    // Must be defined for the class to be instantiable; main calls the measurements directly, so
    // nothing runs here.
    void TestBody() override {}

    void open() {
        start(true);
        storeSignIn();
        runtime->load();
        runtime->show();
        waitFor([&] { return shows("connect-view") && !model->busy() && !model->regions().empty(); }, 20000);
    }
    // Null while there is no connect-view item; regionScroll() dereferences the result, so open()
    // has to come first.
    ui::ConnectScreen* screen() const {
        QQuickItem* view = item("connect-view");
        return view ? view->property("screen").value<ui::ConnectScreen*>() : nullptr;
    }

    void idleCPU() {
        open();
        // Lets start-up work settle, so that it is not counted as idle cost.
        idle(3000);
        const double cpu = cpuSeconds();
        QElapsedTimer wall;
        wall.start();
        idle(10000);
        // Divided by the measured wall time rather than the nominal 10 s: 0.25 s of CPU over 10.0
        // s prints 2.50 %.
        const double used = cpuSeconds() - cpu;
        std::printf("idle connect screen, pass counting down: %.2f %% of one core over %.1f s (the whole process,"
                    " the in-process backend included; text \"%s\")\n",
                    100.0 * used / (wall.elapsed() / 1000.0), wall.elapsed() / 1000.0,
                    text("connection-usage-status").toStdString().c_str());
    }

    void regionScroll() {
        std::string items;
        for (int i = 0; i < 200; ++i) {
            if (i) items += ",";
            items += R"({"code":"r)" + std::to_string(i) + R"(","name":"Region )" + std::to_string(i) +
                     R"(","available":true,"available_protocols":["wireguard","orvinta_hush"],"country_code":"JP"})";
        }
        const std::string body = R"({"items":[)" + items + R"(],"server_time":"2027-01-15T08:00:00Z"})";
        // Set before open(), which loads the regions. The codes r0 to r199 are the keys the
        // latency updates below use.
        backend.route("GET", "/v1/regions", [body](const tools::RecordedRequest&) { return tools::Answer::json(200, body); });
        open();
        // The screen's own measuring has to be over before latencies are injected, or its work
        // would mix with the timed frames.
        waitFor([&] { return !screen()->measuring(); }, 30000);
        click("vpn-region");
        waitFor([&] { return shows("vpn-region-scroll") && !model->busy() && !screen()->measuring(); }, 30000);
        QQuickItem* list = item("vpn-region-scroll");
        QQuickWindow* window = runtime->window();
        std::vector<double> frames;
        // The frames of the steps that changed latencies, and of the others.
        std::vector<double> updated;
        std::vector<double> moved;
        bool updating = false;
        QElapsedTimer clock;
        clock.start();
        qint64 last = -1;
        // The first swap only sets the starting point, so n swaps give n - 1 intervals. Each
        // interval is filed by the flag of the step in progress when its frame is swapped.
        QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] {
            const qint64 now = clock.nsecsElapsed();
            if (last >= 0) {
                frames.push_back((now - last) / 1e6);
                (updating ? updated : moved).push_back(frames.back());
            }
            last = now;
        });
        // A fixed seed, so that runs with the same library get the same latencies.
        std::mt19937 random(7);
        std::uniform_real_distribution<double> ms(5, 300);
        const double range = list->property("contentHeight").toDouble() - list->height();
        for (int step = 0; step < 400; ++step) {
            // Latencies change every fourth frame, the list moves every frame.
            updating = step % 4 == 0;
            if (updating) {
                std::map<std::string, double> latencies;
                for (int i = 0; i < 200; ++i) latencies["r" + std::to_string(i)] = ms(random);
                screen()->setLatenciesForTesting(std::move(latencies), false);
            }
            // Two passes from the top: step 50 stands at a quarter of the range, step 199 just
            // short of the end, and step 200 jumps back to 0.
            const double y = range * (step % 200) / 200.0;
            list->setProperty("contentY", y);
            window->requestUpdate();
            const std::size_t before = frames.size();
            QEventLoop loop;
            QTimer guard;
            guard.setSingleShot(true);
            QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
            // Queued, so that a swap arriving before exec() still ends the loop: a direct quit()
            // would be lost there. Being connected after the recording handler, it also takes
            // effect once the frame is recorded.
            const auto swapped = QObject::connect(window, &QQuickWindow::frameSwapped, &loop, &QEventLoop::quit,
                                                  Qt::QueuedConnection);
            // A step that brings no swap ends after a second instead of hanging.
            guard.start(1000);
            if (frames.size() == before) loop.exec();
            QObject::disconnect(swapped);
        }
        // Takes a copy, so sorting leaves the recorded order alone.
        const auto print = [](const char* what, std::vector<double> values) {
            std::sort(values.begin(), values.end());
            // The rank is rounded down: of 399 values the median is index 199 and p99 index 394.
            const auto at = [&](double q) { return values.empty() ? 0.0 : values[std::size_t(q * (values.size() - 1))]; };
            std::printf("%s: %zu frames, median %.2f ms, p99 %.2f ms, max %.2f ms, frames over 16 ms: %ld\n", what,
                        values.size(), at(0.5), at(0.99), values.empty() ? 0.0 : values.back(),
                        long(std::count_if(values.begin(), values.end(), [](double f) { return f > 16; })));
        };
        print("region list, 200 regions, scrolling with latency updates", frames);
        print("  of which frames with new latencies (every fourth)", updated);
        print("  of which frames that only scrolled", moved);
    }
};

}  // namespace
}  // namespace orvinta::testing

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("QT_QUICK_BACKEND", "software", 0);
    // Qt reads the platform variable while this is constructed, so the defaults come first; they
    // give way to values already set in the environment.
    QGuiApplication application(argc, argv);
    {
        // Printed with the figures because other load on the machine skews them.
        std::ifstream load("/proc/loadavg");
        std::string one, five, fifteen;
        load >> one >> five >> fifteen;
        std::printf("load average %s %s %s\n", one.c_str(), five.c_str(), fifteen.c_str());
    }
    {
        // The scope destroys this window and its backend before the next measurement, while the
        // application object still exists.
        orvinta::testing::Bench bench;
        bench.regionScroll();
    }
    {
        orvinta::testing::Bench bench;
        bench.idleCPU();
    }
    return 0;
}
