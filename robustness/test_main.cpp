#include <gtest/gtest.h>

#include <QCoreApplication>

#include "robustness_site.h"

namespace {

// The fault matrices are printed once every case has run.
class PrintMatricesAtEnd : public ::testing::Environment {
  public:
    void TearDown() override { robustness::PrintMatrices(); }
};

}  // namespace

// The child processes and the waits for them need an application object.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new PrintMatricesAtEnd);
    return RUN_ALL_TESTS();
}
