#pragma once

// Pictures of the window for people to look at: the light and the dark
// appearance under $ORVINTA_SCREENSHOT_DIR, when it is set.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QQuickWindow>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Appearance.hpp"

namespace orvinta::testing {

inline void settle(int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Saves light-NAME.png and dark-NAME.png; the appearance is light afterwards.
inline void saveShots(QQuickWindow* window, const std::string& name) {
    const char* folder = std::getenv("ORVINTA_SCREENSHOT_DIR");
    if (!folder || !window) return;
    std::filesystem::create_directories(folder);
    for (const bool dark : {false, true}) {
        ui::Appearance::shared().setDark(dark);
        settle(150);
        const QImage picture = window->grabWindow();
        picture.save(QString::fromStdString(
            (std::filesystem::path(folder) / ((dark ? "dark-" : "light-") + name + ".png")).string()));
    }
    ui::Appearance::shared().setDark(false);
    settle(50);
}

}  // namespace orvinta::testing
