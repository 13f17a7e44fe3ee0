#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <string>

#include "platform/PreferenceStore.hpp"

class QQuickWindow;
class QScreen;

namespace orvinta::ui {

// Gives the one window its size limits (cut to its screen's usable area),
// its first-run compact frame or its saved frame once, and saves its frame
// under "Orvinta.<environment>" whenever it settles after a move or resize.
class WindowFrameKeeper final : public QObject {
    Q_OBJECT
public:
    WindowFrameKeeper(QQuickWindow& window, platform::PreferenceStore store, std::string environment,
                      QObject* parent = nullptr);

    // Applies the limits and the initial size, then shows the window; the
    // frame is configured in the next turn of the loop.
    void show();
    bool configured() const { return configured_; }
    // Saves the frame now (also done on quit).
    void saveNow();

private:
    void applyLimits();
    void configure();
    void frameMoved();

    QPointer<QQuickWindow> window_;
    platform::PreferenceStore store_;
    std::string environment_;
    QTimer saveTimer_;
    bool configured_ = false;
};

}  // namespace orvinta::ui
