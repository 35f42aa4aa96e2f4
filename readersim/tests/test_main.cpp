#include <gtest/gtest.h>
#include <QCoreApplication>

// The simulator, its TCP peers and their timers need an application object for the event loop.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
