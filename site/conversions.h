#pragma once

#include <QJsonValue>
#include <QString>
#include <QVariant>
#include <cstdint>
#include <stdexcept>

namespace site {

// Raised when a column value cannot be read as the type asked for, for example
// "Could not convert variant of type (Null) into type (Boolean)".
class ConversionError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Strict readings of a column value. Null never converts: a reader row with a Null where a
// setting belongs is an error of the site's configuration, not a default.

// Text as it is; integers in decimal; reals in their shortest exact form; Booleans as
// "True"/"False".
QString VarToText(const QVariant& value);
// Numbers: non-zero is true. Text: "true"/"false" in any case, or a number written as text.
bool VarToBool(const QVariant& value);
// Numbers, Booleans (1 or 0) and numbers written as text.
double VarToDouble(const QVariant& value);
// Integers and integral reals within 32 bits, Booleans (1 or 0), and integers written as text.
std::int32_t VarToInt32(const QVariant& value);

// A value as JSON writes it, for listings: Null as null, integers and reals as numbers, the rest
// as text.
QJsonValue VarToJson(const QVariant& value);

// The name a value's type goes by in conversion errors: Null, Int64, Double, String...
QString VariantTypeName(const QVariant& value);

}  // namespace site
