/*
 * Turns a text into a QR matrix once, when the payload changes, and paints that stored matrix on
 * each repaint. The setters ignore equal values; otherwise they store, signal and ask for a
 * repaint. Painting works in device pixels to find the module size and origin, then converts back
 * to item units, so the edges stay sharp at fractional scales.
 */
#include "features/auth/presentation/qr_code_item.h"

#include "core/c_handle.h"

#include <QPainter>
#include <QQuickWindow>

#include <qrencode.h>

#include <cmath>

namespace paxlume {

std::optional<QrMatrix> QrMatrix::encode(const QByteArray &payload)
{
    if (payload.isEmpty())
        return std::nullopt;
    // Version 0 lets libqrencode take the smallest version that holds the data.
    const CHandle<QRcode, QRcode_free> code(QRcode_encodeData(int(payload.size()),
        reinterpret_cast<const unsigned char *>(payload.data()), 0, QR_ECLEVEL_L));
    // A null result means that libqrencode could not encode the data.
    if (!code || code->width <= 0)
        return std::nullopt;
    // The modules are copied into storage of their own, since the handle frees the library's
    // symbol when this function returns.
    QrMatrix matrix;
    matrix.width = code->width;
    const size_t count = size_t(code->width) * size_t(code->width);
    matrix.modules.resize(count);
    // Bit 0 of each byte is the module's colour; the other bits describe its role.
    for (size_t i = 0; i < count; ++i)
        matrix.modules[i] = (code->data[i] & 1) != 0;
    return matrix;
}

QrCodeItem::QrCodeItem(QQuickItem *parent)
    : QQuickPaintedItem(parent)
{
    setAntialiasing(false);
}

void QrCodeItem::setPayload(const QString &payload)
{
    if (payload == _payload)
        return;
    _payload = payload;
    // Encoded before the signal, because valid shares it and must already match the new payload
    // when bindings read it.
    _matrix = QrMatrix::encode(payload.toUtf8());
    Q_EMIT payloadChanged();
    update();
}

void QrCodeItem::setModuleColor(const QColor &color)
{
    if (color == _moduleColor)
        return;
    _moduleColor = color;
    Q_EMIT moduleColorChanged();
    update();
}

void QrCodeItem::setQuietZone(qreal quietZone)
{
    if (qFuzzyCompare(quietZone, _quietZone))
        return;
    _quietZone = quietZone;
    Q_EMIT quietZoneChanged();
    update();
}

void QrCodeItem::paint(QPainter *painter)
{
    const QRectF area(0, 0, width(), height());
    // The background is painted even without a matrix, so an invalid payload shows a plain white
    // area.
    painter->fillRect(area, Qt::white);
    if (!_matrix)
        return;
    const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    paintMatrix(*painter, area, *_matrix, _moduleColor, _quietZone, dpr);
}

void QrCodeItem::paintMatrix(QPainter &painter, const QRectF &area, const QrMatrix &matrix,
    const QColor &color, qreal quietZone, qreal dpr)
{
    if (matrix.width <= 0 || dpr <= 0)
        return;
    // For a 200 by 200 area, a quiet zone of 10, a ratio of 1.5 and 29 modules: the side is 180,
    // or 270 device pixels, which gives 9 whole pixels per module. A module is then 6 units and
    // the code 174, with the rest going to the white margin.
    const qreal side = std::min(area.width(), area.height()) - 2 * quietZone;
    // Whole device pixels per module, so no module is blurred or a pixel wider than another.
    const qreal moduleDevicePixels = std::floor(side * dpr / matrix.width);
    // Also ends the drawing when the quiet zone takes up the whole item, as the side is then zero
    // or negative.
    if (moduleDevicePixels < 1)
        return;
    const qreal module = moduleDevicePixels / dpr;
    const qreal codeSide = module * matrix.width;
    // The origin on a device pixel too.
    const qreal left = std::floor((area.left() + (area.width() - codeSide) / 2) * dpr) / dpr;
    // With the same numbers the margin of 13 units is 19.5 device pixels; it is rounded down to
    // 19, or about 12.67 units.
    const qreal top = std::floor((area.top() + (area.height() - codeSide) / 2) * dpr) / dpr;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    for (int y = 0; y < matrix.width; ++y) {
        for (int x = 0; x < matrix.width; ++x) {
            if (matrix.isDark(x, y))
                painter.fillRect(
                    QRectF(left + x * module, top + y * module, module, module), color);
        }
    }
    painter.restore();
}

} // namespace paxlume
