// A stand-in for the desktop portal's settings on a private session bus:
// answers the appearance's colour scheme (dark with --dark) and a text scale
// of 1, so that the window can be seen in both appearances under Xvfb.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <cstdio>
#include <cstring>

class PortalSettings final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    explicit PortalSettings(bool dark) : dark_(dark) {}

public slots:
    QDBusVariant Read(const QString& group, const QString& key) {
        QVariant value;
        if (group == QLatin1String("org.freedesktop.appearance") && key == QLatin1String("color-scheme")) {
            value = QVariant::fromValue(static_cast<uint>(dark_ ? 1 : 2));
        } else if (group == QLatin1String("org.gnome.desktop.interface") && key == QLatin1String("text-scaling-factor")) {
            value = QVariant::fromValue(1.0);
        } else {
            value = QVariant::fromValue(QString());
        }
        // Read answers v(v(value)).
        return QDBusVariant(QVariant::fromValue(QDBusVariant(value)));
    }

private:
    bool dark_;
};

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const bool dark = argc > 1 && std::strcmp(argv[1], "--dark") == 0;
    PortalSettings settings(dark);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &settings,
                            QDBusConnection::ExportAllSlots) ||
        !bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"))) {
        std::fprintf(stderr, "screen-portal: cannot register on the session bus\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return application.exec();
}

#include "ScreenPortal.moc"
