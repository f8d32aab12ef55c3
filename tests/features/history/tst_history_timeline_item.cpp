#include "features/history/models/history_timeline_item.h"

#include <QLocale>
#include <QTest>

using namespace paxlume;

class TestHistoryTimelineItem : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // The formatters must not follow the user's locale: a German one would write "1,0 KB".
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    }

    void formatsBytes_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "0 B";
        QTest::newRow("below a KB") << qint64(1023) << "1023 B";
        QTest::newRow("one KB") << qint64(1024) << "1.0 KB";
        QTest::newRow("tie rounds up") << qint64(1280) << "1.3 KB";
        QTest::newRow("below rounding") << qint64(1075) << "1.0 KB";
        QTest::newRow("largest KB") << qint64(1'048'575) << "1024.0 KB";
        QTest::newRow("one MB") << qint64(1'048'576) << "1.0 MB";
        QTest::newRow("MB, no grouping") << qint64(1'073'741'823) << "1024.0 MB";
        QTest::newRow("one GB") << qint64(1'073'741'824) << "1.0 GB";
        QTest::newRow("thousands of GB, no grouping")
            << qint64(5000) * 1'073'741'824 << "5000.0 GB";
    }
    void formatsBytes()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(formatHistoryBytes(bytes), text);
    }
};

QTEST_GUILESS_MAIN(TestHistoryTimelineItem)
#include "tst_history_timeline_item.moc"
