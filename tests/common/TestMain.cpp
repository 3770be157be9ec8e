#include <QApplication>
#include <gtest/gtest.h>

// Every test executable runs inside one QApplication (offscreen under CTest), so widget,
// painting and event-loop tests need no set-up of their own.
int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
