// The sign-in window tests run on Qt's offscreen platform inside one application.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <cstdlib>
#include <unistd.h>

#include "ui/SignInScreens.hpp"

extern "C" const char* __lsan_default_options() { return "suppressions=" ORVINTA_LSAN_SUPPRESSIONS; }
// Chromium inside Qt WebEngine frees some objects through a base of another
// size; that library's own business, not this program's.
extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("QT_QUICK_BACKEND", "software", 0);
    // Chromium refuses its sandbox to root; only this test process goes without.
    if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    ::testing::InitGoogleTest(&argc, argv);
    orvinta::ui::SignInScreens::prepareApplication();
    QGuiApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
