/*
 * Steps progress windows that are never shown and checks their counters, the gauge's label and its
 * pixels. The parameterized cases build a window with a given maximum, call StepIt a number of
 * times and compare the outcome with both the window's percentage and the bar's text. The other
 * tests look at a new window, at Reset, and at the bar painted into an image.
 */
#include "runwindows/progresswindow.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QProgressBar>

namespace {

using runwindows::ProgressWindow;

struct StepCase {
    const char* name;
    int maximum;
    int steps;
    int progress;
    int percent;
};

// GoogleTest finds this overload by the argument's type and prints the case's name in its messages
// instead of the struct's raw bytes.
void PrintTo(const StepCase& c, std::ostream* out) {
    *out << c.name;
}

// The percentage is cut, not rounded: 27033 of 67584 is 39.999 %, so 39 is expected. With a
// maximum of 0, five steps leave the progress at 0, because StepIt stops at the maximum.
const StepCase kStepCases[] = {
    {"EmptyRangeShowsZero", 0, 0, 0, 0},   {"EmptyRangeStaysAtZero", 0, 5, 0, 0},
    {"OneThirdTruncates", 3, 1, 1, 33},    {"TwoThirdsTruncates", 3, 2, 2, 66},
    {"ClampedAtMaximum", 3, 40, 3, 100},   {"Half", 100, 50, 50, 50},
    {"LargeLog", 67584, 27033, 27033, 39},
};

class ProgressSteps : public ::testing::TestWithParam<StepCase> {};

TEST_P(ProgressSteps, ProgressAndPercentage) {
    const StepCase& c = GetParam();
    ProgressWindow window(nullptr, QStringLiteral("Transfer"), c.maximum);
    for (int i = 0; i < c.steps; ++i) window.StepIt();
    EXPECT_EQ(window.Minimum(), 0);
    EXPECT_EQ(window.Maximum(), c.maximum);
    EXPECT_EQ(window.Progress(), c.progress);
    EXPECT_EQ(window.Percent(), c.percent);
    // The bar works out its text from its own range, apart from Percent. For a maximum of 0 that
    // range is 0 to 1 with the value 0, which gives 0% as well.
    EXPECT_EQ(window.bar->text(), QStringLiteral("%1%").arg(c.percent));
}

INSTANTIATE_TEST_SUITE_P(Gauge, ProgressSteps, ::testing::ValuesIn(kStepCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProgressWindow, CreatedWithCaptionSizeAndHorizontalGauge) {
    ProgressWindow window(nullptr, QStringLiteral("Downloading Logs (40 records)"), 40);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Downloading Logs (40 records)"));
    EXPECT_EQ(window.size(), QSize(418, 22));
    EXPECT_TRUE(window.windowFlags().testFlag(Qt::Tool));
    EXPECT_EQ(window.bar->orientation(), Qt::Horizontal);
    EXPECT_TRUE(window.bar->isTextVisible());
    EXPECT_EQ(window.bar->text(), QStringLiteral("0%"));
}

TEST(ProgressWindow, ResetStartsOverAndRefusesNegativeMaximum) {
    ProgressWindow window(nullptr, QStringLiteral("Uploading Access Table"), 10);
    for (int i = 0; i < 4; ++i) window.StepIt();
    window.Reset(20);
    EXPECT_EQ(window.Progress(), 0);
    EXPECT_EQ(window.Maximum(), 20);
    try {
        window.Reset(-1);
        FAIL() << "a negative maximum was accepted";
    } catch (const runwindows::RangeError& error) {
        EXPECT_STREQ(error.what(), "Value must be between 1 and 2147483647");
    }
}

// The gauge as drawn: a single black border, black up to the share done, white after it. Read
// along the top row inside the border, where the percentage text never reaches.
TEST(ProgressWindow, GaugeIsBlackUpToTheShareDoneAndWhiteAfter) {
    for (const int steps : {0, 1, 5, 10}) {
        ProgressWindow window(nullptr, QStringLiteral("Transfer"), 10);
        for (int i = 0; i < steps; ++i) window.StepIt();
        const QImage image = window.bar->grab().toImage();
        ASSERT_EQ(image.size(), QSize(418, 22));
        const int inside = image.width() - 2;
        // Integer division, as in the gauge's own painting: of the 416 pixels inside the border, 1
        // step of 10 fills 41 (41.6 cut), 5 steps fill 208 and 10 fill them all.
        const int filled = inside * steps / 10;
        int black = 0;
        for (int x = 1; x <= inside; ++x) {
            const bool isBlack = image.pixelColor(x, 1) == Qt::black;
            black += isBlack;
            ASSERT_EQ(isBlack, x <= filled) << steps << " steps, x = " << x;
            ASSERT_TRUE(isBlack || image.pixelColor(x, 1) == Qt::white) << "x = " << x;
        }
        EXPECT_EQ(black, filled);
        for (const QPoint border :
             {QPoint(0, 10), QPoint(417, 10), QPoint(200, 0), QPoint(200, 21)}) {
            EXPECT_EQ(image.pixelColor(border), Qt::black)
                << steps << " steps, border " << border.x() << "," << border.y();
        }
    }
}

}  // namespace
