/*
 * Checks the strict readings of a column value as text, boolean, double and 32-bit integer against
 * one table of cases. Each case goes through all four readings by way of ExpectReading, which
 * wants either the exact value or a ConversionError with the exact message. A separate test holds
 * the message for Null against a fixed text.
 */
#include "site/conversions.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using site::ConversionError;

// One column value and what each strict reading makes of it; nullopt means "raises".
struct ConversionCase {
    const char* name;
    QVariant value;
    std::optional<QString> text;
    std::optional<bool> boolean;
    std::optional<double> real;
    std::optional<std::int32_t> integer;
};

// GoogleTest finds this by argument type and shows the case's name in a failure instead of its raw
// bytes.
void PrintTo(const ConversionCase& c, std::ostream* out) {
    *out << c.name;
}

const QVariant kNull;
// A null that still carries an integer type, unlike kNull, which has no type at all; neither may
// be read as 0.
const QVariant kTypedNull = QVariant(QMetaType::fromType<qlonglong>());

// The expectations stand in the order text, boolean, real, integer. An integer must be whole and
// fit 32 bits: 5000000000 is above 2147483647 and 0.5 has a fraction, so both raise there yet read
// as real. Of words only true and false, in any case, are booleans, while number texts go by being
// zero or not. The table copies kNull and kTypedNull, so they must stay defined above it.
const ConversionCase kCases[] = {
    {"Null", kNull, {}, {}, {}, {}},
    {"NullOfIntegerColumn", kTypedNull, {}, {}, {}, {}},
    {"Zero", QVariant(qlonglong{0}), "0", false, 0.0, 0},
    {"One", QVariant(qlonglong{1}), "1", true, 1.0, 1},
    {"MinusOneIsTrue", QVariant(qlonglong{-1}), "-1", true, -1.0, -1},
    {"LargePort", QVariant(qlonglong{4370}), "4370", true, 4370.0, 4370},
    {"BeyondInt32", QVariant(qlonglong{5000000000}), "5000000000", true, 5e9, {}},
    {"Int32Min", QVariant(qlonglong{-2147483648LL}), "-2147483648", true, -2147483648.0,
     -2147483647 - 1},
    {"RealIntegral", QVariant(12.0), "12", true, 12.0, 12},
    {"RealFraction", QVariant(0.5), "0.5", true, 0.5, {}},
    {"RealZero", QVariant(0.0), "0", false, 0.0, 0},
    {"TextTrue", QVariant(QStringLiteral("true")), "true", true, {}, {}},
    {"TextFalseMixedCase", QVariant(QStringLiteral("FaLsE")), "FaLsE", false, {}, {}},
    {"TextNumber", QVariant(QStringLiteral("4370")), "4370", true, 4370.0, 4370},
    {"TextZero", QVariant(QStringLiteral("0")), "0", false, 0.0, 0},
    {"TextReal", QVariant(QStringLiteral("2.5")), "2.5", true, 2.5, {}},
    {"TextWord", QVariant(QStringLiteral("telnet")), "telnet", {}, {}, {}},
    {"TextEmpty", QVariant(QString("")), "", {}, {}, {}},
    {"TextYes", QVariant(QStringLiteral("yes")), "yes", {}, {}, {}},
    {"BooleanTrue", QVariant(true), "True", true, 1.0, 1},
    {"BooleanFalse", QVariant(false), "False", false, 0.0, 0},
    {"Blob", QVariant(QByteArray("\x01\x02", 2)), {}, {}, {}, {}},
};

class StrictConversion : public ::testing::TestWithParam<ConversionCase> {};

// T comes from the expected value and read is one of the conversion functions. The name in target
// must be the one the function itself puts in its message, since the raising branch compares the
// whole text.
template <typename T, typename F>
void ExpectReading(const std::optional<T>& expected, F read, const char* target,
                   const QVariant& value) {
    if (expected) {
        EXPECT_EQ(read(value), *expected) << "reading as " << target;
        return;
    }
    try {
        read(value);
        // Does not end the test, so the remaining readings of the same value are still checked. An
        // exception of another type is not caught here and fails the test.
        ADD_FAILURE() << "reading as " << target << " did not raise";
    } catch (const ConversionError& error) {
        const std::string message =
            QStringLiteral("Could not convert variant of type (%1) into type (%2)")
                .arg(site::VariantTypeName(value), QLatin1String(target))
                .toStdString();
        EXPECT_EQ(error.what(), message);
    }
}

TEST_P(StrictConversion, ReadsOrRaises) {
    const ConversionCase& c = GetParam();
    ExpectReading(c.text, site::VarToText, "String", c.value);
    ExpectReading(c.boolean, site::VarToBool, "Boolean", c.value);
    ExpectReading(c.real, site::VarToDouble, "Double", c.value);
    ExpectReading(c.integer, site::VarToInt32, "Integer", c.value);
}

// The case name becomes part of the test name, so it has to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Values, StrictConversion, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The table test builds its expected message with VariantTypeName, so a wrong type name could
// agree with itself there; this one spells the text out.
TEST(StrictConversion, NullMessageNamesBothTypes) {
    try {
        site::VarToBool(QVariant());
        FAIL() << "Null converted";
    } catch (const ConversionError& error) {
        EXPECT_STREQ(error.what(), "Could not convert variant of type (Null) into type (Boolean)");
    }
}

}  // namespace
