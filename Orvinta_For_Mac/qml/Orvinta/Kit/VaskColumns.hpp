#pragma once

#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>
#include <vector>

namespace orvinta::ui {

// The main content container of the connect screen and the passes tab: its
// visible children one under another at its full width, `spacing` apart.
// Without a width of its own it is 382 wide (metrics::layOutColumns).
class VaskColumns : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(double spacing READ spacing WRITE setSpacing NOTIFY spacingChanged)

public:
    explicit VaskColumns(QQuickItem* parent = nullptr);

    double spacing() const { return spacing_; }
    void setSpacing(double spacing);

signals:
    void spacingChanged();

protected:
    void updatePolish() override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    void componentComplete() override;

private:
    void watch(QQuickItem* child);
    void unwatch(QQuickItem* child);

    double spacing_ = 0;
    bool laying_ = false;
};

}  // namespace orvinta::ui
