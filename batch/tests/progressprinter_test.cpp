/*
 * Checks the exact text of progress output in its two forms, separate lines for a log file and a
 * bar redrawn in place for a terminal, by printing into memory.
 */
#include "batch/progressprinter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Collects what a ProgressPrinter writes.
class MemoryStream {
  public:
    MemoryStream() : file_(open_memstream(&data_, &size_)) {}
    // The stream must be closed before the memory is freed, as it may still write there.
    ~MemoryStream() {
        if (file_) std::fclose(file_);
        std::free(data_);
    }
    std::FILE* File() { return file_; }
    std::string Text() {
        // The pointer and size are only up to date after a flush.
        std::fflush(file_);
        return std::string(data_, size_);
    }

  private:
    // Declared before the stream, so these initial values are set before open_memstream fills them
    // in.
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* file_;
};

// 5 and 9 stay in the tenth of 0, 38 opens a new one and is printed as it is, 39 shares it, and
// the repeated 100 adds nothing.
TEST(ProgressPrinter, LogFileGetsALineWhenTheNextTenthIsReached) {
    MemoryStream out;
    {
        batch::ProgressPrinter printer(out.File(), false);
        printer.Begin(QStringLiteral("Uploading Access Table"));
        for (const int percent : {0, 5, 9, 38, 39, 41, 100, 100}) printer.Update(percent);
    }
    EXPECT_EQ(out.Text(),
              "progress: Uploading Access Table: 0%\n"
              "progress: Uploading Access Table: 38%\n"
              "progress: Uploading Access Table: 41%\n"
              "progress: Uploading Access Table: 100%\n");
}

// At 50 percent, 15 of the 30 cells are filled.
TEST(ProgressPrinter, TerminalBarIsRedrawnInPlaceAndEndedOnce) {
    MemoryStream out;
    batch::ProgressPrinter printer(out.File(), true);
    printer.Begin(QStringLiteral("T"));
    printer.Update(0);
    printer.Update(50);
    printer.Finish();
    printer.Finish();
    const std::string empty(30, ' ');
    const std::string half = std::string(15, '#') + std::string(15, ' ');
    EXPECT_EQ(out.Text(),
              "\rprogress: T [" + empty + "]   0%" + "\rprogress: T [" + half + "]  50%\n");
}

// Begin prints the 0% line itself and forgets the tenth reached before.
TEST(ProgressPrinter, NewTransferStartsItsOwnLines) {
    MemoryStream out;
    batch::ProgressPrinter printer(out.File(), false);
    printer.Begin(QStringLiteral("A"));
    printer.Update(100);
    printer.Begin(QStringLiteral("B"));
    EXPECT_EQ(out.Text(), "progress: A: 0%\nprogress: A: 100%\nprogress: B: 0%\n");
}

}  // namespace
