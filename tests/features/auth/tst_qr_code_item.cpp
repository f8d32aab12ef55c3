// The QR code item: the smallest version for the payload at level L, nothing drawn for what
// cannot be encoded, and a drawing that zbar reads back to the payload: whole-pixel modules,
// centred inside the quiet zone. The payload is a ticket with a made-up secret.

#include "features/auth/fake_account_repository.h"

#include "features/auth/presentation/qr_code_item.h"

#include <QImage>
#include <QPainter>
#include <QTest>

#include <zbar.h>

using namespace paxlume;
using namespace paxlume::test;
// zbar.h puts its C API in a namespace when included from C++.
using namespace zbar;

namespace {

// Every symbol zbar finds in a greyscale copy of `image`.
QList<QByteArray> decodeQr(const QImage &image)
{
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    QByteArray pixels;
    pixels.reserve(grey.width() * grey.height());
    for (int y = 0; y < grey.height(); ++y)
        pixels.append(reinterpret_cast<const char *>(grey.constScanLine(y)), grey.width());

    zbar_image_scanner_t *scanner = zbar_image_scanner_create();
    zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
    zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
    // Binary payloads as they are, not converted between text encodings.
    zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_BINARY, 1);
    zbar_image_t *zimage = zbar_image_create();
    zbar_image_set_format(zimage, zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(zimage, unsigned(grey.width()), unsigned(grey.height()));
    zbar_image_set_data(zimage, pixels.constData(), unsigned(pixels.size()), nullptr);

    QList<QByteArray> found;
    if (zbar_scan_image(scanner, zimage) > 0) {
        for (const zbar_symbol_t *symbol = zbar_image_first_symbol(zimage); symbol;
             symbol = zbar_symbol_next(symbol)) {
            found.append(
                QByteArray(zbar_symbol_get_data(symbol), int(zbar_symbol_get_data_length(symbol))));
        }
    }
    zbar_image_destroy(zimage);
    zbar_image_scanner_destroy(scanner);
    return found;
}

QImage paintItem(QrCodeItem &item)
{
    QImage image(int(item.width()), int(item.height()), QImage::Format_RGB32);
    image.fill(Qt::red); // what the item does not paint stays red
    QPainter painter(&image);
    item.paint(&painter);
    return image;
}

// The first dark pixel from the top left along the diagonal: the corner of the top-left finder
// pattern.
QPoint firstDarkOnDiagonal(const QImage &image)
{
    for (int i = 0; i < std::min(image.width(), image.height()); ++i) {
        if (qGray(image.pixel(i, i)) < 128)
            return {i, i};
    }
    return {-1, -1};
}

} // namespace

class TestQrCodeItem : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void theVersionFollowsThePayloadLength_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("width");
        // 8-bit data at level L: version 1 holds 17 bytes, version 2 holds 32, version 40 2953.
        QTest::newRow("1 byte") << 1 << 21;
        QTest::newRow("17 bytes") << 17 << 21;
        QTest::newRow("18 bytes") << 18 << 25;
        QTest::newRow("32 bytes") << 32 << 25;
        QTest::newRow("2953 bytes") << 2953 << 177;
        QTest::newRow("2954 bytes: too long") << 2954 << 0;
        QTest::newRow("empty") << 0 << 0;
    }

    void theVersionFollowsThePayloadLength()
    {
        QFETCH(int, length);
        QFETCH(int, width);
        const auto matrix = QrMatrix::encode(QByteArray(length, 'a'));
        QCOMPARE(matrix ? matrix->width : 0, width);
    }

    void zbarReadsTheDrawingBackAsThePayload()
    {
        const QString payload
            = QString::fromUtf8(FakeAccountRepository::sampleTicket().qrPayload());
        QrCodeItem item;
        // The white box of 400 with 14 inside leaves 372 for the item.
        item.setSize(QSizeF(372, 372));
        item.setPayload(payload);
        QVERIFY(item.isValid());
        const QImage image = paintItem(item);
        QCOMPARE(decodeQr(image), QList<QByteArray> {payload.toUtf8()});
    }

    void modulesAreWholePixelsAndTheCodeIsCentred()
    {
        QrCodeItem item;
        item.setSize(QSizeF(372, 372));
        item.setPayload(QString::fromUtf8(FakeAccountRepository::sampleTicket().qrPayload()));
        const auto matrix = QrMatrix::encode(item.payload().toUtf8());
        QVERIFY(matrix);
        const int module = (372 - 2 * 10) / matrix->width;
        const int offset = (372 - module * matrix->width) / 2;
        QVERIFY(offset >= 10);

        const QImage image = paintItem(item);
        QCOMPARE(firstDarkOnDiagonal(image), QPoint(offset, offset));
        // The finder pattern's outer ring is one module wide: dark through offset + module - 1,
        // light at offset + module.
        QVERIFY(qGray(image.pixel(offset + module - 1, offset + module - 1)) < 128);
        QVERIFY(qGray(image.pixel(offset + module, offset + module)) > 128);
        // Every pixel is either white or the navy of the modules: nothing blurred.
        for (int y = 0; y < image.height(); y += 3) {
            for (int x = 0; x < image.width(); x += 3) {
                const QRgb pixel = image.pixel(x, y);
                QVERIFY2(pixel == qRgb(255, 255, 255) || pixel == (QrCodeItem::kNavy | 0xff000000),
                    qPrintable(QStringLiteral("pixel %1,%2").arg(x).arg(y)));
            }
        }
    }

    void nothingIsDrawnForAPayloadThatCannotBeEncoded()
    {
        QrCodeItem item;
        item.setSize(QSizeF(100, 100));
        item.setPayload(QString(2954, QLatin1Char('a')));
        QVERIFY(!item.isValid());
        const QImage image = paintItem(item);
        QCOMPARE(firstDarkOnDiagonal(image), QPoint(-1, -1));
        QCOMPARE(image.pixel(50, 50), qRgb(255, 255, 255));
    }
};

QTEST_MAIN(TestQrCodeItem)
#include "tst_qr_code_item.moc"
