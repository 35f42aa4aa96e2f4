/*
 * Paints the same vector picture once per pixel size and gathers the pixmaps into one QIcon, which
 * picks among them by the size asked for.
 */
#include "appicon.h"

#include <QPainter>
#include <QPixmap>

namespace runwindows {

namespace {

QPixmap DrawReader(int size) {
    QPixmap pixmap(size, size);
    // A new pixmap's contents are undefined, so the background must be cleared before painting.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // Shapes below use a 32 by 32 grid; size 16 gives a factor of 0.5, where integer division
    // would give 0.
    painter.scale(size / 32.0, size / 32.0);
    // The reader's body with its display and its status light.
    painter.setPen(QPen(QColor(40, 40, 40), 1));
    painter.setBrush(QColor(70, 90, 120));
    painter.drawRoundedRect(QRectF(6, 2, 16, 28), 3, 3);
    painter.setBrush(QColor(170, 220, 170));
    painter.drawRect(QRectF(9, 5, 10, 6));
    painter.setBrush(QColor(60, 200, 60));
    painter.drawEllipse(QPointF(14, 25), 2, 2);
    // A card held against it.
    painter.setBrush(QColor(240, 200, 60));
    // Spans x 15 to 30, so it must come after the body, which ends at 22, to cover its edge.
    painter.drawRoundedRect(QRectF(15, 13, 15, 10), 1.5, 1.5);
    painter.setPen(QPen(QColor(120, 90, 20), 1));
    painter.drawLine(QPointF(18, 17), QPointF(27, 17));
    painter.drawLine(QPointF(18, 20), QPointF(24, 20));
    return pixmap;
}

}  // namespace

QIcon ReaderIcon() {
    QIcon icon;
    for (const int size : {16, 32, 48}) icon.addPixmap(DrawReader(size));
    return icon;
}

}  // namespace runwindows
