#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QTemporaryDir>
#include <cstdlib>

#include "OrvintaCore/Core/L10n.hpp"
#include "platform/PreferredLanguages.hpp"

int main(int argc, char** argv) {
    // Preferences, runtime folder and language of the tests' own.
    QTemporaryDir home;
    const QByteArray root = home.path().toUtf8();
    qputenv("ORVINTA_GROUP_DIR", root + "/group");
    qputenv("XDG_CONFIG_HOME", root + "/config");
    qputenv("XDG_RUNTIME_DIR", root);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // No desktop session: the kit's appearance stays at its defaults unless a test says otherwise.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    orvinta::L10n::setResourceFolderForTesting(std::filesystem::path(ORVINTA_L10N_SOURCES));
    orvinta::platform::preferredlanguages::setForTesting(std::vector<std::string>{"zh-Hans"});

    QGuiApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
