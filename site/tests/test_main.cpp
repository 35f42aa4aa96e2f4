#include <gtest/gtest.h>
#include <QCoreApplication>

// The database drivers and the processes the fixtures start want an application object.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
