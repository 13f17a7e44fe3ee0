// The passes window tests run on Qt's offscreen platform (or the X server
// the pictures are taken on) inside one application, in UTC.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <cstdlib>

extern "C" const char* __lsan_default_options() { return "suppressions=" ORVINTA_LSAN_SUPPRESSIONS; }

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("QT_QUICK_BACKEND", "software", 0);
    // Order dates are written in the system's zone.
    ::setenv("TZ", "UTC", 1);
    ::testing::InitGoogleTest(&argc, argv);
    QGuiApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
