/*
 * Drives a window from a line protocol on standard input and output. A frame hook announces the
 * connect view once, while a socket notifier gathers input bytes and hands each finished line to
 * perform, which finds the item by name, acts and answers. The handlers use the window as their
 * context object, so they run on its thread and share their state without locks. That state lives
 * on the heap and is freed by the destroyed signals of its owners.
 */
#include "BenchControl.hpp"

#include <unistd.h>

#include <QCoreApplication>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <cstdio>
#include <string>
#include <vector>

#include "ui/ItemLookup.hpp"

namespace orvinta::app {
namespace {

// Flushes each line, because standard output to a pipe is block-buffered and the reader would
// otherwise wait for an answer still held here.
void answer(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Aims at the item's middle: an item of 100 by 40 is hit at (50, 20) in its own coordinates, then
// mapped to the scene. sendEvent delivers synchronously, so both events have been handled before
// perform answers.
void press(QQuickWindow* window, QQuickItem* item) {
    const QPointF at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    const QPointF global = window->mapToGlobal(at);
    QMouseEvent down(QEvent::MouseButtonPress, at, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &down);
    QMouseEvent up(QEvent::MouseButtonRelease, at, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &up);
}

// Splits at the first space only, so "text a b" asks for the item "a b"; a line without a space is
// all verb with an empty name.
void perform(QQuickWindow* window, const std::string& line) {
    const auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string name = space == std::string::npos ? std::string() : line.substr(space + 1);
    QQuickItem* item = ui::itemNamed(window, QString::fromStdString(name));
    if (verb == "click") {
        if (!ui::isShown(item) || !item->isEnabled()) return answer("missing " + name);
        press(window, item);
        return answer("clicked " + name);
    }
    if (verb == "text") {
        QString text = item ? item->property("text").toString() : QString();
        // A line break inside the value would split the answer in two for a reader that counts
        // lines.
        text.replace(QLatin1Char('\n'), QLatin1Char(' '));
        return answer("text " + name + " " + text.toStdString());
    }
    if (verb == "shown") return answer("shown " + name + (ui::isShown(item) ? " 1" : " 0"));
    if (verb == "enabled") return answer("enabled " + name + (ui::isShown(item) && item->isEnabled() ? " 1" : " 0"));
    answer("unknown " + verb);
}

}  // namespace

bool installBenchControl(QQuickWindow* window) {
    if (!qEnvironmentVariableIsSet("ORVINTA_BENCH_CONTROL")) return false;
    auto* marked = new bool(false);
    QObject::connect(window, &QQuickWindow::destroyed, [marked] { delete marked; });
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [window, marked] {
        // Looks the item up at each frame until it is shown; after that the flag ends the work
        // early.
        if (*marked || !ui::isShown(ui::itemNamed(window, QStringLiteral("connect-view")))) return;
        *marked = true;
        answer("shown connect-view");
    });
    auto* input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, window);
    auto* pending = new std::string;
    QObject::connect(input, &QObject::destroyed, [pending] { delete pending; });
    QObject::connect(input, &QSocketNotifier::activated, window, [window, input, pending] {
        char buffer[512];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            // At end of input the descriptor stays readable, so a notifier left on would fire
            // without end.
            input->setEnabled(false);
            return;
        }
        pending->append(buffer, static_cast<std::size_t>(n));
        // A line longer than any object name is dropped.
        if (pending->size() > 4096) pending->clear();
        // One read may bring several lines or part of one: "click a\nsho" performs "click a" and
        // keeps "sho" for the next read.
        for (auto end = pending->find('\n'); end != std::string::npos; end = pending->find('\n')) {
            const std::string line = pending->substr(0, end);
            pending->erase(0, end + 1);
            perform(window, line);
        }
    });
    return true;
}

}  // namespace orvinta::app
