/*
 * Keeps the window's size limits in step with its screen, and its frame in the preferences. show()
 * sizes and shows the window, then queues configure(), which places it once; until then frame
 * changes are ignored. Afterwards each move or resize restarts a timer whose end saves the frame.
 */
#include "WindowFrameKeeper.hpp"

#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>

#include "WindowRules.hpp"

namespace orvinta::ui {
namespace {

std::optional<QRect> availableArea(const QQuickWindow& window) {
    const QScreen* screen = window.screen();
    if (!screen) return std::nullopt;
    return screen->availableGeometry();
}

}  // namespace

WindowFrameKeeper::WindowFrameKeeper(QQuickWindow& window, platform::PreferenceStore store, std::string environment,
                                     QObject* parent)
    : QObject(parent), window_(&window), store_(std::move(store)), environment_(std::move(environment)) {
    saveTimer_.setSingleShot(true);
    saveTimer_.setInterval(500);
    connect(&saveTimer_, &QTimer::timeout, this, &WindowFrameKeeper::saveNow);
    connect(&window, &QWindow::screenChanged, this, &WindowFrameKeeper::applyLimits);
    for (auto signal : {&QWindow::xChanged, &QWindow::yChanged, &QWindow::widthChanged, &QWindow::heightChanged}) {
        connect(&window, signal, this, &WindowFrameKeeper::frameMoved);
    }
    connect(qGuiApp, &QGuiApplication::aboutToQuit, this, &WindowFrameKeeper::saveNow);
}

void WindowFrameKeeper::applyLimits() {
    if (!window_) return;
    const window::SizeLimits limits = window::sizeLimits(availableArea(*window_));
    window_->setMinimumSize(limits.minimum);
    window_->setMaximumSize(limits.maximum);
}

void WindowFrameKeeper::show() {
    if (!window_) return;
    applyLimits();
    window_->resize(window::sizeLimits(availableArea(*window_)).preferred);
    window_->show();
    QMetaObject::invokeMethod(this, &WindowFrameKeeper::configure, Qt::QueuedConnection);
}

void WindowFrameKeeper::configure() {
    if (!window_ || configured_) return;
    // Set before setGeometry(), so that a change of frame made here is saved as well, while the
    // changes show() made before this turn cannot overwrite the saved frame.
    configured_ = true;
    const std::optional<QRect> frame =
        window::initialFrame(store_, environment_, window_->geometry(), availableArea(*window_));
    if (frame) window_->setGeometry(*frame);
}

void WindowFrameKeeper::frameMoved() {
    // Restarting the 500 ms timer on every change turns a drag into one save after it pauses.
    if (configured_) saveTimer_.start();
}

void WindowFrameKeeper::saveNow() {
    saveTimer_.stop();
    // A window that is hidden or not yet placed leaves the stored frame as it was.
    if (!window_ || !configured_ || !window_->isVisible()) return;
    (void)window::saveFrame(store_, window::frameName(environment_), window_->geometry());
}

}  // namespace orvinta::ui
