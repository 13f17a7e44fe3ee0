/*
 * Turns two desktop settings, read over D-Bus, into a dark flag and a text scale. The first
 * blocking reads and the later change signals take the same path: strip the variant layers,
 * convert to a number, map it to a usable value, then call a setter that notifies only on a real
 * change. A failed step yields an empty optional, which the mapping turns into the default.
 */
#include "Appearance.hpp"

#include <QDBusMessage>
#include <QDBusReply>
#include <QFileInfo>
#include <algorithm>
#include <cmath>

namespace orvinta::ui {
namespace {

constexpr auto portalService = "org.freedesktop.portal.Desktop";
constexpr auto portalPath = "/org/freedesktop/portal/desktop";
constexpr auto settingsInterface = "org.freedesktop.portal.Settings";
constexpr auto appearanceGroup = "org.freedesktop.appearance";
constexpr auto colorSchemeKey = "color-scheme";
constexpr auto interfaceGroup = "org.gnome.desktop.interface";
constexpr auto textScalingKey = "text-scaling-factor";
// A portal that does not answer at once must not hold up the first frame.
constexpr int readTimeoutMs = 300;

// Settings.Read answers v(v(value)); SettingChanged carries v(value).
QVariant unwrapped(QVariant value) {
    // A Read reply loses two layers here, while a signal's value arrives with its layer already
    // removed and passes unchanged. The bound of four keeps a deeply nested value from prolonging
    // the loop.
    for (int depth = 0; depth < 4 && value.userType() == qMetaTypeId<QDBusVariant>(); ++depth) {
        value = value.value<QDBusVariant>().variant();
    }
    return value;
}

std::optional<QVariant> readSetting(const QDBusConnection& bus, const char* group, const char* key) {
    auto call = QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface, "Read");
    call << QString::fromLatin1(group) << QString::fromLatin1(key);
    // Blocks the calling thread; the two reads in watch can together hold it for about 600 ms.
    const QDBusMessage reply = bus.call(call, QDBus::Block, readTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    return unwrapped(reply.arguments().constFirst());
}

std::optional<std::uint32_t> colorSchemeOf(const QVariant& value) {
    bool ok = false;
    const auto scheme = value.toUInt(&ok);
    if (!ok) return std::nullopt;
    return scheme;
}

std::optional<double> factorOf(const QVariant& value) {
    bool ok = false;
    const double factor = value.toDouble(&ok);
    if (!ok) return std::nullopt;
    return factor;
}

}  // namespace

bool isDarkColorScheme(std::optional<std::uint32_t> colorScheme) { return colorScheme == 1U; }

double textScaleFromFactor(std::optional<double> factor) {
    // NaN must be caught before the clamp, which would let it through. A factor of 0 gives 1,
    // while 0.2 gives 0.5 and 4 gives 3.
    if (!factor || !std::isfinite(*factor) || *factor <= 0) return 1.0;
    return std::clamp(*factor, 0.5, 3.0);
}

bool isAccessibilityTextScale(double scale) { return scale >= 1.5; }

Appearance& Appearance::shared() {
    static Appearance* appearance = new Appearance;  // lives as long as the program
    return *appearance;
}

void Appearance::watchDesktop() {
    // The flag is set only in watch, so a call that found no bus leaves it false and a later call
    // tries again.
    if (watching_) return;
    // Without a session bus address or the user bus socket, asking for the
    // session bus could autolaunch a bus daemon of its own: nothing to watch.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
        if (runtime.isEmpty() || !QFileInfo(runtime + QStringLiteral("/bus")).exists()) return;
    }
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    watch(bus);
}

void Appearance::watch(const QDBusConnection& bus) {
    watching_ = true;
    // The slot's argument type must be known by name before connecting.
    qRegisterMetaType<QDBusVariant>();
    // Connecting before the reads means a change that lands in between still arrives as a signal
    // and is applied after them. The copy is needed because connect is not const; it refers to the
    // same connection.
    QDBusConnection(bus).connect(portalService, portalPath, settingsInterface, "SettingChanged", this,
                                 SLOT(settingChanged(QString, QString, QDBusVariant)));
    const auto scheme = readSetting(bus, appearanceGroup, colorSchemeKey);
    // A failed read sets light, replacing a value set directly beforehand.
    setDark(isDarkColorScheme(scheme ? colorSchemeOf(*scheme) : std::nullopt));
    const auto factor = readSetting(bus, interfaceGroup, textScalingKey);
    setTextScale(textScaleFromFactor(factor ? factorOf(*factor) : std::nullopt));
}

void Appearance::setDark(bool dark) {
    if (dark_ == dark) return;
    dark_ = dark;
    emit darkChanged();
}

void Appearance::setTextScale(double scale) {
    if (textScale_ == scale) return;
    textScale_ = scale;
    emit textScaleChanged();
}

void Appearance::settingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
    const QVariant inner = unwrapped(value.variant());
    if (group == QLatin1String(appearanceGroup) && key == QLatin1String(colorSchemeKey)) {
        // A value that does not convert to a number resets to the default instead of keeping the
        // last one.
        setDark(isDarkColorScheme(colorSchemeOf(inner)));
    } else if (group == QLatin1String(interfaceGroup) && key == QLatin1String(textScalingKey)) {
        setTextScale(textScaleFromFactor(factorOf(inner)));
    }
}

}  // namespace orvinta::ui
