/*
 * Turns symbol names into single-colour images for QML. Icons::source() writes an image URL
 * holding the symbol and the colour, and IconImageProvider::requestImage() takes the same id
 * apart, renders the SVG and recolours it. The two must agree on the id format: symbol, '?', then
 * color= with hex digits and no '#'. Both look names up through iconFile(), so a symbol that
 * source() accepts is also found when the image is requested.
 */
#include "Icons.hpp"

#include <QPainter>
#include <QSvgRenderer>
#include <QUrlQuery>
#include <array>
#include <utility>

namespace orvinta::ui {
namespace {

// Symbol names of the screens -> Adwaita symbolic icons (adwaita-icon-theme,
// CC-BY-SA-3.0 or LGPL-3), compiled into the kit's resources.
constexpr std::array iconTable{
    std::pair<std::string_view, std::string_view>{"arrow.clockwise", "view-refresh"},
    std::pair<std::string_view, std::string_view>{"arrow.triangle.branch", "media-playlist-shuffle"},
    std::pair<std::string_view, std::string_view>{"arrow.up.right", "go-jump"},
    std::pair<std::string_view, std::string_view>{"checkmark", "object-select"},
    std::pair<std::string_view, std::string_view>{"checkmark.circle.fill", "emblem-default"},
    std::pair<std::string_view, std::string_view>{"chevron.down", "go-down"},
    std::pair<std::string_view, std::string_view>{"chevron.left", "go-previous"},
    std::pair<std::string_view, std::string_view>{"chevron.right", "go-next"},
    std::pair<std::string_view, std::string_view>{"chevron.up", "go-up"},
    std::pair<std::string_view, std::string_view>{"chevron.up.chevron.down", "view-sort-descending"},
    std::pair<std::string_view, std::string_view>{"circle", "radio"},
    std::pair<std::string_view, std::string_view>{"clock", "preferences-system-time"},
    std::pair<std::string_view, std::string_view>{"clock.arrow.circlepath", "document-open-recent"},
    std::pair<std::string_view, std::string_view>{"display", "video-display"},
    std::pair<std::string_view, std::string_view>{"doc.on.doc", "edit-copy"},
    std::pair<std::string_view, std::string_view>{"doc.text", "text-x-generic"},
    std::pair<std::string_view, std::string_view>{"envelope", "mail-unread"},
    std::pair<std::string_view, std::string_view>{"gift", "emblem-favorite"},
    std::pair<std::string_view, std::string_view>{"globe", "preferences-desktop-locale"},
    std::pair<std::string_view, std::string_view>{"globe.asia.australia", "preferences-desktop-locale"},
    std::pair<std::string_view, std::string_view>{"hand.raised", "preferences-system-privacy"},
    std::pair<std::string_view, std::string_view>{"info.circle", "help-about"},
    std::pair<std::string_view, std::string_view>{"iphone", "phone-apple-iphone"},
    std::pair<std::string_view, std::string_view>{"laptopcomputer", "computer"},
    std::pair<std::string_view, std::string_view>{"laptopcomputer.and.iphone", "preferences-system-devices"},
    std::pair<std::string_view, std::string_view>{"link", "insert-link"},
    std::pair<std::string_view, std::string_view>{"lock", "changes-prevent"},
    std::pair<std::string_view, std::string_view>{"network", "network-workgroup"},
    std::pair<std::string_view, std::string_view>{"pencil", "document-edit"},
    std::pair<std::string_view, std::string_view>{"person.crop.circle", "avatar-default"},
    std::pair<std::string_view, std::string_view>{"person.crop.circle.badge.minus", "system-switch-user"},
    std::pair<std::string_view, std::string_view>{"person.fill", "avatar-default"},
    std::pair<std::string_view, std::string_view>{"power", "system-shutdown"},
    std::pair<std::string_view, std::string_view>{"rectangle.portrait.and.arrow.right", "system-log-out"},
    std::pair<std::string_view, std::string_view>{"server.rack", "network-server"},
    std::pair<std::string_view, std::string_view>{"shippingbox", "package-x-generic"},
    std::pair<std::string_view, std::string_view>{"square", "checkbox"},
    std::pair<std::string_view, std::string_view>{"square.and.arrow.down", "document-save"},
    std::pair<std::string_view, std::string_view>{"square.and.arrow.up", "send-to"},
    std::pair<std::string_view, std::string_view>{"ticket", "application-certificate"},
    std::pair<std::string_view, std::string_view>{"trash", "user-trash"},
};

}  // namespace

std::optional<QString> iconFile(std::string_view symbol) {
    // A linear scan with exact, case-sensitive matching; several symbols may share one file, as
    // "person.fill" and "person.crop.circle" do.
    for (const auto& [name, file] : iconTable) {
        if (name == symbol) {
            // The length is passed explicitly because a string_view does not promise a terminating
            // zero. "trash" becomes ":/orvinta/icons/user-trash.svg".
            return QStringLiteral(":/orvinta/icons/") + QString::fromLatin1(file.data(), static_cast<qsizetype>(file.size())) +
                   QStringLiteral(".svg");
        }
    }
    return std::nullopt;
}

// The Image type makes Qt call requestImage() rather than requestPixmap(). QML may do so outside
// the GUI thread for asynchronous images, so the method works on local objects and the constant
// table only.
IconImageProvider::IconImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

QImage IconImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
    // For "trash?color=ff1f6140" the symbol is "trash" and the query is "color=ff1f6140"; without
    // a '?' the whole id is the symbol.
    const auto separator = id.indexOf(QLatin1Char('?'));
    const QString symbol = separator < 0 ? id : id.left(separator);
    const QUrlQuery query(separator < 0 ? QString() : id.mid(separator + 1));
    // The '#' left out of the URL is put back, giving "#ff1f6140". A missing colour leaves a lone
    // '#', which is not a valid colour and so ends as black.
    QColor color(QLatin1Char('#') + query.queryItemValue(QStringLiteral("color")));
    if (!color.isValid()) color = Qt::black;

