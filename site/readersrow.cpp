/*
 * Converts one stored value of a readers row to text, a bool or a double, as its column's reading
 * asks.
 */
#include "readersrow.h"

#include "site/conversions.h"

namespace site {

QVariant ReadReaderValue(const ReaderColumn& column, const QVariant& value) {
    switch (column.reading) {
        case ReaderColumn::Text:
            return VarToText(value);
        case ReaderColumn::Flag:
            return VarToBool(value);
        case ReaderColumn::Number:
            return VarToDouble(value);
    }
    return {};
}

}  // namespace site
