/*
 * Reads SQL column values as text, Booleans, numbers or JSON. KindOf first sorts a variant's many
 * Qt types into a few kinds, and the strict readings switch on that kind: a case either returns or
 * breaks out to Fail, which throws ConversionError with the name VariantTypeName gives. VarToJson
 * looks at the Qt type itself and does not call Fail.
 */
#include "conversions.h"

#include <QLocale>
#include <cmath>
#include <limits>
#include <optional>

namespace site {

namespace {

enum class Kind { Null, Boolean, Integer, Real, Text, Other };

Kind KindOf(const QVariant& value) {
    // The SQL driver hands out Null as an invalid variant or as a null value of the column's
    // declared type; both mean the same.
    if (!value.isValid() || value.isNull()) return Kind::Null;
    // The integer types listed become one kind whatever their width or sign, float and double
    // another. A type not listed, such as a byte array or a date, is Other, which the strict
    // readings refuse.
    switch (value.metaType().id()) {
        case QMetaType::Bool:
            return Kind::Boolean;
        case QMetaType::Char:
        case QMetaType::SChar:
        case QMetaType::UChar:
        case QMetaType::Short:
        case QMetaType::UShort:
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::Long:
        case QMetaType::ULong:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
            return Kind::Integer;
        case QMetaType::Float:
        case QMetaType::Double:
            return Kind::Real;
        case QMetaType::QString:
            return Kind::Text;
        default:
            return Kind::Other;
    }
}

// Does not return, which lets the readings end in a call to it without a return value.
[[noreturn]] void Fail(const QVariant& value, const char* target) {
    throw ConversionError(QStringLiteral("Could not convert variant of type (%1) into type (%2)")
                              .arg(VariantTypeName(value), QLatin1String(target))
                              .toStdString());
}

std::optional<double> TextAsNumber(const QString& text) {
    bool ok = false;
    const double number = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(number)) return std::nullopt;
    return number;
}

}  // namespace

QString VariantTypeName(const QVariant& value) {
    switch (KindOf(value)) {
        case Kind::Null:
            return QStringLiteral("Null");
        case Kind::Boolean:
            return QStringLiteral("Boolean");
        case Kind::Integer:
            return QStringLiteral("Int64");
        case Kind::Real:
            return QStringLiteral("Double");
        case Kind::Text:
            return QStringLiteral("String");
        case Kind::Other:
            break;
    }
    // Only Other gets here; a type without a name of its own in this function goes by Qt's.
    if (value.metaType().id() == QMetaType::QByteArray) return QStringLiteral("Array Byte");
    if (value.metaType().id() == QMetaType::QDateTime) return QStringLiteral("Date");
    return QString::fromLatin1(value.metaType().name());
}

QString VarToText(const QVariant& value) {
    switch (KindOf(value)) {
        case Kind::Boolean:
            return value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
        case Kind::Integer:
            // Unsigned 64-bit values have their own branch, as those above 9223372036854775807 do
            // not fit a qlonglong.
            return value.metaType().id() == QMetaType::ULongLong
                       ? QString::number(value.toULongLong())
                       : QString::number(value.toLongLong());
        case Kind::Real:
            return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
        case Kind::Text:
            return value.toString();
        case Kind::Null:
        case Kind::Other:
            break;
    }
    Fail(value, "String");
}

bool VarToBool(const QVariant& value) {
    switch (KindOf(value)) {
        case Kind::Boolean:
            return value.toBool();
        case Kind::Integer:
            return value.toLongLong() != 0;
        case Kind::Real:
            return value.toDouble() != 0.0;
        // The words are tried before the number: TRUE is true, 0.0 is false, 0.5 is true, and yes
        // is neither, so it fails.
        case Kind::Text: {
            const QString text = value.toString().trimmed();
            if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) return true;
            if (text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0) return false;
            if (const auto number = TextAsNumber(text)) return *number != 0.0;
            break;
        }
        case Kind::Null:
        case Kind::Other:
            break;
    }
    Fail(value, "Boolean");
}

// Text must be a finite number, while a real column value is passed on as it is.
double VarToDouble(const QVariant& value) {
    switch (KindOf(value)) {
        case Kind::Boolean:
            return value.toBool() ? 1.0 : 0.0;
        case Kind::Integer:
        case Kind::Real:
            return value.toDouble();
        case Kind::Text:
            if (const auto number = TextAsNumber(value.toString())) return *number;
            break;
        case Kind::Null:
        case Kind::Other:
            break;
    }
    Fail(value, "Double");
}

// Converts only what fits exactly: nothing is rounded or clamped, and what does not fit goes to
// Fail.
std::int32_t VarToInt32(const QVariant& value) {
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    switch (KindOf(value)) {
        case Kind::Boolean:
            return value.toBool() ? 1 : 0;
        case Kind::Integer: {
            // Checked while still unsigned: 18446744073709551615 would become -1 as a qlonglong
            // and pass the range check below.
            if (value.metaType().id() == QMetaType::ULongLong && value.toULongLong() > kMax) break;
            const qlonglong number = value.toLongLong();
            if (number < kMin || number > kMax) break;
            return static_cast<std::int32_t>(number);
        }
        case Kind::Real: {
            const double number = value.toDouble();
            // 3.0 passes and 3.5 does not. Infinity equals its own trunc, so it needs the finite
            // check.
            if (!std::isfinite(number) || number != std::trunc(number)) break;
            // Must come before the cast, which is undefined for a double outside 32 bits.
            if (number < kMin || number > kMax) break;
            return static_cast<std::int32_t>(number);
        }
        case Kind::Text: {
            bool ok = false;
            // Read as an integer, not through TextAsNumber: the text 3.0 fails here although the
            // real 3.0 converts.
            const qlonglong number = value.toString().trimmed().toLongLong(&ok);
            if (!ok || number < kMin || number > kMax) break;
            return static_cast<std::int32_t>(number);
        }
        case Kind::Null:
        case Kind::Other:
            break;
    }
    Fail(value, "Integer");
}

QJsonValue VarToJson(const QVariant& value) {
    // Null is an ordinary value here, unlike in the readings above.
    if (value.isNull()) return QJsonValue::Null;
    switch (value.typeId()) {
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::UInt:
        case QMetaType::ULongLong:
            return QJsonValue(value.toLongLong());
        case QMetaType::Double:
            return QJsonValue(value.toDouble());
        default:
            // A Boolean ends here and becomes the text true or false, not a JSON Boolean.
            return QJsonValue(value.toString());
    }
}

}  // namespace site
