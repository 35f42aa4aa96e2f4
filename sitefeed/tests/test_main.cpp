#include <gtest/gtest.h>
#include <QCoreApplication>

// The child processes and the waits for them need an application object.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
