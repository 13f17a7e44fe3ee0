/*
 * Tests how Appearance follows the desktop's colour scheme and text scale over D-Bus, without
 * touching the user's own session. PrivateBus starts a separate bus daemon, StandInPortal answers
 * Read calls on it from a second thread, and Appearance watches through a client connection. The
 * test goes through the initial read, change signals, settings that must be ignored and a bus
 * without a portal. Connections, thread and portal are then taken down in that order.
 */
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include "Appearance.hpp"

namespace orvinta::ui {
namespace {

// The desktop portal's settings, as a test sets them.
class StandInPortal : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

public:
    // Kept as an unsigned 32-bit value because the type travels with the D-Bus variant. The test
    // expects 1 to mean dark, and 0 and 2 to mean light.
    std::uint32_t colorScheme = 1;
    double textScaling = 1.25;

public slots:
    // Exported by ExportAllSlots and called by name over the bus, so its name and signature are
    // part of the interface.
    QDBusVariant Read(const QString& group, const QString& key) {
        QVariant value;
        if (group == QLatin1String("org.freedesktop.appearance") && key == QLatin1String("color-scheme")) {
            value = QVariant::fromValue(colorScheme);
        } else if (group == QLatin1String("org.gnome.desktop.interface") && key == QLatin1String("text-scaling-factor")) {
            value = QVariant::fromValue(textScaling);
        } else {
            sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"), QStringLiteral("no such setting"));
            // The error has already been sent as the reply, so this empty value does not go out.
            return {};
        }
        // The portal answers v(v(value)).
        return QDBusVariant(QVariant::fromValue(QDBusVariant(value)));
    }
};

// A private session bus of the test's own.
class PrivateBus {
public:
    PrivateBus() {
#ifdef ORVINTA_DBUS_DAEMON
        daemon.setProgram(QStringLiteral(ORVINTA_DBUS_DAEMON));
        // Without forking, the daemon stays the process that QProcess started, so the destructor
        // can end it. It prints its address on standard output, where the constructor reads it.
        daemon.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address"),
                             QStringLiteral("--nopidfile")});
        daemon.start();
        // If the daemon does not start or prints nothing within five seconds, address stays empty
        // and the test skips itself.
        if (daemon.waitForStarted() && daemon.waitForReadyRead(5000)) {
            address = QString::fromUtf8(daemon.readLine()).trimmed();
        }
#endif
    }
    ~PrivateBus() {
        daemon.kill();
        daemon.waitForFinished();
    }

    QProcess daemon;
    QString address;
};

TEST(DesktopPortal, AppearanceAndTextScaleAreReadAndFollowed) {
    PrivateBus bus;
    if (bus.address.isEmpty()) GTEST_SKIP() << "no dbus-daemon";

    // The portal lives on a connection and a thread of its own, as a real one would.
    QThread portalThread;
    portalThread.start();
    auto* portal = new StandInPortal;
    // Done before the object is registered, so calls are answered on portalThread. The test thread
    // can then wait for a reply inside watch without holding up the one who has to give it.
    portal->moveToThread(&portalThread);
    QDBusConnection service = QDBusConnection::connectToBus(bus.address, QStringLiteral("stand-in-portal"));
    ASSERT_TRUE(service.isConnected());
    ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
    ASSERT_TRUE(service.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), portal,
                                       QDBusConnection::ExportAllSlots));

    QDBusConnection client = QDBusConnection::connectToBus(bus.address, QStringLiteral("kit-client"));
    ASSERT_TRUE(client.isConnected());
    auto& appearance = Appearance::shared();
    appearance.watch(client);
    // Checked without waiting for events: the first values must be in place when watch returns.
    EXPECT_TRUE(appearance.dark());
    EXPECT_DOUBLE_EQ(appearance.textScale(), 1.25);

    // Sends the signal alone and leaves the portal's colorScheme and textScaling fields as they
    // were. A new value in Appearance therefore comes from the signal and not from a second Read.
    // The value is wrapped in one variant here, not two as in Read.
    const auto change = [&](const char* group, const char* key, const QVariant& value) {
        auto signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                 QStringLiteral("org.freedesktop.portal.Settings"),
                                                 QStringLiteral("SettingChanged"));
        signal << QString::fromLatin1(group) << QString::fromLatin1(key) << QVariant::fromValue(QDBusVariant(value));
        ASSERT_TRUE(service.send(signal));
    };
    change("org.freedesktop.appearance", "color-scheme", QVariant::fromValue(2U));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !appearance.dark(); }, 3000));
    change("org.freedesktop.appearance", "color-scheme", QVariant::fromValue(1U));
    EXPECT_TRUE(QTest::qWaitFor([&] { return appearance.dark(); }, 3000));
    // Dark was switched on again just before, so 0 has to cause a real change back to light.
    change("org.freedesktop.appearance", "color-scheme", QVariant::fromValue(0U));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !appearance.dark(); }, 3000));
    change("org.gnome.desktop.interface", "text-scaling-factor", QVariant::fromValue(1.5));
    EXPECT_TRUE(QTest::qWaitFor([&] { return appearance.textScale() == 1.5; }, 3000));
    // Other settings change nothing: a scale sent after them arrives after
    // them, and it is the only change.
    QSignalSpy darkChanges(&appearance, &Appearance::darkChanged);
    QSignalSpy scaleChanges(&appearance, &Appearance::textScaleChanged);
    change("org.gnome.desktop.interface", "font-name", QVariant::fromValue(QStringLiteral("Cantarell 11")));
    // Shares its group with color-scheme and carries the value that means dark there, so comparing
    // the group alone would turn dark on.
    change("org.freedesktop.appearance", "accent-color", QVariant::fromValue(1U));
    change("org.gnome.desktop.interface", "text-scaling-factor", QVariant::fromValue(1.75));
    EXPECT_TRUE(QTest::qWaitFor([&] { return appearance.textScale() == 1.75; }, 3000));
    EXPECT_FALSE(appearance.dark());
    EXPECT_EQ(darkChanges.count(), 0);
    EXPECT_EQ(scaleChanges.count(), 1);

    // Without the portal on the bus: the light default and scale 1.
    service.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
    service.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
    // Starts from dark, and the scale is still 1.75, so both defaults checked below have to be set
    // by watch itself.
    appearance.setDark(true);
    appearance.watch(client);
    EXPECT_FALSE(appearance.dark());
    EXPECT_DOUBLE_EQ(appearance.textScale(), 1.0);

    QDBusConnection::disconnectFromBus(QStringLiteral("kit-client"));
    QDBusConnection::disconnectFromBus(QStringLiteral("stand-in-portal"));
    portalThread.quit();
    // The thread must have ended before the portal is deleted, so that no slot can still be
    // running on it.
    portalThread.wait();
    delete portal;
    // Appearance is shared by the whole process, so later tests get the light, unscaled state
    // back.
    appearance.setDark(false);
    appearance.setTextScale(1.0);
}

}  // namespace
}  // namespace orvinta::ui

#include "PortalTests.moc"
