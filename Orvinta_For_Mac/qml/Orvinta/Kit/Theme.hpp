/*
 * Declares read-only properties that QML binds to for colours and text scale. They have no
 * setters: values come from getters, and two signals say which group to read again, one for the
 * appearance and one for the scale. A new property must name the signal of the source it depends
 * on, or its bindings go stale.
 */
#pragma once

#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace orvinta::ui {

// The kit colours and the desktop's text scale for QML (singleton VaskTheme).
// accessibilityTextSize: the scale is one of the accessibility text sizes.
class Theme : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(VaskTheme)
    QML_SINGLETON
    Q_PROPERTY(bool dark READ dark NOTIFY changed)
    Q_PROPERTY(double textScale READ textScale NOTIFY textScaleChanged)
    Q_PROPERTY(bool accessibilityTextSize READ accessibilityTextSize NOTIFY textScaleChanged)
    Q_PROPERTY(QColor pageBackground READ pageBackground NOTIFY changed)
    Q_PROPERTY(QColor cardBackground READ cardBackground NOTIFY changed)
    Q_PROPERTY(QColor accent READ accent NOTIFY changed)
    Q_PROPERTY(QColor accentFill READ accentFill NOTIFY changed)
    Q_PROPERTY(QColor separator READ separator NOTIFY changed)
    Q_PROPERTY(QColor primary READ primary NOTIFY changed)
    Q_PROPERTY(QColor secondary READ secondary NOTIFY changed)
    Q_PROPERTY(QColor tertiary READ tertiary NOTIFY changed)

public:
    explicit Theme(QObject* parent = nullptr);

    bool dark() const;
    double textScale() const;
    bool accessibilityTextSize() const;
    QColor pageBackground() const;
    QColor cardBackground() const;
    QColor accent() const;
    QColor accentFill() const;
    QColor separator() const;
    QColor primary() const;
    QColor secondary() const;
    QColor tertiary() const;

signals:
    // Covers dark and all the colours, since they are chosen by it.
    void changed();
    // Covers accessibilityTextSize as well, which is derived from the scale.
    void textScaleChanged();
};

}  // namespace orvinta::ui
