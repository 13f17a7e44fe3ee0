// Shows the kit gallery in a window and writes it to a PNG:
//   orvinta-kit-gallery [--dark] [--scale F] <file.png>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTimer>
#include <cstdio>

#include "Appearance.hpp"
#include "KitSetup.hpp"

// Ends with 2 when no file name is given, 1 when the scene does not load or the picture cannot be
// written, and 0 once the PNG is saved.
int main(int argc, char** argv) {
    QGuiApplication application(argc, argv);
    QString output;
    bool dark = false;
    double scale = 1.0;
    const QStringList arguments = QGuiApplication::arguments();
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == QLatin1String("--dark")) dark = true;
        else if (arguments[i] == QLatin1String("--scale") && i + 1 < arguments.size()) scale = arguments[++i].toDouble();
        else output = arguments[i];
    }
    if (output.isEmpty()) {
        std::fprintf(stderr, "usage: orvinta-kit-gallery [--dark] [--scale F] <file.png>\n");
        return 2;
    }

    QQuickView view;
    orvinta::ui::installKit(*view.engine());
    // The gallery shows both appearances whatever the desktop says.
    orvinta::ui::Appearance::shared().setDark(dark);
    // Appearance and text scale are set before setSource, so the scene is built with them from its
    // first binding on.
    orvinta::ui::Appearance::shared().setTextScale(scale);
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setSource(QUrl::fromLocalFile(QStringLiteral(ORVINTA_KIT_SCENES "/Gallery.qml")));
    if (view.status() != QQuickView::Ready) {
        for (const auto& error : view.errors()) std::fprintf(stderr, "%s\n", qPrintable(error.toString()));
        return 1;
    }
    view.resize(900, 960);
    view.show();
    // Starts as a failure: if the window is closed before the timer fires, the event loop ends
    // with no picture and the exit code stays 1.
    int status = 1;
    // The scene gets 1.5 s to settle before the grab. The lambda holds main's locals by reference,
    // which works because exec() below runs it while main is still on the stack.
    QTimer::singleShot(1500, &view, [&] {
        const QImage shot = view.grabWindow();
        status = shot.save(output) ? 0 : 1;
        if (status != 0) std::fprintf(stderr, "cannot write %s\n", qPrintable(output));
        QGuiApplication::quit();
    });
    QGuiApplication::exec();
    return status;
}
