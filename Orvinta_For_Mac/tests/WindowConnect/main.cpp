// The window tests run on Qt's offscreen platform inside one application.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <cstdlib>

// Qt and fontconfig keep allocations until the process ends; only this
// program's leak check is told so.
extern "C" const char* __lsan_default_options() { return "suppressions=" ORVINTA_LSAN_SUPPRESSIONS; }

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("QT_QUICK_BACKEND", "software", 0);
    ::testing::InitGoogleTest(&argc, argv);
    QGuiApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
