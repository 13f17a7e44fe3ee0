#pragma once

#include <QColor>
#include <QObject>
#include <QQuickImageProvider>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <optional>
#include <string_view>

namespace orvinta::ui {

// The file (in the kit's resources) drawn for a symbol name of the screens;
// nothing for a name the table lacks.
std::optional<QString> iconFile(std::string_view symbol);

// Draws a symbolic icon at the requested size in one colour:
// image://vaskicon/<symbol>?color=<aarrggbb>.
class IconImageProvider : public QQuickImageProvider {
public:
    IconImageProvider();
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

// The icon table for QML (singleton Icons).
class Icons : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // The image source of a symbol in a colour; empty for an unknown symbol.
    Q_INVOKABLE QString source(const QString& symbol, const QColor& color) const;
    Q_INVOKABLE bool known(const QString& symbol) const;
};

}  // namespace orvinta::ui