    // QML leaves a side at zero or below when no source size is set for it. Each side falls back
    // on its own, so a request of 32 by 0 gives 32 by 16.
    const QSize target(requestedSize.width() > 0 ? requestedSize.width() : 16,
                       requestedSize.height() > 0 ? requestedSize.height() : 16);
    QImage image(target, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels. They must start transparent, because the recolouring
    // below relies on alpha being zero wherever nothing was drawn.
    image.fill(Qt::transparent);
    // Set before the early returns, so the caller learns the size for an unknown symbol too.
    if (size != nullptr) *size = target;

    const auto file = iconFile(symbol.toStdString());
    // An unknown symbol or an unreadable drawing yields a transparent image of the full target
    // size, not a null image, so the layout around it keeps its room.
    if (!file) return image;
    QSvgRenderer renderer(*file);
    if (!renderer.isValid()) return image;

    // Fit the drawing into the square, keeping its aspect ratio.
    QSizeF drawn = renderer.defaultSize();
    drawn.scale(target, Qt::KeepAspectRatio);
    // Centres the scaled drawing: a 16 by 16 icon in a 32 by 16 target stays 16 by 16 and starts
    // at x = 8.
    const QRectF area((target.width() - drawn.width()) / 2, (target.height() - drawn.height()) / 2, drawn.width(),
                      drawn.height());
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, area);
    // One colour: keep the drawing's coverage, replace its colours.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    // SourceIn multiplies the fill colour by the alpha already in the image, so empty pixels stay
    // empty and a half-covered edge pixel gets half the colour. It has to follow render(), since
    // before it there is no coverage to keep.
    painter.fillRect(image.rect(), color);
    return image;
}

QString Icons::source(const QString& symbol, const QColor& color) const {
    // An empty source keeps QML from requesting an image for a name that has no file.
    if (!iconFile(symbol.toStdString())) return {};
    // The colour as bare hex digits (#aarrggbb without '#'): nothing to escape.
    return QStringLiteral("image://vaskicon/") + symbol + QStringLiteral("?color=") + color.name(QColor::HexArgb).mid(1);
}

bool Icons::known(const QString& symbol) const { return iconFile(symbol.toStdString()).has_value(); }

}  // namespace orvinta::ui
