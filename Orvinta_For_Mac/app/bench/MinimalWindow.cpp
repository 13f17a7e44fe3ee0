// The smallest Qt Quick window: the yardstick the application's start and
// footprint are measured beside. Prints "frame" on its first frame.

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <cstdio>

int main(int argc, char** argv) {
    QGuiApplication application(argc, argv);
    QQmlApplicationEngine engine;
    engine.loadData(R"(import QtQuick
Window { visible: true; width: 390; height: 800; color: "white"
    Text { anchors.centerIn: parent; text: "Orvinta" } })");
    if (engine.rootObjects().isEmpty()) return 1;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [] { std::printf("frame\n"); std::fflush(stdout); },
                     Qt::SingleShotConnection);
    return application.exec();
}
