// Figures of the passes tab in the real window (offscreen, software
// renderer) against the local backend, printed side by side:
//  - CPU of the process and of the GUI thread while the passes tab sits idle
//    with a pass counting down, beside the same window idle on another tab;
//  - the order history with 100 pages: time from the click on the orders
//    link to the first page's cards, beside the bare page request;
//  - frame times while scrolling a page of cards and while paging.
// Run: orvinta-passes-bench [seconds of idle measurement, default 10]

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QGuiApplication>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <numeric>
#include <optional>

#include "PassesFixture.hpp"

extern "C" const char* __lsan_default_options() {
    return "suppressions=" ORVINTA_SOURCE_DIR "/Orvinta_For_Mac/tests/WindowShell/lsan.supp";
}

namespace orvinta::testing {
namespace {

int idleSeconds = 10;

double cpu(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct Figures {
    double median = 0, p99 = 0, max = 0;
};
Figures summarise(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    if (values.empty()) return {};
    return {values[values.size() / 2], values[std::min(values.size() - 1, values.size() * 99 / 100)], values.back()};
}

// The window's frames: from the start of synchronising to the swap, in ms.
struct FrameRecorder {
    explicit FrameRecorder(QQuickWindow* window) {
        connections.push_back(QObject::connect(window, &QQuickWindow::beforeSynchronizing, window, [this] { timer.start(); },
                                               Qt::DirectConnection));
        connections.push_back(QObject::connect(
            window, &QQuickWindow::frameSwapped, window, [this] { frames.push_back(timer.nsecsElapsed() / 1e6); },
            Qt::DirectConnection));
    }
    ~FrameRecorder() {
        for (const auto& connection : connections) QObject::disconnect(connection);
    }
    QElapsedTimer timer;
    std::vector<double> frames;
    std::vector<QMetaObject::Connection> connections;
};

class PassesBench : public PassesWindowTest {
protected:
    // The GUI loop left to itself (waitFor polls).
    static void idle(int milliseconds) {
        QEventLoop loop;
        QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
        loop.exec();
    }

    // Process and GUI-thread CPU in percent of one core over the period.
    std::pair<double, double> idleCPU() {
        idle(1500);
        const double process = cpu(CLOCK_PROCESS_CPUTIME_ID), thread = cpu(CLOCK_THREAD_CPUTIME_ID);
        QElapsedTimer wall;
        wall.start();
        idle(idleSeconds * 1000);
        const double seconds = wall.nsecsElapsed() / 1e9;
        return {100 * (cpu(CLOCK_PROCESS_CPUTIME_ID) - process) / seconds,
                100 * (cpu(CLOCK_THREAD_CPUTIME_ID) - thread) / seconds};
    }

    // Milliseconds from a change to the end of the frame that shows it.
    double frameAfter(const std::function<void()>& change) {
        bool swapped = false;
        auto connection = QObject::connect(runtime->window(), &QQuickWindow::frameSwapped, [&] { swapped = true; });
        QElapsedTimer timer;
        timer.start();
        change();
        runtime->window()->requestUpdate();
        waitFor([&] { return swapped; }, 2000);
        QObject::disconnect(connection);
        return timer.nsecsElapsed() / 1e6;
    }
};

TEST_F(PassesBench, Figures) {
    start(true);
    signIn();
    backend.grantEntitlement(user, 3 * 86400.0);
    for (int i = 0; i < 5; ++i) backend.addPass(user, "available", std::nullopt, "marketing");
    backend.addOrders(user, 2000, "paid");
    openWindow();

    const auto [connectProcess, connectThread] = idleCPU();
    click("mac-tab-passes");
    ASSERT_TRUE(waitFor([&] { return shows("plans-current-pass") && !model->busy(); })) << shown();
    std::optional<FrameRecorder> idleFrames(std::in_place, runtime->window());
    const auto [passesProcess, passesThread] = idleCPU();
    const Figures tick = summarise(idleFrames->frames);
    const std::size_t tickFrames = idleFrames->frames.size();
    idleFrames.reset();
    std::printf("idle CPU over %d s, %% of one core     process   GUI thread\n", idleSeconds);
    std::printf("  connect tab (no clock)               %6.2f   %6.2f\n", connectProcess, connectThread);
    std::printf("  passes tab, pass counting down       %6.2f   %6.2f\n", passesProcess, passesThread);
    std::printf("  passes minus connect                 %6.2f   %6.2f   (goal < 2)\n", passesProcess - connectProcess,
                passesThread - connectThread);
    std::printf("  frames while idle on passes: %zu in %.1f s; render ms median %.2f, max %.2f\n", tickFrames,
                idleSeconds + 1.5, tick.median, tick.max);

    // The bare first-page request, then the click to the first cards.
    std::vector<double> request;
    for (int i = 0; i < 10; ++i) {
        QElapsedTimer timer;
        timer.start();
        (void)run(api->get<Page<Order>>("/v1/orders?limit=20"));
        request.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::vector<double> firstPage;
    for (int i = 0; i < 10; ++i) {
        model->orderHistory().reset();
        QElapsedTimer timer;
        timer.start();
        click("orders-link");
        ASSERT_TRUE(waitFor([&] { return texts("orders-amount").size() == 20; })) << shown();
        firstPage.push_back(timer.nsecsElapsed() / 1e6);
        click("mac-detail-back");
        ASSERT_TRUE(waitFor([&] { return !shows("orders-page"); }));
    }
    const Figures bare = summarise(request), page = summarise(firstPage);
    std::printf("orders, 2000 in 100 pages, ms           median   p99      max\n");
    std::printf("  bare page request                    %7.2f %7.2f %7.2f\n", bare.median, bare.p99, bare.max);
    std::printf("  click to the first page's cards      %7.2f %7.2f %7.2f   (window adds %.2f)\n", page.median,
                page.p99, page.max, page.median - bare.median);

    click("orders-link");
    ASSERT_TRUE(waitFor([&] { return texts("orders-amount").size() == 20; }));
    QQuickItem* scroll = item("orders-scroll");
    const double end = scroll->property("contentHeight").toDouble() - scroll->height();
    std::vector<double> frames;
    FrameRecorder scrolling(runtime->window());
    for (int pass = 0; pass < 6; ++pass) {
        for (double y = 0; y <= end; y += 24) {
            const double target = pass % 2 ? end - y : y;
            frames.push_back(frameAfter([&] { scroll->setProperty("contentY", target); }));
        }
    }
    std::vector<double> paging;
    for (int i = 0; i < 20; ++i) {
        const int before = model->orderHistory().pageNumber();
        QElapsedTimer timer;
        timer.start();
        click("orders-next-page");
        ASSERT_TRUE(waitFor([&] { return model->orderHistory().pageNumber() == before + 1 && !model->orderHistory().isLoading(); }));
        waitFor([] { return false; }, 0);
        paging.push_back(timer.nsecsElapsed() / 1e6);
    }
    const Figures scrolled = summarise(frames), paged = summarise(paging), rendered = summarise(scrolling.frames);
    std::printf("  frame while scrolling 20 cards (%zu)  %7.2f %7.2f %7.2f   (goal: none over 16)\n",
                frames.size(), scrolled.median, scrolled.p99, scrolled.max);
    std::printf("  of which sync+render+swap (%zu)      %7.2f %7.2f %7.2f\n", scrolling.frames.size(), rendered.median,
                rendered.p99, rendered.max);
    std::printf("  next page to its cards (20)          %7.2f %7.2f %7.2f\n", paged.median, paged.p99, paged.max);
}

}  // namespace
}  // namespace orvinta::testing

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("QT_QUICK_BACKEND", "software", 0);
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1) orvinta::testing::idleSeconds = std::max(1, std::atoi(argv[1]));
    QGuiApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
