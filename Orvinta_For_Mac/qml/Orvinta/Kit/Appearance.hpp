#pragma once

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <cstdint>
#include <optional>

namespace orvinta::ui {

// The portal's org.freedesktop.appearance color-scheme: 1 prefers dark, 2
// prefers light, 0 has no preference. Only 1 is dark; everything else,
// nothing read included, draws the light colours.
bool isDarkColorScheme(std::optional<std::uint32_t> colorScheme);

// org.gnome.desktop.interface text-scaling-factor as the kit's text scale:
// 1 when nothing was read or the value is not a sane factor, else clamped
// to [0.5, 3].
double textScaleFromFactor(std::optional<double> factor);

// Whether a text scale stands for one of the accessibility text sizes: from
// 1.5 on, past the largest ordinary size (about 1.35 times the default).
// Layouts that stack side-by-side parts at those sizes ask this.
bool isAccessibilityTextScale(double scale);

// The desktop's appearance, shared by every engine of the process: dark or
// light and the text scale, read from the XDG desktop portal on the session
// bus and followed live through its SettingChanged signal.
class Appearance : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool dark READ dark NOTIFY darkChanged)
    Q_PROPERTY(double textScale READ textScale NOTIFY textScaleChanged)

public:
    static Appearance& shared();

    bool dark() const { return dark_; }
    double textScale() const { return textScale_; }

    // Reads and follows the portal on the session bus; once per process.
    // Without a bus or a portal the defaults stay: light, scale 1.
    void watchDesktop();
    // Reads and follows the portal on the given bus (tests use a private one).
    void watch(const QDBusConnection& bus);

    // Sets the values directly (tests and screenshots; a later portal
    // signal overrides them).
    void setDark(bool dark);
    void setTextScale(double scale);

signals:
    void darkChanged();
    void textScaleChanged();

private slots:
    void settingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    Appearance() = default;

    bool dark_ = false;
    double textScale_ = 1.0;
    bool watching_ = false;
};

}  // namespace orvinta::ui
