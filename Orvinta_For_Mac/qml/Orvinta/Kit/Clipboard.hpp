#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace orvinta::ui {

// Puts one invitation item on the desktop's clipboard (singleton Clipboard).
class Clipboard : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // Exactly the text, as plain text.
    Q_INVOKABLE void copyText(const QString& text) const;
    // The link as a URL (text/uri-list) with its address as the plain text.
    Q_INVOKABLE void copyLink(const QUrl& url) const;
};

}  // namespace orvinta::ui
