#pragma once

// A QR code drawn by libqrencode: the smallest version that holds the payload, error correction
// level L, the payload as 8-bit data. Square modules of one colour on white, a quiet zone around
// them, each module a whole number of device pixels and the code centred in the item.
//
// The payload of the account page carries the link secret: it is drawn, never logged.

#include <QColor>
#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <vector>

namespace paxlume {

// The modules of one QR code, row by row (true: dark).
struct QrMatrix {
    int width = 0;
    std::vector<bool> modules;

    bool isDark(int x, int y) const { return modules[size_t(y) * size_t(width) + size_t(x)]; }

    // None when libqrencode cannot encode the payload (too long for version 40 at level L).
    static std::optional<QrMatrix> encode(const QByteArray &payload);
};

class QrCodeItem : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString payload READ payload WRITE setPayload NOTIFY payloadChanged)
    Q_PROPERTY(QColor moduleColor READ moduleColor WRITE setModuleColor NOTIFY moduleColorChanged)
    Q_PROPERTY(qreal quietZone READ quietZone WRITE setQuietZone NOTIFY quietZoneChanged)
    // The payload could be encoded (false for an empty or oversized one: nothing is drawn).
    Q_PROPERTY(bool valid READ isValid NOTIFY payloadChanged)

public:
    static constexpr qreal kDefaultQuietZone = 10;
    static constexpr QRgb kNavy = 0xff1a1b4b;

    explicit QrCodeItem(QQuickItem *parent = nullptr);

    QString payload() const { return _payload; }
    void setPayload(const QString &payload);
    QColor moduleColor() const { return _moduleColor; }
    void setModuleColor(const QColor &color);
    qreal quietZone() const { return _quietZone; }
    void setQuietZone(qreal quietZone);
    bool isValid() const { return _matrix.has_value(); }

    void paint(QPainter *painter) override;

    // Draws `matrix` into `area` as the item does, for a device-pixel ratio `dpr`.
    static void paintMatrix(QPainter &painter, const QRectF &area, const QrMatrix &matrix,
        const QColor &color, qreal quietZone, qreal dpr);

Q_SIGNALS:
    void payloadChanged();
    void moduleColorChanged();
    void quietZoneChanged();

private:
    QString _payload;
    std::optional<QrMatrix> _matrix;
    QColor _moduleColor = QColor::fromRgb(kNavy);
    qreal _quietZone = kDefaultQuietZone;
};

} // namespace paxlume
