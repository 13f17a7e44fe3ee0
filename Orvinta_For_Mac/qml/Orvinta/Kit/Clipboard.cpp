/*
 * Fills a fresh QMimeData for each copy and hands it to the system clipboard, which takes
 * ownership, so neither method deletes it afterwards.
 */
#include "Clipboard.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace orvinta::ui {

void Clipboard::copyText(const QString& text) const {
    auto* data = new QMimeData;
    data->setText(text);
    QGuiApplication::clipboard()->setMimeData(data);
}

void Clipboard::copyLink(const QUrl& url) const {
    auto* data = new QMimeData;
    data->setUrls({url});
    data->setText(url.toString(QUrl::FullyEncoded));
    QGuiApplication::clipboard()->setMimeData(data);
}

}  // namespace orvinta::ui
